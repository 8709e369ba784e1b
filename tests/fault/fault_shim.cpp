// A fault injector, preloaded into the programs under test (LD_PRELOAD).
//
// It stands between the programs and the C library for the calls that the
// POSIX platform makes (shared/posix/calls.hpp lists them), and makes the
// Nth call of one chosen operation fail. Settings come from the environment:
//
//   FAULT_OP      open, read, write, lseek, fstat, ftruncate, close, console,
//                 fsync, rename, fchmod, fchown, xattr, fstatat, flock,
//                 faccessat, readlinkat, fcntl, opendir, statfs, openat2,
//                 umask, isatty, link, random, copy, ioctl ("write" counts writes and positioned
//                 writes to any descriptor but 1, "console" only those to
//                 standard output; "open" includes openat and the open of a
//                 directory, "rename" renameat and renameat2, "xattr" every
//                 call that lists, reads, sets or removes an extended
//                 attribute; "fstatat" is the look at a name, fstat's the look
//                 at a descriptor; "faccessat" includes access, "readlinkat"
//                 readlink, "fcntl" fcntl64, "statfs" fstatfs, "link" linkat;
//                 "opendir" counts a listing's open, each of its reads and its
//                 close; "openat2" is the open made through syscall(), whose
//                 other numbers all go through untouched; a mask cannot fail
//                 to be set, so a struck "umask" only reports and goes ahead,
//                 a struck "isatty" says no terminal, with errno set, and
//                 "random" counts every getrandom, "ioctl" every ioctl)
//   FAULT_NTH     which call of that operation fails, from 1
//   FAULT_ERRNO   the error number it fails with
//   FAULT_MODE    "fail" (default); "short": a write stores half of what it
//                 was given and every later write to that descriptor fails
//                 with ENOSPC, as on a medium that has just filled up;
//                 "zero": a write stores nothing and returns 0, once;
//                 "short-zero": a write stores half of what it was given,
//                 the next write to that descriptor stores nothing and
//                 returns 0, and the writes after it go through, as on a
//                 medium that filled up and then had room again;
//                 for "random" (getrandom), the Nth draw and every later
//                 one give the numbers 0, 1, 2... in turn instead of random
//                 bits, so that a test knows the names they make;
//                 "interrupt": a signal arrives instead, just before the
//                 call is made
//                 "appear": the file FAULT_APPEAR, a copy of the file
//                 FAULT_APPEAR_COPY, appears just before the call is made,
//                 as another process could make it then
//                 "change": just before the call, the file
//                 FAULT_CHANGE_FILE is changed as another process could
//                 change it then, as FAULT_CHANGE says:
//                   append   "changed" appended in place (same inode; its
//                            length and times change)
//                   rewrite  the bytes of FAULT_CHANGE_COPY written over it
//                            from offset 0 in place, its length set to theirs
//                            and its modification time set back (see
//                            rewrite_in_place)
//                   remove   unlinked
//                   replace  a copy of FAULT_CHANGE_COPY made beside it (its
//                            name with ".fault-change" added) and renamed
//                            over it: a new inode
//                   link     the name made a symbolic link to the text
//                            FAULT_CHANGE_COPY, through a rename as above
//                   chmod    its mode set to FAULT_CHANGE_MODE (octal)
//                 "delay": the call waits FAULT_DELAY_MS milliseconds before
//                 it is made, which stretches the window of a natural race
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
//   FAULT_MARK    a name looked at with a raw faccessat before the program
//                 starts, so that a system call trace (strace) shows where
//                 the program's own calls begin
//   FAULT_TRACE   a file that learns one line per call:
//                 "OP FD RESULT ERRNO ARG1 ARG2 PATH" (an open's flags and a
//                 rename's flags in ARG1; the path as the call names it,
//                 relative to its directory for openat; for an extended
//                 attribute, its name; for a call on a name, the directory's
//                 descriptor in FD, the name in PATH and the flags, mode or
//                 size in ARG1; openat2's resolve flags in ARG2 and, as for
//                 an open, its new descriptor in FD; for
//                 "opendir", ARG1 0 for the open, 1 for a read, whose result
//                 is 1 for an entry and 0 for the end, 2 for the close; a
//                 statfs's result is the file system's type)
//
// The shim writes its files and makes its changes with raw system calls,
// which it does not count.
// Unlinks are counted ("unlink" may also be FAULT_OP) but not traced.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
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
    op_fstatat,
    op_flock,
    op_faccessat,
    op_readlinkat,
    op_fcntl,
    op_opendir,
    op_statfs,
    op_openat2,
    op_umask,
    op_isatty,
    op_link,
    op_random,
    op_ioctl,
    op_count
};
const char* const op_names[op_count] = {
    "open",    "read",  "write",     "lseek",      "fstat",  "ftruncate", "close",
    "console", "fsync", "rename",    "fchmod",     "fchown", "xattr",     "unlink",
    "fstatat", "flock", "faccessat", "readlinkat", "fcntl",  "opendir",   "statfs",
    "openat2", "umask", "isatty",    "link",       "random", "ioctl"};

