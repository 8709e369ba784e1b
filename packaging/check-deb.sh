#!/usr/bin/env bash
# Checks what a user of the Linux release gets: the manual pages (lint, the
# look of them under man, and that they still name every message, error
# number and module of the code), the install rules, and the Debian package
# (metadata, contents, copyright file and changelog, hardened programs,
# lintian, and the installed programs at work on a real backup and restore).
# As root with CI set (or KELVORN_DPKG_INSTALL=1), and no kelvorn package
# installed, the package is installed with dpkg, used and removed again.
#
#   packaging/check-deb.sh [BUILD_DIR]     (default: build)
#
# BUILD_DIR is configured and built as needed; an existing one keeps its
# settings, and with them its tests (cpack builds all of it), so pass the
# directory the tests were built in. Needs the Debian packages cmake,
# dpkg-dev, mandoc, man-db, file and binutils, and lintian (skipped with a
# note when missing, except under CI). Exit status 0 when all is well.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
case $build in /*) ;; *) build=$PWD/$build ;; esac

fail() {
    echo "check-deb: FAIL: $*" >&2
    exit 1
}
ok() { echo "check-deb: ok: $*"; }

need() {
    command -v "$1" >/dev/null || fail "$1 is missing (Debian package $2)"
}
need cmake cmake
need cpack cmake
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
need mandoc mandoc
need man man-db
need file file
need gzip gzip
need readelf binutils

work=$(mktemp -d /tmp/check-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Plain ASCII from man, so that texts compare byte for byte.
export LC_ALL=C MANWIDTH=200

# ---- manual pages ----

pages=(kelvorn drasket ips-apply)
for page in "${pages[@]}"; do
    src=$root/docs/$page.1
    [ -f "$src" ] || fail "docs/$page.1 is missing"
    lint=$(mandoc -T lint "$src" 2>&1) || true
    [ -z "$lint" ] || fail "mandoc -T lint docs/$page.1:"$'\n'"$lint"
    man -l "$src" >"$work/$page.txt" 2>"$work/$page.err" || fail "man -l docs/$page.1 failed"
    [ ! -s "$work/$page.err" ] || fail "man -l docs/$page.1 warns: $(cat "$work/$page.err")"
    # At 80 columns too, as a terminal and lintian show it: a table that
    # does not fit is a warning there.
    MANWIDTH=80 man --warnings -l "$src" >/dev/null 2>"$work/$page.err80" ||
        fail "man -l docs/$page.1 failed at 80 columns"
    [ ! -s "$work/$page.err80" ] ||
        fail "man -l docs/$page.1 warns at 80 columns: $(cat "$work/$page.err80")"
    for section in NAME SYNOPSIS DESCRIPTION "LETTER CASE" DIAGNOSTICS "EXIT STATUS" \
        "I/O CODES" "FATAL ERROR LOCATION" FILES EXAMPLES "SEE ALSO"; do
        grep -qx "$section" "$work/$page.txt" || fail "docs/$page.1 has no section $section"
    done
done
ok "manual pages are lint-clean and render without warnings, at 80 columns too"

# shellcheck source=messages.sh
. "$root/packaging/messages.sh"
# A page names a text when its rendering holds it on one line.
names() { grep -qF -- "$2" "$work/$1.txt"; }

check_messages() {
    local page=$1
    local count=0 message list
    list=$(messages "$page") || fail "no list of the messages of $page"
    while IFS= read -r message; do
        names "$page" "$message" || fail "docs/$page.1 does not show the message \"$message\""
        count=$((count + 1))
    done <<<"$list"
    [ "$count" -ge 5 ] || fail "found only $count messages of $page in $message_list"
    ok "docs/$page.1 shows all $count messages of $page"
}
check_messages kelvorn
check_messages drasket
check_messages ips-apply
for page in drasket ips-apply; do
    while IFS= read -r part; do
        names "$page" "$part" || fail "docs/$page.1 does not show the message part \"$part\""
    done < <(named_parts "$page")
done
ok "the manual pages show the messages that name a file"

# Every error number that has a code of its own is in the table of every page.
# (Windows' error codes are the Windows README's, checked with the zip.)
for page in "${pages[@]}"; do
    errors=$(sed -n '/io_code(int error/,/^}/p' "$root/shared/posix/calls.cpp" |
        grep -o 'case E[A-Z0-9]*' | sed 's/case //')
    [ -n "$errors" ] || fail "no error numbers found in shared/posix/calls.cpp"
    for e in $errors; do
        names "$page" "$e" || fail "docs/$page.1 lacks $e in its I/O code table"
    done
    # The module table: the rows of the programs' list of modules, as it
    # words them, and nothing more.
    modules=$(sed -n 's/^KELVORN_MODULE(\([0-9]*\), "[^"]*", "\([^"]*\)")$/\1 \2/p' \
        "$root/shared/modules.def")
    [ -n "$modules" ] || fail "no modules found in shared/modules.def"
    while read -r n what; do
        tr -s ' ' <"$work/$page.txt" | grep -qxF " $(printf '%04X' "$n") $what" ||
            fail "docs/$page.1 lacks the row '$(printf '%04X' "$n") $what' of its module table"
    done <<<"$modules"
    rows=$(grep -cE '^ +00[0-9A-F]{2} +[a-z]' "$work/$page.txt")
    [ "$rows" -eq "$(echo "$modules" | wc -l)" ] ||
        fail "docs/$page.1 lists $rows modules, shared/modules.def $(echo "$modules" | wc -l)"
done
ok "every page lists every error number and module of the code"

# ---- build and install rules ----

# A build directory made here needs no tests: the package is made from the
# programs alone, and cpack builds everything of the directory first.
if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" >/dev/null
else
    cmake -S "$root" -B "$build" -DKELVORN_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j4 --target kelvorn drasket ips-apply >/dev/null
cmake --build "$build" -j4 --target man_pages >/dev/null
for program in kelvorn drasket ips-apply; do
    readelf -l "$build/$program" | grep -q 'program interpreter' ||
        fail "$build/$program is linked statically; the package takes the system's libraries (-DKELVORN_STATIC=OFF)"
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

cmake --install "$build" --prefix "$work/prefix" >/dev/null
(cd "$work/prefix" && find . -type f -o -type l | sort) >"$work/installed"
cat >"$work/expected" <<'EOF'
./bin/drasket
./bin/ips-apply
./bin/kelvorn
./share/doc/kelvorn/changelog.gz
./share/doc/kelvorn/copyright
./share/man/man1/drasket.1.gz
./share/man/man1/ips-apply.1.gz
./share/man/man1/kelvorn.1.gz
EOF
diff -u "$work/expected" "$work/installed" >&2 ||
    fail "cmake --install installs other files than the programs, their pages and documents"
for page in "${pages[@]}"; do
    gzip -dc "$work/prefix/share/man/man1/$page.1.gz" | cmp -s - "$root/docs/$page.1" ||
        fail "installed $page.1.gz is not docs/$page.1"
done
ok "cmake --install puts exactly the three programs, three pages, copyright and changelog in place"

# ---- the Debian package ----

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    fail "cpack -G DEB failed: $(cat "$work/cpack.log")"
shopt -s nullglob
debs=("$work"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "cpack made ${#debs[@]} .deb files, not one"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "kelvorn_${version}_${arch}.deb" ] ||
    fail "package file is named $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kelvorn ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', project says $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
    fail "Maintainer is '$(field Maintainer)', not 'Name <address>'"
depends=$(field Depends)
for lib in libc6 libstdc++6; do
    [[ "$depends" == *"$lib ("* ]] || fail "Depends lacks $lib: '$depends'"
done
description=$(field Description)
[ "$(echo "$description" | wc -l)" -ge 2 ] || fail "Description has no long part"
if echo "$description" | awk 'length > 80 { found = 1 } END { exit !found }'; then
    fail "Description has lines over 80 columns"
fi
ok "metadata: kelvorn $version $arch, Depends: $depends"

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$work/contents"
{ sed 's|^\./|./usr/|' "$work/expected" && echo ./usr/share/lintian/overrides/kelvorn; } |
    sort >"$work/expected-deb"
diff -u "$work/expected-deb" "$work/contents" >&2 || fail "the package holds other files"
if dpkg-deb -c "$deb" | awk '$2 != "root/root" { found = 1 } END { exit !found }'; then
    fail "files in the package are not owned by root"
fi

dpkg -x "$deb" "$work/root"
bin=$work/root/usr/bin
for program in kelvorn drasket ips-apply; do
    description=$(file -b "$bin/$program")
    [[ "$description" == *ELF*executable* || "$description" == *ELF*shared\ object* ]] ||
        fail "$program is not an executable: $description"
    [[ "$description" == *", stripped"* ]] || fail "$program is not stripped: $description"
    [ -x "$bin/$program" ] || fail "$program is not executable"
    # The pages are found where man looks in the installed tree.
    man -M "$work/root/usr/share/man" "$program" >"$work/$program.installed.txt" 2>&1 ||
        fail "man cannot find the installed page of $program"
    grep -q "^NAME" "$work/$program.installed.txt" || fail "installed page of $program is empty"
done
ok "package contents: stripped programs and compressed pages, owned by root"

# The copyright file: Debian's machine-readable format, the licence's
# copyright line and its permission text.
copyright=$work/root/usr/share/doc/kelvorn/copyright
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright file is not in the machine-readable format"
holder=$(sed -n 's/^Copyright (c) //p' "$root/LICENSE")
grep -qx "Copyright: $holder" "$copyright" || fail "copyright file lacks 'Copyright: $holder'"
grep -qx "License: Expat" "$copyright" || fail "copyright file names no Expat (MIT) licence"
sed -n '/^License: Expat/,$p' "$copyright" | tail -n +2 | sed 's/^ //; s/^\.$//' >"$work/permission"
sed -n '/^Permission is hereby granted/,$p' "$root/LICENSE" | cmp -s - "$work/permission" ||
    fail "the licence text of the copyright file is not that of LICENSE"
# The changelog: Debian's format, newest entry this version.
gzip -dc "$work/root/usr/share/doc/kelvorn/changelog.gz" >"$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] ||
    fail "changelog.gz does not begin with version $version"
grep -q "^## $version " "$root/CHANGELOG.md" || fail "CHANGELOG.md has no entry for $version"
ok "copyright file (Expat, $holder) and changelog.gz ($version)"

# Hardening, as lintian and Debian's hardening-check look for it.
for program in kelvorn drasket ips-apply; do
    elf=$bin/$program
    readelf -h "$elf" | grep -q 'Type: *DYN' || fail "$program is not position independent"
    readelf -d "$elf" | grep -q 'FLAGS_1.*PIE' || fail "$program is not marked PIE"
    readelf -d "$elf" | grep -q 'BIND_NOW' || fail "$program does not bind now"
    readelf -l "$elf" | grep -q 'GNU_RELRO' || fail "$program has no RELRO segment"
    symbols=$(readelf --dyn-syms -W "$elf")
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$program has no stack protector"
    grep -q -E '__[a-z0-9_]+_chk|__open(64)?_2' <<<"$symbols" ||
        fail "$program calls no fortified function: built without _FORTIFY_SOURCE?"
    if readelf -S -W "$elf" | grep -q ' \.comment '; then
        fail "$program has a .comment section"
    fi
done
# Control-flow protection: every object of the programs is marked for it.
# (The linked programs are not: the C runtime's start files of Debian 12
# carry no such mark, and the linker keeps only what all inputs have.)
if [ "$(uname -m)" = x86_64 ]; then
    objects=$(find "$build/CMakeFiles/kelvorn.dir" "$build/CMakeFiles/drasket.dir" \
        "$build/CMakeFiles/ips-apply.dir" "$build/CMakeFiles/spi_shared.dir" -name '*.o')
    [ -n "$objects" ] || fail "no object files of the programs in $build"
    for object in $objects; do
        readelf -n "$object" | grep -q 'x86 feature: IBT, SHSTK' ||
            fail "${object#"$build"/} is not built with -fcf-protection"
    done
fi
ok "programs: PIE, full RELRO, stack protector, fortified calls, CET objects, no .comment"

if command -v lintian >/dev/null; then
    # Its tags go to standard output; standard error has only notes, such
    # as the one about running as root.
    lintian_status=0
    lintian --pedantic -I -E "$deb" >"$work/lintian.txt" 2>"$work/lintian.err" || lintian_status=$?
    if [ -s "$work/lintian.txt" ] || [ $lintian_status != 0 ]; then
        fail "lintian --pedantic -I -E (status $lintian_status):"$'\n'"$(cat "$work/lintian.txt" "$work/lintian.err")"
    fi
    ok "lintian --pedantic -I -E prints nothing"
elif [ -n "${CI:-}" ]; then
    fail "lintian is missing (Debian package lintian)"
else
    echo "check-deb: skipped: lintian is not installed"
fi

# ---- the installed programs at work ----

# As a user would: install the package, read the page, use the programs,
# remove it. Only where that can harm nothing: as root, asked for, and with
# no kelvorn package of the user's own in place.
installed=0
if [ "$(id -u)" = 0 ] && [ -n "${CI:-}${KELVORN_DPKG_INSTALL:-}" ]; then
    if dpkg-query -W -f='${Status}' kelvorn 2>/dev/null | grep -q installed; then
        echo "check-deb: note: a kelvorn package is installed; the programs run from the unpacked package"
    else
        trap 'dpkg -r kelvorn >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
        dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i failed: $(cat "$work/dpkg.log")"
        installed=1
        bin=/usr/bin
        [ "$(command -v kelvorn)" = /usr/bin/kelvorn ] || fail "kelvorn is not found on PATH after dpkg -i"
        [ "$(man -w kelvorn)" = /usr/share/man/man1/kelvorn.1.gz ] || fail "man kelvorn finds $(man -w kelvorn)"
        man kelvorn 2>/dev/null | grep -q '^NAME' || fail "man kelvorn shows no page"
        man drasket 2>/dev/null | grep -q '^NAME' || fail "man drasket shows no page"
        man ips-apply 2>/dev/null | grep -q '^NAME' || fail "man ips-apply shows no page"
        ok "dpkg -i $(basename "$deb"); man kelvorn, man drasket and man ips-apply show the pages"
    fi
fi

# Runs a program, keeps its output without the CR of each line end, and
# checks the exit status.
run() {
    local want=$1 out=$2
    shift 2
    local status=0
    "$@" >"$out.raw" || status=$?
    tr -d '\r' <"$out.raw" >"$out"
    [ "$status" -eq "$want" ] || fail "$* ended with $status, not $want"
}
expect() { grep -qxF -- "$2" "$1" || fail "output lacks the line '$2': $(cat "$1")"; }

run 1 "$work/k.usage" "$bin/kelvorn"
expect "$work/k.usage" "KELVORN v1.0b"
expect "$work/k.usage" "  Command Syntax:"
run 1 "$work/d.usage" "$bin/drasket" one
expect "$work/d.usage" " DRASKET"
expect "$work/d.usage" "      Command Syntax :"
run 1 "$work/a.usage" "$bin/ips-apply"
expect "$work/a.usage" "IPS-APPLY"
expect "$work/a.usage" "  Command Syntax:"
# The installed programs name the package's own version.
for program in kelvorn drasket ips-apply; do
    run 0 "$work/$program.version" "$bin/$program" --version
    [ "$(cat "$work/$program.version")" = "$program $version" ] ||
        fail "$program --version printed '$(cat "$work/$program.version")', not '$program $version'"
done

# Applies an IPS or SPI patch to a file in place, as any IPS patching tool
# does. Written apart from the programs, so that it checks them.
apply_patch() {
    local patch=$1 target=$2
    local -a b
    mapfile -t b < <(od -An -v -tu1 -w1 "$patch" | tr -d ' ')
    [ "${b[*]:0:5}" = "80 65 84 67 72" ] || fail "$patch has no PATCH header"
    local at=5 offset size count value
    while [ $((at + 3)) -le ${#b[@]} ]; do
        [ "${b[*]:at:3}" = "69 79 70" ] && return 0
        offset=$((b[at] << 16 | b[at + 1] << 8 | b[at + 2]))
        size=$((b[at + 3] << 8 | b[at + 4]))
        if [ "$size" -gt 0 ]; then
            dd if="$patch" of="$target" bs=4096 iflag=skip_bytes,count_bytes \
                oflag=seek_bytes skip=$((at + 5)) count="$size" seek="$offset" \
                conv=notrunc status=none
            at=$((at + 5 + size))
        else
            count=$((b[at + 5] << 8 | b[at + 6]))
            value=$(printf '\\%03o' "${b[at + 7]}")
            head -c "$count" /dev/zero | tr '\0' "$value" |
                dd of="$target" bs=4096 oflag=seek_bytes seek="$offset" conv=notrunc status=none
            at=$((at + 8))
        fi
    done
    fail "$patch has no EOF marker"
}

# A program file of 300 bytes, and two IPS patches for it: one that stays
# within it (a normal and a run-length record), one with a record that writes
# past its end and another one behind it, which the SPI patch need not undo.
mkdir "$work/run"
cd "$work/run"
printf 'Program file bytes. %.0s' $(seq 15) >original.bin
printf 'PATCH\x00\x00\x10\x00\x05HELLO\x00\x00\x40\x00\x00\x00\x10\x2aEOF' >inside.ips
printf 'PATCH\x00\x00\x10\x00\x05HELLO\x00\x01\x20\x00\x28%s\x00\x02\x00\x00\x01!EOF' \
    "$(printf 'x%.0s' $(seq 40))" >beyond.ips

cp original.bin game.bin
run 0 k.inside "$bin/kelvorn" game.bin inside.ips
expect k.inside "Backup file created..."
[ -f inside.spi ] || fail "kelvorn wrote no inside.spi"
cmp -s game.bin original.bin || fail "kelvorn changed the program file"
apply_patch inside.ips game.bin
cmp -s game.bin original.bin && fail "the IPS patch changed nothing"
apply_patch inside.spi game.bin
cmp -s game.bin original.bin || fail "applying inside.spi did not restore the original"
run 0 d.inside "$bin/drasket" game.bin inside.spi
expect d.inside "The original and modified program files are the same size."
ok "backup and restore within the file length"

cp original.bin game.bin
run 0 k.beyond "$bin/kelvorn" game.bin beyond.ips saved.spi
expect k.beyond "the excess code..."
apply_patch beyond.ips game.bin
[ "$(stat -c %s game.bin)" -eq 513 ] || fail "patched file is $(stat -c %s game.bin) bytes"
apply_patch saved.spi game.bin
run 0 d.beyond "$bin/drasket" game.bin saved.spi
expect d.beyond "   Length of program file : 513"
expect d.beyond "  Length of original file : 300"
expect d.beyond "Program file successfully truncated..."
cmp -s game.bin original.bin || fail "game.bin is not the original after drasket"
ok "backup and restore of a patch that writes past the end, with drasket"

# The same with the package's own applier, in place: the SPI patch's stored
# length cuts the file back, and drasket finds nothing to do. The result of
# the IPS patch is the shell applier's.
cp original.bin game.bin
cp original.bin expected.bin
apply_patch beyond.ips expected.bin
run 0 a.beyond "$bin/ips-apply" beyond.ips game.bin
expect a.beyond "Patch applied..."
cmp -s game.bin expected.bin || fail "ips-apply patched game.bin otherwise than the shell applier"
run 0 a.undo "$bin/ips-apply" saved.spi game.bin
expect a.undo "Patch applied..."
cmp -s game.bin original.bin || fail "game.bin is not the original after ips-apply saved.spi"
run 0 d.after "$bin/drasket" game.bin saved.spi
expect d.after "The original and modified program files are the same size."
ok "patch and undo with ips-apply, which restores the length too"

if [ $installed = 1 ]; then
    dpkg -r kelvorn >"$work/dpkg.log" 2>&1 || fail "dpkg -r failed: $(cat "$work/dpkg.log")"
    for file in /usr/bin/kelvorn /usr/bin/drasket /usr/bin/ips-apply \
        /usr/share/man/man1/kelvorn.1.gz /usr/share/man/man1/ips-apply.1.gz /usr/share/doc/kelvorn; do
        [ ! -e "$file" ] || fail "$file is left after dpkg -r"
    done
    ok "dpkg -r kelvorn removes everything it installed"
fi

echo "check-deb: all checks passed ($(basename "$deb"))"
