// The platform interface on POSIX systems.
#include <limits.h>
#ifdef __linux__
#include <linux/magic.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "posix/internal.hpp"

namespace {

using posix::fd_of;
using posix::marked_read_only;
using posix::shared;
using posix::trusted;
using sys::failure;
using sys::io_code;
using sys::Op;

// ---- what a replaced file keeps ----

#ifdef __EMSCRIPTEN__
// The browser's file systems keep no extended attributes.
bool copy_attributes(int, int) {
    return true;
}
#else

// The names of a file's extended attributes, or none when it has none or
// the file system keeps none.
std::vector<std::string> attribute_names(int fd) {
    std::vector<std::string> names;
    ssize_t size = sys::flistxattr(fd, nullptr, 0);
    if (size <= 0) return names;
    std::string list(static_cast<size_t>(size), '\0');
    size = sys::flistxattr(fd, list.data(), list.size());
    if (size <= 0) return names;
    list.resize(static_cast<size_t>(size));
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find('\0', at);
        if (end == std::string::npos) end = list.size();
        if (end > at) names.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

bool copy_attribute(int from, int to, const std::string& name) {
    ssize_t size = sys::fgetxattr(from, name.c_str(), nullptr, 0);
    if (size < 0) return false;
    std::string value(static_cast<size_t>(size), '\0');
    size = sys::fgetxattr(from, name.c_str(), value.data(), value.size());
    if (size < 0) return false;
    return sys::fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(size), 0) == 0;
}

constexpr const char* access_acl = "system.posix_acl_access";

// Copies every extended attribute that this process may set. Returns false
// when the old file's access control list did not go over.
bool copy_attributes(int from, int to) {
    bool has_acl = false, acl_kept = false;
    for (const std::string& name : attribute_names(from)) {
        bool copied = copy_attribute(from, to, name);
        if (name == access_acl) {
            has_acl = true;
            acl_kept = copied;
        }
    }
    // One inherited from the directory would grant what the old file did not.
    if (!has_acl) {
        int ignored = sys::fremovexattr(to, access_acl);
        (void)ignored;
    }
    return !has_acl || acl_kept;
}
#endif

// Writes at the file position, or at `position` when it is not negative.
io_status write_all(int fd, const uint8_t* data, size_t count, size_t* stored,
                    int64_t position = -1) {
    *stored = 0;
    while (*stored < count) {
        ssize_t n = position < 0
                        ? sys::write(fd, data + *stored, count - *stored)
                        : sys::pwrite(fd, data + *stored, count - *stored,
                                      static_cast<off_t>(position) + static_cast<off_t>(*stored));
        if (n < 0) return failure(Op::write);
        if (n == 0) break;
        *stored += static_cast<size_t>(n);
    }
    return io::ok;
}

// ---- the signals that end a run ----

// The signals that end a run from outside besides the real-time ones: every
// one that can be caught and whose default action ends the process, but
// SIGPIPE and SIGXFSZ, which become failed writes, SIGABRT, which has a path
// of its own, and the program's own faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGSYS, SIGTRAP), which end it as they would without the programs' help.
// SIGIO is SIGPOLL on Linux; on the BSDs and macOS its default is to ignore.
constexpr int named_ending_signals[] = {
    SIGINT,    SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef __linux__
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// Calls `take` with every signal that ends a run from outside: the named
// ones and the real-time ones, whose numbers the C library knows only when
// the program runs. The one list of them.
template <typename Take>
void for_each_ending_signal(Take take) {
    for (int s : named_ending_signals) take(s);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int s = SIGRTMIN; s <= SIGRTMAX; s++) take(s);
#endif
}

void (*interrupt_callback)() = nullptr;
void (*abort_callback)() = nullptr;

// Every signal that catch_interrupt handles, SIGABRT among them: blocked in
// each handler and in the cleanup, so that the cleanup runs once. Filled in
// by catch_interrupt, before any handler is set.
sigset_t handled_signals;

// The main thread's count of defer_signals without its allow_signals, and
// the first signal that arrived: the one that ends the run. A flag costs no
// system call, and the console is written through this in every run.
volatile sig_atomic_t deferred = 0;
volatile sig_atomic_t first_signal = 0;

// Ends the process by `signal_number` itself, with its default action, so
// that the caller learns what ended it. Within its handler the signal is
// blocked: raised, it waits until it is let through alone.
[[noreturn]] void end_by(int signal_number) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    sys::sigaction(signal_number, &action, nullptr);
    sys::raise(signal_number);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sys::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    sys::exit_now(128 + signal_number);  // not reached: no default action here returns
}

