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
cmake -S . -B build -DKELVORN_WERROR=ON -DKELVORN_TESTS=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

section "manual pages, install rules, the Debian package and lintian"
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

section "Windows zip, unzipped and run under Wine: the black-box tables and the round trip"
if have x86_64-w64-mingw32-g++-win32 && have wine && have unzip; then
    zip=$(JOBS=$jobs bash packaging/windows/release.sh build-win build/release | tail -1)
    bash packaging/windows/check-zip.sh "$zip" build
fi

# The release parts below build what git holds, so they need a checkout.
if git rev-parse --git-dir >/dev/null 2>&1; then
    section "reproducible: the release built from two clones in two places gives the same bytes"
    JOBS=$jobs bash packaging/check-reproducible.sh

    section "source tarball, unpacked elsewhere, built and tested; a build without GoogleTest"
    tarball=$(bash packaging/source-tarball.sh build/release | tail -1)
    JOBS=$jobs bash packaging/check-source.sh "$tarball"
else
    echo "skipped: the reproducibility and source tarball checks need a git checkout"
fi

section "fuzzing smoke run of kelvorn"
if have afl-fuzz; then
    bash tests/fuzz/run-afl.sh "${AFL_SECONDS:-60}"
fi

section "all parts passed"
