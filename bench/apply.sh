#!/usr/bin/env bash
# ips-apply with an OUTPUT beside its two floors, on five cases: the patch
# applied in memory and written in one write with no flush
# (apply-floor-mem), and the target copied in the kernel and flushed in
# place with no record written (apply-floor-durable); ips-apply patching in
# place with its undo beside the same run with an OUTPUT, and beside what
# writing and flushing the undo's bytes alone costs; ips-apply's peak memory
# per case and at 1, 4 and 16 MiB, and its system calls per case. Prints one
# table per part and which rule each case is held to, with PASS or FAIL.
#
#   bench/apply.sh [BUILD_DIR]
#
# The files are written on the disk, in a fresh directory under $BENCH_DIR
# (default BUILD_DIR/bench; about 250 MB at most), which must not be a
# tmpfs: flushing a file there costs nothing. Settings:
#   APPLY_ROUNDS    paired rounds (default 11; fewer only to look quickly)
#   APPLY_CASES     the cases to run, of "a b c d e" (default all)
#   APPLY_IN_PLACE  0 leaves out the runs in place and of the undo alone
#   APPLY_RSS_RUNS  runs under GNU time per case for its peak memory, the
#                   least taken (default 3; the first is also the run checked)
#   APPLY_ENFORCE   1 makes a FAIL of the rule exit 1; otherwise times are
#                   only reported and the script exits 0
# Needs GNU time (/usr/bin/time), and perf or strace for the system calls.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${APPLY_ROUNDS:-11}
cases=${APPLY_CASES:-a b c d e}
in_place=${APPLY_IN_PLACE:-1}
rss_runs=${APPLY_RSS_RUNS:-3}
[[ $rounds =~ ^[1-9][0-9]*$ && $rss_runs =~ ^[1-9][0-9]*$ ]] ||
    { echo "bench: APPLY_ROUNDS and APPLY_RSS_RUNS are counts from 1" >&2; exit 2; }
[[ -d $build ]] || { echo "bench: no build directory $build" >&2; exit 2; }
base=${BENCH_DIR:-$build/bench}
mkdir -p "$base"
fs=$(stat -f -c %T "$base")
if [[ $fs == tmpfs || $fs == ramfs ]]; then
    echo "bench: $base is on a $fs, where flushing costs nothing; set BENCH_DIR to a directory on the disk" >&2
    exit 2
fi
# shellcheck source=lib.sh
source "$here/lib.sh"
TMPDIR=$base bench_init "$build"
MEM_FLOOR=$(cd "$build" && pwd)/bench/apply-floor-mem
DURABLE_FLOOR=$(cd "$build" && pwd)/bench/apply-floor-durable
STOPWATCH=$(cd "$build" && pwd)/bench/bench_stopwatch
for f in "$MEM_FLOOR" "$DURABLE_FLOOR" "$STOPWATCH"; do
    [[ -x $f ]] || { echo "bench: $f not found; build first" >&2; exit 2; }
done

MIB=1048576
declare -A LABEL GEN_ARGS CMD PREP T
LABEL[a]="a: 16 MiB, 4,000 records in no order"
GEN_ARGS[a]="scattered $((16 * MIB)) 1 DIR 4000"
LABEL[b]="b: 16 MiB, one record of 65,535 bytes"
GEN_ARGS[b]="one-record $((16 * MIB)) 1 DIR"
LABEL[c]="c: 1 MiB, 100,000 one-byte records"
GEN_ARGS[c]="bytes $MIB 1 DIR 100000"
LABEL[d]="d: 512 KiB, 1,490 records, grown to 6 MiB"
GEN_ARGS[d]="scattered $((512 * 1024)) 1 DIR 1490 $((6 * MIB))"
LABEL[e]="e: 1 MiB, 200,000 runs of 65,535 bytes at 0"
GEN_ARGS[e]="runs $MIB 1 DIR 200000"

