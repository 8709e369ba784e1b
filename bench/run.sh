#!/usr/bin/env bash
# The full benchmark: every case beside its floor (bench_floor: the same
# system calls and nothing else, with and without the two flushes), its
# dd bs=128 and cat baselines in one run, kelvorn with an output that exists
# already, the scaling of the worst case, drasket, also undoing the worst
# case, and ips-apply patching 16 MiB in place beside its floor. Prints the
# tables and writes them to RESULT_FILE.
#
#   bench/run.sh [BUILD_DIR [RESULT_FILE]]
#
# BUILD_DIR defaults to build/ (it holds the programs and bench/bench_gen);
# RESULT_FILE to BUILD_DIR/bench/results.md. BENCH_RUNS sets the timed runs
# per command (default 10, after one warm-up round). Needs hyperfine, strace,
# GNU time, dd and cat. Takes a few minutes and about 250 MB in $TMPDIR.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
result=${2:-$build/bench/results.md}
runs=${BENCH_RUNS:-10}
# shellcheck source=lib.sh
source "$here/lib.sh"
bench_init "$build"
command -v hyperfine >/dev/null || { echo "bench: hyperfine is missing" >&2; exit 2; }

MIB=1048576

declare -A MED CPU KCMD FLOOR FLOOR0 FLOOR_CALLS RSS NCALLS BLOCKS CFLOOR CFLOOR0 FSYNC PREPARE

