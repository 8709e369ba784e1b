#!/usr/bin/env bash
# Checks, under Wine on a display of its own (Xvfb), that a program started
# in a console window of its own keeps the window open after its last line
# until a key is pressed, as after a double-click in Explorer, and that a run
# sharing its console never waits:
#
#   - kelvorn.exe alone in a new console (cmd's start, which gives it one, as
#     Explorer does) is still running well after its last line, and ends with
#     its own status once a key is pressed in its window;
#   - the same run started by a cmd in that new console ends by itself.
#
#   packaging/windows/key-wait-wine.sh BUILD_WIN
#
# Needs Wine, xvfb-run (Debian package xvfb) and xdotool. Exit status 0 when
# both hold.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_WIN" >&2
    exit 2
fi
win_dir=$(cd "$1" && pwd)
[ -f "$win_dir/kelvorn.exe" ] || { echo "missing $win_dir/kelvorn.exe" >&2; exit 2; }
for tool in xvfb-run xdotool; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done
# The whole check runs on one display of its own.
if [ -z "${KEY_WAIT_ON_DISPLAY:-}" ]; then
    KEY_WAIT_ON_DISPLAY=1 exec xvfb-run -a "$0" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=wine-env.sh
. "$here/wine-env.sh"
trap wine_cleanup EXIT

fail() {
    echo "key-wait: FAIL: $*" >&2
    exit 1
}

exe="Z:${win_dir//\//\\}\\kelvorn.exe"
# The prefix is made before anything is timed.
"$WINE" cmd /c exit 0 >/dev/null 2>&1 || true

# still_running PID SECONDS: whether PID is still running after SECONDS.
still_running() {
    local pid=$1 tenths=$(($2 * 10))
    while ((tenths > 0)); do
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
        tenths=$((tenths - 1))
    done
}

# ended_with PID STATUS SECONDS: PID ends within SECONDS with STATUS. Wine's
# ld.so now and then fails an assertion as a process exits, which turns its
# status into 127, one the programs never give; then only the ending counts.
ended_with() {
    local pid=$1 status=$2 seconds=$3 got=0
    if still_running "$pid" "$seconds"; then
        kill "$pid" 2>/dev/null || true
        return 1
    fi
    wait "$pid" || got=$?
    if [ "$got" = 127 ]; then
        echo "key-wait: note: Wine lost the exit status; it ended in time" >&2
        return 0
    fi
    [ "$got" = "$status" ] || { echo "exit status $got, not $status" >&2; return 1; }
}

# A program alone in its window: usage, then the wait for a key.
"$WINE" cmd /c start /wait "$exe" >/dev/null 2>&1 &
alone=$!
window=""
for _ in $(seq 1 600); do
    window=$(xdotool search --name 'kelvorn\.exe' 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    kill -0 "$alone" 2>/dev/null || fail "kelvorn.exe alone in its window ended before its window was seen"
    sleep 0.1
done
[ -n "$window" ] || fail "no window of kelvorn.exe appeared within 60 s"
# Its usage takes a moment; after that it has nothing left to do but wait.
still_running "$alone" 5 || fail "kelvorn.exe alone in its window closed it without a key"
xdotool windowfocus --sync "$window"
sleep 0.5
xdotool key x
ended_with "$alone" 1 60 || fail "kelvorn.exe did not end with status 1 after a key"
echo "key-wait: ok: kelvorn.exe alone in its window waited for a key, then ended with status 1"

# The same run in a console it shares with the cmd that started it.
"$WINE" cmd /c start /wait cmd /c "$exe" >/dev/null 2>&1 &
shared=$!
ended_with "$shared" 1 60 || fail "kelvorn.exe in a shared console did not end by itself with status 1"
echo "key-wait: ok: kelvorn.exe in a console shared with cmd ended without a key"
