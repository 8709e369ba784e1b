#!/usr/bin/env bash
# The benchmark's quick check, for CI: seconds, not minutes. Fails when
# kelvorn's peak memory grows with its files, when its system calls leave
# (bytes read + bytes written) / 128 plus 1 % and a constant, when it does not
# end with one flush and one rename of the SPI patch and one flush of its
# directory, when it moves other data blocks than the byte-at-a-time kelvorn
# (REFERENCE_COMMIT in lib.sh) or at other moments, on the benchmark's cases
# and on malformed patches, or when a failed call ends the two differently;
# when its SPI patch differs from the expected one; when drasket's system
# calls depend on the file size for an SPI patch without records, or exceed
# one per block of the SPI patch and of the program file when it compares
# them, or its memory grows with them, or it does not give the original back;
# when ips-apply, patching a file in place with thousands of records in no
# order, does not give the expected file, makes more calls than one per
# 64 KiB it moves and a constant (a copy in 128-byte blocks or a call per
# record breaks it), or its memory grows with the file. Times are left to
# run.sh and apply.sh.
#
#   bench/ci.sh [BUILD_DIR]
#
# Needs strace, GNU time (/usr/bin/time), dd, cat and cmake; git and the
# reference commit for the comparison, which is skipped with a note without
# them (and fails under CI=true).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
# shellcheck source=lib.sh
source "$here/lib.sh"
bench_init "$build"

MIB=1048576
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

comparing=false
if build_reference; then
    comparing=true
elif [[ -n ${CI:-} ]]; then
    fail "the byte-at-a-time kelvorn ($REFERENCE_COMMIT) could not be built"
else
    echo "skipped: the comparison with $REFERENCE_COMMIT (no git history here)"
fi

# compare_calls DIR NAME [SEED]: the data calls and the ending against the
# byte-at-a-time kelvorn (same_calls), the output name first holding SEED or
# no file.
compare_calls() {
    local differs
    $comparing || return 0
    differs=$(same_calls "$1" "${3:-}") ||
        fail "$2: data calls or ending differ from $REFERENCE_COMMIT's: $differs"
}

# check_bound NAME: the last trace's calls within their bound
# (calls_within_bound), and its ending: the new file flushed, renamed over
# the output, then its directory flushed, each once and in that order.
check_bound() {
    local name=$1 d=$WORK/$1 end within=true
    calls_within_bound || within=false
    end=$(ending "$d/trace.log" "$name")
    printf ' %7d %10d %7d %6d  %s' "$CALLS" "$DATA_BLOCKS" $((CALLS - DATA_BLOCKS)) "$BOUND" "$end"
    $within || fail "$name: $CALLS calls for $DATA_BLOCKS blocks and $READ_BACK_BLOCKS read back"
    [[ $end == "file rename dir" ]] ||
        fail "$name: ending '$end', not one flush of the SPI patch, one rename and one flush of its directory"
}

# System calls, on cases small enough to trace quickly. The tiny records
# catch a call per record, the others a call per byte or a smaller block.
# Each case runs twice: with no file under the output name, and with the
# same SPI patch there already, which kelvorn reads back and compares with
# its new file before replacing it: the blocks read back widen the bound.
echo "case                    calls  (R+W)/128  excess  bound  ending"
check_calls() {
    local name=$1 d=$WORK/$1
    make_case "$@"
    trace_kelvorn "$d"
    printf '%-22s' "$name"
    check_bound "$name"
    echo
    compare_calls "$d" "$name"
    trace_kelvorn "$d" "$d/expected.spi"
    printf '%-22s' "  same output there"
    check_bound "$name"
    echo "  (read back: $COMPARE_READ bytes in $COMPARE_READS reads)"
    compare_calls "$d" "$name with the same output there" "$d/expected.spi"
    rm -rf "${d:?}"
}
check_calls worst-1MiB worst $((MIB - 1))
check_calls sparse-1MiB sparse $((MIB - 1))
check_calls tiny-1MiB tiny $((MIB - 1))
check_calls romhack-1MiB romhack $MIB $((75 * 1024))