# timed PREPARE NAME CMD [NAME CMD...]: times the named commands in rounds,
# each command once per round, so that a change in the machine's load falls
# on all of them alike. One round warms the caches and is dropped. Fills MED
# (median wall time) and CPU (median user + system time), in milliseconds.
# PREPARE, when not empty, runs before every run and is not counted; like the
# commands, it runs without a shell.
timed() {
    local prepare=$1
    shift
    local args=(-N -r 1 --style none --export-csv "$WORK/round.csv")
    [[ -n $prepare ]] && args+=(--prepare "$prepare")
    local names=()
    while (($# > 0)); do
        args+=(-n "$1" "$2")
        names+=("$1")
        shift 2
    done
    : >"$WORK/rounds.csv"
    local round
    for ((round = 0; round <= runs; round++)); do
        hyperfine "${args[@]}" >/dev/null
        ((round == 0)) || tail -n +2 "$WORK/round.csv" >>"$WORK/rounds.csv"
    done
    local name
    for name in "${names[@]}"; do
        MED[$name]=$(awk -F, -v n="$name" '$1 == n { print $2 * 1000 }' "$WORK/rounds.csv" | median)
        CPU[$name]=$(awk -F, -v n="$name" '$1 == n { print ($5 + $6) * 1000 }' "$WORK/rounds.csv" | median)
    done
}

median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
net_ratio() { awk -v a="$1" -v a0="$2" -v b="$3" -v b0="$4" 'BEGIN { printf "%.2f", (a - a0) / (b - b0) }'; }

out=$WORK/table.md
say() { echo "$*" | tee -a "$out"; }

# kelvorn's fixed cost: start-up, three opens and an empty patch.
make_case empty sparse 0
KCMD[empty]="$KELVORN $WORK/empty/program.bin $WORK/empty/patch.ips $WORK/empty/out.spi"
PREPARE[empty]="rm -f $WORK/empty/out.spi"
timed "${PREPARE[empty]}" k0 "${KCMD[empty]}"
K0=${MED[k0]}

failures=0
fail() {
    echo "bench: $*" >&2
    failures=$((failures + 1))
}

# measure_case NAME KIND LENGTH [EXTRA]: makes the case, checks kelvorn's
# output and counts its calls and memory; builds the baselines' commands.
# kelvorn and the floor write under names that hold no file before each run
# (PREPARE), as on a first backup: with the same SPI patch already there,
# kelvorn would read it back to compare, which existing_output measures.
measure_case() {
    local name=$1 d=$WORK/$1
    make_case "$@"
    trace_kelvorn "$d"
    KCMD[$name]="$KELVORN $d/program.bin $d/patch.ips $d/out.spi"
    PREPARE[$name]="rm -f $d/out.spi $d/floor.spi"
    RSS[$name]=$(peak_rss "$d")
    NCALLS[$name]=$CALLS
    BLOCKS[$name]=$DATA_BLOCKS
    FLOOR[$name]=$(dd_floor "$d" "$PROG_READ" "$IPS_READ" "$SPI_WRITTEN")
    FLOOR0[$name]=$(dd_floor "$d" "$PROG_READ" "$IPS_READ" "$SPI_WRITTEN" zero)
    FLOOR_CALLS[$name]=$(count_calls_tree sh -c "${FLOOR[$name]}")
    CFLOOR[$name]=$(floor_command "$d")
    CFLOOR0[$name]=$(floor_command "$d" noflush)
    FSYNC[$name]=$(fsync_ms "$d")
    calls_within_bound || fail "$name: $((CALLS - DATA_BLOCKS)) calls beyond (R+W)/128, bound $BOUND"
}

# bench_case LABEL NAME KIND LENGTH [EXTRA]: one row of the main table.
bench_case() {
    local label=$1 name=$2
    shift
    measure_case "$@"
    timed "${PREPARE[$name]}" kelvorn "${KCMD[$name]}" floor "${CFLOOR[$name]}" floor0 "${CFLOOR0[$name]}" \
        dd "sh -c '${FLOOR[$name]}'" dd0 "sh -c '${FLOOR0[$name]}'" \
        cat "sh -c '$(cat_floor "$WORK/$name")'"
    say "| $label | ${MED[kelvorn]} | ${MED[floor]} |" \
        "$(ratio "${MED[kelvorn]}" "${MED[floor]}") | $(ratio "${CPU[kelvorn]}" "${CPU[floor]}") |" \
        "$(awk -v a="${MED[floor]}" -v b="${MED[floor0]}" 'BEGIN { printf "%.2f", a - b }') |" \
        "${FSYNC[$name]} | ${MED[dd]} | ${MED[cat]} |" \
        "$(ratio "${MED[kelvorn]}" "${MED[dd]}") |" \
        "$(ratio "${CPU[kelvorn]}" "${CPU[dd]}") |" \
        "$(net_ratio "${MED[kelvorn]}" "$K0" "${MED[dd]}" "${MED[dd0]}") |" \
        "$(ratio "${MED[kelvorn]}" "${MED[cat]}") |" \
        "${NCALLS[$name]} | ${BLOCKS[$name]} | $((NCALLS[$name] - BLOCKS[$name])) |" \
        "${FLOOR_CALLS[$name]} | ${RSS[$name]} |"
}

: >"$out"
say "kelvorn $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u +%F), $(nproc) CPUs, $runs rounds of one run per command after a warm-up round; times are medians in ms."
say ""
say "| case | kelvorn | floor | wall /floor | CPU /floor | flush ms | kelvorn's fsync ms | dd floor | cat | wall /dd | CPU /dd | net wall /dd | wall /cat | calls | (R+W)/128 | calls - (R+W)/128 | dd calls | peak RSS KiB |"
say "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
bench_case "1 worst, 16 MiB" worst16 worst "$LONGEST"
bench_case "2 sparse, 16 MiB" sparse sparse "$LONGEST"
rm -rf "$WORK/sparse"
bench_case "3 tiny records, 16 MiB" tiny tiny "$LONGEST"
rm -rf "$WORK/tiny"
bench_case "4 ROM hack, 4 MiB + 300 KiB" romhack romhack $((4 * MIB)) $((300 * 1024))
say ""
say "kelvorn's fixed cost (empty patch): $K0 ms."

# existing_output LABEL NAME: kelvorn on a case whose output name holds no
# file, an empty file, or the same SPI patch, which kelvorn reads back and
# compares with its new file before replacing it; the three share rounds.
# The old file is in the page cache, as after a recent run, and its blocks
# are freed when it is replaced.
existing_output() {
    local label=$1 name=$2 d=$WORK/$2 none_calls same_calls read_back reads_back rss
    local k="$KELVORN $d/program.bin $d/patch.ips"
    : >"$d/empty.seed"
    trace_kelvorn "$d" "$d/empty.seed"
    local empty_calls=$CALLS
    trace_kelvorn "$d" "$d/expected.spi"
    same_calls=$CALLS read_back=$COMPARE_READ reads_back=$COMPARE_READS
    calls_within_bound ||
        fail "$name with the same output there: $((CALLS - DATA_BLOCKS)) calls beyond (R+W)/128, bound $BOUND"
    trace_kelvorn "$d"
    none_calls=$CALLS
    rss=$(peak_rss --existing "$d")
    # hyperfine -N runs PREPARE without a shell too.
    timed "sh -c 'rm -f $d/out.spi; : >$d/empty.spi; cp $d/expected.spi $d/same.spi'" \
        none "$k $d/out.spi" empty "$k $d/empty.spi" same "$k $d/same.spi"
    cmp -s "$d/same.spi" "$d/expected.spi" || fail "$name: the same output there was not kept"
    say "| $label | ${MED[none]} | ${MED[empty]} | ${MED[same]} |" \
        "$(awk -v a="${MED[same]}" -v b="${MED[none]}" 'BEGIN { printf "%.2f", a - b }') |" \
        "$(ratio "${MED[same]}" "${MED[none]}") | $none_calls | $empty_calls | $same_calls |" \
        "$((read_back / 1024)) | $reads_back | $rss |"
}
say ""
say "| existing output | none ms | empty ms | same SPI patch ms | same less none ms | same / none | calls, none | calls, empty | calls, same | read back KiB | reads back | peak RSS KiB, same |"
say "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
existing_output "1 worst, 16 MiB" worst16
existing_output "4 ROM hack, 4 MiB + 300 KiB" romhack
rm -rf "$WORK/romhack"

# Scaling of the worst case: the three sizes and their floors share rounds.
measure_case worst4 worst $((4 * MIB - 1))
measure_case worst1 worst $((MIB - 1))
timed "${PREPARE[empty]} ${PREPARE[worst1]#rm -f } ${PREPARE[worst4]#rm -f } ${PREPARE[worst16]#rm -f }" \
    k0 "${KCMD[empty]}" k1 "${KCMD[worst1]}" k4 "${KCMD[worst4]}" k16 "${KCMD[worst16]}" \
    d1 "sh -c '${FLOOR[worst1]}'" d4 "sh -c '${FLOOR[worst4]}'" d16 "sh -c '${FLOOR[worst16]}'" \
    z1 "sh -c '${FLOOR0[worst1]}'" z4 "sh -c '${FLOOR0[worst4]}'" z16 "sh -c '${FLOOR0[worst16]}'"
# Their memory, taking turns, so that the sizes see the same spells.
{ read -r 'RSS[worst1]'; read -r 'RSS[worst4]'; read -r 'RSS[worst16]'; } < \
    <(peak_rss "$WORK/worst1" "$WORK/worst4" "$WORK/worst16")
# growth RUN FIXED RUN1 FIXED1: (RUN - FIXED) / (RUN1 - FIXED1), by name.
growth() { net_ratio "${MED[$1]}" "${MED[$2]}" "${MED[$3]}" "${MED[$4]}"; }
say ""
say "| scaling (case 1) | 1 MiB | 4 MiB | 16 MiB |"
say "|---|---:|---:|---:|"
say "| kelvorn ms | ${MED[k1]} | ${MED[k4]} | ${MED[k16]} |"
say "| kelvorn / at 1 MiB | 1.00 | $(ratio "${MED[k4]}" "${MED[k1]}") | $(ratio "${MED[k16]}" "${MED[k1]}") |"
say "| same, less its fixed cost (${MED[k0]} ms) | 1.00 | $(growth k4 k0 k1 k0) | $(growth k16 k0 k1 k0) |"
say "| dd floor ms | ${MED[d1]} | ${MED[d4]} | ${MED[d16]} |"
say "| dd floor's fixed cost ms | ${MED[z1]} | ${MED[z4]} | ${MED[z16]} |"
say "| dd floor / at 1 MiB | 1.00 | $(ratio "${MED[d4]}" "${MED[d1]}") | $(ratio "${MED[d16]}" "${MED[d1]}") |"
say "| same, less its fixed cost | 1.00 | $(growth d4 z4 d1 z1) | $(growth d16 z16 d1 z1) |"
say "| kelvorn / dd floor | $(ratio "${MED[k1]}" "${MED[d1]}") | $(ratio "${MED[k4]}" "${MED[d4]}") | $(ratio "${MED[k16]}" "${MED[d16]}") |"
say "| same, both less their fixed costs | $(growth k1 k0 d1 z1) | $(growth k4 k0 d4 z4) | $(growth k16 k0 d16 z16) |"
say "| calls / at 1 MiB | 1.00 | $(ratio "${NCALLS[worst4]}" "${NCALLS[worst1]}") | $(ratio "${NCALLS[worst16]}" "${NCALLS[worst1]}") |"
say "| peak RSS KiB | ${RSS[worst1]} | ${RSS[worst4]} | ${RSS[worst16]} |"
rss_growth=$((RSS[worst16] - RSS[worst1]))
say ""
say "Linear growth means 16 MiB / 1 MiB = 16 within 15 %, 13.60 to 18.40 (times are reported, not asserted)."
say "Peak RSS at 16 MiB less at 1 MiB: $rss_growth KiB (target: within $RSS_SLACK KiB, and below $RSS_CEILING KiB)."
((rss_growth <= RSS_SLACK && rss_growth >= -RSS_SLACK)) || fail "peak RSS grew by $rss_growth KiB"
((RSS[worst16] < RSS_CEILING)) || fail "peak RSS ${RSS[worst16]} KiB is not below $RSS_CEILING KiB"
rm -rf "$WORK/worst1" "$WORK/worst4" "$WORK/worst16"

# drasket: reads an SPI patch without records, then cuts or lengthens. Every
# run starts from a fresh copy of the program file, flushed to the disk (not
# timed), so that drasket's own flush writes only the change of length.
restore_case() {
    local label=$1 name=$2 length=$3 stored=$4 small_length=$5 small_stored=$6
    local d=$WORK/$name s=$WORK/$name-small
    mkdir -p "$d" "$s"
    "$GEN" restore "$length" 1 "$d" "$stored"
    "$GEN" restore "$small_length" 1 "$s" "$small_stored"
    cp "$d/program.bin" "$d/program.orig"
    cp "$s/program.bin" "$s/program.orig"
    local calls small_calls
    calls=$(count_calls "$DRASKET" "$d/program.bin" "$d/patch.spi")
    small_calls=$(count_calls "$DRASKET" "$s/program.bin" "$s/patch.spi")
    [[ $(stat -c %s "$d/program.bin") == "$stored" ]] || { echo "bench: drasket left a wrong length" >&2; exit 1; }
    ((calls == small_calls)) || fail "$label: $calls calls, but $small_calls on a small file"
    ((calls - DRASKET_USAGE_CALLS <= DRASKET_CALLS_BEYOND_USAGE)) || fail "$label: $calls calls, start-up alone $DRASKET_USAGE_CALLS"
    local floor="dd if=$d/patch.spi of=/dev/null bs=128 iflag=skip_bytes skip=$(($(stat -c %s "$d/patch.spi") - 6)) count=1 status=none"
    floor+="; dd if=/dev/null of=$d/program.bin bs=128 oflag=seek_bytes seek=$stored status=none"
    local plain="tail -c 6 $d/patch.spi >/dev/null; truncate -s $stored $d/program.bin"
    timed "sh -c 'cp $d/program.orig $d/program.bin && sync $d/program.bin'" \
        drasket "$DRASKET $d/program.bin $d/patch.spi" dd "sh -c '$floor'" plain "sh -c '$plain'"
    say "| $label | ${MED[drasket]} | ${MED[dd]} | ${MED[plain]} |" \
        "$(ratio "${MED[drasket]}" "${MED[dd]}") | $calls | $small_calls | $((calls - DRASKET_USAGE_CALLS)) |"
}

DRASKET_USAGE_CALLS=$(count_calls "$DRASKET")
say ""
say "| drasket | drasket ms | dd floor ms | tail + truncate ms | wall /dd | calls | calls at 64 KiB | calls beyond start-up |"
say "|---|---:|---:|---:|---:|---:|---:|---:|"
restore_case "5 cut 16 MiB to 15 MiB" cut $((16 * MIB)) $((15 * MIB)) $((64 * 1024)) $((60 * 1024))
restore_case "5 lengthen 15 MiB to 16 MiB - 1" lengthen $((15 * MIB)) "$LONGEST" $((60 * 1024)) $((64 * 1024))
say ""
say "drasket's start-up alone (usage text): $DRASKET_USAGE_CALLS calls."

# drasket undoing the worst case: it reads the whole SPI patch and compares
# every byte below the stored length with the program file before it cuts,
# beside the drasket that read only the last six bytes (LAST_SIX_COMMIT), its
# floor (bench_floor undo: drasket's reads and its change of length, nothing
# else), and a floor of dd reading both in 128-byte blocks, then truncate. Every run
# starts from a fresh copy of the undone file, flushed to the disk first (not
# timed), so that drasket's own flush writes only the change of length.
LAST_SIX=""
if build_at "$LAST_SIX_COMMIT" drasket last-six; then LAST_SIX=$WORK/last-six/drasket; fi
undo_case() {
    local label=$1 name=$2 length=$3 d=$WORK/$2 calls old_calls="n/a" patch
    make_undo "$name" "$length"
    calls=$(count_calls "$DRASKET" "$d/program.bin" "$d/patch.spi")
    cmp -s "$d/program.bin" "$d/original.bin" || fail "$label: drasket did not give the original back"
    patch=$(stat -c %s "$d/patch.spi")
    local floor="dd if=$d/patch.spi of=/dev/null bs=128 status=none"
    floor+="; dd if=$d/program.bin of=/dev/null bs=128 count=$(((length + 127) / 128)) status=none"
    floor+="; truncate -s $length $d/program.bin"
    local commands=(drasket "$DRASKET $d/program.bin $d/patch.spi" dd "sh -c '$floor'"
        floor "$(undo_floor_command "$d" "$length")")
    if [[ -n $LAST_SIX ]]; then
        cp "$d/undone.bin" "$d/program.bin"
        old_calls=$(count_calls "$LAST_SIX" "$d/program.bin" "$d/patch.spi")
        commands+=(old "$LAST_SIX $d/program.bin $d/patch.spi")
    fi
    timed "sh -c 'cp $d/undone.bin $d/program.bin && sync $d/program.bin'" "${commands[@]}"
    local rss
    rss=$(drasket_rss "$d")
    local old_ms="n/a" old_cpu="n/a" more="n/a"
    if [[ -n $LAST_SIX ]]; then
        old_ms=${MED[old]} old_cpu=${CPU[old]}
        more=$(awk -v a="${MED[drasket]}" -v b="${MED[old]}" 'BEGIN { printf "%.2f", a - b }')
    fi
    say "| $label | $((patch / MIB)).$((patch % MIB * 10 / MIB)) MiB | ${MED[drasket]} | ${CPU[drasket]} |" \
        "$old_ms | $old_cpu | $more | ${MED[floor]} | $(ratio "${MED[drasket]}" "${MED[floor]}") |" \
        "$(ratio "${CPU[drasket]}" "${CPU[floor]}") | ${MED[dd]} | $(ratio "${MED[drasket]}" "${MED[dd]}") |" \
        "$calls | $old_calls | $(((patch + 127) / 128 + (length + 127) / 128)) | $rss |"
    rm -rf "$d"
}
say ""
say "| drasket, undo of case 1 | SPI patch | drasket ms | CPU ms | last six bytes ms | CPU ms | check costs ms | floor ms | wall /floor | CPU /floor | dd floor ms | wall /dd | calls | last six bytes calls | blocks of patch + program | peak RSS KiB |"
say "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
undo_case "6 undo, 1 MiB" undo1 $((MIB - 1))
undo_case "6 undo, 16 MiB" undo16 "$LONGEST"

# ips-apply patching a file in place with APPLY_RECORDS records in no order,
# beside its floor, bench_floor copy: the file copied into a new file beside
# it in the same 128-byte blocks, flushed, renamed over it and the directory
# flushed, with and without the two flushes. What ips-apply does beyond the
# floor is reading the patch and writing each record at its offset. Every
# run starts from a fresh copy of the unpatched file, and everything flushed
# to the disk (not timed): the floor without flushes leaves its 16 MiB to be
# written back, which ext4 starts at the rename over the old file, and the
# next command, ips-apply in the next round, would wait for it.
apply_case() {
    local label=$1 name=$2 length=$3 d=$WORK/$2 small=$WORK/$2-small floor_calls
    make_apply "$name" "$length"
    make_apply "$name-small" $((MIB))
    trace_apply "$d"
    ((CALLS <= APPLY_BOUND)) || fail "$label: $CALLS calls, bound $APPLY_BOUND"
    local calls=$CALLS bytes=$APPLY_BYTES bound=$APPLY_BOUND rss small_rss
    cp "$d/original.bin" "$d/program.bin"
    # shellcheck disable=SC2046  # the command's words
    floor_calls=$(count_calls $(copy_floor_command "$d"))
    { read -r small_rss; read -r rss; } < <(apply_rss "$small" "$d")
    rss_flat "$label" "$small_rss" "$rss" $((length / MIB))
    timed "sh -c 'cp $d/original.bin $d/program.bin && sync'" \
        apply "$IPS_APPLY $d/patch.ips $d/program.bin" \
        floor "$(copy_floor_command "$d")" floor0 "$(copy_floor_command "$d" noflush)"
    say "| $label | ${MED[apply]} | ${CPU[apply]} | ${MED[floor]} | ${CPU[floor]} |" \
        "$(ratio "${MED[apply]}" "${MED[floor]}") | $(ratio "${CPU[apply]}" "${CPU[floor]}") |" \
        "$(awk -v a="${MED[floor]}" -v b="${MED[floor0]}" 'BEGIN { printf "%.2f", a - b }') |" \
        "$calls | $floor_calls | $((bytes / 128)) | $bound | $small_rss | $rss |"
    rm -rf "$d" "$small"
}
say ""
say "| ips-apply, in place | ips-apply ms | CPU ms | floor ms | CPU ms | wall /floor | CPU /floor | flush ms | calls | floor calls | blocks moved | call bound | peak RSS KiB at 1 MiB | at 16 MiB |"
say "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
apply_case "7 16 MiB, $APPLY_RECORDS records in no order" apply16 "$LONGEST"
say ""
say "Target: wall and CPU within 1.10 of the floor; peak RSS flat and below $RSS_CEILING KiB."

cp "$out" "$result"
echo
echo "bench: table written to $result"
if ((failures > 0)); then
    echo "bench: $failures memory or system-call bound(s) not met" >&2
    exit 1
fi
