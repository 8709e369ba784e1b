#include "launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "process.hpp"

extern char** environ;

namespace fault {

namespace {

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool inherited_setting(const char* entry) {
    return strncmp(entry, "FAULT_", 6) == 0 || strncmp(entry, "LD_PRELOAD=", 11) == 0;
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

}  // namespace

std::string shim_path() {
    return FAULT_SHIM_PATH;
}

bool can_run_as_nobody() {
    return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

Child::Child(const Launch& launch) : timeout_ms_(launch.timeout_ms) {
    std::vector<std::string> argv;
    if (launch.as_nobody) {
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    for (const std::string& word : testing_support::program_command(launch.program)) {
        argv.push_back(word);
    }
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());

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
    // An ignored interrupt is kept across the exec; the programs must keep it.
    struct sigaction interrupt;
    memset(&interrupt, 0, sizeof interrupt);
    sigemptyset(&interrupt.sa_mask);
    interrupt.sa_handler = launch.interrupt_ignored ? SIG_IGN : SIG_DFL;

    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to the exec.
        signal(SIGPIPE, SIG_DFL);
        sigaction(SIGINT, &interrupt, nullptr);
        if (child_in >= 0) dup2(child_in, 0);
        if (child_out >= 0) {
            dup2(child_out, 1);
        } else {
            close(1);
        }
        if (launch.file_size_limit >= 0) {
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(launch.file_size_limit);
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (chdir(launch.cwd.c_str()) != 0) _exit(127);
        execve(raw_argv[0], raw_argv.data(), raw_env.data());
        _exit(127);
    }
    if (child_out >= 0) close(child_out);
    if (child_in >= 0) close(child_in);
    if (out_fd_ >= 0) fcntl(out_fd_, F_SETFL, fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
}

void Child::drain() {
    if (out_fd_ < 0) return;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(out_fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A terminal whose other side has gone reports EIO at the end.
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(out_fd_);
                out_fd_ = -1;
            }
            return;
        }
        outcome_.out.append(chunk, static_cast<size_t>(n));
    }
}

Outcome Child::finish() {
    if (pid_ <= 0) return outcome_;
    long long deadline = now_ms() + timeout_ms_;
    int wait_status = 0;
    bool ended = false;
    while (!ended) {
        drain();
        pid_t done = waitpid(pid_, &wait_status, WNOHANG);
        if (done == pid_) {
            ended = true;
            break;
        }
        if (now_ms() > deadline) {
            outcome_.timed_out = true;
            kill(pid_, SIGKILL);
            waitpid(pid_, &wait_status, 0);
            ended = true;
            break;
        }
        if (out_fd_ >= 0) {
            struct pollfd p = {out_fd_, POLLIN, 0};
            poll(&p, 1, 2);
        } else {
            usleep(200);
        }
    }
    pid_ = -1;
    // Whatever is still in the pipe or terminal after the end.
    for (int i = 0; i < 100 && out_fd_ >= 0; i++) drain();
    if (WIFEXITED(wait_status)) outcome_.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) outcome_.status = 128 + WTERMSIG(wait_status);
    return outcome_;
}

Outcome run(const Launch& launch) {
    Child child(launch);
    return child.finish();
}

// Every descriptor that a Child opens is close-on-exec, so a program started
// on one thread never holds another's pipe open.
void run_all(size_t count, const std::function<void(size_t)>& job) {
    // The cores this process may use, which a CI runner may limit.
    cpu_set_t cores;
    size_t usable = sched_getaffinity(0, sizeof cores, &cores) == 0
                        ? static_cast<size_t>(CPU_COUNT(&cores))
                        : std::thread::hardware_concurrency();
    size_t threads = std::clamp<size_t>(usable, 1, 8);
    threads = std::min(threads, count);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < count; i = next++) job(i);
    };
    std::vector<std::thread> pool;
    for (size_t i = 1; i < threads; i++) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
}

}  // namespace fault
