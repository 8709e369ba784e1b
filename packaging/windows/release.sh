#!/usr/bin/env bash
# Builds the Windows programs with MinGW-w64 and makes the Windows release:
#
#   packaging/windows/release.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR (default build-win) is configured as a Release cross build;
# OUT_DIR (default release) receives kelvorn-VERSION-win64.zip, which holds
# the folder kelvorn-VERSION-win64 with kelvorn.exe, drasket.exe,
# ips-apply.exe, README.txt and LICENSE.txt (CR LF line ends). Both are taken relative to the top of
# the source tree. The .exe files carry their runtime inside and need
# nothing beside them. Prints the path of the zip last.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
build=${1:-build-win}
out=${2:-release}
jobs=${JOBS:-4}

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DKELVORN_TESTS=OFF -DKELVORN_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target kelvorn drasket ips-apply

# Only the system's own DLLs may be needed; anything else would have to be
# shipped beside the programs.
objdump=$(command -v x86_64-w64-mingw32-objdump || true)
if [ -n "$objdump" ]; then
    for exe in "$build/kelvorn.exe" "$build/drasket.exe" "$build/ips-apply.exe"; do
        extra=$("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p' |
            grep -v -i -x -E 'kernel32\.dll|msvcrt\.dll|api-ms-win-.*\.dll' || true)
        if [ -n "$extra" ]; then
            echo "$exe needs DLLs that are not part of Windows: $extra" >&2
            exit 1
        fi
    done
fi

# cpack strips the programs; its time stamps come from the last commit, and
# the rights it gives its own entries from the umask.
umask 022
mkdir -p "$out"
out=$(cd "$out" && pwd)
# A zip of an earlier version left in the package folder is not this one.
rm -f "$build"/package/*-win64.zip
cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$build/package" >"$build/cpack.log" 2>&1 || {
    cat "$build/cpack.log" >&2
    exit 1
}
zip=$(ls "$build"/package/*-win64.zip)
cp "$zip" "$out/"
echo "$out/$(basename "$zip")"
