// A fault injector, preloaded into the programs under test (LD_PRELOAD).
//
// It stands between the programs and the C library for the calls that the
// POSIX platform file makes, and makes the Nth call of one chosen operation
// fail. Settings come from the environment:
//
//   FAULT_OP      open, read, write, lseek, fstat, ftruncate, close, console,
//                 fsync, rename, fchmod, fchown, xattr, random ("write"
//                 counts writes to any descriptor but 1, "console" only
//                 those to standard output; "open" includes openat and the
//                 open of a directory, "rename" renameat and renameat2,
//                 "xattr" every call that lists, reads, sets or removes an
//                 extended attribute, "random" every getrandom)
//   FAULT_NTH     which call of that operation fails, from 1
//   FAULT_ERRNO   the error number it fails with
//   FAULT_MODE    "fail" (default); "short": a write stores half of what it
//                 was given and every later write to that descriptor fails
//                 with ENOSPC, as on a medium that has just filled up;
//                 "zero": a write stores nothing and returns 0, once;
//                 for "random" (getrandom), the Nth draw and every later
//                 one give the numbers 0, 1, 2... in turn instead of random
//                 bits, so that a test knows the names they make;
//                 "interrupt": a signal arrives instead, just before the
//                 call is made
//                 "appear": the file FAULT_APPEAR, a copy of the file
//                 FAULT_APPEAR_COPY, appears just before the call is made,
//                 as another process could make it then
//   FAULT_SIGNAL  the signal of "interrupt", SIGINT by default
//   FAULT_THEN_OP, FAULT_THEN_SIGNAL
//                 once the fault is made, the next call of that operation
//                 (any above, or "unlink" for unlink and unlinkat) gets that
//                 signal just before it is made: a second signal while the
//                 run deals with the first
//   FAULT_PATH    when set, only the calls on this one file count: its opens
//                 (by the path as the call names it) and the calls on a
//                 descriptor opened under that path; a rename by its new name
//   FAULT_REPORT  a file that learns "fired OP FD STORED" when the fault is
//                 made, so that a sweep knows when N went past the last call
//   FAULT_PLANT   a file made, holding "planted", before the program's first
//                 call: this text followed by the process id, as another
//                 process could have made it under a name the program will
//                 want for itself
//   FAULT_TRACE   a file that learns one line per call:
//                 "OP FD RESULT ERRNO ARG1 ARG2 PATH" (an open's flags and a
//                 rename's flags in ARG1; the path as the call names it,
//                 relative to its directory for openat; for an extended
//                 attribute, its name)
//
// The shim writes its files with raw system calls, which it does not count.
// Unlinks are counted ("unlink" may also be FAULT_OP) but not traced.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Op {
    op_open,
    op_read,
    op_write,
    op_lseek,
    op_fstat,
    op_ftruncate,
    op_close,
    op_console,
    op_fsync,
    op_rename,
    op_fchmod,
    op_fchown,
    op_xattr,
    op_unlink,
    op_random,
    op_count
};
const char* const op_names[op_count] = {"open",      "read",   "write",   "lseek",  "fstat",
                                        "ftruncate", "close",  "console", "fsync",  "rename",
                                        "fchmod",    "fchown", "xattr",   "unlink", "random"};

enum Mode { mode_fail, mode_short, mode_zero, mode_interrupt, mode_appear };

struct Settings {
    bool ready = false;
    int op = -1;
    long nth = 0;
    int error = EIO;
    Mode mode = mode_fail;
    int signal_number = SIGINT;
    int then_op = -1;
    int then_signal = 0;
    const char* report = nullptr;
    const char* trace = nullptr;
    const char* path = nullptr;
};

Settings settings;
long counts[op_count];
bool fired = false;
bool then_sent = false;
int full_fd = -1;  // after a short write: the descriptor whose medium is full

// Names of the descriptors opened so far, for the trace.
constexpr int max_fd = 1024;
char names[max_fd][256];

