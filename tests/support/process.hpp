// Running the built programs as a user runs them, for the black-box tests.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
    std::string out;  // everything written to standard output
    int status = -1;  // the exit status, or 128 + the signal that ended it
};

// The command that runs a program: `which` is "kelvorn" or "drasket". Taken
// from KELVORN_CMD or DRASKET_CMD (words split on blanks, so a wrapper such
// as an emulator may come first), else the program beside the tests' build.
std::vector<std::string> program_command(const std::string& which);

// Runs `command` followed by `args` in `cwd`, with standard input from
// /dev/null and standard output caught through a pipe.
RunResult run_program(const std::string& which, const std::vector<std::string>& args,
                      const std::string& cwd);

// The same, with any command.
RunResult run_command(const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace testing_support
