#!/usr/bin/env bash
# Builds the Debian package twice, from two fresh clones of the last commit
# in two directories of different names, with build directories of
# different names beside them, one after the other, and checks that both
# give byte-identical programs (as built, with their debug information, and
# as packaged) and .deb files, and that no build path is left in the
# programs. (A build directory inside the source tree shows in the debug
# information as ./NAME, so there two builds agree when NAME does.)
#
#   packaging/check-reproducible.sh
#
# Uncommitted changes are not part of the check: it builds what git holds.
# Needs git, cmake, dpkg-dev. Exit status 0 when both builds agree.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d /tmp/check-repro.XXXXXX)
trap '[ "${KEEP:-0}" = 1 ] && echo "kept $work" || rm -rf "$work"' EXIT

fail() {
    echo "check-reproducible: FAIL: $*" >&2
    exit 1
}

# build DIR BUILD_NAME: clones into DIR/src, builds the programs for release
# in DIR/BUILD_NAME and packages them. cpack gives its own archive members
# the rights the umask leaves, so releases are made with the usual umask, 022.
build() {
    umask 022
    local dir=$1 build=$1/$2
    git clone --quiet --no-hardlinks "$root" "$dir/src"
    cmake -S "$dir/src" -B "$build" -DKELVORN_TESTS=OFF >/dev/null
    cmake --build "$build" -j "$jobs" >/dev/null
    ln -s "$build" "$dir/build"
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$dir/pkg" \
        >"$dir/cpack.log" 2>&1 || fail "cpack in $dir: $(cat "$dir/cpack.log")"
    dpkg-deb -x "$dir"/pkg/*.deb "$dir/root"
}

first=$work/one
second=$work/a-second-place-with-a-longer-name
build "$first" build
# Later, so that the files of the second clone and build have other times.
sleep 1
build "$second" b

status=0
compare() {
    local what=$1
    if cmp -s "$first/$what" "$second/$what"; then
        echo "check-reproducible: same: $what $(sha256sum <"$first/$what" | cut -c1-16)"
    else
        echo "check-reproducible: DIFFERENT: $what" >&2
        status=1
    fi
}
for program in kelvorn drasket ips-apply; do
    compare "build/$program"
    compare "root/usr/bin/$program"
done
deb=$(basename "$(ls "$first"/pkg/*.deb)")
[ -f "$second/pkg/$deb" ] || fail "the second build made no $deb"
compare "pkg/$deb"

for dir in "$first" "$second"; do
    for program in kelvorn drasket ips-apply; do
        if grep -q -a -F "$dir" "$dir/build/$program"; then
            echo "check-reproducible: $dir/build/$program holds its build path" >&2
            status=1
        fi
    done
done
[ $status -eq 0 ] || fail "the two builds differ"
echo "check-reproducible: both builds give the same bytes ($deb)"
