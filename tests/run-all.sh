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

section "build with warnings as errors, then every test"
cmake -S . -B build -DKELVORN_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
