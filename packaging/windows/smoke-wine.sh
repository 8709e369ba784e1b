#!/usr/bin/env bash
# Runs kelvorn.exe, drasket.exe and ips-apply.exe under Wine beside the
# Linux programs on
# the same cases and checks that both give the same console bytes, the same
# exit status and the same files; two fixed patches are also checked
# against their exact bytes. It looks at what the Windows platform's files do
# on its own: read-only attribute, directories, long paths, names with
# blanks, no wildcard expansion, a full device, a name reached another way.
#
#   packaging/windows/smoke-wine.sh BUILD_LINUX BUILD_WIN
#
# BUILD_LINUX holds kelvorn, drasket and ips-apply, BUILD_WIN kelvorn.exe,
# drasket.exe and ips-apply.exe. Exit status 0 when every case agrees.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_LINUX BUILD_WIN" >&2
    exit 2
fi
linux_dir=$(cd "$1" && pwd)
win_dir=$(cd "$2" && pwd)
for f in "$linux_dir/kelvorn" "$linux_dir/drasket" "$linux_dir/ips-apply" \
    "$win_dir/kelvorn.exe" "$win_dir/drasket.exe" "$win_dir/ips-apply.exe"; do
    [ -x "$f" ] || [ -f "$f" ] || { echo "missing $f" >&2; exit 2; }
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

# Writes the bytes given as hex pairs to a file.
hex_file() {
    local name=$1
    shift
    printf '%s' "$*" | xxd -r -p >"$name"
}

# A file of N bytes counting 0, 1, 2 ... (mod 256), so that every position
# holds a known byte; cut from one made once, since the cases run many.
perl -e 'print pack("C*", map { $_ % 256 } 0 .. 74564)' >"$work/counting"
counting_file() {
    head -c "$2" "$work/counting" >"$1"
}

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

# run_case NAME SETUP PROGRAM [ARGS...]: SETUP is a function run in a fresh
# directory for each side; PROGRAM is kelvorn, drasket or ips-apply. Set
# STDOUT_TO to send standard output somewhere else than the pipe that is
# compared, and COMPARE_CONSOLE=0 where the console may differ on purpose.
run_case() {
    local name=$1 setup=$2 program=$3
    shift 3
    cases=$((cases + 1))
    local side
    for side in linux win; do
        local dir="$work/$side/$name"
        mkdir -p "$dir"
        (cd "$dir" && "$setup")
        local cmd
        if [ $side = linux ]; then
            cmd=("$linux_dir/$program")
        else
            cmd=("$WINE" "$win_dir/$program.exe")
        fi
        local status=0 tries=0
        while :; do
            status=0
            if [ -n "${STDOUT_TO:-}" ]; then
                (cd "$dir" && "${cmd[@]}" "$@" >"$STDOUT_TO" 2>"$work/$side.$name.err") || status=$?
                : >"$work/$side.$name.out"
            else
                (cd "$dir" && "${cmd[@]}" "$@" 2>"$work/$side.$name.err") >"$work/$side.$name.out" ||
                    status=$?
            fi
            # Now and then Wine fails to start a program: status 1 and no
            # output, which the programs never give (their banner comes
            # before any file is touched). Or its ld.so fails an assertion as
            # the process exits, which loses the program's status for 127, a
            # status the programs never give. Such a run is made again.
            tries=$((tries + 1))
            if [ $side = linux ] || [ $tries -ge 3 ]; then break; fi
            if [ $status = 127 ]; then
                echo "note: Wine lost the exit status of $name; running it again"
            elif [ $status = 1 ] && [ -z "${STDOUT_TO:-}" ] && [ ! -s "$work/$side.$name.out" ]; then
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
    if [ "${COMPARE_CONSOLE:-1}" = 1 ]; then
        cmp -s "$work/linux.$name.out" "$work/win.$name.out" || bad="$bad console"
    fi
    cmp -s "$work/linux.$name.files" "$work/win.$name.files" || bad="$bad files"
    if [ -n "$bad" ]; then
        failures=$((failures + 1))
        echo "FAIL $name:$bad"
        echo "  status linux $(cat "$work/linux.$name.status"), wine $(cat "$work/win.$name.status")"
        diff <(xxd "$work/linux.$name.out") <(xxd "$work/win.$name.out") | head -10 | sed 's/^/  /' || true
        diff "$work/linux.$name.files" "$work/win.$name.files" | head -10 | sed 's/^/  /' || true
        # The programs write nothing there; anything is Wine's own complaint.
        head -5 "$work/win.$name.err" | sed 's/^/  wine: /'
    else
        echo "ok   $name (status $(cat "$work/win.$name.status"))"
    fi
}

