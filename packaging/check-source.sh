#!/usr/bin/env bash
# Checks the source release as a user gets it: unpacks the tarball in a
# fresh directory, checks what it holds, builds it with its tests, runs the
# unit and black-box tests, runs the black-box tests again against the
# programs linked statically (-DKELVORN_STATIC=ON), and packages it (the
# time stamps then come from the commit time stored in the tarball). Then,
# as if GoogleTest were missing: a plain configure builds the programs and
# says the tests are off, one that asks for the tests stops with a clear
# message.
#
#   packaging/check-source.sh TARBALL
#
# Needs what a build with tests needs (cmake, g++, libgtest-dev), dpkg-dev
# and readelf (binutils). Exit status 0 when all is well.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 TARBALL" >&2
    exit 2
fi
tarball=$(realpath "$1")
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d /tmp/check-source.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "check-source: FAIL: $*" >&2
    exit 1
}
ok() { echo "check-source: ok: $*"; }

name=$(basename "$tarball" .tar.gz)
tar -tzf "$tarball" >"$work/list"
if grep -v -q "^$name/" "$work/list"; then
    fail "entries outside $name/: $(grep -v "^$name/" "$work/list" | head -3)"
fi
for file in LICENSE CHANGELOG.md README.md CMakeLists.txt cmake/source-date-epoch; do
    grep -qx "$name/$file" "$work/list" || fail "$file is missing"
done
if grep -E "^$name/(\.git|build[^/]*|release|out)/" "$work/list" | head -3 | grep .; then
    fail "the tarball holds a repository, build tree or release"
fi
ok "$(basename "$tarball"): $(wc -l <"$work/list") entries under $name/, no build trees"

tar -xzf "$tarball" -C "$work"
src=$work/$name
cmake -S "$src" -B "$src/build" -DKELVORN_TESTS=ON -DKELVORN_WERROR=ON >/dev/null
cmake --build "$src/build" -j "$jobs" >/dev/null
"$src/build/tests/unit/unit_tests" --gtest_brief=1
"$src/build/tests/cli/cli_tests" --gtest_brief=1
ok "built with -DKELVORN_TESTS=ON; unit and black-box tests passed"

# Linked statically, for programs that run by themselves on any Linux: the
# link must not warn (a C library call that needs shared modules at run time
# would), the programs must need no loader, and the black-box tests pass
# against them.
cmake -S "$src" -B "$work/static" -DKELVORN_TESTS=OFF -DKELVORN_STATIC=ON -DKELVORN_WERROR=ON >/dev/null
cmake --build "$work/static" -j "$jobs" >"$work/static.log" 2>&1 ||
    fail "the static build failed: $(tail -n 20 "$work/static.log")"
for program in kelvorn drasket ips-apply; do
    if readelf -l "$work/static/$program" | grep -q 'program interpreter'; then
        fail "$program of -DKELVORN_STATIC=ON asks for a dynamic loader"
    fi
done
KELVORN_CMD=$work/static/kelvorn DRASKET_CMD=$work/static/drasket IPS_APPLY_CMD=$work/static/ips-apply \
    "$src/build/tests/cli/cli_tests" --gtest_brief=1
ok "built with -DKELVORN_STATIC=ON: static programs, no link warning; black-box tests passed"

cpack -G DEB --config "$src/build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$work/cpack.log")"
epoch=$(cat "$src/cmake/source-date-epoch")
stamp=$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M')
dpkg-deb -c "$work"/pkg/*.deb | awk -v stamp="$stamp" '$4 " " $5 != stamp { bad = 1 } END { exit bad }' ||
    fail "package entries are not stamped $stamp, the commit time in the tarball"
ok "the package of the tarball carries the commit's time, $stamp UTC"

# As if GoogleTest were not installed.
no_gtest=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
cmake -S "$src" -B "$work/plain" "$no_gtest" >"$work/plain.log" 2>&1 ||
    fail "configure without GoogleTest failed: $(cat "$work/plain.log")"
grep -q "Tests are off" "$work/plain.log" || fail "configure without GoogleTest does not say the tests are off"
cmake --build "$work/plain" -j "$jobs" >/dev/null
for program in kelvorn drasket ips-apply; do
    [ -x "$work/plain/$program" ] || fail "no $program built without GoogleTest"
done
for configured in CTestTestfile.cmake tests/support tests/unit tests/cli tests/fault; do
    [ ! -e "$work/plain/$configured" ] || fail "tests configured without GoogleTest: $configured"
done
if cmake -S "$src" -B "$work/asked" -DKELVORN_TESTS=ON "$no_gtest" >"$work/asked.log" 2>&1; then
    fail "configure with -DKELVORN_TESTS=ON and without GoogleTest did not fail"
fi
grep -q "GoogleTest was not found" "$work/asked.log" ||
    fail "no clear message when the tests are asked for: $(cat "$work/asked.log")"
ok "without GoogleTest: the programs build, tests off; -DKELVORN_TESTS=ON stops with a message"