// The cleanup runs once, to its end: the handled signals are blocked first
// (in their handler they are already), so that a second one can neither
// start the cleanup again nor end the process by itself.
[[noreturn]] void end_run(int signal_number) {
    sys::sigprocmask(SIG_BLOCK, &handled_signals, nullptr);
    if (interrupt_callback != nullptr) interrupt_callback();
    end_by(signal_number);
}

// Runs with all handled signals blocked, so that no second one interrupts
// it. A deferred signal only leaves its number: the handler returns, and
// SA_RESTART takes the interrupted call up again. One that comes after the
// first is dropped: the first ends the run, from here or from allow_signals,
// which may be on its way to it.
void on_ending_signal(int signal_number) {
    if (first_signal != 0) return;
    first_signal = signal_number;
    if (deferred == 0) end_run(signal_number);
}

// Never deferred: after an abort the run cannot go on to where it would
// allow the signals again. Blocked meanwhile, an ending signal never runs
// its own cleanup, and the process ends by SIGABRT.
void on_abort_signal(int signal_number) {
    if (abort_callback != nullptr) abort_callback();
    end_by(signal_number);
}

// Sets `handler` for `signal_number` unless the caller had it ignored
// (SIGINT and SIGQUIT in a background job, SIGHUP under nohup): then it
// stays so. Set first and put back if need be, one call in the usual case;
// the caller blocks the signal meanwhile, and putting back SIG_IGN drops one
// that came in between.
void catch_unless_ignored(int signal_number, void (*handler)(int)) {
    struct sigaction action, before;
    memset(&action, 0, sizeof action);
    action.sa_mask = handled_signals;
    action.sa_flags = SA_RESTART;
    action.sa_handler = handler;
    if (sys::sigaction(signal_number, &action, &before) == 0 && before.sa_handler == SIG_IGN) {
        sys::sigaction(signal_number, &before, nullptr);
    }
}

// ---- random bits ----

// The kernel's generator, through its own call where the C library has it,
// else through its device. False where neither answers in full.
bool system_random(uint64_t* bits) {
#ifdef KELVORN_HAVE_GETRANDOM
    if (sys::getrandom(bits, sizeof *bits) == sizeof *bits) return true;
#endif
    int fd = sys::open("/dev/urandom", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) return false;
    size_t stored = 0;
    while (stored < sizeof *bits) {
        ssize_t n = sys::read(fd, reinterpret_cast<uint8_t*>(bits) + stored, sizeof *bits - stored);
        if (n <= 0) break;
        stored += static_cast<size_t>(n);
    }
    sys::close(fd);
    return stored == sizeof *bits;
}

// What differs between two calls where no random source answers: the time,
// the process, the count of calls, and where the system put the program's
// data and stack (which it chooses at random where it can).
uint64_t mixed_bits() {
    static uint64_t calls = 0;
    struct timespec now;
    sys::clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = platform::mix_bits(static_cast<uint64_t>(posix::nanoseconds(now)));
    x = platform::mix_bits(x ^ static_cast<uint64_t>(sys::getpid()));
    x = platform::mix_bits(x ^ ++calls);
    x = platform::mix_bits(x ^ reinterpret_cast<uintptr_t>(&calls));
    return platform::mix_bits(x ^ reinterpret_cast<uintptr_t>(&now));
}

}  // namespace

