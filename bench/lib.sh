# shellcheck shell=bash
# Shared by run.sh and ci.sh: generating a case, counting kelvorn's system
# calls and bytes, peak memory, and the dd and cat baselines.
# Sourced, not run. Needs bash, strace, /usr/bin/time (GNU time), dd, cat.

# bench_init BUILD_DIR: finds the programs and the generator, makes a work
# directory that goes away at exit.
bench_init() {
    local build=$1
    KELVORN=$(cd "$build" && pwd)/kelvorn
    DRASKET=$(cd "$build" && pwd)/drasket
    GEN=$(cd "$build" && pwd)/bench/bench_gen
    local f
    for f in "$KELVORN" "$DRASKET" "$GEN"; do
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
            else if (path ~ /\/out\.spi$/) s += n
        }
        END { printf "%d %d %d\n", p, i, s }' "$dir/trace.log")
    DATA_BLOCKS=$(((PROG_READ + IPS_READ + SPI_WRITTEN) / 128))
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

# peak_rss CMD...: peak resident set in KiB, the least of three runs. Address
# randomisation moves the libraries' pages against the kernel's fault-around
# windows and changes the figure by tens of KiB from run to run, so it is
# turned off where the machine allows.
peak_rss() {
    local best="" kib i norand=()
    if setarch "$(uname -m)" -R true 2>/dev/null; then norand=(setarch "$(uname -m)" -R); fi
    for i in 1 2 3; do
        "${norand[@]}" /usr/bin/time -f %M -o "$WORK/rss.txt" "$@" >/dev/null
        kib=$(tail -n 1 "$WORK/rss.txt")
        if [[ -z $best || $kib -lt $best ]]; then best=$kib; fi
    done
    echo "$best"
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
