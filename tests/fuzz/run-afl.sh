#!/usr/bin/env bash
# Fuzzes kelvorn's reading of IPS patches with AFL++ for a given time.
#
#   tests/fuzz/run-afl.sh SECONDS [WORK_DIR]
#
# Builds an instrumented kelvorn (afl-clang-fast, AddressSanitizer unless
# AFL_NO_ASAN=1) in build-afl/ (or $AFL_BUILD_DIR), then runs afl-fuzz on
#   kelvorn PROGRAM @@ OUTPUT
# with a small seed corpus written here. Fails when afl-fuzz found a crash or
# a hang. The corpus, findings and fuzzer_stats stay in WORK_DIR (default
# build-afl/work) for a look afterwards.
set -euo pipefail

seconds=${1:?usage: run-afl.sh SECONDS [WORK_DIR]}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${AFL_BUILD_DIR:-$root/build-afl}
work=${2:-$build/work}

command -v afl-fuzz >/dev/null || { echo "afl-fuzz not found (apt-get install afl++)" >&2; exit 2; }

asan=ON
[ "${AFL_NO_ASAN:-0}" = 1 ] && asan=OFF
if [ "$asan" = ON ]; then export AFL_USE_ASAN=1 AFL_USE_UBSAN=1; fi
CC=afl-clang-fast CXX=afl-clang-fast++ cmake -S "$root" -B "$build" -DKELVORN_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target kelvorn -j4 >/dev/null
unset AFL_USE_ASAN AFL_USE_UBSAN

rm -rf "$work"
mkdir -p "$work/seeds"
seeds=$work/seeds

# A program file of 300 bytes with 0x1A bytes inside, so that records can lie
# within it, end at its end, reach past it and start beyond it.
head -c 300 /dev/zero | tr '\0' 'A' >"$work/program.bin"
printf '\x1a\x1a' | dd of="$work/program.bin" bs=1 seek=100 conv=notrunc 2>/dev/null

# Seeds: one of each kind of record and of each ending.
printf 'PATCHEOF' >"$seeds/empty.ips"
printf 'PATCH\x00\x00\x10\x00\x03abc\x00\x01\x00\x00\x00\x00\x04\xffEOF' >"$seeds/two.ips"
printf 'PATCH\x00\x01\x20\x00\x20%032dEOF' 0 >"$seeds/overflow.ips"
printf 'PATCH\x00\x00\x20\x00\x02xy\x00\x00\x10\x00\x01zEOF' >"$seeds/order.ips"
printf 'PATCH\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x06\x00\x00\xff\xff\x00EOF' >"$seeds/runs.ips"
printf 'PATCH\x00\x00\x01\x00\x02' >"$seeds/short.ips"
printf 'patch' >"$seeds/header.ips"

export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1
export AFL_NO_AFFINITY=1 AFL_SKIP_BIN_CHECK=0
# ASan needs room: afl-fuzz's default memory limit is too small for it.
afl-fuzz -i "$seeds" -o "$work/findings" -V "$seconds" -t 1000 -m none \
    -- "$build/kelvorn" "$work/program.bin" @@ "$work/output.spi" >"$work/afl.log" 2>&1 || {
    tail -30 "$work/afl.log" >&2
    exit 1
}

stats=$work/findings/default/fuzzer_stats
value() { awk -F' *: *' -v k="$1" '$1 == k { print $2 }' "$stats"; }
execs=$(value execs_done)
crashes=$(value saved_crashes)
hangs=$(value saved_hangs)
paths=$(value corpus_count)
echo "afl-fuzz: ${seconds}s, $execs executions, $paths inputs in the corpus," \
    "$crashes crashes, $hangs hangs"
[ "${crashes:-1}" = 0 ] && [ "${hangs:-1}" = 0 ]
