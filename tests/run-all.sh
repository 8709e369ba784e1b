#!/usr/bin/env bash
# Builds the tools and runs every test, part by part. Each part prints a
# line when it starts and one when it ends; its whole output goes to
# build/test-logs/NAME.log, and the end of that log is shown when the part
# fails. A closing line sums up. Parts that need a tool this machine lacks
# are skipped with a note, except under CI, where every part must run.
#
#   bash tests/run-all.sh        (JOBS=N sets the build jobs, AFL_SECONDS the fuzzing time)
#
# Exit status 0 when no part failed.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1
jobs=${JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
export JOBS=$jobs
logs=build/test-logs
mkdir -p "$logs"
rm -f "$logs"/*.log

passed=() skipped=() failed=()
started=$SECONDS

# part NAME TOOLS COMMAND...: one part of the suite. COMMAND runs with its
# output in $logs/NAME.log, unless one of TOOLS (a list with blanks between,
# may be empty) is not installed. A part is one line below.
part() {
    local name=$1 tools=$2
    shift 2
    local log=$logs/$name.log tool missing="" status=0 began=$SECONDS summary
    printf '== %s: %s\n' "$name" "$*"
    for tool in $tools; do
        command -v "$tool" >/dev/null 2>&1 || missing+=" $tool"
    done
    if [ -n "$missing" ]; then
        if [ -n "${CI:-}" ]; then
            echo "   FAILED: missing under CI:$missing"
            failed+=("$name")
        else
            echo "   skipped: not installed:$missing"
            skipped+=("$name")
        fi
        return
    fi
    "$@" >"$log" 2>&1 </dev/null || status=$?
    # ctest's own verdict, where the part ran ctest.
    summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
    if [ $status -eq 0 ]; then
        echo "   ok in $((SECONDS - began)) s${summary:+: $summary}"
        passed+=("$name")
    else
        echo "   FAILED with status $status in $((SECONDS - began)) s${summary:+: $summary}; the end of $log:"
        tail -n 40 "$log" | sed 's/^/   | /'
        failed+=("$name")
    fi
}

# skip NAME REASON: a part that cannot run here at all.
skip() {
    printf '== %s\n   skipped: %s\n' "$1" "$2"
    skipped+=("$1")
}

shell_scripts() { git ls-files -z '*.sh' .ci/run | xargs -0 shellcheck; }

build_and_test() {
    cmake -S . -B build -DKELVORN_WERROR=ON -DKELVORN_TESTS=ON &&
        cmake --build build -j "$jobs" &&
        ctest --test-dir build --output-on-failure -j "$jobs"
}

windows_zip() {
    local zip
    zip=$(bash packaging/windows/release.sh build-win build/release | tail -n 1) &&
        bash packaging/windows/check-zip.sh "$zip" build
}

# The page built with emscripten, run in headless Chromium against the
# native programs on the same files.
browser_page() {
    local page
    page=$(bash web/build.sh build/release build-web | tail -n 1) &&
        (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error) &&
        node --test-reporter=tap tests/browser/page_test.mjs "$page" build
}

source_tarball() {
    local tarball
    tarball=$(bash packaging/source-tarball.sh build/release | tail -n 1) &&
        bash packaging/check-source.sh "$tarball"
}

part shellcheck shellcheck shell_scripts
part ctest cmake build_and_test
part package "mandoc dpkg-shlibdeps" bash packaging/check-deb.sh build
part sanitizers valgrind bash tests/sanitize.sh build-sanitize
part benchmark "strace /usr/bin/time" bash bench/ci.sh build
part browser-page "emcc chromium npm node" browser_page
part windows-zip "x86_64-w64-mingw32-g++-win32 wine unzip" windows_zip
# These two build what git holds, so they need a checkout.
if git rev-parse --git-dir >/dev/null 2>&1; then
    part reproducible git bash packaging/check-reproducible.sh
    part source-tarball git source_tarball
else
    skip reproducible "needs a git checkout"
    skip source-tarball "needs a git checkout"
fi
part fuzz afl-fuzz bash tests/fuzz/run-afl.sh "${AFL_SECONDS:-60}"

list() { if [ $# -eq 0 ]; then echo none; else echo "$*"; fi; }
echo "== all parts in $((SECONDS - started)) s; logs in $logs/"
echo "   passed: $(list "${passed[@]}"); skipped: $(list "${skipped[@]}"); failed: $(list "${failed[@]}")"
# ctest's own closing line, alone on the last line, for whoever reads the
# verdict from it.
grep -E '^[0-9]+% tests passed' "$logs/ctest.log" 2>/dev/null | tail -n 1 || true
[ ${#failed[@]} -eq 0 ]