# The same data calls as byte by byte on malformed patches, or those meant
# where a patch ends before its marker, and the same ending when the Nth read
# or write fails on a patch that both take.
if $comparing; then
    hostile_cases "$WORK/hostile"
    count=0 early=0
    for d in "$WORK"/hostile/*/; do
        compare_calls "${d%/}" "hostile $(basename "$d")"
        count=$((count + 1))
        [[ -f $d/cut-short ]] && early=$((early + 1))
    done
    echo
    echo "malformed patches: $count compared with $REFERENCE_COMMIT, $early of them cut short"
    # A file of other contents under the output name is kept, after the
    # whole walk, at either completion.
    for d in runs-and-gaps past-end-then-records; do
        differs=$(keeps_other_output "$WORK/hostile/$d") ||
            fail "hostile $d, other contents there: $differs"
    done
    echo "other contents under the output name: kept after the same data calls"
    shim=$(cd "$build" && pwd)/tests/fault/libfault_shim.so
    if [[ -f $shim ]]; then
        for op_mode in "read fail" "write fail" "write short"; do
            read -r op mode <<<"$op_mode"
            if runs=$(same_faults "$WORK/hostile/runs-and-gaps" "$shim" "$op" "$mode"); then
                echo "failed $op ($mode): the same ending in all $runs"
            else
                fail "failed $op ($mode): $runs"
            fi
        done
    else
        echo "skipped: the failed calls (no fault shim in $build; build the tests)"
    fi
    rm -rf "${WORK:?}/hostile"
fi

# Peak memory: the same at 1 MiB and 16 MiB, and small; on the worst case
# also with the same SPI patch under the output name, which kelvorn reads
# back to compare.
echo
echo "case               peak RSS KiB at 1 MiB  at 16 MiB"
check_rss() {
    local kind=$1 label=$1 small large existing=()
    if [[ ${2:-} == --existing ]]; then existing=(--existing) label="$kind, same output"; fi
    make_case "$kind-small" "$kind" $((MIB - 1))
    make_case "$kind-large" "$kind" $((16 * MIB - 1))
    { read -r small; read -r large; } < \
        <(peak_rss "${existing[@]}" "$WORK/$kind-small" "$WORK/$kind-large")
    printf '%-18s %21d %10d\n' "$label" "$small" "$large"
    rss_flat "$label" "$small" "$large"
    cmp -s "$WORK/$kind-large/out.spi" "$WORK/$kind-large/expected.spi" ||
        fail "$label: SPI patch at 16 MiB differs from the expected one"
    rm -rf "${WORK:?}/$kind-small" "${WORK:?}/$kind-large"
}
check_rss worst
check_rss worst --existing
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
    ((large - usage_calls <= DRASKET_CALLS_BEYOND_USAGE)) ||
        fail "drasket $op: $((large - usage_calls)) calls beyond start-up"
done

# drasket undoing the worst case: it reads the whole SPI patch and compares
# every byte below the stored length, a block at a time, in flat memory, and
# gives the original back.
echo
echo "drasket undo            calls   bound  peak RSS KiB"
check_undo() {
    local name=$1 length=$2 d=$WORK/$1 calls bound patch
    make_undo "$name" "$length"
    calls=$(count_calls "$DRASKET" "$d/program.bin" "$d/patch.spi")
    cmp -s "$d/program.bin" "$d/original.bin" || fail "$name: drasket did not give the original back"
    patch=$(stat -c %s "$d/patch.spi")
    # One read per block of each file, and one that finds the patch's end.
    bound=$((usage_calls + DRASKET_CALLS_BEYOND_USAGE + (patch + 127) / 128 + (length + 127) / 128 + 1))
    ((calls <= bound)) || fail "$name: $calls calls, bound $bound"
    echo "$calls $bound" >"$WORK/$name.calls"
}
check_undo undo-1MiB $((MIB - 1))
check_undo undo-16MiB $((16 * MIB - 1))
{ read -r small; read -r large; } < <(drasket_rss "$WORK/undo-1MiB" "$WORK/undo-16MiB")
read -r calls bound <"$WORK/undo-1MiB.calls"
printf '%-22s %6d %7d %13d\n' undo-1MiB "$calls" "$bound" "$small"
read -r calls bound <"$WORK/undo-16MiB.calls"
printf '%-22s %6d %7d %13d\n' undo-16MiB "$calls" "$bound" "$large"
rss_flat "drasket undo" "$small" "$large"
rm -rf "${WORK:?}/undo-1MiB" "${WORK:?}/undo-16MiB"

# ips-apply: the result made window by window in memory, the target read and
# the new file written in large blocks, each record copied in memory: a few
# hundred calls whatever the records, in flat memory whatever the file's size.
echo
echo "ips-apply               calls   bytes moved   bound  peak RSS KiB"
make_apply apply-1MiB $MIB
make_apply apply-16MiB "$LONGEST"
{ read -r small; read -r large; } < <(apply_rss "$WORK/apply-1MiB" "$WORK/apply-16MiB")
for case in apply-1MiB:"$small" apply-16MiB:"$large"; do
    trace_apply "$WORK/${case%%:*}"
    ((CALLS <= APPLY_BOUND)) ||
        fail "ips-apply, ${case%%:*}: $CALLS calls for $APPLY_BYTES bytes, bound $APPLY_BOUND"
    printf '%-22s %6d %13d %7d %13d\n' "${case%%:*}" "$CALLS" "$APPLY_BYTES" "$APPLY_BOUND" "${case#*:}"
done
rss_flat ips-apply "$small" "$large"
cmp -s "$WORK/apply-16MiB/program.bin" "$WORK/apply-16MiB/expected.bin" ||
    fail "ips-apply: the file patched at 16 MiB differs from the expected one"
rm -rf "${WORK:?}/apply-1MiB" "${WORK:?}/apply-16MiB"

echo
if ((failures > 0)); then
    echo "bench: $failures check(s) failed"
    exit 1
fi
echo "bench: memory flat, system calls within their bound, kelvorn's data calls the same as byte by byte and ips-apply's result the expected one"
