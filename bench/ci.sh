#!/usr/bin/env bash
# The benchmark's quick check, for CI: seconds, not minutes. Fails when
# kelvorn's peak memory grows with its files, when its system calls leave
# (bytes read + bytes written) / 128 plus 1 % and a constant, when its SPI
# patch differs from the expected one, or when drasket's system calls depend
# on the file size. Times are left to run.sh.
#
#   bench/ci.sh [BUILD_DIR]
#
# Needs strace, GNU time (/usr/bin/time), dd and cat; not hyperfine.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
# shellcheck source=lib.sh
source "$here/lib.sh"
bench_init "$build"

MIB=1048576
CALLS_CONSTANT=128  # start-up, opens, closes and console lines
RSS_SLACK=64        # KiB
RSS_CEILING=4096    # KiB
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# System calls, on cases small enough to trace quickly. The tiny records
# catch a call per record, the others a call per byte or a smaller block.
echo "case                    calls  (R+W)/128  excess  bound"
check_calls() {
    local name=$1
    make_case "$@"
    trace_kelvorn "$WORK/$name"
    local excess=$((CALLS - DATA_BLOCKS)) bound=$((DATA_BLOCKS / 100 + CALLS_CONSTANT))
    printf '%-22s %7d %10d %7d %6d\n' "$name" "$CALLS" "$DATA_BLOCKS" "$excess" "$bound"
    ((excess >= 0 && excess <= bound)) || fail "$name: $CALLS calls for $DATA_BLOCKS blocks"
    rm -rf "${WORK:?}/$name"
}
check_calls worst-1MiB worst $((MIB - 1))
check_calls sparse-1MiB sparse $((MIB - 1))
check_calls tiny-1MiB tiny $((MIB - 1))
check_calls romhack-1MiB romhack $MIB $((75 * 1024))

# Peak memory: the same at 1 MiB and 16 MiB, and small.
echo
echo "case      peak RSS KiB at 1 MiB  at 16 MiB"
check_rss() {
    local kind=$1 small large
    make_case "$kind-small" "$kind" $((MIB - 1))
    make_case "$kind-large" "$kind" $((16 * MIB - 1))
    small=$(peak_rss "$KELVORN" "$WORK/$kind-small/program.bin" "$WORK/$kind-small/patch.ips" \
        "$WORK/$kind-small/out.spi")
    large=$(peak_rss "$KELVORN" "$WORK/$kind-large/program.bin" "$WORK/$kind-large/patch.ips" \
        "$WORK/$kind-large/out.spi")
    printf '%-9s %21d %10d\n' "$kind" "$small" "$large"
    ((large - small <= RSS_SLACK && small - large <= RSS_SLACK)) ||
        fail "$kind: peak RSS $small KiB at 1 MiB, $large KiB at 16 MiB"
    ((large < RSS_CEILING)) || fail "$kind: peak RSS $large KiB"
    cmp -s "$WORK/$kind-large/out.spi" "$WORK/$kind-large/expected.spi" ||
        fail "$kind: SPI patch at 16 MiB differs from the expected one"
    rm -rf "${WORK:?}/$kind-small" "${WORK:?}/$kind-large"
}
check_rss worst
check_rss tiny

# drasket: a handful of calls beyond its start-up, whatever the size.
echo
echo "drasket                 calls  beyond start-up"
usage_calls=$(count_calls "$DRASKET")
check_restore() {
    local name=$1 length=$2 stored=$3 calls
    local d=$WORK/$name
    mkdir -p "$d"
    "$GEN" restore "$length" 1 "$d" "$stored"
    calls=$(count_calls "$DRASKET" "$d/program.bin" "$d/patch.spi")
    printf '%-22s %6d %16d\n' "$name" "$calls" $((calls - usage_calls))
    [[ $(stat -c %s "$d/program.bin") == "$stored" ]] || fail "$name: wrong length left"
    rm -rf "$d"
    echo "$calls" >"$WORK/$name.calls"
}
check_restore cut-64KiB $((64 * 1024)) $((60 * 1024))
check_restore cut-16MiB $((16 * MIB)) $((15 * MIB))
check_restore lengthen-64KiB $((60 * 1024)) $((64 * 1024))
check_restore lengthen-16MiB $((15 * MIB)) $((16 * MIB - 1))
for op in cut lengthen; do
    small=$(cat "$WORK/$op-64KiB.calls") large=$(cat "$WORK/$op-16MiB.calls")
    ((small == large)) || fail "drasket $op: $small calls at 64 KiB, $large at 16 MiB"
    ((large - usage_calls <= 24)) || fail "drasket $op: $((large - usage_calls)) calls beyond start-up"
done

echo
if ((failures > 0)); then
    echo "bench: $failures check(s) failed"
    exit 1
fi
echo "bench: memory flat, system calls within their bound"
