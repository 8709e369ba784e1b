// The system calls of the POSIX platform files, each through one thin
// wrapper here, and the one mapping of their error numbers to I/O codes.
//
// This is the one list of what the platform asks of the system, and so of
// what the fault injector (tests/fault/fault_shim.cpp) must break: each
// wrapper calls the C library's function of the same name, which the
// injector interposes, and none goes to the kernel by number but openat2,
// which the C library has no function for (the injector takes that number
// apart). A wrapper retries EINTR where a signal can interrupt the call and
// it is to be taken up again; everywhere else EINTR is a failure like any
// other. errno is what the C library left, for the caller to look at or to
// map (failure).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__) && __has_include(<sys/random.h>)
#include <sys/random.h>
#endif
#include <sys/xattr.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif
#endif

#include <cerrno>
#include <cstdint>

#include "platform.hpp"

namespace sys {

// What a failed call was doing, where the I/O code tells it apart (EIO).
enum class Op { read, write, other };

// The I/O code of the error number `error`.
io_status io_code(int error, Op op);

// The I/O code of the failure that the last call left in errno.
[[gnu::always_inline]] inline io_status failure(Op op) {
    return io_code(errno, op);
}

// Each wrapper is inlined where it is called, so that a call returns from
// the C library straight into its caller's frame, as without the wrapper: a
// copy loop that returned through one more frame per block was measurably
// slower.

// EINTR is retried here and nowhere else: the handler of the signals that
// the programs catch ends the process, or returns with SA_RESTART while they
// are deferred, which takes most calls up again.
template <typename Call>
[[gnu::always_inline]] inline auto retry(Call call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

// ---- descriptors: opened, read, written and released ----

[[gnu::always_inline]] inline int open(const char* path, int flags) {
    return retry([&] { return ::open(path, flags); });
}
[[gnu::always_inline]] inline int openat(int dir, const char* name, int flags) {
    return retry([&] { return ::openat(dir, name, flags); });
}
[[gnu::always_inline]] inline int openat(int dir, const char* name, int flags, mode_t mode) {
    return retry([&] { return ::openat(dir, name, flags, mode); });
}
#if defined(__linux__) && defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
#define KELVORN_HAVE_OPENAT2 1
[[gnu::always_inline]] inline long openat2(int dir, const char* path, struct open_how* how) {
    return retry([&] { return ::syscall(SYS_openat2, dir, path, how, sizeof *how); });
}
#endif
// Linux releases the descriptor even when close reports EINTR: it is never
// retried, since the number may be another file's by then.
[[gnu::always_inline]] inline int close(int fd) {
    return ::close(fd);
}
[[gnu::always_inline]] inline int fcntl(int fd, int command) {
    return ::fcntl(fd, command);
}
[[gnu::always_inline]] inline int fcntl(int fd, int command, int argument) {
    return ::fcntl(fd, command, argument);
}
[[gnu::always_inline]] inline ssize_t read(int fd, void* data, size_t count) {
    return retry([&] { return ::read(fd, data, count); });
}
[[gnu::always_inline]] inline ssize_t pread(int fd, void* data, size_t count, off_t offset) {
    return retry([&] { return ::pread(fd, data, count, offset); });
}
[[gnu::always_inline]] inline ssize_t write(int fd, const void* data, size_t count) {
    return retry([&] { return ::write(fd, data, count); });
}
[[gnu::always_inline]] inline ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
    return retry([&] { return ::pwrite(fd, data, count, offset); });
}
[[gnu::always_inline]] inline off_t lseek(int fd, off_t offset, int whence) {
    return ::lseek(fd, offset, whence);
}
[[gnu::always_inline]] inline int ftruncate(int fd, off_t length) {
    return retry([&] { return ::ftruncate(fd, length); });
}
#ifdef __linux__
// The one control call: the file system shares all of `from`'s extents
// with `to` (FICLONE).
[[gnu::always_inline]] inline int clone_file(int to, int from) {
    return retry([&] { return ::ioctl(to, FICLONE, from); });
}
#endif
[[gnu::always_inline]] inline int fsync(int fd) {
    return retry([&] { return ::fsync(fd); });
}
[[gnu::always_inline]] inline int isatty(int fd) {
    return ::isatty(fd);
}

// An advisory lock, tried: a signal that ends no run takes the try up again.
[[gnu::always_inline]] inline int flock(int fd, int operation) {
    return retry([&] { return ::flock(fd, operation); });
}
// Its release never waits, so nothing retries it: a release that fails
// leaves the lock to the close of the descriptor.
[[gnu::always_inline]] inline int unlock(int fd) {
    return ::flock(fd, LOCK_UN);
}

// ---- looks at files and names ----

[[gnu::always_inline]] inline int fstat(int fd, struct stat* st) {
    return ::fstat(fd, st);
}
[[gnu::always_inline]] inline int fstatat(int dir, const char* name, struct stat* st, int flags) {
    return ::fstatat(dir, name, st, flags);
}
[[gnu::always_inline]] inline int stat(const char* path, struct stat* st) {
    return ::stat(path, st);
}
[[gnu::always_inline]] inline int faccessat(int dir, const char* name, int mode, int flags) {
    return ::faccessat(dir, name, mode, flags);
}
[[gnu::always_inline]] inline ssize_t readlinkat(int dir, const char* name, char* text,
                                                 size_t size) {
    return ::readlinkat(dir, name, text, size);
}
[[gnu::always_inline]] inline ssize_t readlink(const char* path, char* text, size_t size) {
    return ::readlink(path, text, size);
}
#ifdef __linux__
[[gnu::always_inline]] inline int statfs(const char* path, struct statfs* fs) {
    return ::statfs(path, fs);
}
[[gnu::always_inline]] inline int fstatfs(int fd, struct statfs* fs) {
    return ::fstatfs(fd, fs);
}
#endif

// ---- listings of a directory ----

[[gnu::always_inline]] inline DIR* opendir(const char* path) {
    return ::opendir(path);
}
[[gnu::always_inline]] inline DIR* fdopendir(int fd) {
    return ::fdopendir(fd);
}
[[gnu::always_inline]] inline struct dirent* readdir(DIR* d) {
    return ::readdir(d);
}
[[gnu::always_inline]] inline int closedir(DIR* d) {
    return ::closedir(d);
}

// ---- names made, changed and removed ----

[[gnu::always_inline]] inline int renameat(int from_dir, const char* from, int to_dir,
                                           const char* to) {
    return ::renameat(from_dir, from, to_dir, to);
}
#ifdef RENAME_NOREPLACE
[[gnu::always_inline]] inline int renameat2(int from_dir, const char* from, int to_dir,
                                            const char* to, unsigned flags) {
    return ::renameat2(from_dir, from, to_dir, to, flags);
}
#endif
[[gnu::always_inline]] inline int linkat(int from_dir, const char* from, int to_dir, const char* to,
                                         int flags) {
    return ::linkat(from_dir, from, to_dir, to, flags);
}
[[gnu::always_inline]] inline int unlinkat(int dir, const char* name, int flags) {
    return ::unlinkat(dir, name, flags);
}

// ---- what a file keeps: owner, rights, extended attributes ----

[[gnu::always_inline]] inline int fchown(int fd, uid_t owner, gid_t group) {
    return ::fchown(fd, owner, group);
}
[[gnu::always_inline]] inline int fchmod(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}
[[gnu::always_inline]] inline mode_t umask(mode_t mask) {
    return ::umask(mask);
}
#ifndef __EMSCRIPTEN__
[[gnu::always_inline]] inline ssize_t flistxattr(int fd, char* list, size_t size) {
    return ::flistxattr(fd, list, size);
}
[[gnu::always_inline]] inline ssize_t fgetxattr(int fd, const char* name, void* value,
                                                size_t size) {
    return ::fgetxattr(fd, name, value, size);
}
[[gnu::always_inline]] inline int fsetxattr(int fd, const char* name, const void* value,
                                            size_t size, int flags) {
    return ::fsetxattr(fd, name, value, size, flags);
}
[[gnu::always_inline]] inline int fremovexattr(int fd, const char* name) {
    return ::fremovexattr(fd, name);
}
#endif

// ---- the process: its signals, identity, clock and end ----

[[gnu::always_inline]] inline int sigaction(int signal_number, const struct sigaction* action,
                                            struct sigaction* before) {
    return ::sigaction(signal_number, action, before);
}
[[gnu::always_inline]] inline int sigprocmask(int how, const sigset_t* set, sigset_t* before) {
    return ::sigprocmask(how, set, before);
}
[[gnu::always_inline]] inline int raise(int signal_number) {
    return ::raise(signal_number);
}
[[gnu::always_inline]] inline void ignore_signal(int signal_number) {
    ::signal(signal_number, SIG_IGN);
}
[[noreturn]] [[gnu::always_inline]] inline void exit_now(int status) {
    ::_exit(status);
}
[[gnu::always_inline]] inline pid_t getpid() {
    return ::getpid();
}
[[gnu::always_inline]] inline uid_t geteuid() {
    return ::geteuid();
}
[[gnu::always_inline]] inline int clock_gettime(clockid_t clock, struct timespec* now) {
    return ::clock_gettime(clock, now);
}
// Woken early by a signal that is held back, it returns early: the caller
// only waits between two tries, and the next try is as good.
[[gnu::always_inline]] inline int nanosleep(const struct timespec* pause) {
    return ::nanosleep(pause, nullptr);
}
#if defined(__linux__) && __has_include(<sys/random.h>)
#define KELVORN_HAVE_GETRANDOM 1
[[gnu::always_inline]] inline ssize_t getrandom(void* bits, size_t count) {
    return retry([&] { return ::getrandom(bits, count, 0); });
}
#endif

}  // namespace sys

// After the wrappers, which they call: whichever of this and platform.hpp a
// file includes first, both are complete here.
#include "posix/blocks.hpp"
