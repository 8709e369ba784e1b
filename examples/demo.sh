#!/usr/bin/env bash
# Builds the tools and walks through the whole workflow on the bundled
# example: back up, patch, undo, restore the length, compare.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target kelvorn drasket ips-apply -j "$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/examples/game.bin" "$root/examples/hack.ips" "$work/"
cp "$work/game.bin" "$work/original.bin"
cd "$work"

step() { printf '\n==> %s\n' "$*"; }

step "kelvorn game.bin hack.ips   (before patching: writes the backup hack.spi)"
"$build/kelvorn" game.bin hack.ips | tr -d '\r'

step "apply hack.ips to game.bin with an IPS applier"
"$build/tests/support/ips-apply" hack.ips game.bin
echo "game.bin is now $(stat -c %s game.bin) bytes (was $(stat -c %s original.bin))"

step "apply hack.spi to game.bin to undo the patch"
"$build/tests/support/ips-apply" hack.spi game.bin
# Like common patchers, the applier cuts the file to the three bytes after
# the SPI patch's EOF marker; with --stop-at-marker it would not, and
# drasket would do the cut.
echo "game.bin is now $(stat -c %s game.bin) bytes (cut to the length stored in hack.spi)"

step "drasket game.bin hack.spi   (kelvorn warned: set the stored length, if not yet done)"
"$build/drasket" game.bin hack.spi | tr -d '\r'

step "compare with the original"
if cmp original.bin game.bin; then
    echo "The original came back byte for byte ($(stat -c %s game.bin) bytes)."
else
    echo "MISMATCH: the restored file differs from the original." >&2
    exit 1
fi
