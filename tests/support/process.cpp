#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "settings.hpp"

extern char** environ;

namespace testing_support {

ProcessEnd decode_wait_status(int wait_status) {
    ProcessEnd end;
    if (WIFEXITED(wait_status)) {
        end.exited = true;
        end.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        end.killed = true;
        end.signal = WTERMSIG(wait_status);
    }
    return end;
}

bool wait_for(pid_t pid, int* wait_status) {
    while (waitpid(pid, wait_status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

namespace {

// The status of a start that failed here, or of a loader that stopped: ld.so
// ends so on a failed assertion, as the shell does on a failed exec.
constexpr int loader_failed = 127;

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool inherited_setting(const char* entry) {
    return strncmp(entry, "FAULT_", 6) == 0 || strncmp(entry, "LD_PRELOAD=", 11) == 0;
}

// `name` as the shell finds it: taken as it is when it holds a slash, else
// looked up in PATH. Done before the fork, so that the child only execs.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::istringstream path(setting("PATH"));
    for (std::string dir; std::getline(path, dir, ':');) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

// Opens a pseudo-terminal pair in raw mode, so that CR LF passes unchanged.
bool open_terminal(int* master, int* slave) {
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) return false;
    // ptsname's buffer is shared between threads.
    char name[128];
    if (ptsname_r(*master, name, sizeof name) != 0) return false;
    *slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*slave < 0) return false;
    struct termios mode;
    if (tcgetattr(*slave, &mode) != 0) return false;
    cfmakeraw(&mode);
    return tcsetattr(*slave, TCSANOW, &mode) == 0;
}

// What the child does between its start and the exec, all made ready
// beforehand.
struct ChildSetup {
    int in, out;  // its standard input and output; out -1 for none
    const std::vector<int>* closed;
    const std::vector<int>* ignored;
    bool own_group;
    long long file_size_limit;
    int open_files_limit;
    const char* cwd;
    const char* path;
    char** argv;
    char** envp;
};

bool ignored(const std::vector<int>& list, int signal_number) {
    for (int s : list) {
        if (s == signal_number) return true;
    }
    return false;
}

[[noreturn]] void become_program(const ChildSetup& s) {
    signal(SIGPIPE, SIG_DFL);
    // Whatever the tests were started with, only what the launch asks for.
    // The C library refuses the numbers it keeps for itself, and SIGKILL and
    // SIGSTOP, which changes nothing.
    for (int e = 1; e < NSIG; e++) signal(e, ignored(*s.ignored, e) ? SIG_IGN : SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (s.own_group) setpgid(0, 0);
    // No core dump of a run that a signal ends: 1 also stops one that a
    // crash collector would take through a pipe.
    struct rlimit no_core;
    no_core.rlim_cur = no_core.rlim_max = 1;
    setrlimit(RLIMIT_CORE, &no_core);
    if (s.in >= 0) dup2(s.in, 0);
    if (s.out >= 0) {
        dup2(s.out, 1);
    } else {
        close(1);
    }
    for (int fd : *s.closed) close(fd);
    if (s.file_size_limit >= 0) {
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(s.file_size_limit);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (s.open_files_limit >= 0) {
        // The limit counts from standard input, output and error alone, not
        // from what the caller of the tests left open to them.
        close_range(3, ~0U, 0);
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(s.open_files_limit);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (chdir(s.cwd) != 0) _exit(loader_failed);
    execve(s.path, s.argv, s.envp);
    _exit(loader_failed);
}

// Through vfork: copying the tests' memory for every run costs more than the
// run itself. The child shares that memory until its exec, so it makes only
// system calls, on what `setup` holds.
pid_t start(const ChildSetup& setup) {
    pid_t pid = vfork();
    if (pid == 0) become_program(setup);
    return pid;
}

}  // namespace

std::vector<std::string> program_command(const std::string& which) {
    std::string given = setting(which == "kelvorn"   ? "KELVORN_CMD"
                                : which == "drasket" ? "DRASKET_CMD"
                                                     : "IPS_APPLY_CMD");
    std::vector<std::string> words;
    if (!given.empty()) {
        std::istringstream in(given);
        for (std::string word; in >> word;) words.push_back(word);
        return words;
    }
    return {std::string(PROGRAM_DIR) + "/" + which};
}

bool can_run_as_nobody() {
    return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

// Every descriptor opened here is close-on-exec, so a program started on
// one thread never holds another's pipe open.
Child::Child(const Launch& launch) : timeout_ms_(launch.timeout_ms) {
    std::vector<std::string> argv;
    if (launch.as_nobody) {
        std::string groups = launch.nobody_also_in < 0
                                 ? "--clear-groups"
                                 : "--groups=" + std::to_string(launch.nobody_also_in);
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", groups};
    }
    std::vector<std::string> command =
        launch.command.empty() ? program_command(launch.program) : launch.command;
    for (const std::string& word : command) argv.push_back(word);
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    std::string path = find_program(argv[0]);

    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; entry++) {
        if (!inherited_setting(*entry)) env_text.push_back(*entry);
    }
    for (const auto& [key, value] : launch.env) env_text.push_back(key + "=" + value);

    std::vector<char*> raw_argv, raw_env;
    for (std::string& word : argv) raw_argv.push_back(word.data());
    raw_argv.push_back(nullptr);
    for (std::string& entry : env_text) raw_env.push_back(entry.data());
    raw_env.push_back(nullptr);

    int child_out = -1;
    int fds[2] = {-1, -1};
    switch (launch.console) {
        case Console::pipe:
        case Console::closed_pipe:
            if (pipe2(fds, O_CLOEXEC) != 0) return;
            child_out = fds[1];
            if (launch.console == Console::pipe) {
                out_fd_ = fds[0];
            } else {
                close(fds[0]);
            }
            break;
        case Console::terminal:
            if (!open_terminal(&out_fd_, &child_out)) return;
            break;
        case Console::file:
            child_out =
                open(launch.console_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            break;
        case Console::dev_null:
            child_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
            break;
        case Console::dev_full:
            child_out = open("/dev/full", O_WRONLY | O_CLOEXEC);
            break;
        case Console::closed:
            break;
    }
    int child_in = open(launch.input.c_str(), O_RDONLY | O_CLOEXEC);
    // An ignored signal is kept across the exec; the programs must keep it.
    pid_ = start({child_in, child_out, &launch.closed, &launch.ignored_signals,
                  launch.own_process_group, launch.file_size_limit, launch.open_files_limit,
                  launch.cwd.c_str(), path.c_str(), raw_argv.data(), raw_env.data()});
    // The terminal's own end stays open: closed with the program's, the
    // reader would take the terminal's hang-up for the end of the output,
    // and under load Linux can report it before the program's last write has
    // come through.
    if (launch.console == Console::terminal && pid_ > 0) {
        terminal_ = child_out;
    } else if (child_out >= 0) {
        close(child_out);
    }
    if (child_in >= 0) close(child_in);
    if (out_fd_ >= 0) fcntl(out_fd_, F_SETFL, fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int ignored = 0;
        wait_for(pid_, &ignored);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (terminal_ >= 0) close(terminal_);
}

void Child::drain() {
    if (out_fd_ < 0) return;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(out_fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A terminal whose other side has gone reports EIO at the end.
            if (n == 0 || errno != EAGAIN) {
                close(out_fd_);
                out_fd_ = -1;
            }
            return;
        }
        result_.out.append(chunk, static_cast<size_t>(n));
    }
}

RunResult Child::finish() {
    if (pid_ <= 0) return result_;
    long long deadline = timeout_ms_ > 0 ? now_ms() + timeout_ms_ : -1;
    int wait_status = 0;
    // Readable once the program has ended: the terminal held open here never
    // tells of that end itself. Where the system has no such descriptor, the
    // bound of the wait below finds it.
    int ended = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    for (;;) {
        drain();
        if (waitpid(pid_, &wait_status, WNOHANG) == pid_) break;
        if (deadline >= 0 && now_ms() > deadline) {
            result_.timed_out = true;
            kill(pid_, SIGKILL);
            wait_for(pid_, &wait_status);
            break;
        }
        if (out_fd_ >= 0) {
            // Wakes at once for output and for the end of the program or of
            // its side of a pipe; the bound only matters should something
            // else hold it.
            struct pollfd p[2] = {{out_fd_, POLLIN, 0}, {ended, POLLIN, 0}};
            poll(p, ended >= 0 ? 2 : 1, 50);
        } else {
            usleep(200);
        }
    }
    if (ended >= 0) close(ended);
    pid_ = -1;
    if (terminal_ >= 0) {
        drain_terminal_to_mark();
    } else {
        // Whatever is still in the pipe after the end.
        for (int i = 0; i < 100 && out_fd_ >= 0; i++) drain();
    }
    ProcessEnd end = decode_wait_status(wait_status);
    result_.status = end.shell_status();
    result_.signal = end.killed ? end.signal : 0;
    return result_;
}

// A terminal passes its bytes on in order, so that the mark, written after
// the program has ended, comes through after everything the program wrote.
// The program never writes these bytes. Bounded in time: whatever else holds
// the terminal cannot hold the test up for good.
void Child::drain_terminal_to_mark() {
    static const char mark_bytes[] = "\0\xFF end of the run \xFF\0";
    const std::string mark(mark_bytes, sizeof mark_bytes - 1);
    fcntl(terminal_, F_SETFL, fcntl(terminal_, F_GETFL) | O_NONBLOCK);
    size_t written = 0;
    long long deadline = now_ms() + 5000;
    auto marked = [&] {
        const std::string& out = result_.out;
        return out.size() >= mark.size() &&
               out.compare(out.size() - mark.size(), mark.size(), mark) == 0;
    };
    while (out_fd_ >= 0 && !marked() && now_ms() < deadline) {
        if (written < mark.size()) {
            ssize_t n = write(terminal_, mark.data() + written, mark.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
        }
        drain();
        if (marked()) break;
        struct pollfd p = {out_fd_, POLLIN, 0};
        poll(&p, 1, 20);
    }
    if (marked()) result_.out.resize(result_.out.size() - mark.size());
    close(terminal_);
    terminal_ = -1;
}

RunResult run(const Launch& launch) {
    Child child(launch);
    return child.finish();
}

RunResult run_program(const std::string& which, const std::vector<std::string>& args,
                      const std::string& cwd, long long file_size_limit, int open_files_limit) {
    Launch launch;
    launch.program = which;
    launch.args = args;
    launch.cwd = cwd;
    launch.file_size_limit = file_size_limit;
    launch.open_files_limit = open_files_limit;
    launch.timeout_ms = 0;
    bool wrapped = program_command(which).size() > 1;
    RunResult result = run(launch);
    // Now and then an emulator fails to start a program: status 1 or 127 and
    // not a byte of output. The programs themselves never end so, since their
    // banner goes out before they touch a file, so such a run is made again.
    auto not_started = [](const RunResult& r) {
        return (r.status == 1 || r.status == loader_failed) && r.out.empty();
    };
    for (int retry = 0; wrapped && retry < 2 && not_started(result); retry++) {
        fprintf(stderr, "note: %s did not start under %s; running it again\n", which.c_str(),
                program_command(which)[0].c_str());
        result = run(launch);
    }
    // Wine on glibc 2.36 now and then fails an assertion in ld.so as the
    // process exits, after the program has ended: its exit status is then
    // the loader's 127, which no program here gives.
    result.status_lost = wrapped && result.status == loader_failed && !result.out.empty();
    if (result.status_lost) {
        fprintf(stderr, "note: %s ended under %s, which lost its exit status\n", which.c_str(),
                program_command(which)[0].c_str());
    }
    return result;
}

}  // namespace testing_support
