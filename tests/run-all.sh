#!/usr/bin/env bash
# Builds the tools and runs every test. Parts that need a tool this machine
# lacks are skipped with a note, except under CI, where every part must run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

section() { printf '\n=== %s\n' "$*"; }
have() {
    if command -v "$1" >/dev/null 2>&1; then return 0; fi
    if [ -n "${CI:-}" ]; then
        echo "missing tool under CI: $1" >&2
        exit 1
    fi
    echo "skipped: $1 is not installed"
    return 1
}

section "shell scripts: shellcheck"
if have shellcheck; then
    git ls-files -z '*.sh' .ci/run | xargs -0 shellcheck
fi

section "build with warnings as errors, then every test"
cmake -S . -B build -DKELVORN_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

section "manual pages, install rules and the Debian package"
if have mandoc && have dpkg-shlibdeps; then
    bash packaging/check-deb.sh build
fi

section "the whole suite again under AddressSanitizer and UBSan; valgrind memcheck"
if have valgrind; then
    bash tests/sanitize.sh build-sanitize
fi

section "benchmark quick check: flat memory and the system-call bound"
if have strace && have /usr/bin/time; then
    bash bench/ci.sh build
fi

section "Windows build under Wine: the black-box tables and the round trip"
if have x86_64-w64-mingw32-g++-win32 && have wine; then
    cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
        -DKELVORN_WERROR=ON >/dev/null
    cmake --build build-win -j "$jobs"
    bash packaging/windows/test-wine.sh build build-win
fi

section "fuzzing smoke run of kelvorn"
if have afl-fuzz; then
    bash tests/fuzz/run-afl.sh "${AFL_SECONDS:-60}"
fi

section "all parts passed"