namespace platform {

// The owner goes first, since a change of owner clears the set-user-ID and
// set-group-ID bits, and the rights last, since they set the access control
// list's mask. Where the list did not go over, the group's bits of the old
// rights are that mask, wider than the group's own entry: they are left out.
io_status take_over(File old, File replacement) {
    int from = fd_of(old), to = fd_of(replacement);
    struct stat st;
    if (sys::fstat(from, &st) != 0) return failure(Op::other);
    if (sys::fchown(to, st.st_uid, st.st_gid) != 0) {
        int ignored = sys::fchown(to, static_cast<uid_t>(-1), st.st_gid);
        (void)ignored;
    }
    mode_t mode = st.st_mode & 07777;
    if (!copy_attributes(from, to)) mode &= ~static_cast<mode_t>(070);
    int ignored = sys::fchmod(to, mode);
    (void)ignored;
    return io::ok;
}

io_status give_rights(File replacement) {
    mode_t mask = sys::umask(0);
    sys::umask(mask);
    int ignored = sys::fchmod(fd_of(replacement), 0666 & ~mask);
    (void)ignored;
    return io::ok;
}

uint64_t random_bits() {
    uint64_t bits = 0;
    return system_random(&bits) ? bits : mixed_bits();
}

io_status read_block(File file, uint8_t* data, size_t count, size_t* received) {
    *received = 0;
    ssize_t n = sys::read(fd_of(file), data, count);
    if (n < 0) return failure(Op::read);
    *received = static_cast<size_t>(n);
    return io::ok;
}

io_status write_block(File file, const uint8_t* data, size_t count, size_t* stored) {
    return write_all(fd_of(file), data, count, stored);
}

io_status write_block_at(File file, uint64_t position, const uint8_t* data, size_t count,
                         size_t* stored) {
    return write_all(fd_of(file), data, count, stored, static_cast<int64_t>(position));
}

io_status copy_blocks(File from, File to, uint8_t* block, size_t size, size_t* held,
                      int64_t* copied) {
    *copied = 0;
    for (;;) {
        ssize_t n = sys::read(fd_of(from), block + *held, size - *held);
        if (n < 0) return failure(Op::read);
        if (n == 0) return io::ok;
        *held += static_cast<size_t>(n);
        *copied += n;
        if (*held < size) continue;
        *held = 0;
        // A write stores the whole block but on a full medium; the loop
        // returns from it, not from write_all, which takes any rest. A write
        // that stores nothing ends it, as in write_all.
        n = sys::write(fd_of(to), block, size);
        if (n < 0) return failure(Op::write);
        if (n == 0) return io::medium_full;
        size_t stored = static_cast<size_t>(n);
        if (stored == size) continue;
        size_t rest = 0;
        io_status code = write_all(fd_of(to), block + stored, size - stored, &rest);
        if (code != io::ok) return code;
        if (stored + rest < size) return io::medium_full;
    }
}

io_status seek(File file, uint64_t position) {
    if (sys::lseek(fd_of(file), static_cast<off_t>(position), SEEK_SET) == -1) {
        return failure(Op::other);
    }
    return io::ok;
}

io_status file_state(File file, FileState* state) {
    struct stat st;
    if (sys::fstat(fd_of(file), &st) != 0) return failure(Op::other);
    *state = posix::state_of(st);
    return io::ok;
}

io_status set_length_here(File file) {
    off_t here = sys::lseek(fd_of(file), 0, SEEK_CUR);
    if (here == -1) return failure(Op::other);
    if (sys::ftruncate(fd_of(file), here) != 0) return failure(Op::write);
    return io::ok;
}

io_status sync_file(File file) {
    if (sys::fsync(fd_of(file)) != 0) return failure(Op::write);
    return io::ok;
}

io_status close_file(File file) {
    // Linux releases the descriptor even when close reports EINTR.
    if (sys::close(fd_of(file)) != 0 && errno != EINTR) return failure(Op::write);
    return io::ok;
}

bool console_is_device() {
    struct stat st;
    return sys::isatty(STDOUT_FILENO) ||
           (sys::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode));
}

io_status console_write(const uint8_t* data, size_t count, size_t* stored) {
    return write_all(STDOUT_FILENO, data, count, stored);
}

// A descriptor that is closed says EBADF to F_GETFD; the lowest free number
// is the one that an open takes, and the ones below it are open already.
io_status fill_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (sys::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (sys::open("/dev/null", O_RDONLY) == -1) return failure(Op::other);
    }
    return io::ok;
}

void catch_interrupt(void (*on_interrupt)(), void (*on_abort)()) {
    interrupt_callback = on_interrupt;
    abort_callback = on_abort;
    // A run starts with nothing deferred, also in a process that
    // forked from one whose run had ended (the unit tests do).
    deferred = 0;
    first_signal = 0;
    sigemptyset(&handled_signals);
    for_each_ending_signal([](int s) { sigaddset(&handled_signals, s); });
    sigaddset(&handled_signals, SIGABRT);
    sigset_t before;
    sys::sigprocmask(SIG_BLOCK, &handled_signals, &before);
    for_each_ending_signal([](int s) { catch_unless_ignored(s, on_ending_signal); });
    catch_unless_ignored(SIGABRT, on_abort_signal);
    sys::sigprocmask(SIG_SETMASK, &before, nullptr);
    // A closed pipe and a file size limit show up as failed writes instead.
    sys::ignore_signal(SIGPIPE);
    sys::ignore_signal(SIGXFSZ);
}

// The fences keep the compiler from moving the changes that the handler
// reads out of the stretch between the two.
void defer_signals() {
    deferred = deferred + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The signal that arrived meanwhile ends the run now, with everything that
// its handler reads whole again.
void allow_signals() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    deferred = deferred - 1;
    if (deferred == 0 && first_signal != 0) end_run(first_signal);
}

void defer_signals_until_exit() {
    defer_signals();
}

void exit_process(int status) {
    defer_signals_until_exit();
    sys::exit_now(status);
}

// ---- a file of the run's own beside the output ----

io_status read_block_at(File file, uint64_t position, uint8_t* data, size_t count,
                        size_t* received) {
    *received = 0;
    ssize_t n = sys::pread(fd_of(file), data, count, static_cast<off_t>(position));
    if (n < 0) return failure(Op::read);
    *received = static_cast<size_t>(n);
    return io::ok;
}

}  // namespace platform
