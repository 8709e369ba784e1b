#!/usr/bin/env bash
# The page's first task on the worst case of 16 MiB against the native
# kelvorn and ips-apply, measured side by side in the same rounds:
#
#   bench/web.sh [BUILD_DIR [PAGE]]
#
# BUILD_DIR (default build) holds the native programs and bench/bench_gen;
# PAGE is a built kelvorn-VERSION.html (default: built now by web/build.sh
# into BUILD_DIR/web). BENCH_RUNS sets the rounds (default 10). Needs
# emscripten (unless PAGE is given), chromium, node and npm.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
build=$(cd "${1:-build}" && pwd)
page=${2:-}
runs=${BENCH_RUNS:-10}

gen=$build/bench/bench_gen
[[ -x $gen && -x $build/kelvorn && -x $build/ips-apply ]] || { echo "bench: build $build first" >&2; exit 2; }
if [[ -z $page ]]; then
    page=$(bash "$top/web/build.sh" "$build/web" | tail -1)
fi
[[ -d $top/tests/browser/node_modules ]] ||
    (cd "$top/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvorn-web.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$gen" worst 16777215 1 "$work"

echo "kelvorn $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u +%F)," \
    "$(nproc) CPUs, worst case of 16 MiB, $runs rounds of one run each after a warm-up round;" \
    "medians."
node "$here/web_ratio.mjs" "$page" "$build/kelvorn" "$work" "$runs"
