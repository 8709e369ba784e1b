// The runs that the fault tests break: one per ending of each program, each
// with its files, its command line and a reference run without faults.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "launch.hpp"
#include "patch_bytes.hpp"

namespace fault {

using Files = std::map<std::string, std::string>;

struct Scenario {
    std::string name;
    std::string program;  // "kelvorn", "drasket" or "ips-apply"
    Files files;          // the directory's files before the run
    std::vector<std::string> args;
    // For kelvorn: the program file, the IPS patch and the SPI patch; for
    // drasket: the program file and the SPI patch (output stays empty); for
    // ips-apply: the target file, the patch and the output, which is the
    // target file when it is patched in place.
    std::string program_file, patch_file, output_file;
    // Symbolic links made beside the files, by name: what each one holds.
    // A link that names one of the three files stands for it.
    std::map<std::string, std::string> links;
};

// One call that the injector saw: "OP FD RESULT ERRNO ARG1 ARG2 PATH".
struct Call {
    std::string op;
    int fd = -1;
    long result = 0;
    int error = 0;
    long arg1 = 0, arg2 = 0;
    std::string path;
};

std::vector<Call> read_trace(const std::string& path);

// The kelvorn scenarios, one for each of its endings, each also over an older
// SPI patch of the output's name and over an empty file of that name, and
// one for each of drasket's endings.
// The ips-apply scenarios: in place, to another name that holds nothing, an
// empty file, the very result or other contents, and each of its refusals.
// `large` makes their files span many more blocks.
std::vector<Scenario> kelvorn_scenarios(bool large);
std::vector<Scenario> drasket_scenarios(bool large);
std::vector<Scenario> ips_apply_scenarios(bool large);

// Whether `name` is that of kelvorn's hidden new file for an output whose
// name is (or, past 200 characters, starts with) `part`: a dot, `part`,
// ".kelvorn-" and 16 hex digits of random bits.
bool is_hidden_name(const std::string& name, const std::string& part);

// The hidden name that the random bits `bits` make, as the injector's known
// draws (FAULT_OP=random, FAULT_MODE=zero) give them: 0, 1, 2...
std::string hidden_name_of(const std::string& part, uint64_t bits);

// The fatal line's form: "Runtime error NNN at MMMM:LLLL." CR LF, with a known
// module and a line other than 0. Gives the code, or -1 when `text` is not
// such a line.
int fatal_code(const std::string& text);

}  // namespace fault
