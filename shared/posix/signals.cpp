// Process services on POSIX systems: the signals that end a run, the end of
// the process, and random bits.
#include <atomic>
#include <cstring>

#include "posix/internal.hpp"

namespace {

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
[[noreturn]] void signal_stop(int signal_number) {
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
    if (deferred == 0) signal_stop(signal_number);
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
    platform::OwnedFile source =
        posix::owned(sys::open("/dev/urandom", O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!source.is_open()) return false;
    int fd = posix::fd_of(source.get());
    size_t stored = 0;
    while (stored < sizeof *bits) {
        ssize_t n = sys::read(fd, reinterpret_cast<uint8_t*>(bits) + stored, sizeof *bits - stored);
        if (n <= 0) break;
        stored += static_cast<size_t>(n);
    }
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
    if (deferred == 0 && first_signal != 0) signal_stop(first_signal);
}

void exit_process(int status) {
    defer_signals();
    sys::exit_now(status);
}

uint64_t random_bits() {
    uint64_t bits = 0;
    return system_random(&bits) ? bits : mixed_bits();
}

}  // namespace platform