void load_settings() {
    if (settings.ready) return;
    settings.ready = true;
    const char* op = getenv("FAULT_OP");
    const char* then_op = getenv("FAULT_THEN_OP");
    for (int i = 0; i < op_count; i++) {
        if (op != nullptr && strcmp(op, op_names[i]) == 0) settings.op = i;
        if (then_op != nullptr && strcmp(then_op, op_names[i]) == 0) settings.then_op = i;
    }
    if (const char* then_signal = getenv("FAULT_THEN_SIGNAL")) {
        settings.then_signal = atoi(then_signal);
    }
    if (const char* nth = getenv("FAULT_NTH")) settings.nth = atol(nth);
    if (const char* error = getenv("FAULT_ERRNO")) settings.error = atoi(error);
    if (const char* mode = getenv("FAULT_MODE")) {
        if (strcmp(mode, "short") == 0) settings.mode = mode_short;
        if (strcmp(mode, "zero") == 0) settings.mode = mode_zero;
        if (strcmp(mode, "interrupt") == 0) settings.mode = mode_interrupt;
        if (strcmp(mode, "appear") == 0) settings.mode = mode_appear;
    }
    if (const char* signal_number = getenv("FAULT_SIGNAL")) {
        settings.signal_number = atoi(signal_number);
    }
    settings.report = getenv("FAULT_REPORT");
    settings.trace = getenv("FAULT_TRACE");
    settings.path = getenv("FAULT_PATH");
    if (const char* plant = getenv("FAULT_PLANT")) {
        char name[512];
        snprintf(name, sizeof name, "%s%ld", plant, static_cast<long>(getpid()));
        long fd =
            syscall(SYS_openat, AT_FDCWD, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            syscall(SYS_write, fd, "planted", 7);
            syscall(SYS_close, fd);
        }
    }
}

void append_line(const char* path, const char* line) {
    if (path == nullptr || *path == '\0') return;
    long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    syscall(SYS_write, fd, line, strlen(line));
    syscall(SYS_close, fd);
}

const char* name_of(int fd) {
    return fd >= 0 && fd < max_fd && names[fd][0] ? names[fd] : "-";
}

void trace(int op, int fd, long result, long arg1, long arg2) {
    if (settings.trace == nullptr) return;
    int saved = errno;
    char line[512];
    snprintf(line, sizeof line, "%s %d %ld %d %ld %ld %s\n", op_names[op], fd, result,
             result < 0 ? saved : 0, arg1, arg2, name_of(fd));
    append_line(settings.trace, line);
    errno = saved;
}

// Counts the call on the file of that name and tells whether this is the
// one to break. A call after the broken one may get the second signal first.
bool strikes(int op, const char* name) {
    load_settings();
    if (settings.path != nullptr && strcmp(name, settings.path) != 0) return false;
    counts[op]++;
    if (fired && !then_sent && op == settings.then_op && settings.then_signal != 0) {
        then_sent = true;
        kill(getpid(), settings.then_signal);
    }
    if (fired || op != settings.op || counts[op] != settings.nth) return false;
    fired = true;
    return true;
}

void report(int op, int fd, long stored) {
    char line[128];
    snprintf(line, sizeof line, "fired %s %d %ld\n", op_names[op], fd, stored);
    append_line(settings.report, line);
}

bool is_write(int op) {
    return op == op_write || op == op_console;
}

