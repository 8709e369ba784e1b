// The three programs' start, from one description of each. Its console
// lines are its callers' (see program_start.hpp), so it has no module number
// of its own.
#include "program_start.hpp"

#include <cstddef>
#include <span>

namespace {

using Lines = std::span<const char* const>;

// How one program starts and shows its names, byte for byte as it always
// has. The empty line under the banner is every program's, before the usage,
// the names or a refusal of the names; where the others' name display ends
// with an empty line, drasket's refusals begin with one.
struct ProgramDescription {
    Program program;
    const char* name;  // what --version prints before the version
    Message title;     // the banner's
    int fewest_arguments;
    int most_arguments;
    Lines usage;                // "" is an empty line
    Lines labels;               // of the names, in the order of the arguments
    bool blank_after_names;     // an empty line ends the name display
    bool blank_before_refusal;  // an empty line begins a refusal (message_stop)
};

constexpr const char* kelvorn_usage[] = {
    "  Command Syntax:",
    "",
    "          KELVORN program ipsfile <backupfile>",
    "",
    "If backup file name is not specified, the file shall be generated with the",
    "IPS filename and an extension of SPI...",
};
constexpr const char* kelvorn_labels[] = {
    "    Program filename : ",
    "        IPS filename : ",
    "     Output filename : ",
};

constexpr const char* drasket_usage[] = {
    "      Command Syntax :",
    "",
    "          DRASKET programname spifile",
    "",
    " This utility fixes the file lengths of files restored with an SPI patch. The",
    " file length of the original program file is stored at the end of the SPI file",
    " by KELVORN.",
};
constexpr const char* drasket_labels[] = {
    "    Program : ",
    "   SPI file : ",
};

constexpr const char* ips_apply_usage[] = {
    "  Command Syntax:",
    "",
    "          IPS-APPLY patchfile targetfile <outputfile>",
    "",
    "Applies an IPS or SPI patch to the target file. If output file name is not",
    "specified, the target file itself is patched...",
};
constexpr const char* ips_apply_labels[] = {
    "      Patch filename : ",
    "     Target filename : ",
    "     Output filename : ",
};

// In the order of Program.
constexpr ProgramDescription programs[] = {
    {Program::kelvorn, "kelvorn", Message::kelvorn_title, 2, 3, kelvorn_usage, kelvorn_labels, true,
     false},
    {Program::drasket, "drasket", Message::drasket_title, 2, 2, drasket_usage, drasket_labels,
     false, true},
    {Program::ips_apply, "ips-apply", Message::ips_apply_title, 2, 3, ips_apply_usage,
     ips_apply_labels, true, false},
};

constexpr bool in_order() {
    for (size_t i = 0; i < std::size(programs); i++) {
        if (programs[i].program != static_cast<Program>(i)) return false;
    }
    return true;
}
static_assert(in_order(), "the descriptions come in the order of Program");

// The program that start_program started.
const ProgramDescription* started = &programs[0];

// An empty line is the line's end alone: a write of no bytes would still be
// a write to a console that is a device.
void show_line(const char* text, const Here& here) {
    if (*text == '\0') {
        console_end_line(here);
    } else {
        console_line(text, here);
    }
}

[[noreturn]] void usage_stop(int status, const Here& here) {
    for (const char* line : started->usage) show_line(line, here);
    stop_program(status);
}

}  // namespace

void start_program(Program program, int argc, char** argv, Here here) {
    start_services(argc, argv);
    started = &programs[static_cast<size_t>(program)];
    Asked asked = asked_of_program();
    if (asked == Asked::version) {
        line_stop(std::string(started->name) + " " KELVORN_VERSION, 0, here);
    }
    console_end_line(here);
    console_rule(here);
    console_line(text_of(started->title), here);
    console_rule(here);
    console_end_line(here);
    if (asked == Asked::help) usage_stop(0, here);
    int count = argument_count();
    if (count < started->fewest_arguments || count > started->most_arguments) {
        usage_stop(1, here);
    }
}

void show_names(std::initializer_list<std::string> names, Here here) {
    size_t i = 0;
    for (const std::string& name : names) {
        if (i == started->labels.size()) break;
        console_line(started->labels[i++] + cut_text(name), here);
    }
    if (started->blank_after_names) console_end_line(here);
}

void message_stop(const std::string& line, Here here) {
    if (started->blank_before_refusal) console_end_line(here);
    line_stop(line, 1, here);
}
