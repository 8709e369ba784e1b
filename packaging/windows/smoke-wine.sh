#!/usr/bin/env bash
# Runs kelvorn.exe under Wine beside the Linux kelvorn where the black-box
# tables cannot, since they always read standard output through a pipe and
# let each run end by itself: standard output to a file and to a full device,
# and a run stopped by the keyboard interrupt. Both must give the same
# console bytes, the same exit status and the same files (the interrupt:
# the status that each system gives it). Every other case under Wine is a
# row of the tables, which test-wine.sh runs against the same .exe files.
#
#   packaging/windows/smoke-wine.sh BUILD_LINUX BUILD_WIN
#
# BUILD_LINUX holds kelvorn, BUILD_WIN kelvorn.exe. Exit status 0 when every
# case agrees.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_LINUX BUILD_WIN" >&2
    exit 2
fi
linux_dir=$(cd "$1" && pwd)
win_dir=$(cd "$2" && pwd)
for f in "$linux_dir/kelvorn" "$win_dir/kelvorn.exe"; do
    [ -f "$f" ] || { echo "missing $f" >&2; exit 2; }
done

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=wine-env.sh
. "$here/wine-env.sh"
work=$(mktemp -d /tmp/kelvorn-smoke.XXXXXX)
# KEEP=1 leaves the case directories and outputs for a look afterwards.
trap 'wine_cleanup; [ "${KEEP:-0}" = 1 ] && echo "kept $work" || rm -rf "$work"' EXIT
wine_prepare

failures=0
cases=0

# The state of a case directory: every entry with its kind, length, write
# bit and checksum, in a fixed order.
snapshot() {
    (cd "$1" && find . -mindepth 1 -printf '%y %s %m %p\n' | sort -k4 | while read -r kind size mode path; do
        sum=-
        [ "$kind" = f ] && sum=$(md5sum <"$path" | cut -c1-32)
        [ "$kind" = d ] && size=-
        echo "$kind $size $((8#$mode & 0222 ? 1 : 0)) $sum $path"
    done)
}

# Sets cmd to the command that runs kelvorn on the side $1.
kelvorn_on() {
    if [ "$1" = linux ]; then
        cmd=("$linux_dir/kelvorn")
    else
        cmd=("$WINE" "$win_dir/kelvorn.exe")
    fi
}

# run_case NAME SETUP STDOUT [ARGS...]: SETUP is a function run in a fresh
# directory for each side, STDOUT where kelvorn's standard output goes from
# that directory (a file there is compared with the other files).
run_case() {
    local name=$1 setup=$2 stdout=$3
    shift 3
    cases=$((cases + 1))
    local side
    for side in linux win; do
        local dir="$work/$side/$name"
        mkdir -p "$dir"
        (cd "$dir" && "$setup")
        local cmd console=$dir/$stdout
        kelvorn_on $side
        case $stdout in /*) console=$stdout ;; esac
        local status=0 tries=0
        while :; do
            status=0
            (cd "$dir" && "${cmd[@]}" "$@" >"$stdout" 2>"$work/$side.$name.err") || status=$?
            # Now and then Wine fails to start a program: status 1 and no
            # output, which kelvorn never gives (its banner comes before any
            # file is touched). Or its ld.so fails an assertion as the
            # process exits, which loses the program's status for 127, a
            # status kelvorn never gives. Such a run is made again.
            tries=$((tries + 1))
            if [ $side = linux ] || [ $tries -ge 3 ]; then break; fi
            if [ $status = 127 ]; then
                echo "note: Wine lost the exit status of $name; running it again"
            elif [ $status = 1 ] && [ ! -s "$console" ]; then
                echo "note: $name did not start under Wine; running it again"
            else
                break
            fi
            rm -rf "$dir" && mkdir -p "$dir" && (cd "$dir" && "$setup")
        done
        echo "$status" >"$work/$side.$name.status"
        snapshot "$dir" >"$work/$side.$name.files"
    done
    local bad=""
    cmp -s "$work/linux.$name.status" "$work/win.$name.status" || bad="$bad status"
    cmp -s "$work/linux.$name.files" "$work/win.$name.files" || bad="$bad files"
    if [ -n "$bad" ]; then
        failures=$((failures + 1))
        echo "FAIL $name:$bad"
        echo "  status linux $(cat "$work/linux.$name.status"), wine $(cat "$work/win.$name.status")"
        diff "$work/linux.$name.files" "$work/win.$name.files" | head -10 | sed 's/^/  /' || true
        # kelvorn writes nothing there; anything is Wine's own complaint.
        head -5 "$work/win.$name.err" | sed 's/^/  wine: /'
    else
        echo "ok   $name (status $(cat "$work/win.$name.status"))"
    fi
}

nothing() { :; }

# An 8-byte program file and a patch of two bytes at 1.
backup_pair() {
    printf 'ABCDEFGH' >game.bin
    printf '%s' 5041544348 000001 0002 7879 454F46 | xxd -r -p >fix.ips
}

# The console file is compared byte for byte with the Linux one, as a file
# of the case directory.
run_case console_in_file backup_pair console.txt game.bin fix.ips
if ! grep -q -F -- "Backup file created..." "$work/win/console_in_file/console.txt"; then
    failures=$((failures + 1))
    echo "FAIL console_in_file: console.txt lacks \"Backup file created...\""
fi
# The usage text cannot be written: the fatal line's code, 101.
run_case full_console nothing /dev/full

# The keyboard interrupt, sent while the walker goes through a long patch of
# empty records (a sparse file): status 255 on Windows, where Linux ends by
# the signal itself (130 as the shell reports it), the files as they were on
# both, and the name display that was still in the console buffer reaches
# the console file.
endless_patch() {
    printf 'x' >game.sfc
    printf 'PATCH' >long.ips
    truncate -s 4G long.ips
}
for side in linux win; do
    dir="$work/$side/interrupt"
    mkdir -p "$dir"
    (cd "$dir" && endless_patch)
    kelvorn_on $side
    (cd "$dir" && exec "${cmd[@]}" game.sfc long.ips >console.txt 2>/dev/null) &
    pid=$!
    sleep 3
    kill -INT "$pid" 2>/dev/null || true
    status=0
    wait "$pid" || status=$?
    echo "$status" >"$work/$side.interrupt.status"
    rm "$dir/long.ips"
    snapshot "$dir" >"$work/$side.interrupt.files"
done
cases=$((cases + 1))
if [ "$(cat "$work/win.interrupt.status")" != 255 ] ||
    [ "$(cat "$work/linux.interrupt.status")" != 130 ] ||
    ! cmp -s "$work/linux.interrupt.files" "$work/win.interrupt.files" ||
    ! grep -q -F "LONG.SPI" "$work/win/interrupt/console.txt"; then
    failures=$((failures + 1))
    echo "FAIL interrupt: status linux $(cat "$work/linux.interrupt.status"), wine $(cat "$work/win.interrupt.status")"
    diff "$work/linux.interrupt.files" "$work/win.interrupt.files" | sed 's/^/  /' || true
else
    echo "ok   interrupt (status 255, on Linux 130)"
fi

echo "$cases cases, $failures failures"
[ "$failures" = 0 ]