# The system calls of a command and its children: perf counts them without
# stopping the process at each (200,000 runs written 128 bytes at a time are
# a hundred million calls, which take strace hours); strace -f -c where perf
# cannot. Both give the same count.
if perf stat -x, -e raw_syscalls:sys_enter true >/dev/null 2>&1; then
    COUNTER=perf
else
    COUNTER=strace
fi
syscalls() {
    local log=$WORK/syscalls.txt
    if [[ $COUNTER == perf ]]; then
        perf stat -x, -o "$log" -e raw_syscalls:sys_enter "$@" >/dev/null
        awk -F, '/raw_syscalls:sys_enter/ { print $1 }' "$log"
    else
        strace -f -qq -c -o "$log" "$@" >/dev/null
        awk '$NF == "total" { print $4 }' "$log"
    fi
}

fail() {
    echo "bench: $*" >&2
    exit 1
}

# make_inputs NAME: the case's target (program.bin), patch (patch.ips) and
# patched file (expected.bin) in $WORK/NAME.
make_inputs() {
    local d=$WORK/$1
    mkdir -p "$d"
    # shellcheck disable=SC2086  # the generator's words
    "$GEN" ${GEN_ARGS[$1]/DIR/$d}
}

# The commands of a round, each with what prepares its run (not timed): no
# file under the output names, a fresh copy of the target for the run in
# place and no undo beside it, then everything on the disk, so that no run
# waits for another's write-back. The target and the patch stay in the page
# cache, as after a download.
set_commands() {
    local d=$1
    CMD[ips]="$IPS_APPLY $d/patch.ips $d/program.bin $d/out.bin"
    PREP[ips]="rm -f $d/out.bin"
    CMD[mem]="$MEM_FLOOR $d/patch.ips $d/program.bin $d/mem.bin"
    PREP[mem]="rm -f $d/mem.bin"
    CMD[durable]="$DURABLE_FLOOR $d/program.bin $d/durable.bin"
    PREP[durable]="rm -f $d/durable.bin"
    CMD[copy]="$DURABLE_FLOOR --no-flush $d/program.bin $d/copy.bin"
    PREP[copy]="rm -f $d/copy.bin"
    CMD[in_place]="$IPS_APPLY $d/patch.ips $d/in-place.bin"
    PREP[in_place]="cp $d/program.bin $d/in-place.bin && rm -f $d/in-place.bin.undo*.spi"
    CMD[undo]="$DURABLE_FLOOR --write ${UNDO_BYTES:-0} $d/undo-alone.bin"
    PREP[undo]="rm -f $d/undo-alone.bin"
    CMD[start]="true"
    PREP[start]=":"
}

# run_once NAME: prepares and times one run of the named command; its
# nanoseconds are appended to T[NAME].
run_once() {
    local ns
    eval "${PREP[$1]}"
    sync
    # shellcheck disable=SC2086  # the command's words
    ns=$("$STOPWATCH" ${CMD[$1]}) || fail "$1 failed: ${CMD[$1]}"
    T[$1]+=" $ns"
}

