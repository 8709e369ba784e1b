#!/usr/bin/env bash
# Runs the black-box tests of the Linux build against the Windows programs
# under Wine, then the Wine smoke run beside it, then the wait for a key in a
# console window of its own (which needs xvfb-run and xdotool; without them
# it is skipped with a note, except under CI):
#
#   packaging/windows/test-wine.sh BUILD_LINUX BUILD_WIN [GTEST_ARGS...]
#
# BUILD_LINUX is a native build with the tests (tests/cli/cli_tests in it);
# BUILD_WIN holds kelvorn.exe, drasket.exe and ips-apply.exe (a cross build or the release
# folder). Wine runs quietly in a private prefix under /tmp that is removed
# afterwards. Exit status 0 when everything passed.
#
# Left out under Windows, and why:
#   Table/Kelvorn.Run/PosixOnlyTheLastComponentIgnoresCase
#       expects a directory part typed in another case ("SUB/" for "sub/")
#       not to be found; Windows ignores letter case in every part of a name.
#   Table/Kelvorn.Run/PosixDanglingOutputLinkIsRefused
#       Windows opens no link that leads nowhere, so such an output counts as
#       a new name and the link itself is replaced by the SPI patch.
#   Table/Kelvorn.Run/PosixOutputNameTooLongIsNotCut
#       Windows takes the new file's shorter name and refuses only the long
#       one at the rename: a fatal line (code 2) instead of the message, with
#       every file as it was all the same.
#   Table/IpsApply.Run/PosixDanglingOutputLinkIsRefused
#       as kelvorn's row of that name.
#   Table/IpsApply.Run/PosixFullMedium*
#       a file size limit (RLIMIT_FSIZE) is no Windows notion: Wine itself
#       runs into it and is ended by SIGXFSZ, where Windows would report a
#       full disk.
#   Table/IpsApply.Run/PosixLinkUnderTheUndoNameCountsAsTaken
#       as the dangling output link: Windows sees no link that leads
#       nowhere, so the undo takes that name.
#   Table/IpsApply.Run/PosixRunWith*DescriptorsBlamesTheLimit
#       a limit on open files (RLIMIT_NOFILE) is no Windows notion: Wine
#       itself cannot start under it.
#   Table/Kelvorn.Run/PosixFirstOfSeveralCaseMatchesInByteOrder (and the
#   Sixteen row, and both in Table/Drasket.Run)
#       several names that differ only in letter case cannot stand side by
#       side on Windows; Wine opens whichever its look at the directory meets
#       first, not the first in byte order.
# Every other case holds as on Linux: Wine shows a file without write bits as
# carrying the read-only attribute, and follows links as Linux does.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 BUILD_LINUX BUILD_WIN [GTEST_ARGS...]" >&2
    exit 2
fi
linux_dir=$(cd "$1" && pwd)
win_dir=$(cd "$2" && pwd)
shift 2
cli_tests=$linux_dir/tests/cli/cli_tests
for f in "$cli_tests" "$win_dir/kelvorn.exe" "$win_dir/drasket.exe" "$win_dir/ips-apply.exe"; do
    [ -f "$f" ] || { echo "missing $f" >&2; exit 2; }
done

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=wine-env.sh
. "$here/wine-env.sh"
trap wine_cleanup EXIT
wine_prepare

# The tests split these commands on blanks.
case "$WINE$win_dir" in
    *[[:space:]]*)
        echo "the paths of Wine and of $win_dir must not hold blanks" >&2
        exit 2
        ;;
esac
export KELVORN_CMD="$WINE $win_dir/kelvorn.exe"
export DRASKET_CMD="$WINE $win_dir/drasket.exe"
export IPS_APPLY_CMD="$WINE $win_dir/ips-apply.exe"

left_out="Table/Kelvorn.Run/PosixOnlyTheLastComponentIgnoresCase"
left_out+=":Table/Kelvorn.Run/PosixDanglingOutputLinkIsRefused"
left_out+=":Table/Kelvorn.Run/PosixOutputNameTooLongIsNotCut"
left_out+=":Table/IpsApply.Run/PosixDanglingOutputLinkIsRefused"
left_out+=":Table/IpsApply.Run/PosixFullMedium*"
left_out+=":Table/IpsApply.Run/PosixLinkUnderTheUndoNameCountsAsTaken"
left_out+=":Table/IpsApply.Run/PosixRunWith*DescriptorsBlamesTheLimit"
for table in Kelvorn Drasket; do
    left_out+=":Table/$table.Run/PosixFirstOfSeveralCaseMatchesInByteOrder"
    left_out+=":Table/$table.Run/PosixFirstOfSixteenCaseMatchesInByteOrder"
done

cli_status=0
echo "== black-box tests under Wine (left out: $left_out)"
"$cli_tests" --gtest_filter="-$left_out" --gtest_brief=1 "$@" || cli_status=$?

smoke_status=0
echo "== Wine smoke run against $linux_dir"
"$here/smoke-wine.sh" "$linux_dir" "$win_dir" | grep -v '^ok ' || smoke_status=${PIPESTATUS[0]}

key_status=0 key_result=passed
if command -v xvfb-run >/dev/null && command -v xdotool >/dev/null; then
    echo "== Wine: the wait for a key in a console window of its own"
    "$here/key-wait-wine.sh" "$win_dir" || key_status=$?
elif [ -n "${CI:-}" ]; then
    echo "key wait: xvfb-run or xdotool is missing under CI"
    key_status=1
else
    key_result="skipped (needs xvfb-run and xdotool)"
fi
[ "$key_status" = 0 ] || key_result=FAILED

echo "== black-box tests: $([ "$cli_status" = 0 ] && echo passed || echo FAILED)," \
    "smoke run: $([ "$smoke_status" = 0 ] && echo passed || echo FAILED)," \
    "key wait: $key_result"
[ "$cli_status" = 0 ] && [ "$smoke_status" = 0 ] && [ "$key_status" = 0 ]
