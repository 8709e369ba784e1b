// Process services on Windows: the console events that end a run, a window
// that closes with the run, the end of the process, and random bits.
// rand_s, the C runtime's door to the system's random source, is declared
// only when asked for before the first include of <stdlib.h>.
#ifndef _CRT_RAND_S
#define _CRT_RAND_S
#endif
#include <atomic>
#include <csignal>
#include <cstdlib>

#include "win32/internal.hpp"

// Some MinGW runtimes expand wildcards in the arguments at start-up unless
// told not to; names are taken exactly as typed, as everywhere else.
extern "C" {
int _dowildcard = 0;
}

namespace {

void (*interrupt_callback)() = nullptr;

// Taken by the main thread while it changes what the event handler reads,
// and by the handler from its start to the end of the process. Initialised
// statically, so it is ready before anything runs.
SRWLOCK handler_lock = SRWLOCK_INIT;
// The main thread's count of defer_signals without its allow_signals.
int deferred = 0;

// Set by the first event's handler: the cleanup is that handler's alone.
std::atomic<bool> ending{false};

// Runs on a thread of its own that the system starts for each event. Once
// the main thread holds the signals back, it waits here until the process
// ends; the closing of the console ends it anyway after a few seconds. An
// event that comes while the first one's cleanup runs waits for the end that
// the first one makes: returning would let the system end the process
// halfway through that cleanup.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    if (ending.exchange(true)) {
        for (;;) Sleep(INFINITE);
    }
    AcquireSRWLockExclusive(&handler_lock);
    if (interrupt_callback != nullptr) interrupt_callback();
    ExitProcess(255);
}

void (*abort_callback)() = nullptr;

// The C runtime's abort() calls this on the thread that aborts, and ends the
// process with status 3 once it returns. The console handler's thread may
// run its cleanup meanwhile: the pending output is removed by one of them.
void on_abort_signal(int) {
    if (abort_callback != nullptr) abort_callback();
}

// ---- a window that closes with the run ----

// The status of a run that waits for a key: closing the window or Ctrl+C
// meanwhile ends it with that status, since its work is done.
UINT closing_status = 0;

BOOL WINAPI on_event_while_waiting(DWORD) {
    ExitProcess(closing_status);
}

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// Started from Explorer (a double-click, or files dropped on the program),
// the program is alone in a console made for it, which closes when it ends,
// before anyone has read it. A window shared with a shell or a script, and a
// run whose input or output is redirected, are never held open.
bool window_closes_with_run() {
    DWORD attached[2];
    if (GetConsoleProcessList(attached, 2) != 1) return false;
    return is_console(GetStdHandle(STD_INPUT_HANDLE)) &&
           is_console(GetStdHandle(STD_OUTPUT_HANDLE));
}

void wait_for_key(UINT status) {
    closing_status = status;
    SetConsoleCtrlHandler(on_console_event, FALSE);
    SetConsoleCtrlHandler(on_event_while_waiting, TRUE);
    static const char prompt[] = "\r\nPress a key to close this window.\r\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), prompt, sizeof prompt - 1, &written, nullptr);
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    // Keys pressed during the run do not count: the user has not seen the
    // result yet.
    FlushConsoleInputBuffer(in);
    INPUT_RECORD record;
    DWORD read = 0;
    while (ReadConsoleInputW(in, &record, 1, &read) != 0) {
        if (read == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
    }
}

}  // namespace

namespace platform {

void catch_interrupt(void (*on_interrupt)(), void (*on_abort)()) {
    interrupt_callback = on_interrupt;
    abort_callback = on_abort;
    SetConsoleCtrlHandler(on_console_event, TRUE);
    signal(SIGABRT, on_abort_signal);
}

void defer_signals() {
    if (deferred++ == 0) AcquireSRWLockExclusive(&handler_lock);
}

void allow_signals() {
    if (--deferred == 0) ReleaseSRWLockExclusive(&handler_lock);
}

// The process ends with the lock taken, so that a handler started now
// cannot end it with another status.
void exit_process(int status) {
    defer_signals();
    if (window_closes_with_run()) wait_for_key(static_cast<UINT>(status));
    ExitProcess(static_cast<UINT>(status));
}

// The system's generator, 32 bits at a time; where it fails, the time,
// the process, a count of the calls and an address mixed instead.
uint64_t random_bits() {
    unsigned int high = 0, low = 0;
    if (rand_s(&high) == 0 && rand_s(&low) == 0) return (uint64_t{high} << 32) | low;
    static uint64_t calls = 0;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    uint64_t x = mix_bits(static_cast<uint64_t>(now.QuadPart));
    x = mix_bits(x ^ ((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime));
    x = mix_bits(x ^ GetCurrentProcessId());
    x = mix_bits(x ^ ++calls);
    return mix_bits(x ^ reinterpret_cast<uintptr_t>(&calls));
}

}  // namespace platform
