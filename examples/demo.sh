#!/usr/bin/env bash
# Builds the tools and walks through the whole workflow on the bundled
# example: back up, patch, undo, let drasket check the length, compare.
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

step "ips-apply hack.spi game.bin   (undo: the old bytes come back, and the stored length)"
"$build/ips-apply" hack.spi game.bin | tr -d '\r'
echo "game.bin is now $(size game.bin) bytes"

step "drasket game.bin hack.spi   (kelvorn warned; after ips-apply it finds nothing to cut)"
"$build/drasket" game.bin hack.spi | tr -d '\r'

step "compare with the original"
if cmp original.bin game.bin; then
    echo "The original came back byte for byte ($(size game.bin) bytes)."
else
    echo "MISMATCH: the restored file differs from the original." >&2
    exit 1
fi
