# shellcheck shell=bash
# Shared by run.sh and ci.sh: generating a case, counting kelvorn's system
# calls and bytes, peak memory, and the dd and cat baselines.
# Sourced, not run. Needs bash, strace, /usr/bin/time (GNU time), dd, cat.

BENCH_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The bounds that ci.sh checks and run.sh reports, in one place.
# shellcheck disable=SC2034  # used by the scripts that source this file
CALLS_CONSTANT=128   # calls beyond (R+W)/128 + 1 %: start-up, opens, closes, console
# shellcheck disable=SC2034
# KiB that peak memory may differ by between 1 and 16 MiB. Memory that grew
# with the files would differ by megabytes; the machine's own spells of
# 168 KiB more (see peak_rss) must not count.
RSS_SLACK=256
# shellcheck disable=SC2034
RSS_CEILING=4096     # KiB that peak memory stays below
# shellcheck disable=SC2034
# drasket's calls beyond its start-up alone on an SPI patch without records
# (31 measured), and beyond that one per 128 bytes of the SPI patch and of
# the program file below the stored length when it compares them.
DRASKET_CALLS_BEYOND_USAGE=36

# The byte-at-a-time kelvorn that the traced system calls are compared with:
# moving runs instead of bytes must not change one call. A change that means
# to change kelvorn's calls moves this to the commit that makes it.
REFERENCE_COMMIT=f1d3726
# The drasket that reads only the patch's last six bytes, for what reading the
# whole patch and comparing the program file costs.
# shellcheck disable=SC2034
LAST_SIX_COMMIT=48d7eee

# bench_init BUILD_DIR: finds the programs, the generator and the floor, makes
# a work directory that goes away at exit.
bench_init() {
    local build=$1
    KELVORN=$(cd "$build" && pwd)/kelvorn
    DRASKET=$(cd "$build" && pwd)/drasket
    GEN=$(cd "$build" && pwd)/bench/bench_gen
    FLOOR=$(cd "$build" && pwd)/bench/bench_floor
    local f
    for f in "$KELVORN" "$DRASKET" "$GEN" "$FLOOR"; do
        [[ -x $f ]] || { echo "bench: $f not found; build first" >&2; exit 2; }
    done
    for f in strace /usr/bin/time dd cat; do
        command -v "$f" >/dev/null || { echo "bench: $f is missing" >&2; exit 2; }
    done
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/kelvorn-bench.XXXXXX")
    trap 'rm -rf "$WORK"' EXIT
}

# make_case NAME KIND LENGTH [EXTRA]: writes the inputs into $WORK/NAME.
make_case() {
    local dir=$WORK/$1
    mkdir -p "$dir"
    "$GEN" "$2" "$3" 1 "$dir" ${4:+"$4"}
}