enum Mode {
    mode_fail,
    mode_short,
    mode_zero,
    mode_short_zero,
    mode_interrupt,
    mode_appear,
    mode_change,
    mode_delay
};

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
    // FAULT_MODE=change: what happens to which file; FAULT_MODE=delay: how long.
    const char* change = nullptr;
    const char* change_file = nullptr;
    const char* change_copy = nullptr;
    mode_t change_mode = 0;
    long delay_ms = 0;
};

Settings settings;
long counts[op_count];
bool fired = false;
bool then_sent = false;
int full_fd = -1;   // after a short write: the descriptor whose medium is full
int empty_fd = -1;  // after a "short-zero" one: the descriptor whose next write stores nothing

// Names of the descriptors opened so far, for the trace.
constexpr int max_fd = 1024;
char names[max_fd][256];

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The shim's own calls go straight to the C library's syscall(), past the
// interposer below, and are neither counted nor traced.
template <typename... Args>
long raw(long number, Args... args) {
    static auto next = real<long (*)(long, ...)>("syscall");
    return next(number, args...);
}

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
        if (strcmp(mode, "short-zero") == 0) settings.mode = mode_short_zero;
        if (strcmp(mode, "interrupt") == 0) settings.mode = mode_interrupt;
        if (strcmp(mode, "appear") == 0) settings.mode = mode_appear;
        if (strcmp(mode, "change") == 0) settings.mode = mode_change;
        if (strcmp(mode, "delay") == 0) settings.mode = mode_delay;
    }
    settings.change = getenv("FAULT_CHANGE");
    settings.change_file = getenv("FAULT_CHANGE_FILE");
    settings.change_copy = getenv("FAULT_CHANGE_COPY");
    if (const char* mode = getenv("FAULT_CHANGE_MODE")) {
        settings.change_mode = static_cast<mode_t>(strtol(mode, nullptr, 8));
    }
    if (const char* delay = getenv("FAULT_DELAY_MS")) settings.delay_ms = atol(delay);
    if (const char* signal_number = getenv("FAULT_SIGNAL")) {
        settings.signal_number = atoi(signal_number);
    }
    settings.report = getenv("FAULT_REPORT");
    settings.trace = getenv("FAULT_TRACE");
    settings.path = getenv("FAULT_PATH");
    if (const char* plant = getenv("FAULT_PLANT")) {
        char name[512];
        snprintf(name, sizeof name, "%s%ld", plant, static_cast<long>(getpid()));
        long fd = raw(SYS_openat, AT_FDCWD, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            raw(SYS_write, fd, "planted", 7);
            raw(SYS_close, fd);
        }
    }
}

