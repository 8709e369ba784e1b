#!/usr/bin/env bash
# Builds the whole suite a second time with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs it, then makes one valgrind memcheck
# run of each program on the bundled example.
#
#   tests/sanitize.sh [BUILD_DIR]     (default build-sanitize)
#
# Needs valgrind (apt-get install valgrind); the rest is the usual toolchain.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-sanitize}")
plain=$build/valgrind
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

cmake -S "$root" -B "$build" -DKELVORN_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >/dev/null
cmake --build "$build" -j4 >/dev/null

# The fault injector is preloaded ahead of the sanitizer runtime, which it
# leaves alone; any report ends the run with a status no test expects. The
# signals of a program's own faults keep their default, as the programs
# leave them and as the signal tests check: a real fault still ends the
# process by its signal, which no test expects either.
export ASAN_OPTIONS=verify_asan_link_order=0:abort_on_error=0:exitcode=86:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=87
(cd "$build" && ctest --output-on-failure -j2)

command -v valgrind >/dev/null || { echo "valgrind not found (apt-get install valgrind)" >&2; exit 2; }
cmake -S "$root" -B "$plain" -DKELVORN_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$plain" --target kelvorn drasket ips-apply -j4 >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/examples/game.bin" "$root/examples/hack.ips" "$work/"
memcheck() {
    valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
        --track-fds=no "$@" >"$work/console.txt"
}
(cd "$work" && memcheck "$plain/kelvorn" game.bin hack.ips && test -s hack.spi)
# Patch and undo with ips-apply, then let drasket find the length right;
# once more with the tests' own applier, which reads nothing after the
# marker, so that drasket cuts the file back.
(cd "$work" && memcheck "$plain/ips-apply" hack.ips game.bin && memcheck "$plain/ips-apply" hack.spi game.bin)
(cd "$work" && memcheck "$plain/drasket" game.bin hack.spi && cmp -s game.bin "$root/examples/game.bin")
"$build/tests/support/ips-apply" "$work/hack.ips" "$work/game.bin"
"$build/tests/support/ips-apply" --stop-at-marker "$work/hack.spi" "$work/game.bin"
(cd "$work" && memcheck "$plain/drasket" game.bin hack.spi && cmp -s game.bin "$root/examples/game.bin")
echo "sanitizer suite and valgrind runs clean"