# expect_file NAME FILE HEX...: the Wine side's FILE holds exactly these bytes.
expect_file() {
    local name=$1 file=$2
    shift 2
    local want got
    want=$(printf '%s' "$*" | tr -d ' \n' | tr 'A-F' 'a-f')
    got=$(xxd -p "$work/win/$name/$file" 2>/dev/null | tr -d '\n' || true)
    if [ "$want" != "$got" ]; then
        failures=$((failures + 1))
        echo "FAIL $name: $file is $got, expected $want"
    fi
}

expect_length() {
    local got
    got=$(stat -c %s "$work/win/$1/$2" 2>/dev/null || echo none)
    if [ "$got" != "$3" ]; then
        failures=$((failures + 1))
        echo "FAIL $1: $2 is $got bytes long, expected $3"
    fi
}

expect_console() {
    if ! grep -q -F -- "$2" "$work/win.$1.out"; then
        failures=$((failures + 1))
        echo "FAIL $1: console lacks \"$2\""
    fi
}

nothing() { :; }

# A normal record and a run-length record over a 74,565-byte file.
example_one() {
    counting_file game.sfc 74565
    printf '\x11\x22\x33' | dd of=game.sfc bs=1 seek=16 conv=notrunc status=none
    printf '\x0a\x0b\x0c\x0d' | dd of=game.sfc bs=1 seek=256 conv=notrunc status=none
    hex_file hack.ips 5041544348 000010 0003 AABBCC 000100 0000 0004 FF 454F46
}

# A patch that writes past the end of an 8-byte file.
example_two() {
    hex_file prog.bin 4142434445464748
    hex_file over.ips 5041544348 000001 0002 7879 000004 0000 0002 2A 000006 0004 7778797A \
        00000C 0001 71 454F46
}

# SPI patches with records that the counting file holds (a run-length one
# among them, and a record past the stored length), and one it does not hold.
spi_5000() {
    counting_file game.bin 5000
    hex_file game.spi 5041544348 000020 0002 2021 000FFF 0000 0001 FF 001001 0002 0102 \
        454F46 001000
}

spi_short() {
    counting_file game.bin 100
    hex_file game.spi 5041544348 000010 0003 101112 454F46 000200
}

spi_same() {
    counting_file game.bin 100
    hex_file game.spi 5041544348 000010 0003 AABBCC 454F46 000064
}

spi_not_held() {
    counting_file game.bin 100
    hex_file game.spi 5041544348 000062 0003 626364 454F46 000200
}

six_byte_spi() {
    counting_file game.bin 100
    hex_file game.spi 454F46 000010
}

not_spi() {
    counting_file game.bin 100
    hex_file game.spi 5041544348 656F66 000010
}

read_only_program() {
    example_one
    chmod a-w game.sfc
}

read_only_output() {
    example_one
    printf 'keep me' >hack.spi
    chmod a-w hack.spi
}

read_only_spi() {
    spi_5000
    chmod a-w game.spi
}

directory_program() {
    example_one
    rm game.sfc
    mkdir game.sfc
}

directory_output() {
    example_one
    mkdir out.spi
}

existing_output() {
    example_one
    counting_file hack.spi 1000
}

empty_output() {
    example_one
    : >hack.spi
}

blank_names() {
    example_one
    mv game.sfc "Super Game (USA).sfc"
    mv hack.ips "Super Game (Fix).ips"
}

wildcard_names() {
    example_one
    cp game.sfc other.sfc
}

mixed_case() {
    example_one
    mv hack.ips Hack.Ips
}

# A path that, from the case directory on, is longer than the
# classic limit of 260 characters, while the name itself stays under 255.
long_name=$(printf 'n%.0s' $(seq 1 156)).ips
long_path() {
    example_one
    mkdir -p deep/d1234567890123456789012345678901234567890/d1234567890123456789012345678901234567890
    cp hack.ips "deep/d1234567890123456789012345678901234567890/d1234567890123456789012345678901234567890/$long_name"
}
long_dir=deep/d1234567890123456789012345678901234567890/d1234567890123456789012345678901234567890

run_case usage nothing kelvorn
run_case usage_two_words nothing drasket onlyone
run_case example_one example_one kelvorn game.sfc hack.ips
expect_file example_one hack.spi 5041544348 000010 0003 112233 000100 0004 0A0B0C0D 454F46 012345
run_case example_two example_two kelvorn prog.bin over.ips out.spi
expect_file example_two out.spi 5041544348 0000010002 4243 0000040002 4546 0000060003 47481A \
    454F46 000008
