# shellcheck shell=bash
# Sourced by the package and zip checks: the messages of one program, taken
# from the tests' console texts, which the black-box tables hold the programs
# to byte for byte. Every whole line of literal text in the program's section
# counts, the usage text aside. Needs $root, the top of the source tree.
#
#   messages kelvorn|drasket    one message a line, sorted
console_texts=${root:?}/tests/support/console_text.hpp

messages() {
    # A text split over two lines would drop out of the list unseen.
    if grep -n 'line("[^"]*"[[:space:]]*$' "$console_texts" >&2; then
        echo "a console text in $console_texts is split over lines" >&2
        return 1
    fi
    awk -v section="---- $1 ----" '
        index($0, "// ----") { inside = index($0, section) > 0; next }
        inside && /_usage\(\) \{/ { skip = 1 }
        inside && !skip { print }
        skip && /^}/ { skip = 0 }' "$console_texts" |
        grep -o 'line("[^"]*")' | sed 's/^line("//; s/")$//; s/^ *//; s/ *$//' | grep -v '^$' |
        sort -u
}
