# shellcheck shell=bash
# Shared by run.sh and ci.sh: generating a case, counting kelvorn's system
# calls and bytes, peak memory, the dd and cat baselines, and ips-apply's
# cases.
# Sourced, not run. Needs bash, strace, /usr/bin/time (GNU time), dd, cat.

BENCH_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The bounds that ci.sh checks and run.sh reports, in one place.
# shellcheck disable=SC2034  # used by the scripts that source this file
# Calls beyond (R+W)/128 + 1 %, whatever the case: start-up, opens, closes,
# console, the signal handlers, the program file's state checks, the output's
# directory and the look at what the output name holds (about 130).
CALLS_CONSTANT=160
# shellcheck disable=SC2034
# KiB that peak memory may differ by between 1 and 16 MiB. Memory that grew
# with the files would differ by megabytes; the machine's own spells of
# 168 KiB more (see peak_rss) must not count.
RSS_SLACK=256
# shellcheck disable=SC2034
RSS_CEILING=4096     # KiB that peak memory stays below
# shellcheck disable=SC2034
LONGEST=16777215     # the longest program file an SPI patch can restore, and its undo
# shellcheck disable=SC2034
# drasket's calls beyond its start-up alone on an SPI patch without records
# (39 measured: 31, and two for each of its four looks at a name with a
# directory part, whose directory is held while its entry is looked at), and
# beyond that one per 128 bytes of the SPI patch and of the program file
# below the stored length when it compares them.
DRASKET_CALLS_BEYOND_USAGE=44

# The byte-at-a-time kelvorn that the traced data calls are compared with:
# moving runs instead of bytes must not change which blocks are read and
# written, nor their order. It stays at this commit, the last that moved one
# byte at a time; what kelvorn has changed on purpose since (a refusal drops
# the new file's buffer, a patch cut short is refused) is allowed for in
# same_calls, and other calls than data calls are not compared.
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
    IPS_APPLY=$(cd "$build" && pwd)/ips-apply
    GEN=$(cd "$build" && pwd)/bench/bench_gen
    FLOOR=$(cd "$build" && pwd)/bench/bench_floor
    local f
    for f in "$KELVORN" "$DRASKET" "$IPS_APPLY" "$GEN" "$FLOOR"; do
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