STDOUT_TO=console.txt run_case console_in_file example_one kelvorn game.sfc hack.ips
expect_console example_one "Backup file created..."
# A file of other contents is kept; an empty one is replaced.
run_case existing_output existing_output kelvorn game.sfc hack.ips
expect_length existing_output hack.spi 1000
run_case empty_output empty_output kelvorn game.sfc hack.ips
expect_length empty_output hack.spi 28
run_case missing_program nothing kelvorn absent.sfc hack.ips
run_case missing_ips example_one kelvorn game.sfc absent.ips
run_case read_only_program read_only_program kelvorn game.sfc hack.ips
run_case read_only_output read_only_output kelvorn game.sfc hack.ips hack.spi
expect_file read_only_output hack.spi "$(printf 'keep me' | xxd -p)"
run_case directory_program directory_program kelvorn game.sfc hack.ips
run_case directory_output directory_output kelvorn game.sfc hack.ips out.spi
run_case output_is_input example_one kelvorn game.sfc hack.ips ./game.sfc
expect_length output_is_input game.sfc 74565
run_case blank_names blank_names kelvorn "Super Game (USA).sfc" "Super Game (Fix).ips"
run_case no_wildcards wildcard_names kelvorn "*.sfc" hack.ips
run_case mixed_case mixed_case kelvorn game.sfc Hack.Ips
run_case long_path long_path kelvorn game.sfc "$long_dir/$long_name"
expect_length long_path "$long_dir/$(printf 'n%.0s' $(seq 1 156)).spi" 28
run_case drasket_cut spi_5000 drasket game.bin game.spi
expect_length drasket_cut game.bin 4096
run_case drasket_lengthen spi_short drasket game.bin game.spi
expect_file drasket_lengthen game.bin "$({ head -c 100 "$work/counting"; head -c 412 /dev/zero; } | xxd -p)"
run_case drasket_same spi_same drasket game.bin game.spi
run_case drasket_not_held spi_not_held drasket game.bin game.spi
expect_length drasket_not_held game.bin 100
run_case drasket_six_bytes six_byte_spi drasket game.bin game.spi
expect_length drasket_six_bytes game.bin 100
run_case drasket_not_spi not_spi drasket game.bin game.spi
run_case drasket_read_only_spi read_only_spi drasket game.bin game.spi
run_case drasket_missing nothing drasket game.bin game.spi
# ips-apply in place, through the new file and the replacing rename, on a
# record past the end (zeros before it) and back with kelvorn's SPI patch;
# to another name, over other contents, and onto a read-only target.
apply_setup() {
    example_two
    hex_file over.spi 5041544348 0000010002 4243 0000040002 4546 0000060003 47481A 454F46 000008
}
apply_patched() {
    apply_setup
    hex_file prog.bin 41 78 79 44 2A 2A 77 78 79 7A 00 00 71
}
apply_other() {
    apply_setup
    printf 'keep me' >out.bin
}
apply_read_only() {
    apply_setup
    chmod a-w prog.bin
}
run_case apply_in_place apply_setup ips-apply over.ips prog.bin
expect_file apply_in_place prog.bin 41 78 79 44 2A 2A 77 78 79 7A 00 00 71
run_case apply_undo apply_patched ips-apply over.spi prog.bin
expect_file apply_undo prog.bin 4142434445464748
run_case apply_to_other_name apply_setup ips-apply over.ips prog.bin out.bin
expect_length apply_to_other_name prog.bin 8
run_case apply_over_other apply_other ips-apply over.ips prog.bin out.bin
expect_file apply_over_other out.bin "$(printf 'keep me' | xxd -p)"
run_case apply_read_only apply_read_only ips-apply over.ips prog.bin
run_case apply_read_only_elsewhere apply_read_only ips-apply over.ips prog.bin out.bin
# A device that takes no byte: the write of the SPI patch fails with 101.
# The device is made in the case directory, never the machine's /dev/full:
# a program that took it for a file would replace this one only.
full_device() {
    example_one
    mknod full c 1 7
}
if [ "$(id -u)" = 0 ]; then
    run_case full_device full_device kelvorn game.sfc hack.ips full
else
    echo "skipped full_device: making a device for it needs root"
fi
STDOUT_TO=/dev/full run_case full_console nothing kelvorn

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
    if [ $side = linux ]; then
        cmd=("$linux_dir/kelvorn")
    else
        cmd=("$WINE" "$win_dir/kelvorn.exe")
    fi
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
