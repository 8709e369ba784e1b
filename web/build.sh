#!/usr/bin/env bash
# Builds the page that runs kelvorn and drasket in a browser:
#
#   web/build.sh [OUT_DIR [BUILD_DIR]]
#
# BUILD_DIR (default build-web) is configured as a Release build with
# emscripten (Debian package emscripten); OUT_DIR (default release) receives
# kelvorn-VERSION.html, one file that holds the page, its script and both
# programs, so that it works opened from disk with no server and no network.
# Both are taken relative to the top of the source tree. Prints the path of
# the page last.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
out=${1:-release}
build=${2:-build-web}
jobs=${JOBS:-4}

# Debian's emscripten runs its JavaScript tools with whatever node is first
# on PATH; a node from elsewhere does not look in Debian's own module
# directory, where the tools' parser is.
export NODE_PATH=${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs

emcmake cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVORN_TESTS=OFF \
    -DKELVORN_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target kelvorn drasket >/dev/null

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "no project version in $build/CMakeCache.txt" >&2; exit 1; }

# Inlined scripts must not end their script element early or open an HTML
# comment inside it.
for script in "$build/kelvorn.js" "$build/drasket.js" web/page.js; do
    if grep -q -i -E '</script|<!--' "$script"; then
        echo "$script holds text that cannot stand inside a script element" >&2
        exit 1
    fi
done

mkdir -p "$out"
page="$out/kelvorn-$version.html"
awk -v version="$version" -v kelvorn="$build/kelvorn.js" -v drasket="$build/drasket.js" '
    function inline(file,    line) {
        print "<script>"
        while ((getline line < file) > 0) print line
        close(file)
        print "</script>"
    }
    /^<!-- programs -->$/ { inline(kelvorn); inline(drasket); next }
    /^<!-- page script -->$/ { inline("web/page.js"); next }
    { gsub(/@VERSION@/, version); print }
' web/page.html >"$page.new"
mv "$page.new" "$page"
echo "$page"
