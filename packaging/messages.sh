# shellcheck shell=bash
# Sourced by the package and zip checks: the messages of one program, taken
# from the programs' one list of them, shared/messages.def, which the
# programs print from. A message that holds a file's name ("%s") is left
# out: the pages show it with some name, and the checks look for its fixed
# part themselves. Needs $root, the top of the source tree.
#
#   messages kelvorn|drasket|ips-apply    one message a line, sorted
#   named_parts kelvorn|drasket|ips-apply the fixed parts of the messages that
#                                         hold a name, one a line, sorted
message_list=${root:?}/shared/messages.def

messages() {
    local program=${1//-/_}
    # An entry that does not fit on one line as the list writes it would
    # drop out of the list unseen.
    if grep -n '^[[:space:]]*KELVORN_MESSAGE(' "$message_list" |
        grep -v ':KELVORN_MESSAGE([a-z0-9_]*, [a-z_]*, "[^"\\]*")$' >&2; then
        echo "an entry of $message_list is not one message on one line" >&2
        return 1
    fi
    sed -n "s/^KELVORN_MESSAGE([a-z0-9_]*, $program, \"\\(.*\\)\")\$/\\1/p" "$message_list" |
        grep -v '%s' | sed 's/^ *//; s/ *$//' | grep -v '^$' | sort -u
}

# A page shows a message that holds names with a name of its own in each
# place: what stands between the places is what it must show.
named_parts() {
    local program=${1//-/_}
    sed -n "s/^KELVORN_MESSAGE([a-z0-9_]*, $program, \"\\(.*%s.*\\)\")\$/\\1/p" "$message_list" |
        sed 's/%s/\n/g' | sed 's/^ *//; s/ *$//' | grep -v '^$' | sort -u
}