void append_line(const char* path, const char* line) {
    if (path == nullptr || *path == '\0') return;
    long fd = raw(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    raw(SYS_write, fd, line, strlen(line));
    raw(SYS_close, fd);
}

const char* name_of(int fd) {
    return fd >= 0 && fd < max_fd && names[fd][0] ? names[fd] : "-";
}

void trace_named(int op, int fd, long result, long arg1, long arg2, const char* name) {
    if (settings.trace == nullptr) return;
    int saved = errno;
    char line[600];
    snprintf(line, sizeof line, "%s %d %ld %d %ld %ld %s\n", op_names[op], fd, result,
             result < 0 ? saved : 0, arg1, arg2, name);
    append_line(settings.trace, line);
    errno = saved;
}

void trace(int op, int fd, long result, long arg1, long arg2) {
    trace_named(op, fd, result, arg1, arg2, name_of(fd));
}

void remember(int fd, const char* path) {
    if (fd < 0 || fd >= max_fd) return;
    strncpy(names[fd], path, sizeof names[fd] - 1);
    names[fd][sizeof names[fd] - 1] = '\0';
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

// ---- "rewrite": another process writes a file over in place ----

long change_time_of(long fd) {
    struct stat st;
    if (raw(SYS_fstat, fd, &st) != 0) return -1;
    return st.st_ctim.tv_sec * 1000000000L + st.st_ctim.tv_nsec;
}

// The worst rewrite: the same file, its modification time set back to what
// it was, so that only the change time (and the length, where the copy's
// differs) tells. The times are set again until the change time shows the
// rewrite: within one tick of a coarse clock it would not, and that is a
// limit of what any check of the times can see, not what a test of the
// check is after.
void rewrite_in_place(const char* file, const char* copy) {
    long from = copy != nullptr ? raw(SYS_openat, AT_FDCWD, copy, O_RDONLY | O_CLOEXEC) : -1;
    long target = raw(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CLOEXEC);
    struct stat before;
    if (from < 0 || target < 0 || raw(SYS_fstat, target, &before) != 0) {
        if (from >= 0) raw(SYS_close, from);
        if (target >= 0) raw(SYS_close, target);
        return;
    }
    long was = change_time_of(target);
    char piece[4096];
    long n = 0, length = 0;
    while ((n = raw(SYS_read, from, piece, sizeof piece)) > 0) {
        raw(SYS_pwrite64, target, piece, n, length);
        length += n;
    }
    raw(SYS_ftruncate, target, length);
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    for (int i = 0; i < 2000; i++) {
        raw(SYS_utimensat, target, nullptr, times, 0);
        if (change_time_of(target) != was) break;
        const struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    raw(SYS_close, from);
    raw(SYS_close, target);
}

// Copies the file `from` into the open descriptor `to`, from its position.
// Gives the number of bytes copied.
long copy_into(const char* from, long to) {
    long in = from != nullptr ? raw(SYS_openat, AT_FDCWD, from, O_RDONLY | O_CLOEXEC) : -1;
    char piece[4096];
    long n = 0, total = 0;
    while (in >= 0 && to >= 0 && (n = raw(SYS_read, in, piece, sizeof piece)) > 0) {
        raw(SYS_write, to, piece, n);
        total += n;
    }
    if (in >= 0) raw(SYS_close, in);
    return total;
}

// The name beside `file` that "replace" and "link" make first, so that the
// rename over `file` changes it in one step.
void beside(const char* file, char* name, size_t size) {
    snprintf(name, size, "%s.fault-change", file);
}

// FAULT_MODE=change: what another process does to FAULT_CHANGE_FILE just
// before the chosen call.
void make_change() {
    const char* what = settings.change != nullptr ? settings.change : "";
    const char* file = settings.change_file;
    const char* copy = settings.change_copy;
    if (file == nullptr) return;
    char side[600];
    beside(file, side, sizeof side);
    if (strcmp(what, "append") == 0) {
        long fd = raw(SYS_openat, AT_FDCWD, file, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) raw(SYS_write, fd, "changed", 7);
        if (fd >= 0) raw(SYS_close, fd);
    } else if (strcmp(what, "rewrite") == 0) {
        rewrite_in_place(file, copy);
    } else if (strcmp(what, "remove") == 0) {
        raw(SYS_unlinkat, AT_FDCWD, file, 0);
    } else if (strcmp(what, "replace") == 0) {
        long fd = raw(SYS_openat, AT_FDCWD, side, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        copy_into(copy, fd);
        if (fd >= 0) raw(SYS_close, fd);
        raw(SYS_renameat, AT_FDCWD, side, AT_FDCWD, file);
    } else if (strcmp(what, "link") == 0 && copy != nullptr) {
        raw(SYS_unlinkat, AT_FDCWD, side, 0);
        if (raw(SYS_symlinkat, copy, AT_FDCWD, side) == 0) {
            raw(SYS_renameat, AT_FDCWD, side, AT_FDCWD, file);
        }
    } else if (strcmp(what, "chmod") == 0) {
        raw(SYS_fchmodat, AT_FDCWD, file, settings.change_mode);
    }
}

void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    while (raw(SYS_nanosleep, &t, &t) != 0 && errno == EINTR) {
    }
}

// The modes that do something just before the call and then let it go ahead.
bool goes_ahead(Mode mode) {
    return mode == mode_interrupt || mode == mode_appear || mode == mode_change ||
           mode == mode_delay;
}

// Makes the chosen fault; false when the call is to go ahead (a signal that
// was held back, a file changed or a wait made before it, or a short or
// empty write, which the caller makes itself).
bool fail_now(int op, int fd) {
    int saved = errno;
    if (settings.mode == mode_appear) {
        report(op, fd, 0);
        long made = raw(SYS_openat, AT_FDCWD, getenv("FAULT_APPEAR"),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        copy_into(getenv("FAULT_APPEAR_COPY"), made);
        if (made >= 0) raw(SYS_close, made);
    } else if (settings.mode == mode_change) {
        report(op, fd, 0);
        make_change();
    } else if (settings.mode == mode_delay) {
        report(op, fd, 0);
        sleep_ms(settings.delay_ms);
    } else if (settings.mode == mode_interrupt) {
        report(op, fd, 0);
        kill(getpid(), settings.signal_number);
    }
    errno = saved;
    if (goes_ahead(settings.mode)) return false;
    bool partial = settings.mode == mode_short || settings.mode == mode_zero ||
                   settings.mode == mode_short_zero;
    if (partial && is_write(op)) return false;
    report(op, fd, 0);
    errno = settings.error;
    return true;
}

// Every open goes through here, relative to `dir` (AT_FDCWD for open).
int do_open(int dir, const char* path, int flags, mode_t mode) {
    static auto next = real<int (*)(int, const char*, int, ...)>("openat");
    if (strikes(op_open, path) && fail_now(op_open, -1)) {
        trace(op_open, -1, -1, flags, 0);
        return -1;
    }
    int fd = next(dir, path, flags, mode);
    remember(fd, path);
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
    if (fd == empty_fd) {
        empty_fd = -1;
        trace(op, fd, 0, static_cast<long>(count), 0);
        return 0;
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
    if (strike && settings.mode == mode_short_zero) {
        empty_fd = fd;
        ssize_t n = next(fd, data, count / 2);
        report(op, fd, n);
        trace(op, fd, n, static_cast<long>(count), 0);
        return n;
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

// A call on a name, relative to the directory `dir`: counted by the name
// as the call gives it, traced with the directory's descriptor and the name.
template <typename Call>
long on_name(int op, int dir, const char* name, long arg1, Call call) {
    if (strikes(op, name) && fail_now(op, dir)) {
        trace_named(op, dir, -1, arg1, 0, name);
        return -1;
    }
    long result = call();
    trace_named(op, dir, result, arg1, 0, name);
    return result;
}

// A call on an open descriptor: counted by the name it was opened under.
template <typename Call>
long on_fd(int op, int fd, long arg1, Call call) {
    if (strikes(op, name_of(fd)) && fail_now(op, fd)) {
        trace(op, fd, -1, arg1, 0);
        return -1;
    }
    long result = call();
    trace(op, fd, result, arg1, 0);
    return result;
}

// The name a call on `dir` and `path` is about: the directory's own for an
// empty path that means it.
const char* name_at(int dir, const char* path, int flags) {
    return path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0 ? name_of(dir) : path;
}

#ifdef SYS_openat2
// openat2, which the C library has no function for: the open's flags and
// its resolve flags are the first and third fields of struct open_how.
long do_openat2(long dir, long path, long how, long size, long a4, long a5) {
    const char* name = reinterpret_cast<const char*>(path);
    const uint64_t* fields = reinterpret_cast<const uint64_t*>(how);
    long flags = static_cast<long>(fields[0]);
    if (strikes(op_openat2, name) && fail_now(op_openat2, -1)) {
        trace_named(op_openat2, -1, -1, flags, static_cast<long>(fields[2]), name);
        return -1;
    }
    long fd = raw(SYS_openat2, dir, path, how, size, a4, a5);
    remember(static_cast<int>(fd), name);
    trace_named(op_openat2, static_cast<int>(fd), fd, flags, static_cast<long>(fields[2]), name);
    return fd;
}
#endif

// FAULT_MARK: a look at that name, which fails, before the program's own
// start, so that a trace of every system call tells where the program's
// calls begin.
__attribute__((constructor)) void mark_start() {
    if (const char* mark = getenv("FAULT_MARK")) raw(SYS_faccessat, AT_FDCWD, mark, F_OK);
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

// A positioned read is a read as any other, by the injector's count.
ssize_t pread(int fd, void* data, size_t count, off_t offset) {
    static auto next = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (strikes(op_read, name_of(fd)) && fail_now(op_read, fd)) {
        trace(op_read, fd, -1, static_cast<long>(count), 0);
        return -1;
    }
    ssize_t n = next(fd, data, count, offset);
    trace(op_read, fd, n, static_cast<long>(count), 0);
    return n;
}

ssize_t pread64(int fd, void* data, size_t count, off_t offset) {
    return pread(fd, data, count, offset);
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
    bool before = goes_ahead(settings.mode);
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

int fstatat(int dir, const char* path, struct stat* st, int flags) {
    static auto next = real<int (*)(int, const char*, struct stat*, int)>("fstatat");
    return static_cast<int>(on_name(op_fstatat, dir, name_at(dir, path, flags), flags,
                                    [&] { return static_cast<long>(next(dir, path, st, flags)); }));
}

int fstatat64(int dir, const char* path, struct stat64* st, int flags) {
    return fstatat(dir, path, reinterpret_cast<struct stat*>(st), flags);
}

int stat(const char* path, struct stat* st) {
    return fstatat(AT_FDCWD, path, st, 0);
}

int stat64(const char* path, struct stat64* st) {
    return fstatat(AT_FDCWD, path, reinterpret_cast<struct stat*>(st), 0);
}

int lstat(const char* path, struct stat* st) {
    return fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}

int lstat64(const char* path, struct stat64* st) {
    return fstatat(AT_FDCWD, path, reinterpret_cast<struct stat*>(st), AT_SYMLINK_NOFOLLOW);
}

int ioctl(int fd, unsigned long request, ...) {
    static auto next = real<int (*)(int, unsigned long, void*)>("ioctl");
    va_list rest;
    va_start(rest, request);
    void* argument = va_arg(rest, void*);
    va_end(rest);
    return static_cast<int>(on_fd(op_ioctl, fd, static_cast<long>(request),
                                  [&] { return static_cast<long>(next(fd, request, argument)); }));
}

int flock(int fd, int operation) {
    static auto next = real<int (*)(int, int)>("flock");
    return static_cast<int>(
        on_fd(op_flock, fd, operation, [&] { return static_cast<long>(next(fd, operation)); }));
}

int faccessat(int dir, const char* path, int mode, int flags) {
    static auto next = real<int (*)(int, const char*, int, int)>("faccessat");
    return static_cast<int>(on_name(op_faccessat, dir, name_at(dir, path, flags), mode, [&] {
        return static_cast<long>(next(dir, path, mode, flags));
    }));
}

int access(const char* path, int mode) {
    return faccessat(AT_FDCWD, path, mode, 0);
}

ssize_t readlinkat(int dir, const char* path, char* text, size_t size) {
    static auto next = real<ssize_t (*)(int, const char*, char*, size_t)>("readlinkat");
    return on_name(op_readlinkat, dir, path, static_cast<long>(size),
                   [&] { return static_cast<long>(next(dir, path, text, size)); });
}

ssize_t readlink(const char* path, char* text, size_t size) {
    return readlinkat(AT_FDCWD, path, text, size);
}

// Every command's one argument, if it has one, is a number or a pointer:
// passed on as a long, as the C library itself takes it.
int fcntl(int fd, int command, ...) {
    static auto next = real<int (*)(int, int, ...)>("fcntl");
    va_list args;
    va_start(args, command);
    long argument = va_arg(args, long);
    va_end(args);
    return static_cast<int>(on_fd(op_fcntl, fd, command,
                                  [&] { return static_cast<long>(next(fd, command, argument)); }));
}

int fcntl64(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    long argument = va_arg(args, long);
    va_end(args);
    return fcntl(fd, command, argument);
}

// A listing's open, its reads and its close share one count, by the name
// the directory was opened under.
DIR* opendir(const char* path) {
    static auto next = real<DIR* (*)(const char*)>("opendir");
    DIR* d = nullptr;
    long result = on_name(op_opendir, AT_FDCWD, path, 0, [&] {
        d = next(path);
        return d != nullptr ? static_cast<long>(dirfd(d)) : -1L;
    });
    if (result >= 0) remember(static_cast<int>(result), path);
    return result >= 0 ? d : nullptr;
}

// A listing of a descriptor already open: traced with 3, for the look at
// the descriptor and the two changes of its flags that the C library makes.
DIR* fdopendir(int fd) {
    static auto next = real<DIR* (*)(int)>("fdopendir");
    DIR* d = nullptr;
    long result = on_fd(op_opendir, fd, 3, [&] {
        d = next(fd);
        return d != nullptr ? static_cast<long>(fd) : -1L;
    });
    return result >= 0 ? d : nullptr;
}

// A read that fails returns no entry with errno set; the end, no entry with
// errno as it was. Traced with 1 for an entry and 0 for the end.
struct dirent* readdir(DIR* d) {
    static auto next = real<struct dirent* (*)(DIR*)>("readdir");
    struct dirent* entry = nullptr;
    long result = on_fd(op_opendir, dirfd(d), 1, [&] {
        int saved = errno;
        errno = 0;
        entry = next(d);
        long got = entry != nullptr ? 1 : errno != 0 ? -1 : 0;
        if (got == 0) errno = saved;
        return got;
    });
    return result > 0 ? entry : nullptr;
}

struct dirent64* readdir64(DIR* d) {
    return reinterpret_cast<struct dirent64*>(readdir(d));
}

// As close: the listing is released even when the call fails.
int closedir(DIR* d) {
    static auto next = real<int (*)(DIR*)>("closedir");
    int fd = dirfd(d);
    bool strike = strikes(op_opendir, name_of(fd));
    if (strike && goes_ahead(settings.mode)) fail_now(op_opendir, fd);
    int result = next(d);
    if (strike && !goes_ahead(settings.mode) && fail_now(op_opendir, fd)) result = -1;
    trace(op_opendir, fd, result, 2, 0);
    if (fd >= 0 && fd < max_fd) names[fd][0] = '\0';
    return result;
}

int statfs(const char* path, struct statfs* fs) {
    static auto next = real<int (*)(const char*, struct statfs*)>("statfs");
    return static_cast<int>(on_name(op_statfs, AT_FDCWD, path, 0,
                                    [&] {
                                        long result = next(path, fs);
                                        return result == 0 ? static_cast<long>(fs->f_type) : result;
                                    }) < 0
                                ? -1
                                : 0);
}

int statfs64(const char* path, struct statfs64* fs) {
    return statfs(path, reinterpret_cast<struct statfs*>(fs));
}

int fstatfs(int fd, struct statfs* fs) {
    static auto next = real<int (*)(int, struct statfs*)>("fstatfs");
    return static_cast<int>(on_fd(op_statfs, fd, 0,
                                  [&] {
                                      long result = next(fd, fs);
                                      return result == 0 ? static_cast<long>(fs->f_type) : result;
                                  }) < 0
                                ? -1
                                : 0);
}

int fstatfs64(int fd, struct statfs64* fs) {
    return fstatfs(fd, reinterpret_cast<struct statfs*>(fs));
}

// A mask cannot fail to be set: a struck call only reports, and goes ahead.
mode_t umask(mode_t mask) {
    static auto next = real<mode_t (*)(mode_t)>("umask");
    if (strikes(op_umask, "-")) fail_now(op_umask, -1);
    mode_t before = next(mask);
    trace(op_umask, -1, static_cast<long>(before), static_cast<long>(mask), 0);
    return before;
}

// A failure tells that the descriptor is no terminal, with errno set.
int isatty(int fd) {
    static auto next = real<int (*)(int)>("isatty");
    long result = on_fd(op_isatty, fd, 0, [&] {
        int got = next(fd);
        return got == 1 ? 1L : -1L;
    });
    return result > 0 ? 1 : 0;
}

// A link is counted and traced as a rename is: by its new name.
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    static auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    return static_cast<int>(on_name(op_link, to_dir, to, flags, [&] {
        return static_cast<long>(next(from_dir, from, to_dir, to, flags));
    }));
}

int link(const char* from, const char* to) {
    return linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}

// Of the calls made by number, only openat2 is the platform's to break;
// every other number goes through unchanged. Six arguments are always
// taken, as the C library's own syscall() takes them.
long syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& argument : a) argument = va_arg(args, long);
    va_end(args);
#ifdef SYS_openat2
    if (number == SYS_openat2) return do_openat2(a[0], a[1], a[2], a[3], a[4], a[5]);
#endif
    return raw(number, a[0], a[1], a[2], a[3], a[4], a[5]);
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