# trace_kelvorn DIR: one traced run of kelvorn on DIR's inputs. Checks the SPI
# patch against the expected one and sets CALLS (every system call of the
# process, start-up included), PROG_READ, IPS_READ and SPI_WRITTEN (bytes
# moved to and from the three files) and DATA_BLOCKS, their sum over 128.
# shellcheck disable=SC2034  # the results are for the caller
trace_kelvorn() {
    local dir=$1
    strace -qq -s 0 -y -o "$dir/trace.log" \
        "$KELVORN" "$dir/program.bin" "$dir/patch.ips" "$dir/out.spi" >"$dir/console.txt"
    if ! cmp -s "$dir/out.spi" "$dir/expected.spi"; then
        echo "bench: kelvorn's SPI patch in $dir differs from the expected one" >&2
        exit 1
    fi
    CALLS=$(wc -l <"$dir/trace.log")
    read -r PROG_READ IPS_READ SPI_WRITTEN < <(awk '
        /^(read|write)\(/ {
            path = $0; sub(/^[a-z]+\([0-9]+</, "", path); sub(/>.*/, "", path)
            n = $NF + 0
            if (path ~ /\/program\.bin$/) p += n
            else if (path ~ /\/patch\.ips$/) i += n
            else if (path ~ /\/\.out\.spi\.kelvorn-[0-9]+$/ || path ~ /\/out\.spi$/) s += n
        }
        END { printf "%d %d %d\n", p, i, s }' "$dir/trace.log")
    DATA_BLOCKS=$(((PROG_READ + IPS_READ + SPI_WRITTEN) / 128))
    read -r PROG_READS IPS_READS < <(awk '
        /^read\(/ && /\/program\.bin>/ { p++ }
        /^read\(/ && /\/patch\.ips>/ { i++ }
        END { printf "%d %d\n", p, i }' "$dir/trace.log")
}

# floor_command DIR [noflush]: bench_floor making the system calls of the
# last trace_kelvorn on DIR.
floor_command() {
    echo "$FLOOR $1/program.bin $1/patch.ips $1/floor.spi $PROG_READS $IPS_READS $SPI_WRITTEN${2:+ $2}"
}

# build_at COMMIT TARGET NAME: builds TARGET at COMMIT into $WORK/NAME.
# Returns 1 when the commit is not at hand.
build_at() {
    local commit=$1 target=$2 name=$3 top
    local src=$WORK/$name-src log=$WORK/$name.log
    top=$(git -C "$BENCH_HERE" rev-parse --show-toplevel 2>/dev/null) || return 1
    git -C "$top" cat-file -e "$commit^{commit}" 2>/dev/null || return 1
    mkdir -p "$src"
    git -C "$top" archive "$commit" | tar -x -C "$src" || return 1
    if ! cmake -S "$src" -B "$WORK/$name" -DKELVORN_TESTS=OFF >"$log" 2>&1 ||
        ! cmake --build "$WORK/$name" --target "$target" -j "$(nproc)" >>"$log" 2>&1; then
        cat "$log" >&2
        return 1
    fi
}

# build_reference: builds kelvorn at REFERENCE_COMMIT into $WORK/reference
# and sets REFERENCE to it. Returns 1 when the commit is not at hand.
build_reference() {
    build_at "$REFERENCE_COMMIT" kelvorn reference || return 1
    REFERENCE=$WORK/reference/kelvorn
}

# traced_calls KELVORN DIR: runs that kelvorn on DIR's inputs under strace,
# and prints its exit status; leaves DIR/calls.txt (every system call, with
# what differs from run to run taken out: addresses, process numbers, the
# command line, strace's padding), DIR/console.txt with the fatal line's
# source line taken out, and DIR/result.spi, the output afterwards. The
# output name starts out holding an old SPI patch, so that the endings that
# keep it and the one that replaces it show in the trace.
traced_calls() {
    local program=$1 dir=$2 status=0
    printf 'old SPI patch' >"$dir/out.spi"
    strace -qq -s 0 -y -o "$dir/raw.log" "$program" "$dir/program.bin" "$dir/patch.ips" \
        "$dir/out.spi" >"$dir/console.txt" || status=$?
    sed -E '1d; s/0x[0-9a-f]+/ADDR/g; s/kelvorn-[0-9]+/kelvorn-PID/g; s/ +=/ =/
        s/^(getpid|set_tid_address)\((.*)\) = [0-9]+/\1(\2) = PID/' "$dir/raw.log" >"$dir/calls.txt"
    sed -i -E 's/(Runtime error [0-9]{3} at [0-9A-F]{4}):[0-9A-F]{4}\./\1:LINE./' "$dir/console.txt"
    cp "$dir/out.spi" "$dir/result.spi"
    echo "$status"
}

# same_calls DIR: whether REFERENCE and KELVORN make the same system calls,
# in the same order and with the same sizes, on DIR's inputs, and end the
# same: exit status, console, output file. Says what differs when not.
same_calls() {
    local dir=$1 a b
    a=$(traced_calls "$REFERENCE" "$dir")
    mv "$dir/calls.txt" "$dir/calls.ref"
    mv "$dir/console.txt" "$dir/console.ref"
    mv "$dir/result.spi" "$dir/result.ref"
    b=$(traced_calls "$KELVORN" "$dir")
    if [[ $a != "$b" ]]; then
        echo "exit status $b, byte at a time $a"
        return 1
    fi
    if ! cmp -s "$dir/calls.ref" "$dir/calls.txt"; then
        diff "$dir/calls.ref" "$dir/calls.txt" | head -n 6
        return 1
    fi
    cmp -s "$dir/console.ref" "$dir/console.txt" || { echo "console differs"; return 1; }
    cmp -s "$dir/result.ref" "$dir/result.spi" || { echo "output differs"; return 1; }
}

# same_faults DIR SHIM OP [MODE]: fails the Nth OP call (the fault shim's
# operations and modes, EIO), for N = 1, 2, ... up to the last call, in
# REFERENCE and in KELVORN, and whether they end the same: exit status,
# console, which call the fault hit, the output file; and whether KELVORN's
# fatal line names the same module as REFERENCE's and a line in it that
# makes a call. Prints how many calls were failed, or what differs.
same_faults() {
    local dir=$1 shim=$2 op=$3 mode=${4:-fail} n side status
    for ((n = 1; ; n++)); do
        for side in ref new; do
            local program=$REFERENCE
            [[ $side == new ]] && program=$KELVORN
            printf 'old SPI patch' >"$dir/out.spi"
            rm -f "$dir/fired.$side"
            status=0
            LD_PRELOAD=$shim FAULT_OP=$op FAULT_NTH=$n FAULT_ERRNO=5 FAULT_MODE=$mode \
                FAULT_REPORT=$dir/fired.$side "$program" "$dir/program.bin" "$dir/patch.ips" \
                "$dir/out.spi" >"$dir/console.$side" || status=$?
            echo "$status" >>"$dir/console.$side"
            cp "$dir/out.spi" "$dir/result.$side"
        done
        [[ -f $dir/fired.ref ]] || break
        local where_ref where_new
        where_ref=$(grep -ao 'Runtime error [0-9]* at [0-9A-F]*:[0-9A-F]*' "$dir/console.ref" || true)
        where_new=$(grep -ao 'Runtime error [0-9]* at [0-9A-F]*:[0-9A-F]*' "$dir/console.new" || true)
        if [[ ${where_ref%:*} != "${where_new%:*}" ]]; then
            echo "$op $mode #$n: '$where_new', byte at a time '$where_ref'"
            return 1
        fi
        if [[ -n $where_new ]] && ! fatal_line_makes_a_call "${where_new##* at }"; then
            echo "$op $mode #$n: '$where_new' names no call"
            return 1
        fi
        sed -i -E 's/(Runtime error [0-9]{3} at [0-9A-F]{4}):[0-9A-F]{4}\./\1:LINE./' \
            "$dir/console.ref" "$dir/console.new"
        if ! cmp -s "$dir/console.ref" "$dir/console.new" || ! cmp -s "$dir/fired.ref" "$dir/fired.new" ||
            ! cmp -s "$dir/result.ref" "$dir/result.new"; then
            echo "$op $mode #$n: ending differs ($(cat "$dir/fired.new"), byte at a time $(cat "$dir/fired.ref"))"
            return 1
        fi
    done
    echo $((n - 1))
}

# fatal_line_makes_a_call MMMM:LLLL: whether that line of that module (as the
# fatal line numbers them) calls something.
fatal_line_makes_a_call() {
    local module=$((16#${1%:*})) line=$((16#${1#*:})) file
    file=$(module_source "$module")
    [[ -n $file ]] || return 1
    sed -n "${line}p" "$BENCH_HERE/../$file" | grep -q '[a-z_]('
}

# module_source N: the source file of module N, from the programs' one list
# of modules; nothing when there is no such module.
module_source() {
    sed -n "s/^KELVORN_MODULE($1, \"\([^\"]*\)\".*/\1/p" "$BENCH_HERE/../shared/modules.def"
}

# hostile_cases DIR: small malformed and edge-case IPS patches over one
# program file that holds a run of 0x1A bytes (the byte a read past the end
# yields), one case per folder, each with program.bin and patch.ips.
hostile_cases() {
    local root=$1 length=70000 d
    mkdir -p "$root/noise" "$root/seed2"
    "$GEN" sparse "$length" 1 "$root/noise" >/dev/null
    "$GEN" sparse "$length" 2 "$root/seed2" >/dev/null
    mv "$root/seed2/program.bin" "$root/noise/data.bin"
    rm -rf "$root/seed2"
    head -c 3000 /dev/zero | tr '\0' '\032' |
        dd of="$root/noise/program.bin" bs=1 seek=20000 conv=notrunc status=none
    # be N WIDTH: N as WIDTH big-endian bytes; data N: N patch data bytes;
    # original AT N: the program file's own N bytes at AT.
    be() {
        local n=$1 w=$2 k out=""
        for ((k = w - 1; k >= 0; k--)); do out+=$(printf '\\%03o' $(((n >> (8 * k)) & 255))); done
        printf '%b' "$out"
    }
    data() { head -c "$1" "$root/noise/data.bin"; }
    original() {
        dd if="$root/noise/program.bin" bs=4096 iflag=skip_bytes,count_bytes skip="$1" count="$2" \
            status=none
    }
    record() { be "$1" 3; be "$2" 2; data "$2"; }
    run() { be "$1" 3; be 0 2; be "$2" 2; be "$3" 1; }
    start() {
        d=$root/$1
        mkdir -p "$d"
        cp "$root/noise/program.bin" "$d/program.bin"
        printf 'PATCH' >"$d/patch.ips"
    }
    start runs-and-gaps
    {
        run 10 300 26; record 1000 5000; run 6001 0 9; record 7000 1; run 20100 2000 26
        run 69000 1000 7; printf EOF
    } >>"$d/patch.ips"
    start already-applied
    { be 500 3; be 4000 2; original 500 4000; run 20000 3000 26; printf EOF; } >>"$d/patch.ips"
    start past-end-then-records
    { record 1000 10; record 60000 20000; record 70000 10; run 90000 5 1; record 75000 3; printf EOF; } >>"$d/patch.ips"
    start past-end-then-order-error
    { record 60000 20000; record 100 4; printf EOF; } >>"$d/patch.ips"
    start past-end-cut-short
    { record 65000 6000; record 80000 300; } >>"$d/patch.ips"
    truncate -s -100 "$d/patch.ips"
    start beyond-end
    { record 80000 50; printf 'EOFgarbage'; } >>"$d/patch.ips"
    start truncation-length
    { record 2000 700; run 9000 70 3; printf 'EOF'; be 30000 3; } >>"$d/patch.ips"
    start truncation-at-length
    { record 2000 700; printf 'EOF'; be "$length" 3; } >>"$d/patch.ips"
    start four-bytes-after-marker
    { record 2000 700; printf 'EOF'; be 30000 4; } >>"$d/patch.ips"
    start cut-in-data
    { record 300 65535; } >>"$d/patch.ips"
    truncate -s 600 "$d/patch.ips"
    start cut-in-field
    { record 300 10; be 900 3; be 1 1; } >>"$d/patch.ips"
    start no-marker
    { record 300 10; } >>"$d/patch.ips"
    start order-error
    { record 3000 100; record 3050 10; printf EOF; } >>"$d/patch.ips"
    start bad-header
    printf 'PATCX' >"$d/patch.ips"
    start header-only
    start marker-only
    printf 'EOF' >>"$d/patch.ips"
    rm -rf "$root/noise"
}

# fsync_ms DIR: the time kelvorn spends in its two fsync calls on DIR's
# inputs, as strace -T measures it in the kernel: the median of five runs, in
# milliseconds.
fsync_ms() {
    local dir=$1 i filter=()
    if strace -f --seccomp-bpf -e trace=fsync true 2>/dev/null; then filter=(-f --seccomp-bpf); fi
    for i in 1 2 3 4 5; do
        strace -qq "${filter[@]}" -T -e trace=fsync -o "$WORK/fsync.log" \
            "$KELVORN" "$dir/program.bin" "$dir/patch.ips" "$dir/out.spi" >/dev/null
        awk -F'<' '/fsync\(/ { sub(/>.*/, "", $NF); t += $NF } END { printf "%.3f\n", t * 1000 }' \
            "$WORK/fsync.log"
    done | sort -g | sed -n 3p
}

# count_calls CMD...: system calls of a single-process command.
count_calls() {
    local log=$WORK/calls.log
    strace -qq -o "$log" "$@" >"$WORK/calls.out"
    wc -l <"$log"
}

# count_calls_tree CMD...: system calls of a command and all its children.
count_calls_tree() {
    local log=$WORK/calls_tree.log
    strace -f -qq -c -o "$log" "$@" >/dev/null
    awk '$NF == "total" { print $4 }' "$log"
}

# peak_rss DIR...: kelvorn's peak resident set in KiB on each DIR's inputs,
# one line each: the least of seven runs. Address randomisation moves the
# libraries' pages against the kernel's fault-around windows and changes the
# figure by tens of KiB from run to run, so it is turned off where the
# machine allows. Even so, runs come out 168 KiB higher for a while and then
# not, whatever the file size (the byte-at-a-time kelvorn too, and on an
# empty patch), so the DIRs take turns: sizes compared see the same spells.
peak_rss() {
    local -A best=()
    local kib i d norand=()
    if setarch "$(uname -m)" -R true 2>/dev/null; then norand=(setarch "$(uname -m)" -R); fi
    for i in 1 2 3 4 5 6 7; do
        for d in "$@"; do
            "${norand[@]}" /usr/bin/time -f %M -o "$WORK/rss.txt" \
                "$KELVORN" "$d/program.bin" "$d/patch.ips" "$d/out.spi" >/dev/null
            kib=$(tail -n 1 "$WORK/rss.txt")
            if [[ -z ${best[$d]:-} || $kib -lt ${best[$d]} ]]; then best[$d]=$kib; fi
        done
    done
    for d in "$@"; do echo "${best[$d]}"; done
}

# drasket_rss DIR...: drasket's peak resident set in KiB on each DIR's
# program.bin and patch.spi, one line each, the least of seven runs as in
# peak_rss; every run starts from DIR/undone.bin, a copy of the program file.
drasket_rss() {
    local -A best=()
    local kib i d norand=()
    if setarch "$(uname -m)" -R true 2>/dev/null; then norand=(setarch "$(uname -m)" -R); fi
    for i in 1 2 3 4 5 6 7; do
        for d in "$@"; do
            cp "$d/undone.bin" "$d/program.bin"
            "${norand[@]}" /usr/bin/time -f %M -o "$WORK/rss.txt" \
                "$DRASKET" "$d/program.bin" "$d/patch.spi" >/dev/null
            kib=$(tail -n 1 "$WORK/rss.txt")
            if [[ -z ${best[$d]:-} || $kib -lt ${best[$d]} ]]; then best[$d]=$kib; fi
        done
    done
    for d in "$@"; do echo "${best[$d]}"; done
}

# make_undo NAME LENGTH: the worst case of LENGTH bytes undone by its SPI
# patch, in $WORK/NAME: program.bin and a copy of it, undone.bin, patch.spi
# and original.bin.
make_undo() {
    local d=$WORK/$1
    mkdir -p "$d"
    "$GEN" undo "$2" 1 "$d"
    cp "$d/program.bin" "$d/undone.bin"
}

# dd_floor DIR P I S [zero]: a shell command that moves the same bytes as
# kelvorn in 128-byte blocks: P bytes read from the program file, I from the
# IPS patch, S written to an SPI file. dd always writes what it reads, so
# the written bytes are taken from the program file (and, where the SPI patch
# is longer, the IPS patch), pairing each write with a read kelvorn makes
# too; reads left over go to /dev/null. With "zero", the same dd processes
# move nothing: the floor's fixed cost.
dd_floor() {
    local d=$1 p=$2 i=$3 s=$4 z=${5:-}
    local paired=$((p < s ? p : s)) from_ips=$((s > p ? s - p : 0))
    local o="bs=128 status=none"
    _n() { if [[ -n $z ]]; then echo 0; else echo "$1"; fi; }
    local cmd
    cmd="dd if=$d/program.bin of=$d/floor.spi $o iflag=count_bytes count=$(_n $paired)"
    if ((from_ips > 0)); then
        cmd+="; dd if=$d/patch.ips of=$d/floor.spi $o iflag=count_bytes count=$(_n $from_ips)"
        cmd+=" oflag=append conv=notrunc"
    fi
    if ((p > paired)); then
        cmd+="; dd if=$d/program.bin of=/dev/null $o iflag=skip_bytes,count_bytes"
        cmd+=" skip=$paired count=$(_n $((p - paired)))"
    fi
    if ((i > from_ips)); then
        cmd+="; dd if=$d/patch.ips of=/dev/null $o iflag=skip_bytes,count_bytes"
        cmd+=" skip=$from_ips count=$(_n $((i - from_ips)))"
    fi
    echo "$cmd"
}

# cat_floor DIR: the same files in cat's own block size, no 128-byte contract.
cat_floor() {
    local d=$1
    echo "cat $d/program.bin >/dev/null; cat $d/patch.ips >/dev/null; cat $d/expected.spi >$d/floor.spi"
}
