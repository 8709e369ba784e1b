// Starting the programs the way the fault tests need: with a chosen standard
// output, extra environment (the fault injector's settings), a file size
// limit, as an unprivileged user, and with a time limit.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fault {

enum class Console {
    pipe,         // caught through a pipe
    terminal,     // caught through a pseudo-terminal in raw mode
    file,         // a regular file, `console_file`
    dev_null,     // /dev/null
    dev_full,     // /dev/full
    closed_pipe,  // a pipe whose reading end is already closed
    closed,       // no descriptor 1 at all
};

struct Launch {
    std::string program;  // "kelvorn" or "drasket"
    std::vector<std::string> args;
    std::string cwd;
    std::vector<std::pair<std::string, std::string>> env;  // added to the environment
    Console console = Console::pipe;
    std::string console_file;
    std::string input = "/dev/null";  // standard input
    long long file_size_limit = -1;   // RLIMIT_FSIZE in bytes; -1 for none
    bool as_nobody = false;           // through setpriv, as user and group 65534
    bool interrupt_ignored = false;   // SIGINT set to be ignored, as for a background job
    int timeout_ms = 20000;
};

struct Outcome {
    std::string out;         // what reached a pipe or terminal
    int status = -1;         // exit status, or 128 + the signal
    bool timed_out = false;  // killed after the time limit
};

// A started program; finish() collects it.
class Child {
  public:
    explicit Child(const Launch& launch);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // Reads whatever the program has written so far, without waiting.
    void drain();
    Outcome finish();

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int timeout_ms_ = 0;
    Outcome outcome_;
};

Outcome run(const Launch& launch);

// Calls job(0) to job(count - 1), a few at a time on as many threads as the
// machine has cores (at most 8), and returns when all are done. The jobs may
// start programs; they must not make test assertions.
void run_all(size_t count, const std::function<void(size_t)>& job);

// The injector's path, built beside the tests.
std::string shim_path();

// Whether unprivileged runs are possible here (root, setpriv present).
bool can_run_as_nobody();

}  // namespace fault