# trace_kelvorn DIR [SEED]: one traced run of kelvorn on DIR's inputs, with
# the output name first holding a copy of SEED (the expected SPI patch, so
# that kelvorn compares it with its new file before replacing it) or, without
# SEED, no file. Checks the SPI patch against the expected one and sets CALLS
# (every system call of the process, start-up included), PROG_READ, IPS_READ
# and SPI_WRITTEN (bytes moved to and from the three files), COMPARE_READ
# and COMPARE_READS (bytes read back from the new file and the existing
# output, and the reads that did it), DATA_BLOCKS, the first three's sum over
# 128, and READ_BACK_BLOCKS, COMPARE_READ over 128. The 128-byte blocks are
# the three streams' contract; reading back may take larger pieces, so its
# blocks only widen the bound: calls_within_bound.
# shellcheck disable=SC2034  # the results are for the caller
trace_kelvorn() {
    local dir=$1 seed=${2:-}
    seed_output "$dir" "$seed"
    strace -qq -s 0 -y -o "$dir/trace.log" \
        "$KELVORN" "$dir/program.bin" "$dir/patch.ips" "$dir/out.spi" >"$dir/console.txt"
    if ! cmp -s "$dir/out.spi" "$dir/expected.spi"; then
        echo "bench: kelvorn's SPI patch in $dir differs from the expected one" >&2
        exit 1
    fi
    CALLS=$(wc -l <"$dir/trace.log")
    read -r PROG_READ IPS_READ SPI_WRITTEN COMPARE_READ COMPARE_READS < <(awk '
        /^(read|write)\(/ {
            op = substr($0, 1, 4)
            path = $0; sub(/^[a-z]+\([0-9]+</, "", path); sub(/>.*/, "", path)
            n = $NF + 0
            new_file = path ~ /\/\.out\.spi\.[^\/]*$/
            if (op == "read" && path ~ /\/program\.bin$/) p += n
            else if (op == "read" && path ~ /\/patch\.ips$/) i += n
            else if (op == "writ" && new_file) s += n
            else if (op == "read" && (new_file || path ~ /\/out\.spi$/)) { c += n; cn++ }
        }
        END { printf "%d %d %d %d %d\n", p, i, s, c, cn }' "$dir/trace.log")
    DATA_BLOCKS=$(((PROG_READ + IPS_READ + SPI_WRITTEN) / 128))
    READ_BACK_BLOCKS=$((COMPARE_READ / 128))
    read -r PROG_READS IPS_READS < <(awk '
        /^read\(/ && /\/program\.bin>/ { p++ }
        /^read\(/ && /\/patch\.ips>/ { i++ }
        END { printf "%d %d\n", p, i }' "$dir/trace.log")
}

# calls_within_bound: whether the last trace_kelvorn's CALLS make at least one
# call per data block and at most one per data block and per block read back,
# plus 1 % and CALLS_CONSTANT. Sets BOUND, the most calls beyond the data
# blocks.
calls_within_bound() {
    local blocks=$((DATA_BLOCKS + READ_BACK_BLOCKS))
    BOUND=$((blocks / 100 + CALLS_CONSTANT + READ_BACK_BLOCKS))
    ((CALLS >= DATA_BLOCKS && CALLS - DATA_BLOCKS <= BOUND))
}

# seed_output DIR [SEED]: the output name, out.spi, holds a copy of SEED, or
# no file without SEED.
seed_output() {
    rm -f "$1/out.spi"
    if [[ -n ${2:-} ]]; then cp "$2" "$1/out.spi"; fi
}

# ending LOG NAME: kelvorn's flushes and renames in a trace, in order: "file"
# for an fsync of the new file, "rename" for a rename (or renameat) over the
# output, "dir" for an fsync of the case's directory NAME, "other" for any
# other fsync. The expected ending is "file rename dir".
ending() {
    awk -v dir="$2" '
        /^f(data)?sync\(/ {
            path = $0; sub(/^[a-z]+\([0-9]+</, "", path); sub(/>.*/, "", path)
            if (path ~ /\/\.out\.spi\.[^\/]*$/) e = e " file"
            else if (path ~ ("/" dir "$")) e = e " dir"
            else e = e " other"
        }
        /^rename(at2?)?\(.*"([^"]*\/)?out\.spi"(, [^)]*)?\) = 0$/ { e = e " rename" }
        END { print substr(e, 2) }' "$1"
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

# data_calls LOG [streams]: the data calls in an strace -y log, one a line:
# the reads of the program file and of the IPS patch and the writes of the
# new SPI patch, in order, each as "read program#1 128 = 128". A stream is
# numbered by its first call among those of its file: the second pass over
# the program file, for a truncation length, is program#2. Everything else
# that kelvorn does between them (opening, checking that the program file
# stays the same, signal masks, the replaced file's owner, rights and
# attributes, reading back an existing output to compare it) is left out, and
# so are descriptor numbers, which a directory descriptor held open shifts.
# With "streams": each descriptor and its stream instead, "3 program#1".
data_calls() {
    awk -v streams_only="${2:-}" '
        /^(read|write)\(/ {
            op = $0; sub(/\(.*/, "", op)
            fd = $0; sub(/^[a-z]+\(/, "", fd); sub(/<.*/, "", fd)
            path = $0; sub(/^[a-z]+\([0-9]+</, "", path); sub(/>.*/, "", path)
            if (op == "read" && path ~ /\/program\.bin$/) file = "program"
            else if (op == "read" && path ~ /\/patch\.ips$/) file = "ips"
            else if (op == "write" && path ~ /\/\.out\.spi\.[^\/]*$/) file = "spi"
            else next
            if (!((file, fd) in stream)) {
                stream[file, fd] = file "#" (++streams[file])
                if (streams_only != "") print fd, stream[file, fd]
            }
            if (streams_only != "") next
            size = $0; sub(/\) += .*/, "", size); sub(/.*, /, "", size)
            result = $0; sub(/.*\) += /, "", result)
            print op, stream[file, fd], size, "=", result
        }' "$1"
}

# traced_calls KELVORN DIR [SEED]: runs that kelvorn on DIR's inputs under
# strace, the output name first holding a copy of SEED or no file, and prints
# its exit status. Leaves DIR/data.txt and DIR/streams.txt (data_calls),
# DIR/console.txt with the fatal line's source line taken out, and
# DIR/result.spi, a copy of the output afterwards (no file when there is
# none).
traced_calls() {
    local program=$1 dir=$2 seed=${3:-} status=0
    seed_output "$dir" "$seed"
    strace -qq -s 0 -y -o "$dir/raw.log" "$program" "$dir/program.bin" "$dir/patch.ips" \
        "$dir/out.spi" >"$dir/console.txt" || status=$?
    data_calls "$dir/raw.log" >"$dir/data.txt"
    data_calls "$dir/raw.log" streams >"$dir/streams.txt"
    sed -i -E 's/(Runtime error [0-9]{3} at [0-9A-F]{4}):[0-9A-F]{4}\./\1:LINE./' "$dir/console.txt"
    keep_output "$dir" "$dir/result.spi"
    echo "$status"
}

# keep_output DIR COPY: COPY becomes a copy of DIR's output, or no file when
# there is none.
keep_output() {
    rm -f "$2"
    if [[ -e $1/out.spi ]]; then cp "$1/out.spi" "$2"; fi
}

# same_output A B: whether two files hold the same bytes or are both missing.
same_output() {
    if [[ -e $1 || -e $2 ]]; then cmp -s "$1" "$2"; fi
}

# The lines that end a refused IPS patch that ends before its marker.
CUT_SHORT_ENDING=$'IPS file ends before its EOF marker.. ERROR!!\r\n\r\n***Error in IPS file***  Program halted..\r'

# same_calls DIR [SEED]: whether KELVORN moves the same data as REFERENCE on
# DIR's inputs, the output name first holding SEED or no file: the same data
# calls in the same order with the same sizes (data_calls), and the same
# ending: exit status, console, output file. Says what differs when not.
#
# Two changes since REFERENCE are meant:
# - a refusal drops the new file's buffer unwritten, where REFERENCE wrote it
#   out before removing the file: REFERENCE may have one write of the new
#   file more, as its last data call;
# - an IPS patch that ends before its marker (DIR holds a file named
#   cut-short) is refused, where REFERENCE read on through 0x1A bytes: then
#   KELVORN's data calls are the first of REFERENCE's, up to the read of the
#   IPS patch that finds its end; its console is REFERENCE's up to there and
#   then the refusal's lines; it exits 1 and leaves the output as it was.
same_calls() {
    local dir=$1 seed=${2:-} a b
    a=$(traced_calls "$REFERENCE" "$dir" "$seed")
    mv "$dir/data.txt" "$dir/data.ref"
    mv "$dir/console.txt" "$dir/console.ref"
    mv "$dir/result.spi" "$dir/result.ref" 2>/dev/null || rm -f "$dir/result.ref"
    b=$(traced_calls "$KELVORN" "$dir" "$seed")
    if [[ -f $dir/cut-short ]]; then
        cut_short_as_meant "$dir" "$b" "$seed"
        return
    fi
    if [[ $a != "$b" ]]; then
        echo "exit status $b, byte at a time $a"
        return 1
    fi
    if [[ $b != 0 ]] && [[ $(tail -n 1 "$dir/data.ref") == "write spi#1 "* ]]; then
        sed -i '$d' "$dir/data.ref"
    fi
    if ! cmp -s "$dir/data.ref" "$dir/data.txt"; then
        diff "$dir/data.ref" "$dir/data.txt" | head -n 6
        return 1
    fi
    cmp -s "$dir/console.ref" "$dir/console.txt" || { echo "console differs"; return 1; }
    same_output "$dir/result.ref" "$dir/result.spi" || { echo "output differs"; return 1; }
}

# keeps_other_output DIR: whether KELVORN, finding a file of other contents
# under the output name, makes REFERENCE's data calls on DIR's inputs with no
# file there (the whole walk and the whole new file: the comparison comes
# once it is complete), then refuses: exit status 1, REFERENCE's console up
# to its ending, in place of which the refusal's line, and the file as it
# was. Says what differs when not.
keeps_other_output() {
    local dir=$1 status lines
    traced_calls "$REFERENCE" "$dir" >/dev/null
    mv "$dir/data.txt" "$dir/data.ref"
    mv "$dir/console.txt" "$dir/console.ref"
    printf 'old SPI patch' >"$dir/other.seed"
    status=$(traced_calls "$KELVORN" "$dir" "$dir/other.seed")
    [[ $status == 1 ]] || { echo "exit status $status"; return 1; }
    if ! cmp -s "$dir/data.ref" "$dir/data.txt"; then
        diff "$dir/data.ref" "$dir/data.txt" | head -n 6
        return 1
    fi
    lines=$(wc -l <"$dir/console.txt")
    if [[ $(tail -n 1 "$dir/console.txt") != "$OTHER_CONTENTS_LINE" ]] ||
        ! head -n $((lines - 1)) "$dir/console.ref" | cmp -s - <(head -n $((lines - 1)) "$dir/console.txt"); then
        echo "console differs"
        return 1
    fi
    cmp -s "$dir/other.seed" "$dir/result.spi" || { echo "the file there changed"; return 1; }
}

# The line of a refusal to replace a file of other contents.
OTHER_CONTENTS_LINE=$'Output file already exists with other contents.. No backup written.\r'

# cut_short_as_meant DIR STATUS SEED: the checks of a cut-short patch in
# same_calls.
cut_short_as_meant() {
    local dir=$1 status=$2 seed=$3 n lines
    [[ $status == 1 ]] || { echo "cut short: exit status $status"; return 1; }
    n=$(wc -l <"$dir/data.txt")
    if ! head -n "$n" "$dir/data.ref" | cmp -s - "$dir/data.txt"; then
        echo "cut short: data calls are not the first $n of byte at a time's"
        return 1
    fi
    if ! tail -n 1 "$dir/data.txt" | grep -qE '^read ips#1 [0-9]+ = 0$'; then
        echo "cut short: last data call '$(tail -n 1 "$dir/data.txt")', not the read that finds the end"
        return 1
    fi
    lines=$(wc -l <"$dir/console.txt")
    if [[ $(tail -n 3 "$dir/console.txt") != "$CUT_SHORT_ENDING" ]] ||
        ! head -n $((lines - 3)) "$dir/console.ref" | cmp -s - <(head -n $((lines - 3)) "$dir/console.txt"); then
        echo "cut short: console differs"
        return 1
    fi
    if [[ -n $seed ]]; then
        cmp -s "$seed" "$dir/result.spi" || { echo "cut short: output changed"; return 1; }
    elif [[ -e $dir/result.spi ]]; then
        echo "cut short: output written"
        return 1
    fi
}

# same_faults DIR SHIM OP [MODE]: fails the Nth OP call (the fault shim's
# operations and modes, EIO), for N = 1, 2, ... up to the last call, in
# REFERENCE and in KELVORN, and whether they end the same: exit status,
# console, which stream's call the fault hit (its descriptor told apart as in
# data_calls), the output file; and whether KELVORN's fatal line names the
# same module as REFERENCE's and a line in it that makes a call. The output
# name starts out with no file, so that no comparison with an existing output
# adds reads of its own. Meant for a patch that both end the same on.
# Prints how many calls were failed, or what differs.
same_faults() {
    local dir=$1 shim=$2 op=$3 mode=${4:-fail} n side status
    traced_calls "$REFERENCE" "$dir" >/dev/null
    mv "$dir/streams.txt" "$dir/streams.ref"
    traced_calls "$KELVORN" "$dir" >/dev/null
    mv "$dir/streams.txt" "$dir/streams.new"
    for ((n = 1; ; n++)); do
        for side in ref new; do
            local program=$REFERENCE
            [[ $side == new ]] && program=$KELVORN
            seed_output "$dir"
            rm -f "$dir/fired.$side" "$dir/hit.$side"
            status=0
            LD_PRELOAD=$shim FAULT_OP=$op FAULT_NTH=$n FAULT_ERRNO=5 FAULT_MODE=$mode \
                FAULT_REPORT=$dir/fired.$side "$program" "$dir/program.bin" "$dir/patch.ips" \
                "$dir/out.spi" >"$dir/console.$side" || status=$?
            echo "$status" >>"$dir/console.$side"
            keep_output "$dir" "$dir/result.$side"
            if [[ -f $dir/fired.$side ]]; then
                awk 'NR == FNR { s[$1] = $2; next }
                     { $3 = ($3 in s) ? s[$3] : "fd " $3; print }' \
                    "$dir/streams.$side" "$dir/fired.$side" >"$dir/hit.$side"
            fi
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
        if ! cmp -s "$dir/console.ref" "$dir/console.new" || ! cmp -s "$dir/hit.ref" "$dir/hit.new" ||
            ! same_output "$dir/result.ref" "$dir/result.new"; then
            echo "$op $mode #$n: ending differs ($(cat "$dir/hit.new" 2>/dev/null), byte at a time $(cat "$dir/hit.ref"))"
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
# yields), one case per folder, each with program.bin and patch.ips, and a
# file named cut-short where the patch ends before its marker.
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
    # A patch that ends before its marker, which kelvorn now refuses.
    ends_early() { : >"$d/cut-short"; }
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
    ends_early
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
    ends_early
    start cut-in-field
    { record 300 10; be 900 3; be 1 1; } >>"$d/patch.ips"
    ends_early
    start no-marker
    { record 300 10; } >>"$d/patch.ips"
    ends_early
    start order-error
    { record 3000 100; record 3050 10; printf EOF; } >>"$d/patch.ips"
    start bad-header
    printf 'PATCX' >"$d/patch.ips"
    start header-only
    ends_early
    start marker-only
    printf 'EOF' >>"$d/patch.ips"
    rm -rf "$root/noise"
}

# fsync_ms DIR: the time kelvorn spends in its two fsync calls on DIR's
# inputs, with no file under the output name before, as strace -T measures it
# in the kernel: the median of five runs, in milliseconds.
fsync_ms() {
    local dir=$1 i filter=()
    if strace -f --seccomp-bpf -e trace=fsync true 2>/dev/null; then filter=(-f --seccomp-bpf); fi
    for i in 1 2 3 4 5; do
        seed_output "$dir"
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

# least_rss RUN DIR...: the peak resident set in KiB of one program on each
# DIR, one line each: the least of seven runs of `RUN DIR`, a function that
# prepares DIR and runs the program through `measured`. Address randomisation
# moves the libraries' pages against the kernel's fault-around windows and
# changes the figure by tens of KiB from run to run, so it is turned off
# where the machine allows. Even so, runs come out 168 KiB higher for a while
# and then not, whatever the file size (the byte-at-a-time kelvorn too, and
# on an empty patch), so the DIRs take turns: sizes compared see the same
# spells.
least_rss() {
    local run=$1 kib i d
    shift
    local -A best=()
    NORAND=()
    if setarch "$(uname -m)" -R true 2>/dev/null; then NORAND=(setarch "$(uname -m)" -R); fi
    for i in 1 2 3 4 5 6 7; do
        for d in "$@"; do
            "$run" "$d"
            kib=$(tail -n 1 "$WORK/rss.txt")
            if [[ -z ${best[$d]:-} || $kib -lt ${best[$d]} ]]; then best[$d]=$kib; fi
        done
    done
    for d in "$@"; do echo "${best[$d]}"; done
}

# measured CMD...: runs CMD with its peak resident set written to
# $WORK/rss.txt, its output dropped.
measured() {
    "${NORAND[@]}" /usr/bin/time -f %M -o "$WORK/rss.txt" "$@" >/dev/null
}

# peak_rss [--existing] DIR...: kelvorn's peak resident set on each DIR's
# inputs, as least_rss gives it. The output name holds no file before each
# run, or with --existing a copy of the expected SPI patch, which kelvorn
# reads back to compare.
peak_rss() {
    local run=kelvorn_fresh_run
    if [[ $1 == --existing ]]; then run=kelvorn_existing_run; shift; fi
    least_rss "$run" "$@"
}
kelvorn_fresh_run() {
    seed_output "$1"
    measured "$KELVORN" "$1/program.bin" "$1/patch.ips" "$1/out.spi"
}
kelvorn_existing_run() {
    seed_output "$1" "$1/expected.spi"
    measured "$KELVORN" "$1/program.bin" "$1/patch.ips" "$1/out.spi"
}

# drasket_rss DIR...: drasket's peak resident set on each DIR's program.bin
# and patch.spi; every run starts from DIR/undone.bin, a copy of the program
# file.
drasket_rss() { least_rss drasket_run "$@"; }
drasket_run() {
    cp "$1/undone.bin" "$1/program.bin"
    measured "$DRASKET" "$1/program.bin" "$1/patch.spi"
}

# The records of ips-apply's benchmark case, and the calls it may make beyond
# one per 64 KiB of the target read, the patch read and the new file written:
# start-up, opens, the looks at the output's name, the change checks, the
# system's copy, the looks for holes, the undo's calls and the replaced
# file's owner, rights and attributes (about 300). A copy in 128-byte blocks,
# or a call per record, needs thousands more.
# shellcheck disable=SC2034
APPLY_RECORDS=4000
# shellcheck disable=SC2034
APPLY_CALLS_CONSTANT=400

# make_apply NAME LENGTH: ips-apply's case of LENGTH bytes and APPLY_RECORDS
# records in $WORK/NAME: program.bin, a copy of it, original.bin, patch.ips
# and expected.bin, the patched file.
make_apply() {
    local d=$WORK/$1
    mkdir -p "$d"
    "$GEN" apply "$2" 1 "$d" "$APPLY_RECORDS"
    cp "$d/program.bin" "$d/original.bin"
}

# trace_apply DIR: one traced run of ips-apply on DIR's case, in place, from
# a fresh copy of the unpatched file. Checks the result against the expected
# one and sets CALLS (every system call of the process), APPLY_BYTES (bytes
# read from the target file and the patch, and written to the new file) and
# APPLY_BOUND, the most calls allowed: APPLY_BYTES / 65536 and
# APPLY_CALLS_CONSTANT. The undo that a run in place leaves is written in
# blocks of 64 KiB: its few calls fall within the constant.
# shellcheck disable=SC2034  # the results are for the caller
trace_apply() {
    local dir=$1
    cp "$dir/original.bin" "$dir/program.bin"
    strace -qq -s 0 -y -o "$dir/trace.log" "$IPS_APPLY" "$dir/patch.ips" "$dir/program.bin" \
        >"$dir/console.txt"
    if ! cmp -s "$dir/program.bin" "$dir/expected.bin"; then
        echo "bench: ips-apply's result in $dir differs from the expected one" >&2
        exit 1
    fi
    CALLS=$(wc -l <"$dir/trace.log")
    APPLY_BYTES=$(awk '
        /^(read|pread64|write|pwrite64)\(/ {
            path = $0; sub(/^[a-z0-9]+\([0-9]+</, "", path); sub(/>.*/, "", path)
            if (path ~ /\/(program\.bin|patch\.ips)$/ || path ~ /\/\.program\.bin\.kelvorn-[^\/]*$/) n += $NF
        }
        END { printf "%d\n", n }' "$dir/trace.log")
    APPLY_BOUND=$((APPLY_BYTES / 65536 + APPLY_CALLS_CONSTANT))
}

# copy_floor_command DIR [noflush]: bench_floor copying DIR's file over
# itself, the floor of ips-apply on DIR's case.
copy_floor_command() {
    echo "$FLOOR copy $1/program.bin $1/program.bin${2:+ $2}"
}

# apply_rss DIR...: ips-apply's peak resident set on each DIR's case; every
# run starts from a fresh copy of the unpatched file.
apply_rss() { least_rss apply_run "$@"; }
apply_run() {
    cp "$1/original.bin" "$1/program.bin"
    measured "$IPS_APPLY" "$1/patch.ips" "$1/program.bin"
}

# undo_floor_command DIR LENGTH [noflush]: bench_floor making drasket's
# reads and its change of length on DIR's undo case (make_undo): the counts
# of its 128-byte reads of each file come from a traced run of drasket on a
# fresh copy of the undone file, which is left in place again.
undo_floor_command() {
    local d=$1 length=$2 log=$WORK/undo-floor.log spi_reads program_reads
    cp "$d/undone.bin" "$d/program.bin"
    strace -qq -s 0 -y -e trace=read -o "$log" "$DRASKET" "$d/program.bin" "$d/patch.spi" >/dev/null
    cp "$d/undone.bin" "$d/program.bin"
    spi_reads=$(grep -c '^read([0-9]*<[^>]*/patch\.spi>, .*, 128) = ' "$log")
    program_reads=$(grep -c '^read([0-9]*<[^>]*/program\.bin>, .*, 128) = ' "$log")
    echo "$FLOOR undo $d/program.bin $d/patch.spi $length $spi_reads $program_reads${3:+ $3}"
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

# rss_flat LABEL SMALL LARGE [MIB]: peak RSS SMALL KiB at 1 MiB and LARGE KiB
# at MIB MiB (16 unless given) differ by RSS_SLACK at most, and LARGE stays
# below RSS_CEILING; otherwise `fail`, the caller's, says so.
rss_flat() {
    local label=$1 small=$2 large=$3 mib=${4:-16}
    ((large - small <= RSS_SLACK && small - large <= RSS_SLACK)) ||
        fail "$label: peak RSS $small KiB at 1 MiB, $large KiB at $mib MiB"
    ((large < RSS_CEILING)) || fail "$label: peak RSS $large KiB"
}
