// Running the built programs as a user runs them: with a chosen standard
// output, extra environment, a file size or descriptor limit, as an
// unprivileged user, with signals ignored, in a process group of their own,
// and with a time limit. The one launcher of the black-box and the fault
// tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// How a process ended, as its wait status tells it.
struct ProcessEnd {
    bool exited = false;  // through exit, with `status`
    int status = -1;
    bool killed = false;  // by `signal`
    int signal = 0;

    // As a shell reports it: the exit status, or 128 + the signal; -1 for
    // a process that did not end.
    int shell_status() const { return exited ? status : killed ? 128 + signal : -1; }
};

ProcessEnd decode_wait_status(int wait_status);

// Waits for `pid` to end, through interruptions; false when it cannot.
bool wait_for(pid_t pid, int* wait_status);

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
    std::string program;  // "kelvorn", "drasket" or "ips-apply", run through program_command
    // Run instead of `program` when given, looked up in PATH: a shell around
    // the programs.
    std::vector<std::string> command;
    std::vector<std::string> args;
    std::string cwd;
    // Added to the environment, which otherwise is the tests' own without
    // any fault injection: only the test that sets one may inject faults.
    std::vector<std::pair<std::string, std::string>> env;
    Console console = Console::pipe;
    std::string console_file;
    std::string input = "/dev/null";  // standard input
    // Of standard input and error (0, 2): those closed before the program
    // starts, as a caller may leave them. Standard output: Console::closed.
    std::vector<int> closed;
    long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes; -1 for none
    int open_files_limit = -1;       // RLIMIT_NOFILE; -1 for none
    bool as_nobody = false;          // through setpriv, as user and group 65534
    int nobody_also_in = -1;         // with as_nobody: a group that user belongs to as well
    // Set to be ignored, as a background job has SIGINT and SIGQUIT; the
    // other ending signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) are set to
    // their default, and none is blocked.
    std::vector<int> ignored_signals;
    bool own_process_group = false;  // as a shell's job, to be signalled whole
    int timeout_ms = 20000;          // killed after that; 0 for no limit
};

struct RunResult {
    std::string out;         // what reached a pipe or terminal
    int status = -1;         // exit status, or 128 + the signal
    int signal = 0;          // the signal that ended it; 0 when it exited
    bool timed_out = false;  // killed after the time limit
    // The emulator failed as the program ended, so `status` is not the
    // program's: its output and files are whole, its status is unknown.
    bool status_lost = false;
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
    RunResult finish();

  private:
    // Reads the terminal until a mark written after the program's end comes
    // through, so that every byte the program wrote is in.
    void drain_terminal_to_mark();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    // The terminal's other side, held open until the program has been
    // collected; -1 for any other console.
    int terminal_ = -1;
    int timeout_ms_ = 0;
    RunResult result_;
};

RunResult run(const Launch& launch);

// The command that runs a program: `which` is "kelvorn", "drasket" or
// "ips-apply". Taken from KELVORN_CMD, DRASKET_CMD or IPS_APPLY_CMD (words
// split on blanks, so a wrapper such as an emulator may come first), else the
// program beside the tests' build.
std::vector<std::string> program_command(const std::string& which);

// Runs `which` with `args` in `cwd`, with standard input from /dev/null and
// standard output caught through a pipe, with no time limit, and with a file
// size limit of `file_size_limit` bytes unless it is -1, and at most
// `open_files_limit` descriptors unless it is -1.
RunResult run_program(const std::string& which, const std::vector<std::string>& args,
                      const std::string& cwd, long long file_size_limit = -1,
                      int open_files_limit = -1);

// Whether unprivileged runs are possible here (root, setpriv present).
bool can_run_as_nobody();

}  // namespace testing_support
