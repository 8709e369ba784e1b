#!/usr/bin/env bash
# Makes every release file, into one folder:
#
#   bash packaging/release.sh [OUT_DIR]      (default: release)
#
# OUT_DIR receives
#   kelvorn_VERSION_ARCH.deb    the Debian package (built in build-release)
#   kelvorn-VERSION-win64.zip   the Windows programs (MinGW-w64, in build-win)
#   kelvorn-VERSION.tar.gz      the source, from the last commit
#   kelvorn-VERSION.html        the browser page, where web/build.sh and emcc are
# A file whose tools this machine lacks is left out with a note that names
# the Debian package to install (under CI that is a failure). The paths of
# the files made come last, one a line. Made with umask 022, as packages
# must be.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/release}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$root"
jobs=${JOBS:-4}
umask 022

made=() missing=()
note() { echo "release: $*" >&2; }
# lacks TOOL PACKAGE WHAT: whether TOOL is missing; if so, WHAT is left out.
lacks() {
    command -v "$1" >/dev/null 2>&1 && return 1
    note "left out $3: $1 is missing (apt-get install $2)"
    missing+=("$3")
}

if ! lacks dpkg-shlibdeps dpkg-dev "the Debian package" && ! lacks file file "the Debian package"; then
    note "building the Debian package in build-release"
    # Shared libraries only: Debian Policy 10.1 forbids a static glibc, 4.13 discourages a libstdc++ copy.
    cmake -S . -B build-release -DKELVORN_TESTS=OFF -DKELVORN_STATIC=OFF >/dev/null
    cmake --build build-release -j "$jobs" >/dev/null
    rm -rf build-release/package
    cpack -G DEB --config build-release/CPackConfig.cmake -B build-release/package \
        >build-release/cpack.log 2>&1 || {
        cat build-release/cpack.log >&2
        exit 1
    }
    for deb in build-release/package/*.deb; do
        cp "$deb" "$out/"
        made+=("$out/$(basename "$deb")")
    done
fi

if ! lacks x86_64-w64-mingw32-g++-win32 g++-mingw-w64-x86-64-win32 "the Windows zip"; then
    note "building the Windows zip in build-win"
    made+=("$(JOBS=$jobs bash packaging/windows/release.sh build-win "$out" | tail -n 1)")
fi

if git rev-parse --git-dir >/dev/null 2>&1; then
    note "making the source tarball from the last commit"
    made+=("$(bash packaging/source-tarball.sh "$out" | tail -n 1)")
else
    note "left out the source tarball: it is made from a git checkout"
    missing+=("the source tarball")
fi

if [ -f web/build.sh ] && ! lacks emcc emscripten "the browser page"; then
    note "building the browser page"
    bash web/build.sh "$out" >&2
    version=$(sed -n 's/^project(kelvorn VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
    made+=("$out/kelvorn-$version.html")
fi

note "made ${#made[@]} files in $out"
printf '%s\n' "${made[@]}"
if [ ${#missing[@]} -gt 0 ] && [ -n "${CI:-}" ]; then
    note "under CI every release file must be made"
    exit 1
fi
