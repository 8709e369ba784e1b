// The start that the three programs share: --version and --help, the
// banner, the count of arguments, the names under the banner and the
// refusals at start-up, each program as one row of the table in
// program_start.cpp. Everything here writes the console as its caller's
// own lines: a failure there shows the caller's module and line in the fatal
// line, as the program's own console line would.
#pragma once

#include <initializer_list>
#include <string>

#include "messages.hpp"
#include "services.hpp"

// Starts the services (start_services), then does what a lone --version,
// --help or -h asks and stops with 0, or stops with 1 after the usage when
// the count of arguments is not one that the program takes. Returns for a
// run, with the banner and the empty line under it on the console.
void start_program(Program program, int argc, char** argv, Here here = Here::current());

// The names of the run, in the order of the program's labels, each cut for
// the console.
void show_names(std::initializer_list<std::string> names, Here here = Here::current());

// A refusal of the run, one line, with exit status 1; drasket's begins with
// an empty line.
[[noreturn]] void message_stop(const std::string& line, Here here = Here::current());
