# shellcheck shell=bash
# Sourced by the Wine scripts beside it: finds Wine and prepares a private,
# quiet prefix under /tmp, so that no run touches the user's own ~/.wine.
#   WINE         the 64-bit loader (default /usr/lib/wine/wine64, Debian's place)
#   WINEPREFIX   the prefix to use (default: a new one under /tmp, removed at exit)

if [ -z "${WINE:-}" ]; then
    for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
        if [ -n "$candidate" ] && [ -x "$candidate" ]; then
            WINE=$candidate
            break
        fi
    done
fi
if [ -z "${WINE:-}" ]; then
    echo "Wine not found (Debian packages wine and wine64)" >&2
    exit 2
fi
export WINE
for candidate in "$(dirname "$WINE")/wineserver" /usr/lib/wine/wineserver "$(command -v wineserver || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
        WINESERVER=$candidate
        break
    fi
done
export WINESERVER
export WINEDEBUG=-all
# No desktop integration or Mono/Gecko prompts while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
if [ -z "${WINEPREFIX:-}" ]; then
    WINEPREFIX=$(mktemp -d /tmp/kelvorn-wine.XXXXXX)
    wine_prefix_is_ours=1
fi
export WINEPREFIX

wine_cleanup() {
    # The wine server lingers a few seconds after the last program; stop it
    # so the prefix can go.
    if [ -n "${WINESERVER:-}" ]; then "$WINESERVER" -k 2>/dev/null || true; fi
    if [ "${wine_prefix_is_ours:-0}" = 1 ]; then rm -rf "$WINEPREFIX"; fi
}

# The first run creates the prefix (several seconds); a server kept running
# until wine_cleanup makes each later run take about half a second.
wine_prepare() {
    if [ ! -f "$WINEPREFIX/system.reg" ]; then "$WINE" wineboot -i >/dev/null 2>&1 || true; fi
    if [ -n "${WINESERVER:-}" ]; then "$WINESERVER" -p 2>/dev/null || true; fi
}
