#!/usr/bin/env bash
# Makes the source release from the last commit:
#
#   packaging/source-tarball.sh [OUT_DIR]      (default: release)
#
# OUT_DIR receives kelvorn-VERSION.tar.gz: the files git holds at HEAD,
# under kelvorn-VERSION/, and cmake/source-date-epoch, the time of that
# commit, from which a build of the tarball takes the time stamps of its
# packages. Nothing that is not committed goes in (build trees, scratch
# files, uncommitted changes). Two runs on one commit give the same bytes.
# Prints the path of the tarball.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/release}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$root"

version=$(sed -n 's/^project(kelvorn VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no project version in CMakeLists.txt" >&2; exit 1; }
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "note: uncommitted changes are not part of the tarball" >&2
fi
epoch=$(git log -1 --format=%ct HEAD)
name=kelvorn-$version

git -c tar.umask=022 archive --format=tar --prefix="$name/" \
    --add-virtual-file="$name/cmake/source-date-epoch:$epoch"$'\n' HEAD |
    gzip -9 -n >"$out/$name.tar.gz"
echo "$out/$name.tar.gz"
