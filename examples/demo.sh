#!/usr/bin/env bash
# Builds the tools and walks through the whole workflow on the bundled
# example: back up, patch, undo, let drasket cut the file back, compare.
# Needs a C++20 compiler and CMake; no GoogleTest.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target kelvorn drasket ips-apply -j "${JOBS:-$(nproc)}" >/dev/null
apply=$build/tests/support/ips-apply

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/examples/game.bin" "$root/examples/hack.ips" "$work/"
cp "$work/game.bin" "$work/original.bin"
cd "$work"

step() { printf '\n==> %s\n' "$*"; }
size() { stat -c %s "$1"; }

step "kelvorn game.bin hack.ips   (before patching: writes the backup hack.spi)"
"$build/kelvorn" game.bin hack.ips | tr -d '\r'

step "apply hack.ips to game.bin with an IPS patcher"
"$apply" hack.ips game.bin
echo "game.bin is now $(size game.bin) bytes (was $(size original.bin))"

step "apply hack.spi to game.bin to undo the patch"
# A patcher that reads nothing after the EOF marker, as some do: the old
# bytes come back, but the file keeps its patched length. (Flips and
# RomPatcher.js read the length stored there and cut the file themselves;
# drasket then reports the same size.)
"$apply" --stop-at-marker hack.spi game.bin
echo "game.bin is now $(size game.bin) bytes: the old bytes are back, the extra ones still there"

step "drasket game.bin hack.spi   (kelvorn warned: cut the file back to the stored length)"
"$build/drasket" game.bin hack.spi | tr -d '\r'

step "compare with the original"
if cmp original.bin game.bin; then
    echo "The original came back byte for byte ($(size game.bin) bytes)."
else
    echo "MISMATCH: the restored file differs from the original." >&2
    exit 1
fi
