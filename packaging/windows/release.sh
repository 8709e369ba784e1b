#!/usr/bin/env bash
# Builds the Windows programs with MinGW-w64 and lays out the release folder:
#
#   packaging/windows/release.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR (default build-win) is configured as a Release cross build;
# OUT_DIR (default release/windows) receives kelvorn.exe, drasket.exe and
# README.md. Both are taken relative to the top of the source tree. The .exe
# files carry their runtime inside and need nothing beside them.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
build=${1:-build-win}
out=${2:-release/windows}
jobs=${JOBS:-4}

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DKELVORN_TESTS=OFF -DKELVORN_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target kelvorn drasket

rm -rf "$out"
mkdir -p "$out"
cp "$build/kelvorn.exe" "$build/drasket.exe" README.md "$out/"
strip=$(command -v x86_64-w64-mingw32-strip || true)
if [ -n "$strip" ]; then "$strip" "$out/kelvorn.exe" "$out/drasket.exe"; fi

# Only the system's own DLLs may be needed; anything else would have to be
# shipped beside the programs.
objdump=$(command -v x86_64-w64-mingw32-objdump || true)
if [ -n "$objdump" ]; then
    for exe in "$out/kelvorn.exe" "$out/drasket.exe"; do
        extra=$("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p' |
            grep -v -i -x -E 'kernel32\.dll|msvcrt\.dll|api-ms-win-.*\.dll' || true)
        if [ -n "$extra" ]; then
            echo "$exe needs DLLs that are not part of Windows: $extra" >&2
            exit 1
        fi
    done
fi

ls -l "$out"
