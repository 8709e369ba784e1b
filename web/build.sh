#!/usr/bin/env bash
# Builds the page that runs kelvorn, ips-apply and drasket in a browser:
#
#   web/build.sh [OUT_DIR [BUILD_DIR]]
#
# BUILD_DIR (default build-web) is configured as a Release build with
# emscripten (Debian package emscripten); OUT_DIR (default release) receives
# kelvorn-VERSION.html, one file that holds the page, its script and the
# three programs, so that it works opened from disk with no server and no
# network. The page's script gets kelvorn's warning from the programs' list
# of messages and the range of the I/O codes from the platform's interface,
# so that it reads the programs as they are.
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
cmake --build "$build" -j "$jobs" --target kelvorn ips-apply drasket >/dev/null

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "no project version in $build/CMakeCache.txt" >&2; exit 1; }

# kelvorn's warning: its lines in the programs' list of messages, in their
# order there, each ending with CR LF as on the console, as the text of a
# JavaScript string.
warning=$(sed -n 's/^KELVORN_MESSAGE(kelvorn_warning_[0-9]*, kelvorn, "\(.*\)")$/\1/p' \
    shared/messages.def)
if [ -z "$warning" ] || printf '%s' "$warning" | grep -q "[\\'\"]"; then
    echo "no warning lines that fit a JavaScript string in shared/messages.def" >&2
    exit 1
fi
joined=
while IFS= read -r line; do joined+="$line\\r\\n"; done <<<"$warning"
# The I/O codes, the exit statuses of a stop on an I/O error: all but ok.
codes=$(sed -n '/^namespace io {$/,/^}/s/^constexpr io_status \([a-z_]*\) = \([0-9]*\);.*/\1 \2/p' \
    shared/platform.hpp | awk '$1 != "ok" { print $2 }' | sort -n)
lowest=$(head -n 1 <<<"$codes")
highest=$(tail -n 1 <<<"$codes")
if [ -z "$lowest" ] || [ -z "$highest" ]; then
    echo "no I/O codes in shared/platform.hpp" >&2
    exit 1
fi
export KELVORN_WARNING=$joined IO_STOP_LOWEST=$lowest IO_STOP_HIGHEST=$highest

# Inlined scripts must not end their script element early or open an HTML
# comment inside it.
for script in "$build/kelvorn.js" "$build/ips-apply.js" "$build/drasket.js" web/page.js; do
    if grep -q -i -E '</script|<!--' "$script"; then
        echo "$script holds text that cannot stand inside a script element" >&2
        exit 1
    fi
done

mkdir -p "$out"
page="$out/kelvorn-$version.html"
# The values go through ENVIRON, which takes them as they are; gsub would
# read the backslashes of the warning's CR LF.
awk -v version="$version" -v build="$build" '
    function fill(line,    names, i, name, at) {
        split("KELVORN_WARNING IO_STOP_LOWEST IO_STOP_HIGHEST", names)
        for (i = 1; i in names; i++) {
            name = "@" names[i] "@"
            while ((at = index(line, name)) > 0) {
                line = substr(line, 1, at - 1) ENVIRON[names[i]] substr(line, at + length(name))
            }
        }
        return line
    }
    function inline(file, filled,    line) {
        print "<script>"
        while ((getline line < file) > 0) print filled ? fill(line) : line
        close(file)
        print "</script>"
    }
    /^<!-- programs -->$/ {
        inline(build "/kelvorn.js"); inline(build "/ips-apply.js"); inline(build "/drasket.js")
        next
    }
    /^<!-- page script -->$/ { inline("web/page.js", 1); next }
    { gsub(/@VERSION@/, version); print fill($0) }
' web/page.html >"$page.new"
if grep -q -E '@(KELVORN_WARNING|IO_STOP_LOWEST|IO_STOP_HIGHEST|VERSION)@' "$page.new"; then
    echo "$page.new: a value from the sources was not written in" >&2
    exit 1
fi
mv "$page.new" "$page"
echo "$page"
