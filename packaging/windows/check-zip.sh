#!/usr/bin/env bash
# Checks the Windows release as a user gets it: unzips it into a fresh
# directory, checks what it holds (the three programs, README.txt and
# LICENSE.txt with CR LF line ends, the README naming every message of the
# programs and every Windows error of its I/O code table), then runs the
# black-box tests, the Wine smoke run and the wait for a key against the
# unzipped programs.
#
#   packaging/windows/check-zip.sh ZIP BUILD_LINUX
#
# BUILD_LINUX is a native build with the tests (see test-wine.sh). Needs
# unzip and Wine. Exit status 0 when all is well.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 ZIP BUILD_LINUX" >&2
    exit 2
fi
zip=$(realpath "$1")
linux_dir=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

fail() {
    echo "check-zip: FAIL: $*" >&2
    exit 1
}
ok() { echo "check-zip: ok: $*"; }

command -v unzip >/dev/null || fail "unzip is missing (Debian package unzip)"
work=$(mktemp -d /tmp/check-zip.XXXXXX)
trap 'rm -rf "$work"' EXIT

folder=$(basename "$zip" .zip)
mkdir "$work/unzipped"
(cd "$work/unzipped" && unzip -q "$zip") || fail "unzip $zip failed"
(cd "$work/unzipped" && find . -mindepth 1 | sort) >"$work/contents"
printf '%s\n' "./$folder" "./$folder/LICENSE.txt" "./$folder/README.txt" \
    "./$folder/drasket.exe" "./$folder/ips-apply.exe" "./$folder/kelvorn.exe" |
    sort >"$work/expected"
diff -u "$work/expected" "$work/contents" >&2 || fail "$zip holds other files than expected"
ok "$(basename "$zip") holds $folder/ with the three programs, README.txt and LICENSE.txt"

dir=$work/unzipped/$folder
for text in README.txt LICENSE.txt; do
    [ -s "$dir/$text" ] || fail "$text is empty"
    # Every line ends with CR LF, the last one too.
    lf=$(tr -cd '\n' <"$dir/$text" | wc -c)
    crlf=$(grep -c $'\r$' "$dir/$text" || true)
    [ "$lf" -eq "$crlf" ] || fail "$text: $crlf of $lf lines end with CR LF"
    [ "$(tail -c 2 "$dir/$text" | od -An -tx1 | tr -d ' ')" = 0d0a ] ||
        fail "$text does not end with CR LF"
done
tr -d '\r' <"$dir/LICENSE.txt" | cmp -s - "$root/LICENSE" || fail "LICENSE.txt is not LICENSE"
version=$(sed -n 's/^project(kelvorn VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
head -1 "$dir/README.txt" | grep -qF "$version" || fail "README.txt does not name version $version"
ok "README.txt and LICENSE.txt end every line with CR LF"

# The messages of the programs (the test of the manual pages takes them
# alike): README.txt shows each of them.
# shellcheck source=../messages.sh
. "$root/packaging/messages.sh"
tr -d '\r' <"$dir/README.txt" >"$work/readme"
count=0
for program in kelvorn drasket ips-apply; do
    list=$(messages "$program") || fail "no list of the messages of $program"
    while IFS= read -r message; do
        grep -qF -- "$message" "$work/readme" || fail "README.txt does not show \"$message\""
        count=$((count + 1))
    done <<<"$list"
done
for program in drasket ips-apply; do
    while IFS= read -r part; do
        grep -qF -- "$part" "$work/readme" || fail "README.txt does not show \"$part\""
    done < <(named_parts "$program")
done
[ "$count" -ge 10 ] || fail "found only $count messages in $message_list"
ok "README.txt shows all $count messages of the programs"

# Every Windows error that has a code of its own is in its table of I/O codes.
errors=$(sed -n '/io_code(DWORD error/,/^}/p' "$root/shared/win32/errors.cpp" |
    grep -o 'case ERROR_[A-Z0-9_]*' | sed 's/case //' | grep -vx ERROR_SUCCESS)
[ -n "$errors" ] || fail "no error codes found in shared/win32/errors.cpp"
for e in $errors; do
    grep -qF -- "$e" "$work/readme" || fail "README.txt lacks $e in its table of I/O codes"
done
ok "README.txt lists every Windows error code of the programs"

"$here/test-wine.sh" "$linux_dir" "$dir"