// Makes the chosen fault; false when the call is to go ahead (a signal that
// was held back, or a short or empty write, which the caller makes itself).
bool fail_now(int op, int fd) {
    if (settings.mode == mode_appear) {
        report(op, fd, 0);
        long from =
            syscall(SYS_openat, AT_FDCWD, getenv("FAULT_APPEAR_COPY"), O_RDONLY | O_CLOEXEC);
        long made = syscall(SYS_openat, AT_FDCWD, getenv("FAULT_APPEAR"),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        char piece[4096];
        long n = 0;
        while (from >= 0 && made >= 0 && (n = syscall(SYS_read, from, piece, sizeof piece)) > 0) {
            syscall(SYS_write, made, piece, n);
        }
        if (from >= 0) syscall(SYS_close, from);
        if (made >= 0) syscall(SYS_close, made);
        return false;
    }
    if (settings.mode == mode_interrupt) {
        report(op, fd, 0);
        kill(getpid(), settings.signal_number);
        return false;
    }
    if ((settings.mode == mode_short || settings.mode == mode_zero) && is_write(op)) return false;
    report(op, fd, 0);
    errno = settings.error;
    return true;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Every open goes through here, relative to `dir` (AT_FDCWD for open).
int do_open(int dir, const char* path, int flags, mode_t mode) {
    static auto next = real<int (*)(int, const char*, int, ...)>("openat");
    if (strikes(op_open, path) && fail_now(op_open, -1)) {
        trace(op_open, -1, -1, flags, 0);
        return -1;
    }
    int fd = next(dir, path, flags, mode);
    if (fd >= 0 && fd < max_fd) {
        strncpy(names[fd], path, sizeof names[fd] - 1);
        names[fd][sizeof names[fd] - 1] = '\0';
    }
    if (settings.trace != nullptr) {
        int saved = errno;
        char line[512];
        snprintf(line, sizeof line, "open %d %d %d %d 0 %s\n", fd, fd, fd < 0 ? saved : 0, flags,
                 path);
        append_line(settings.trace, line);
        errno = saved;
    }
    return fd;
}

// A rename is traced with no descriptor and the new name as its path.
int do_rename(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    static auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    bool strike = strikes(op_rename, to) && fail_now(op_rename, -1);
    int result = strike ? -1 : next(from_dir, from, to_dir, to, flags);
    if (settings.trace != nullptr) {
        int saved = errno;
        char line[600];
        snprintf(line, sizeof line, "rename -1 %d %d %u 0 %s\n", result, result < 0 ? saved : 0,
                 flags, to);
        append_line(settings.trace, line);
        errno = saved;
    }
    return result;
}

// The extended attribute calls share one count. Each is traced with the
// attribute's name as its path, "-" for a list.
template <typename Call>
ssize_t on_xattr(int fd, const char* name, Call call) {
    bool strike = strikes(op_xattr, name_of(fd)) && fail_now(op_xattr, fd);
    ssize_t result = strike ? -1 : call();
    if (settings.trace != nullptr) {
        int saved = errno;
        char line[512];
        snprintf(line, sizeof line, "xattr %d %ld %d 0 0 %s\n", fd, static_cast<long>(result),
                 result < 0 ? saved : 0, name);
        append_line(settings.trace, line);
        errno = saved;
    }
    return result;
}

mode_t mode_argument(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// A write and a positioned write fail alike: `next` makes the real one.
template <typename Next>
ssize_t on_write(int fd, const void* data, size_t count, Next next) {
    int op = fd == 1 ? op_console : op_write;
    if (fd == full_fd) {
        errno = ENOSPC;
        trace(op, fd, -1, static_cast<long>(count), 0);
        return -1;
    }
    bool strike = strikes(op, name_of(fd));
    if (strike && fail_now(op, fd)) {
        trace(op, fd, -1, static_cast<long>(count), 0);
        return -1;
    }
    if (strike && settings.mode == mode_zero) {
        report(op, fd, 0);
        trace(op, fd, 0, static_cast<long>(count), 0);
        return 0;
    }
    if (fired && settings.mode == mode_short && full_fd == -1) {
        full_fd = fd;
        ssize_t n = next(fd, data, count / 2);
        report(op, fd, n);
        trace(op, fd, n, static_cast<long>(count), 0);
        return n;
    }
    ssize_t n = next(fd, data, count);
    trace(op, fd, n, static_cast<long>(count), 0);
    return n;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return do_open(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return do_open(AT_FDCWD, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return do_open(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return do_open(dir, path, flags, mode);
}

// Built with _FORTIFY_SOURCE, the programs open a file without a mode
// through these checking entry points, which reach the system without
// passing open() above.
int __open_2(const char* path, int flags) {
    return do_open(AT_FDCWD, path, flags, 0);
}

int __open64_2(const char* path, int flags) {
    return do_open(AT_FDCWD, path, flags, 0);
}

int __openat_2(int dir, const char* path, int flags) {
    return do_open(dir, path, flags, 0);
}

int __openat64_2(int dir, const char* path, int flags) {
    return do_open(dir, path, flags, 0);
}

ssize_t read(int fd, void* data, size_t count) {
    static auto next = real<ssize_t (*)(int, void*, size_t)>("read");
    if (strikes(op_read, name_of(fd)) && fail_now(op_read, fd)) {
        trace(op_read, fd, -1, static_cast<long>(count), 0);
        return -1;
    }
    ssize_t n = next(fd, data, count);
    trace(op_read, fd, n, static_cast<long>(count), 0);
    return n;
}

ssize_t write(int fd, const void* data, size_t count) {
    static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    return on_write(fd, data, count, next);
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
    static auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return on_write(fd, data, count,
                    [&](int f, const void* d, size_t c) { return next(f, d, c, offset); });
}

ssize_t pwrite64(int fd, const void* data, size_t count, off_t offset) {
    return pwrite(fd, data, count, offset);
}

off_t lseek(int fd, off_t offset, int whence) {
    static auto next = real<off_t (*)(int, off_t, int)>("lseek");
    if (strikes(op_lseek, name_of(fd)) && fail_now(op_lseek, fd)) {
        trace(op_lseek, fd, -1, offset, whence);
        return -1;
    }
    off_t result = next(fd, offset, whence);
    trace(op_lseek, fd, result, offset, whence);
    return result;
}

off_t lseek64(int fd, off_t offset, int whence) {
    return lseek(fd, offset, whence);
}

int fstat(int fd, struct stat* st) {
    static auto next = real<int (*)(int, struct stat*)>("fstat");
    if (strikes(op_fstat, name_of(fd)) && fail_now(op_fstat, fd)) {
        trace(op_fstat, fd, -1, 0, 0);
        return -1;
    }
    int result = next(fd, st);
    trace(op_fstat, fd, result, result == 0 ? static_cast<long>(st->st_size) : 0, 0);
    return result;
}

int fstat64(int fd, struct stat64* st) {
    return fstat(fd, reinterpret_cast<struct stat*>(st));
}

int ftruncate(int fd, off_t length) {
    static auto next = real<int (*)(int, off_t)>("ftruncate");
    if (strikes(op_ftruncate, name_of(fd)) && fail_now(op_ftruncate, fd)) {
        trace(op_ftruncate, fd, -1, length, 0);
        return -1;
    }
    int result = next(fd, length);
    trace(op_ftruncate, fd, result, length, 0);
    return result;
}

int ftruncate64(int fd, off_t length) {
    return ftruncate(fd, length);
}

// A failed close still releases the descriptor, as Linux does.
int close(int fd) {
    static auto next = real<int (*)(int)>("close");
    bool strike = strikes(op_close, name_of(fd));
    bool before = settings.mode == mode_interrupt || settings.mode == mode_appear;
    if (strike && before) fail_now(op_close, fd);
    int result = next(fd);
    if (strike && !before && fail_now(op_close, fd)) result = -1;
    trace(op_close, fd, result, 0, 0);
    if (fd >= 0 && fd < max_fd) names[fd][0] = '\0';
    return result;
}

int fsync(int fd) {
    static auto next = real<int (*)(int)>("fsync");
    if (strikes(op_fsync, name_of(fd)) && fail_now(op_fsync, fd)) {
        trace(op_fsync, fd, -1, 0, 0);
        return -1;
    }
    int result = next(fd);
    trace(op_fsync, fd, result, 0, 0);
    return result;
}

int fchmod(int fd, mode_t mode) {
    static auto next = real<int (*)(int, mode_t)>("fchmod");
    if (strikes(op_fchmod, name_of(fd)) && fail_now(op_fchmod, fd)) {
        trace(op_fchmod, fd, -1, static_cast<long>(mode), 0);
        return -1;
    }
    int result = next(fd, mode);
    trace(op_fchmod, fd, result, static_cast<long>(mode), 0);
    return result;
}

int rename(const char* from, const char* to) {
    return do_rename(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    return do_rename(from_dir, from, to_dir, to, 0);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return do_rename(from_dir, from, to_dir, to, flags);
}

int unlinkat(int dir, const char* path, int flags) {
    static auto next = real<int (*)(int, const char*, int)>("unlinkat");
    if (strikes(op_unlink, path) && fail_now(op_unlink, dir)) return -1;
    return next(dir, path, flags);
}

int unlink(const char* path) {
    return unlinkat(AT_FDCWD, path, 0);
}

int fchown(int fd, uid_t owner, gid_t group) {
    static auto next = real<int (*)(int, uid_t, gid_t)>("fchown");
    if (strikes(op_fchown, name_of(fd)) && fail_now(op_fchown, fd)) {
        trace(op_fchown, fd, -1, static_cast<long>(owner), static_cast<long>(group));
        return -1;
    }
    int result = next(fd, owner, group);
    trace(op_fchown, fd, result, static_cast<long>(owner), static_cast<long>(group));
    return result;
}

ssize_t flistxattr(int fd, char* list, size_t size) {
    static auto next = real<ssize_t (*)(int, char*, size_t)>("flistxattr");
    return on_xattr(fd, "-", [&] { return next(fd, list, size); });
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
    static auto next = real<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr");
    return on_xattr(fd, name, [&] { return next(fd, name, value, size); });
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    static auto next = real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
    return static_cast<int>(on_xattr(
        fd, name, [&] { return static_cast<ssize_t>(next(fd, name, value, size, flags)); }));
}

int fremovexattr(int fd, const char* name) {
    static auto next = real<int (*)(int, const char*)>("fremovexattr");
    return static_cast<int>(
        on_xattr(fd, name, [&] { return static_cast<ssize_t>(next(fd, name)); }));
}

// ---- the system's random source ----

// Counted as "random". Failed, it is a system without the call (ENOSYS) or a
// sandbox that refuses it (EPERM); in "zero" mode it gives known numbers.
ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    static auto next = real<ssize_t (*)(void*, size_t, unsigned int)>("getrandom");
    static unsigned long long known = 0;
    bool strike = strikes(op_random, "-");
    if (settings.mode == mode_zero && settings.op == op_random && fired) {
        if (strike) report(op_random, -1, 0);
        memset(buffer, 0, length);
        memcpy(buffer, &known, length < sizeof known ? length : sizeof known);
        known++;
        trace(op_random, -1, static_cast<long>(length), static_cast<long>(length), 0);
        return static_cast<ssize_t>(length);
    }
    if (strike && fail_now(op_random, -1)) {
        trace(op_random, -1, -1, static_cast<long>(length), 0);
        return -1;
    }
    ssize_t n = next(buffer, length, flags);
    trace(op_random, -1, n, static_cast<long>(length), 0);
    return n;
}

}  // extern "C"