# paired_rounds NAME...: APPLY_ROUNDS rounds of one run of each command, in
# the order given in even rounds and the reverse in odd ones, so that a
# command that runs just after another does so in half the rounds. The
# ratios and differences are taken within each round. Checks ips-apply's
# results after each round.
paired_rounds() {
    local names=("$@") order=() round i d=$WORK/$CASE
    for i in "${names[@]}"; do T[$i]=""; done
    for ((round = 0; round < rounds; round++)); do
        order=()
        for ((i = 0; i < ${#names[@]}; i++)); do
            if ((round % 2 == 0)); then order+=("${names[i]}"); else order=("${names[i]}" "${order[@]}"); fi
        done
        for i in "${order[@]}"; do run_once "$i"; done
        cmp -s "$d/out.bin" "$d/expected.bin" || fail "$CASE: ips-apply's OUTPUT differs from the expected file"
        if [[ " ${names[*]} " == *" in_place "* ]]; then
            cmp -s "$d/in-place.bin" "$d/expected.bin" || fail "$CASE: the file ips-apply patched in place differs from the expected one"
        fi
    done
}

# per_round EXPR NAME...: the median over the rounds of EXPR, an awk
# expression of a, b, c and d, the named commands' seconds in that round.
per_round() {
    local expr=$1 name columns=()
    shift
    for name in "$@"; do
        tr ' ' '\n' <<<"${T[$name]# }" >"$WORK/$name.ns"
        columns+=("$WORK/$name.ns")
    done
    paste -d' ' "${columns[@]}" |
        awk "{ a = \$1 / 1e9; b = \$2 / 1e9; c = \$3 / 1e9; d = \$4 / 1e9; printf \"%.9f\\n\", $expr }" |
        sort -g | awk '{ v[NR] = $1 } END { printf "%.6f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# rss_of DIR: ips-apply's peak resident set in KiB on DIR's case with an
# OUTPUT, the least of APPLY_RSS_RUNS runs under GNU time with address
# randomisation off (see least_rss); the first run's result is checked.
rss_of() {
    local d=$1 i kib least=""
    NORAND=()
    if setarch "$(uname -m)" -R true 2>/dev/null; then NORAND=(setarch "$(uname -m)" -R); fi
    for ((i = 0; i < ${2:-$rss_runs}; i++)); do
        rm -f "$d/out.bin"
        measured "$IPS_APPLY" "$d/patch.ips" "$d/program.bin" "$d/out.bin"
        ((i > 0)) || cmp -s "$d/out.bin" "$d/expected.bin" ||
            fail "$d: ips-apply's OUTPUT differs from the expected file"
        kib=$(tail -n 1 "$WORK/rss.txt")
        if [[ -z $least || $kib -lt $least ]]; then least=$kib; fi
    done
    echo "$least"
}

s4() { awk -v x="$1" 'BEGIN { printf "%.4f", x }'; }
r2() { awk -v x="$1" 'BEGIN { printf "%.2f", x }'; }

echo "ips-apply $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo '(no git)'), $(date +%F)," \
    "$(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $rounds paired rounds"
echo "files on $(df -P "$WORK" | awk 'NR == 2 { print $1 }') ($fs) under $base; system calls counted by $COUNTER"
((rounds >= 11)) || echo "note: fewer than 11 rounds; the medians are only a first look"
echo

main_rows=() place_rows=() verdicts=() failed=0
for CASE in $cases; do
    [[ -n ${LABEL[$CASE]:-} ]] || fail "no case $CASE (the cases are a b c d e)"
    d=$WORK/$CASE
    echo "case ${LABEL[$CASE]} ..." >&2
    make_inputs "$CASE"
    unset UNDO_BYTES
    set_commands "$d"
    # The floors' results, checked once, untimed.
    eval "${PREP[mem]}" && ${CMD[mem]}
    cmp -s "$d/mem.bin" "$d/expected.bin" || fail "$CASE: the in-memory floor's result differs from the expected file"
    eval "${PREP[durable]}" && ${CMD[durable]}
    cmp -s "$d/durable.bin" "$d/program.bin" || fail "$CASE: the durable floor's copy differs from the target"
    rss=$(rss_of "$d")
    rm -f "$d/out.bin"
    calls=$(syscalls "$IPS_APPLY" "$d/patch.ips" "$d/program.bin" "$d/out.bin")
    names=(ips mem durable copy)
    if [[ $in_place == 1 ]]; then
        eval "${PREP[in_place]}" && ${CMD[in_place]} >/dev/null
        cmp -s "$d/in-place.bin" "$d/expected.bin" || fail "$CASE: the file patched in place differs from the expected one"
        UNDO_BYTES=$(stat -c %s "$d/in-place.bin.undo.spi")
        set_commands "$d"
        names+=(in_place undo start)
    fi
    paired_rounds "${names[@]}"

    ips=$(per_round a ips) mem=$(per_round a mem) durable=$(per_round a durable)
    to_mem=$(per_round 'a / b' ips mem) to_durable=$(per_round 'a / b' ips durable)
    flush=$(per_round 'a - b' durable copy)
    if awk -v f="$flush" -v m="$mem" 'BEGIN { exit !(f > m) }'; then
        rule="durable ≤ 1.10"
        why="flush alone $(s4 "$flush") s > in-memory floor $(s4 "$mem") s: at most 1.10 of the durable floor, $(r2 "$to_durable")"
        ok=$(awk -v r="$to_durable" 'BEGIN { print (r <= 1.10 ? "PASS" : "FAIL") }')
    else
        rule="in-memory ≤ 1.00"
        why="flush alone $(s4 "$flush") s ≤ in-memory floor $(s4 "$mem") s: at most 1.00 of the in-memory floor, $(r2 "$to_mem")"
        ok=$(awk -v r="$to_mem" 'BEGIN { print (r <= 1.00 ? "PASS" : "FAIL") }')
    fi
    [[ $ok == PASS ]] || failed=$((failed + 1))
    main_rows+=("| ${LABEL[$CASE]} | $(s4 "$ips") | $(s4 "$mem") | $(r2 "$to_mem") | $(s4 "$durable") | $(r2 "$to_durable") | $(s4 "$flush") | $rss | $calls | $rule | $ok |")
    verdicts+=("${LABEL[$CASE]}: $why: $ok")
    if [[ $in_place == 1 ]]; then
        place=$(per_round a in_place) extra=$(per_round 'a - b' in_place ips)
        undo=$(per_round 'a - b' undo start)
        place_rows+=("| ${LABEL[$CASE]} | $(s4 "$ips") | $(s4 "$place") | $(s4 "$extra") | $UNDO_BYTES | $(s4 "$undo") | $(r2 "$(per_round '(c > d ? (a - b) / (c - d) : 0)' in_place ips undo start)") |")
    fi
    rm -rf "${d:?}"
done

echo
echo "ips-apply with an OUTPUT; times are medians in seconds, ratios the medians of each round's"
echo
echo "| case | ips-apply s | in-memory floor s | ratio | durable floor s | ratio | flush alone s | peak KiB | syscalls | rule | verdict |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---|"
printf '%s\n' "${main_rows[@]}"
echo
printf '%s\n' "${verdicts[@]}"
if [[ $in_place == 1 ]]; then
    echo
    echo "ips-apply in place, with its undo, beside the same run with an OUTPUT; the undo alone is"
    echo "its bytes written into a new file and flushed, less a process start-up (true)"
    echo
    echo "| case | with OUTPUT s | in place s | in-place extra s | undo bytes | undo alone s | extra / undo alone |"
    echo "|---|---:|---:|---:|---:|---:|---:|"
    printf '%s\n' "${place_rows[@]}"
fi

# Peak memory at three sizes, the same kind of patch as case a.
for size in 1 4 16; do
    GEN_ARGS[rss$size]="scattered $((size * MIB)) 1 DIR 4000"
    make_inputs "rss$size"
done
echo
echo "| peak KiB, 4,000 records in no order | 1 MiB | 4 MiB | 16 MiB |"
echo "|---|---:|---:|---:|"
echo "| ips-apply with an OUTPUT, least of 7 | $(rss_of "$WORK/rss1" 7) | $(rss_of "$WORK/rss4" 7) | $(rss_of "$WORK/rss16" 7) |"

echo
echo "flush alone: the durable floor less the same copy without its two flushes, per round."
echo "rule: ips-apply at most 1.00 of the in-memory floor, or, where the flush alone costs more"
echo "than that floor's whole run, at most 1.10 of the durable floor."
if ((failed > 0)); then
    echo "bench: $failed case(s) over their bound"
    [[ ${APPLY_ENFORCE:-0} != 1 ]] || exit 1
fi
exit 0
