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
inline io_status failure(Op op) {
    return io_code(errno, op);
}

// EINTR is retried here and nowhere else: the handler of the signals that
// the programs catch ends the process, or returns with SA_RESTART while they
// are deferred, which takes most calls up again.
template <typename Call>
auto retry(Call call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

// ---- descriptors: opened, read, written and released ----

inline int open(const char* path, int flags) {
    return retry([&] { return ::open(path, flags); });
}
inline int openat(int dir, const char* name, int flags) {
    return retry([&] { return ::openat(dir, name, flags); });
}
inline int openat(int dir, const char* name, int flags, mode_t mode) {
    return retry([&] { return ::openat(dir, name, flags, mode); });
}
#if defined(__linux__) && defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
#define KELVORN_HAVE_OPENAT2 1
inline long openat2(int dir, const char* path, struct open_how* how) {
    return retry([&] { return ::syscall(SYS_openat2, dir, path, how, sizeof *how); });
}
#endif
// Linux releases the descriptor even when close reports EINTR: it is never
// retried, since the number may be another file's by then.
inline int close(int fd) {
    return ::close(fd);
}
inline int fcntl(int fd, int command) {
    return ::fcntl(fd, command);
}
inline int fcntl(int fd, int command, int argument) {
    return ::fcntl(fd, command, argument);
}
inline ssize_t read(int fd, void* data, size_t count) {
    return retry([&] { return ::read(fd, data, count); });
}
inline ssize_t pread(int fd, void* data, size_t count, off_t offset) {
    return retry([&] { return ::pread(fd, data, count, offset); });
}
inline ssize_t write(int fd, const void* data, size_t count) {
    return retry([&] { return ::write(fd, data, count); });
}
inline ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
    return retry([&] { return ::pwrite(fd, data, count, offset); });
}
inline off_t lseek(int fd, off_t offset, int whence) {
    return ::lseek(fd, offset, whence);
}
inline int ftruncate(int fd, off_t length) {
    return retry([&] { return ::ftruncate(fd, length); });
}
inline int fsync(int fd) {
    return retry([&] { return ::fsync(fd); });
}
inline int isatty(int fd) {
    return ::isatty(fd);
}

// An advisory lock, tried: a signal that ends no run takes the try up again.
inline int flock(int fd, int operation) {
    return retry([&] { return ::flock(fd, operation); });
}
// Its release never waits, so nothing retries it: a release that fails
// leaves the lock to the close of the descriptor.
inline int unlock(int fd) {
    return ::flock(fd, LOCK_UN);
}

// ---- looks at files and names ----

inline int fstat(int fd, struct stat* st) {
    return ::fstat(fd, st);
}
inline int fstatat(int dir, const char* name, struct stat* st, int flags) {
    return ::fstatat(dir, name, st, flags);
}
inline int stat(const char* path, struct stat* st) {
    return ::stat(path, st);
}
inline int faccessat(int dir, const char* name, int mode, int flags) {
    return ::faccessat(dir, name, mode, flags);
}
inline ssize_t readlinkat(int dir, const char* name, char* text, size_t size) {
    return ::readlinkat(dir, name, text, size);
}
inline ssize_t readlink(const char* path, char* text, size_t size) {
    return ::readlink(path, text, size);
}
#ifdef __linux__
inline int statfs(const char* path, struct statfs* fs) {
    return ::statfs(path, fs);
}
inline int fstatfs(int fd, struct statfs* fs) {
    return ::fstatfs(fd, fs);
}
#endif

// ---- listings of a directory ----

inline DIR* opendir(const char* path) {
    return ::opendir(path);
}
inline DIR* fdopendir(int fd) {
    return ::fdopendir(fd);
}
inline struct dirent* readdir(DIR* d) {
    return ::readdir(d);
}
inline int closedir(DIR* d) {
    return ::closedir(d);
}

// ---- names made, changed and removed ----

inline int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    return ::renameat(from_dir, from, to_dir, to);
}
#ifdef RENAME_NOREPLACE
inline int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return ::renameat2(from_dir, from, to_dir, to, flags);
}
#endif
inline int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    return ::linkat(from_dir, from, to_dir, to, flags);
}
inline int unlinkat(int dir, const char* name, int flags) {
    return ::unlinkat(dir, name, flags);
}

// ---- what a file keeps: owner, rights, extended attributes ----

inline int fchown(int fd, uid_t owner, gid_t group) {
    return ::fchown(fd, owner, group);
}
inline int fchmod(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}
inline mode_t umask(mode_t mask) {
    return ::umask(mask);
}
#ifndef __EMSCRIPTEN__
inline ssize_t flistxattr(int fd, char* list, size_t size) {
    return ::flistxattr(fd, list, size);
}
inline ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
    return ::fgetxattr(fd, name, value, size);
}
inline int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    return ::fsetxattr(fd, name, value, size, flags);
}
inline int fremovexattr(int fd, const char* name) {
    return ::fremovexattr(fd, name);
}
#endif

// ---- the process: its signals, identity, clock and end ----

inline int sigaction(int signal_number, const struct sigaction* action, struct sigaction* before) {
    return ::sigaction(signal_number, action, before);
}
inline int sigprocmask(int how, const sigset_t* set, sigset_t* before) {
    return ::sigprocmask(how, set, before);
}
inline int raise(int signal_number) {
    return ::raise(signal_number);
}
inline void ignore_signal(int signal_number) {
    ::signal(signal_number, SIG_IGN);
}
[[noreturn]] inline void exit_now(int status) {
    ::_exit(status);
}
inline pid_t getpid() {
    return ::getpid();
}
inline uid_t geteuid() {
    return ::geteuid();
}
inline int clock_gettime(clockid_t clock, struct timespec* now) {
    return ::clock_gettime(clock, now);
}
// Woken early by a signal that is held back, it returns early: the caller
// only waits between two tries, and the next try is as good.
inline int nanosleep(const struct timespec* pause) {
    return ::nanosleep(pause, nullptr);
}
#if defined(__linux__) && __has_include(<sys/random.h>)
#define KELVORN_HAVE_GETRANDOM 1
inline ssize_t getrandom(void* bits, size_t count) {
    return retry([&] { return ::getrandom(bits, count, 0); });
}
#endif

}  // namespace sys
