#!/usr/bin/env bash
# Builds the tools and walks through the whole workflow on the bundled
# example: back up, patch, undo, let drasket check the length, compare.
# Then the path where drasket matters: an undo by a patcher that reads
# nothing after the SPI patch's EOF marker leaves the file longer, and
# drasket cuts it back to the stored length.
# Needs a C++20 compiler and CMake; no GoogleTest.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target kelvorn drasket ips-apply -j "${JOBS:-$(nproc)}" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/examples/game.bin" "$root/examples/hack.ips" "$work/"
cp "$work/game.bin" "$work/original.bin"
cd "$work"

step() { printf '\n==> %s\n' "$*"; }
size() { stat -c %s "$1"; }

step "kelvorn game.bin hack.ips   (before patching: writes the backup hack.spi)"
"$build/kelvorn" game.bin hack.ips | tr -d '\r'

step "ips-apply hack.ips game.bin   (only after kelvorn's status 0: patch the file)"
"$build/ips-apply" hack.ips game.bin | tr -d '\r'
echo "game.bin is now $(size game.bin) bytes (was $(size original.bin))"
cp game.bin patched.bin

step "ips-apply hack.spi game.bin   (undo: the old bytes come back, and the stored length)"
"$build/ips-apply" hack.spi game.bin | tr -d '\r'
echo "game.bin is now $(size game.bin) bytes"

step "drasket game.bin hack.spi   (kelvorn warned; after ips-apply it finds nothing to cut)"
"$build/drasket" game.bin hack.spi | tr -d '\r'

same() {
    if cmp original.bin "$1"; then
        echo "The original came back byte for byte ($(size "$1") bytes)."
    else
        echo "MISMATCH: $1 differs from the original." >&2
        exit 1
    fi
}

step "compare with the original"
same game.bin

# A patcher that stops at EOF applies the SPI patch's records and never
# sees the stored length behind the marker: the SPI patch cut before its
# last three bytes, applied by ips-apply, does just what such a patcher does.
head -c -3 hack.spi >no-length.ips
step "ips-apply no-length.ips patched.bin undone.bin   (an undo by a patcher that ignores the stored length)"
"$build/ips-apply" no-length.ips patched.bin undone.bin | tr -d '\r'
echo "undone.bin is $(size undone.bin) bytes: the old bytes are back, the file is still longer"

step "drasket undone.bin hack.spi   (here drasket matters: it cuts the file back)"
"$build/drasket" undone.bin hack.spi | tr -d '\r'
echo "undone.bin is now $(size undone.bin) bytes"

step "compare with the original"
same undone.bin
