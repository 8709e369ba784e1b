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

#include "platform.hpp"
#include "posix/calls.hpp"
// The letter-case look-up folds names as the programs fold them.
#include "text.hpp"

namespace {

using sys::failure;
using sys::io_code;
using sys::Op;

int fd_of(platform::File file) {
    return static_cast<int>(file.handle);
}

int64_t nanoseconds(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

platform::FileState state_of(const struct stat& st) {
    platform::FileState state;
    state.volume = static_cast<uint64_t>(st.st_dev);
    state.index = static_cast<uint64_t>(st.st_ino);
    state.length = st.st_size;
    state.modified = nanoseconds(st.st_mtim);
    state.changed = nanoseconds(st.st_ctim);
    return state;
}

bool marked_read_only(const struct stat& st) {
    return (st.st_mode & 0222) == 0;
}

// ---- names: the entry of a directory that a name means ----

// A directory that anyone may write, whose sticky bit keeps each user's
// entries to that user: /tmp and its like.
bool shared(const struct stat& directory) {
    return (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
}

// Whom an entry of a shared directory may belong to for it to be used beyond
// a plain file opened under its exact name.
bool trusted(const struct stat& entry, const struct stat& directory) {
    return entry.st_uid == sys::geteuid() || entry.st_uid == directory.st_uid;
}

// What another user could plant to lead a program elsewhere.
bool leads_elsewhere(const struct stat& entry) {
    return S_ISLNK(entry.st_mode) || S_ISFIFO(entry.st_mode) || S_ISCHR(entry.st_mode) ||
           S_ISBLK(entry.st_mode);
}

// As many links as the system's own look-up follows for one name.
constexpr int most_links = 40;

// A directory on the way, kept open for the next step only: it is searched, not
// read, so a directory that this user may pass through but not list is no
// obstacle, as in the system's own look-up.
#ifdef __linux__
constexpr int step_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int step_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// The entry of a directory that a name means. The directory is kept open
// from the look on, and every later look at the entry and its open are made
// in it, so that a directory or link renamed into the name's path meanwhile
// leads nowhere else.
struct Entry {
    int directory = AT_FDCWD;      // kept open; the working directory for a name without one
    std::string listing;           // the name's directory part as given, "" for none
    bool directory_known = false;  // whether directory_status is filled in
    struct stat directory_status;
    std::string name;     // the entry within the directory
    bool exists = false;  // else `name` is the last component as given
    struct stat status;   // of the entry itself, a link not followed
    // A link of the system's own (see kernel_link) that the open follows:
    // `status` is then that of the file it leads to.
    bool system_link = false;
    int links = 0;  // followed so far for this name

    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { release(); }

    void enter(int fd) {
        release();
        directory = fd;
    }
    void release() {
        if (directory >= 0) sys::close(directory);
        directory = AT_FDCWD;
        directory_known = false;
    }
};

io_status look_at_directory(Entry* e) {
    if (e->directory_known) return io::ok;
    if (sys::fstatat(e->directory, ".", &e->directory_status, 0) != 0) return failure(Op::other);
    e->directory_known = true;
    return io::ok;
}

// The links of /proc are the system's own: what they lead to may have no
// name at all (a pipe, as /dev/stdin often is), so the open follows them
// itself, unless the link's text is a plain path. No user can plant an
// entry there.
bool kernel_link(int directory, const std::string& text) {
#ifdef __linux__
    if (text[0] == '/') return false;
    struct statfs fs;
    int known = directory == AT_FDCWD ? sys::statfs(".", &fs) : sys::fstatfs(directory, &fs);
    return known == 0 && fs.f_type == PROC_SUPER_MAGIC;
#else
    (void)directory;
    (void)text;
    return false;
#endif
}

// The text of the link `name` in the entry's directory, which is the one
// looked at as `st`: refused where another user may have planted it (see
// shared), and counted against a loop.
io_status link_text(Entry* e, const std::string& name, const struct stat& st, std::string* text) {
    io_status code = look_at_directory(e);
    if (code != io::ok) return code;
    if (shared(e->directory_status) && !trusted(st, e->directory_status)) return io::access_denied;
    if (++e->links > most_links) return io_code(ELOOP, Op::other);
    std::vector<char> buffer(PATH_MAX);
    ssize_t n = sys::readlinkat(e->directory, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) return failure(Op::other);
    if (static_cast<size_t>(n) == buffer.size()) return io_code(ENAMETOOLONG, Op::other);
    text->assign(buffer.data(), static_cast<size_t>(n));
    return text->empty() ? io_code(ENOENT, Op::other) : io::ok;
}

// The name's parts between slashes, last first, so that the next one to
// take is at the back.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    size_t end = path.size();
    while (end > 0) {
        size_t slash = path.rfind('/', end - 1);
        size_t start = slash == std::string::npos ? 0 : slash + 1;
        if (end > start) parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        end = slash;
    }
    return parts;
}

io_status enter_root(Entry* e) {
    int fd = sys::openat(AT_FDCWD, "/", step_flags);
    if (fd == -1) return failure(Op::other);
    e->enter(fd);
    return io::ok;
}

// Goes from the entry's directory (from the root when `path` starts with a
// slash) to the directory that `path` names, one component at a time, as the
// system's look-up goes: ".." is the parent of the directory reached, and a
// link is followed where it stands. A link in a shared directory is followed
// only when it is the caller's or the directory owner's; anyone's else is
// refused, since it may lead a program to a place of the planter's choice.
io_status descend(Entry* e, const std::string& path) {
    std::vector<std::string> rest = components(path);
    if (!path.empty() && path[0] == '/') {
        io_status code = enter_root(e);
        if (code != io::ok) return code;
    }
    while (!rest.empty()) {
        std::string part = rest.back();
        rest.pop_back();
        if (part == ".") continue;
        int fd = sys::openat(e->directory, part.c_str(), step_flags);
        if (fd != -1) {
            e->enter(fd);
            continue;
        }
        if (errno != ENOTDIR && errno != ELOOP) return failure(Op::other);
        struct stat st;
        if (sys::fstatat(e->directory, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return failure(Op::other);
        }
        if (!S_ISLNK(st.st_mode)) return io_code(ENOTDIR, Op::other);
        std::string text;
        io_status code = link_text(e, part, st, &text);
        if (code != io::ok) return code;
        if (kernel_link(e->directory, text)) {
            fd = sys::openat(e->directory, part.c_str(), step_flags & ~O_NOFOLLOW);
            if (fd == -1) return failure(Op::other);
            e->enter(fd);
            continue;
        }
        std::vector<std::string> more = components(text);
        rest.insert(rest.end(), more.begin(), more.end());
        if (text[0] == '/') {
            code = enter_root(e);
            if (code != io::ok) return code;
        }
    }
    return io::ok;
}

// Of several entries that differ only in letter case, the first in byte
// order of names that may be used. Only the names are read through the
// directory part as given; each one found is looked at in the directory
// kept open. A listing that cannot be opened or read to its end is a
// failure: taken as one without the entry, it would make a name that is
// held seem free.
io_status other_case(Entry* e) {
    DIR* d = sys::opendir(e->listing.empty() ? "." : e->listing.c_str());
    if (d == nullptr) return failure(Op::other);
    std::string wanted = upper_case(e->name);
    std::vector<std::string> matches;
    errno = 0;
    while (struct dirent* entry = sys::readdir(d)) {
        if (upper_case(entry->d_name) == wanted) matches.push_back(entry->d_name);
    }
    io_status code = errno != 0 ? failure(Op::other) : io::ok;
    sys::closedir(d);
    if (code != io::ok) return code;
    std::sort(matches.begin(), matches.end());
    for (const std::string& match : matches) {
        struct stat st;
        if (sys::fstatat(e->directory, match.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (shared(e->directory_status) && !trusted(st, e->directory_status)) continue;
        e->name = match;
        e->status = st;
        e->exists = true;
        return io::ok;
    }
    return io::ok;
}

// Whether an entry of another letter case may stand in for a missing one.
enum class Case { exact, any };

// Looks at `name` in the entry's directory, a link not followed; with
// Case::any, an entry of another letter case stands in for a missing one.
// The directory is looked at only where its kind decides: for a link, a
// FIFO or a device, and for the look-up by letter case.
io_status look_at_entry(Entry* e, const std::string& name, Case letter_case) {
    e->name = name;
    e->exists = false;
    e->system_link = false;
    if (sys::fstatat(e->directory, name.c_str(), &e->status, AT_SYMLINK_NOFOLLOW) == 0) {
        e->exists = true;
        if (!leads_elsewhere(e->status)) return io::ok;
        io_status code = look_at_directory(e);
        if (code != io::ok) return code;
        bool planted = shared(e->directory_status) && !trusted(e->status, e->directory_status);
        return planted ? io::access_denied : io::ok;
    }
    if (errno != ENOENT) return failure(Op::other);
    if (letter_case == Case::exact) return io::ok;
    io_status code = look_at_directory(e);
    return code == io::ok ? other_case(e) : code;
}

// The directory that a name's directory part names. Without a link on the
// way, which is the usual case, the system reaches it in one call and
// promises that; otherwise, or where it cannot, step by step.
io_status reach_directory(Entry* e, const std::string& path) {
    if (path.empty()) return io::ok;
#ifdef KELVORN_HAVE_OPENAT2
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = sys::openat2(AT_FDCWD, path.c_str(), &how);
    if (fd != -1) {
        e->enter(static_cast<int>(fd));
        return io::ok;
    }
    // A link on the way, or a system or sandbox without the call.
    if (errno != ELOOP && errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG) {
        return failure(Op::other);
    }
#endif
    return descend(e, path);
}

// Finds the entry that `name` means: the one of that exact name, else one
// of another letter case. Only the last component is looked up so, and a
// name that ends in a slash means its directory itself. Nothing found is
// no failure: `exists` says it. No file can take an empty name, and none a
// name longer than the system takes whole, although the steps here would.
io_status find_entry(const std::string& name, Entry* e) {
    e->exists = false;
    if (name.empty()) return io::file_not_found;
    if (name.size() >= PATH_MAX) return io_code(ENAMETOOLONG, Op::other);
    size_t slash = name.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    e->listing = name.substr(0, base);
    io_status code = reach_directory(e, e->listing);
    if (code != io::ok) return code;
    return look_at_entry(e, base < name.size() ? name.substr(base) : std::string(1, '.'),
                         Case::any);
}

// Follows the entry while it is a link, to what it leads to at last,
// looking at every component on the way as find_entry does, but without
// regard to letter case: that is for the name as given only. A link that
// leads nowhere fails with the code of a missing file.
io_status follow(Entry* e) {
    bool followed = false;
    while (e->exists && S_ISLNK(e->status.st_mode)) {
        followed = true;
        std::string text;
        io_status code = link_text(e, e->name, e->status, &text);
        if (code != io::ok) return code;
        if (kernel_link(e->directory, text)) {
            if (sys::fstatat(e->directory, e->name.c_str(), &e->status, 0) != 0) {
                return failure(Op::other);
            }
            e->system_link = true;
            return io::ok;
        }
        size_t slash = text.rfind('/');
        size_t base = slash == std::string::npos ? 0 : slash + 1;
        code = descend(e, text.substr(0, base));
        if (code == io::ok) {
            code = look_at_entry(e, base < text.size() ? text.substr(base) : std::string(1, '.'),
                                 Case::exact);
        }
        if (code != io::ok) return code;
    }
    return e->exists || !followed ? io::ok : io_code(ENOENT, Op::other);
}

// Looks at what an open descriptor reached: a directory is no file here, and
// it must still be the file looked at before the open.
io_status check_opened(int fd, const Entry& e, struct stat* st) {
    if (sys::fstat(fd, st) != 0) return failure(Op::other);
    bool replaced = st->st_dev != e.status.st_dev || st->st_ino != e.status.st_ino;
    return replaced || S_ISDIR(st->st_mode) ? io::access_denied : io::ok;
}

// Hands the descriptor over on success, else closes it; returns `code`.
io_status keep_or_close(int fd, io_status code, platform::File* file) {
    if (code != io::ok) {
        sys::close(fd);
        return code;
    }
    file->handle = fd;
    return io::ok;
}

// The entry, a link followed already, is opened without following one, and
// a plain file without waiting, so that nothing put in its place after the
// look can lead the open elsewhere or keep it waiting. A FIFO looked at as one is
// waited on when `flags` say so.
int open_entry(const Entry& e, int flags) {
    if (!e.system_link) flags |= O_NOFOLLOW;
    if (S_ISREG(e.status.st_mode)) flags |= O_NONBLOCK;
    return sys::openat(e.directory, e.name.c_str(), flags | O_CLOEXEC);
}

// Reads and writes wait again, as on a descriptor opened without waiting.
io_status wait_from_now_on(int fd) {
    int status = sys::fcntl(fd, F_GETFL);
    if (status == -1 || sys::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1)
        return failure(Op::other);
    return io::ok;
}

io_status open_existing(const Entry& e, platform::Access access, platform::FileKind kind,
                        platform::File* file) {
    bool writing = access == platform::Access::read_write;
    int flags = writing ? O_RDWR : O_RDONLY;
    // Only a stream waits at the open for a FIFO's writer.
    if (kind != platform::FileKind::stream) flags |= O_NONBLOCK;
    int fd = open_entry(e, flags);
    if (fd == -1) return failure(Op::other);
    struct stat st;
    io_status code = check_opened(fd, e, &st);
    // A file that grants nobody write access counts as marked read-only.
    if (code == io::ok && writing && marked_read_only(st)) code = io::access_denied;
    // A FIFO or a device, where any file will do, is then read as it comes:
    // its reads wait as a stream's do.
    if (code == io::ok && !S_ISREG(st.st_mode)) {
        if (kind == platform::FileKind::regular_file) code = io::access_denied;
        if (kind == platform::FileKind::any_file) code = wait_from_now_on(fd);
    }
    return keep_or_close(fd, code, file);
}

// ---- the output, replaced whole ----

// A FIFO or a device cannot be replaced: it is written directly, opened
// without waiting so that a FIFO with no reader fails at once; writes then
// block as usual.
io_status open_directly(const Entry& e, platform::File* file) {
    int fd = open_entry(e, O_WRONLY | O_NONBLOCK);
    if (fd == -1) return failure(Op::other);
    struct stat st;
    io_status code = check_opened(fd, e, &st);
    if (code == io::ok) code = wait_from_now_on(fd);
    return keep_or_close(fd, code, file);
}

// The output's directory, kept open for reading: the new file is made,
// renamed and flushed relative to it, so that names near the path limit
// work, and it is the directory whose entry was looked at. Another user's
// file in a shared directory is not replaced: the sticky bit lets no one
// else rename over it, and a superuser who did would hand the new SPI patch
// to that user along with the old file's owner.
io_status keep_directory(const Entry& e, platform::Output* output) {
    int fd = sys::openat(e.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) return failure(Op::other);
    struct stat st;
    io_status code = sys::fstat(fd, &st) != 0 ? failure(Op::other) : io::ok;
    bool foreign = e.exists && shared(st) && !trusted(e.status, st);
    if (code == io::ok && foreign) code = io::access_denied;
    if (code != io::ok) {
        sys::close(fd);
        return code;
    }
    output->place.directory.handle = fd;
    output->target = e.name;
    output->replacing = true;
    return io::ok;
}

io_status find_output(const std::string& name, platform::Output* output) {
    Entry e;
    io_status code = find_entry(name, &e);
    if (code == io::ok) code = follow(&e);
    if (code != io::ok) return code;
    if (!e.exists) return keep_directory(e, output);
    if (S_ISDIR(e.status.st_mode)) return io::access_denied;
    if (!S_ISREG(e.status.st_mode)) return open_directly(e, &output->file);
    // Reached through a link of the system's own, it has no directory
    // entry here to replace.
    if (e.system_link || marked_read_only(e.status)) return io::access_denied;
    // A file that this user may not write is refused as it would be if it
    // were written in place.
    if (sys::faccessat(e.directory, e.name.c_str(), W_OK, 0) != 0) return failure(Op::other);
    return keep_directory(e, output);
}

// The rename that does not replace, where the system and the file system
// have it; EEXIST tells that the name holds something. Elsewhere the plain
// rename, after the look that found the name free.
int rename_without_replacing(int dir, const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (sys::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
    return sys::renameat(dir, from, dir, to);
}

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
    uint64_t x = platform::mix_bits(static_cast<uint64_t>(nanoseconds(now)));
    x = platform::mix_bits(x ^ static_cast<uint64_t>(sys::getpid()));
    x = platform::mix_bits(x ^ ++calls);
    x = platform::mix_bits(x ^ reinterpret_cast<uintptr_t>(&calls));
    return platform::mix_bits(x ^ reinterpret_cast<uintptr_t>(&now));
}

}  // namespace

namespace platform {

io_status open_file(const std::string& name, Access access, FileKind kind, File* file) {
    file->handle = -1;
    Entry e;
    io_status code = find_entry(name, &e);
    if (code == io::ok) code = follow(&e);
    if (code != io::ok) return code;
    if (!e.exists) return io::file_not_found;
    return open_existing(e, access, kind, file);
}

io_status open_output(const std::string& name, Output* output) {
    *output = Output();
    io_status code = find_output(name, output);
    if (code != io::ok) close_output(output);
    return code;
}

io_status create_new_file(Output* output, bool* taken) {
    int dir = fd_of(output->place.directory);
    int fd =
        sys::openat(dir, output->new_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    *taken = fd == -1 && errno == EEXIST;
    if (fd == -1) return failure(Op::other);
    output->file.handle = fd;
    return io::ok;
}

io_status reopen_new_file(Output* output) {
    int fd = sys::openat(fd_of(output->place.directory), output->new_name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) return failure(Op::other);
    output->file.handle = fd;
    return io::ok;
}

// An advisory lock on the directory kept open: it goes with the descriptor,
// so neither a stop nor a kill leaves anything behind. It covers the whole
// directory, which costs another name's run no more than a short wait. Anyone
// who may open the directory may hold such a lock, so it is only tried,
// never waited on, and the tries stop at the run's bound.
io_status take_turn(Output* output, bool* given) {
    *given = false;
    int dir = fd_of(output->place.directory);
    uint32_t pause_ms = 1;
    for (;;) {
        if (sys::flock(dir, LOCK_EX | LOCK_NB) == 0) break;
        // A file system without locks (some network ones) takes no turns.
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL || errno == EBADF) break;
        if (errno != EWOULDBLOCK) return failure(Op::other);
        uint32_t& waited = output->place.turn_waited_ms;
        if (waited >= turn_wait_ms) return io::ok;
        pause_ms = std::min({pause_ms, turn_wait_ms - waited, uint32_t{50}});
        struct timespec pause = {0, static_cast<long>(pause_ms) * 1000000};
        // Woken early by a signal that is held back, it simply tries again.
        sys::nanosleep(&pause);
        waited += pause_ms;
        pause_ms *= 2;
    }
    *given = true;
    return io::ok;
}

void give_back_turn(Output* output) {
    sys::unlock(fd_of(output->place.directory));
}

void remove_new_file(const Output& output) {
    sys::unlinkat(fd_of(output.place.directory), output.new_name.c_str(), 0);
}

io_status open_replaced(const Output& output, Holding* holding, File* old) {
    old->handle = -1;
    *holding = Holding::nothing;
    int fd = sys::openat(fd_of(output.place.directory), output.target.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1 && errno == ENOENT) return io::ok;
    // A link now stands where the file was.
    if (fd == -1 && errno == ELOOP) {
        *holding = Holding::other;
        return io::ok;
    }
    if (fd == -1) return failure(Op::other);
    struct stat st, directory;
    if (sys::fstat(fd, &st) != 0 || sys::fstat(fd_of(output.place.directory), &directory) != 0) {
        return keep_or_close(fd, failure(Op::other), old);
    }
    // Another user's file, come to the name in a shared directory during the
    // run, is theirs to keep, as one found at the start is.
    bool foreign = shared(directory) && !trusted(st, directory);
    *holding = S_ISREG(st.st_mode) && !foreign ? Holding::regular_file : Holding::other;
    return keep_or_close(fd, io::ok, old);
}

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

// The last look: the name must still hold the file that was compared, as
// it was then, or still nothing. Within the turn no run of these programs
// changes it, and in a shared directory nobody else may rename over a file
// that is not theirs.
namespace {
io_status last_look(int dir, const char* to, const FileState* replaced, bool* changed) {
    struct stat st, directory;
    int looked = sys::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW);
    if (looked != 0 && errno != ENOENT) return failure(Op::other);
    if (replaced == nullptr || looked != 0) {
        *changed = (replaced == nullptr) != (looked != 0);
        return io::ok;
    }
    if (sys::fstat(dir, &directory) != 0) return failure(Op::other);
    bool foreign = shared(directory) && !trusted(st, directory);
    *changed = !S_ISREG(st.st_mode) || foreign || state_of(st) != *replaced;
    return io::ok;
}
}  // namespace

io_status put_in_place(const Output& output, const FileState* replaced, bool* changed) {
    *changed = false;
    int dir = fd_of(output.place.directory);
    const char* from = output.new_name.c_str();
    const char* to = output.target.c_str();
    io_status code = last_look(dir, to, replaced, changed);
    if (code != io::ok || *changed) return code;
    // From a rename that succeeds on, the run ends with its own lines.
    defer_signals();
    int moved = replaced != nullptr ? sys::renameat(dir, from, dir, to)
                                    : rename_without_replacing(dir, from, to);
    if (moved == 0) defer_signals_until_exit();
    int error = errno;
    allow_signals();
    errno = error;
    if (moved != 0) {
        *changed = replaced == nullptr && errno == EEXIST;
        return *changed ? io::ok : failure(Op::write);
    }
    // The rename itself reaches the medium only with its directory. Some
    // file systems cannot flush a directory and say so with EINVAL.
    if (sys::fsync(dir) != 0 && errno != EINVAL) return failure(Op::write);
    return io::ok;
}

// The directory was only read; closing it cannot lose anything.
void close_output(Output* output) {
    if (output->place.directory.handle != -1) sys::close(fd_of(output->place.directory));
    output->place.directory.handle = -1;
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
    *state = state_of(st);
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

// A descriptor of its own on the same directory: the output's goes when the
// output is discarded or put in place, and the side file may outlive both.
io_status keep_place(const Output& output, SideFile* side) {
    int fd = sys::openat(fd_of(output.place.directory), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) return failure(Op::other);
    side->place.directory.handle = fd;
    return io::ok;
}

void release_place(SideFile* side) {
    if (side->place.directory.handle != -1) sys::close(fd_of(side->place.directory));
    side->place.directory.handle = -1;
}

// The output's own exclusive create, in the side file's directory.
io_status create_side_file(SideFile* side, bool* taken) {
    Output beside;
    beside.place = side->place;
    beside.new_name = side->name;
    io_status code = create_new_file(&beside, taken);
    if (code != io::ok) return code;
    side->file = beside.file;
    code = file_state(side->file, &side->identity);
    if (code != io::ok) {
        sys::unlinkat(fd_of(side->place.directory), side->name.c_str(), 0);
        sys::close(fd_of(side->file));
        side->file.handle = -1;
    }
    return code;
}

// Whether the directory holds `name` in any letter case, as the look-up of
// names would find it: the name is the user's to see, and another spelling
// of it would be taken for it.
io_status held_in_any_case(int dir, const std::string& name, bool* held) {
    *held = false;
    struct stat st;
    if (sys::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        *held = true;
        return io::ok;
    }
    if (errno != ENOENT) return failure(Op::other);
    int fd = sys::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) return failure(Op::other);
    DIR* d = sys::fdopendir(fd);
    if (d == nullptr) {
        io_status code = failure(Op::other);
        sys::close(fd);
        return code;
    }
    std::string wanted = upper_case(name);
    errno = 0;
    while (struct dirent* entry = sys::readdir(d)) {
        if (upper_case(entry->d_name) == wanted) *held = true;
    }
    // Read only in part, the listing cannot tell the name free.
    io_status code = errno != 0 ? failure(Op::other) : io::ok;
    sys::closedir(d);
    return code;
}

// The rename that never replaces; where the system or the file system lacks
// it, a second name made with link, which never replaces either, and the
// first one removed.
int move_without_replacing(int dir, const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (sys::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
    if (sys::linkat(dir, from, dir, to, 0) != 0) return -1;
    sys::unlinkat(dir, from, 0);
    return 0;
}

io_status claim_name(SideFile* side, const std::string& name, bool* taken) {
    int dir = fd_of(side->place.directory);
    io_status code = held_in_any_case(dir, name, taken);
    if (code != io::ok || *taken) return code;
    if (move_without_replacing(dir, side->name.c_str(), name.c_str()) != 0) {
        *taken = errno == EEXIST;
        return *taken ? io::ok : failure(Op::write);
    }
    side->name = name;
    // Some file systems cannot flush a directory and say so with EINVAL.
    if (sys::fsync(dir) != 0 && errno != EINVAL) return failure(Op::write);
    return io::ok;
}

// fstatat and unlinkat are both safe in a signal handler.
void remove_side_file(const SideFile& side) {
    int dir = fd_of(side.place.directory);
    struct stat st;
    if (dir == -1 || sys::fstatat(dir, side.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (static_cast<uint64_t>(st.st_dev) != side.identity.volume ||
        static_cast<uint64_t>(st.st_ino) != side.identity.index) {
        return;
    }
    sys::unlinkat(dir, side.name.c_str(), 0);
}

bool new_file_pending(const Output& output) {
    struct stat st;
    return sys::fstatat(fd_of(output.place.directory), output.new_name.c_str(), &st,
                        AT_SYMLINK_NOFOLLOW) == 0;
}

std::string directory_shown(const SideFile& side, const std::string& typed) {
    int dir = fd_of(side.place.directory);
    struct stat given, kept;
    if (sys::stat(typed.empty() ? "." : typed.c_str(), &given) != 0 ||
        sys::fstat(dir, &kept) != 0 ||
        (given.st_dev == kept.st_dev && given.st_ino == kept.st_ino)) {
        return typed;
    }
    // Reached through a link that leads to another directory.
    std::vector<char> path(PATH_MAX);
    std::string link = "/proc/self/fd/" + std::to_string(dir);
    ssize_t n = sys::readlink(link.c_str(), path.data(), path.size());
    if (n <= 0 || static_cast<size_t>(n) == path.size() || path[0] != '/') return typed;
    std::string shown(path.data(), static_cast<size_t>(n));
    return shown == "/" ? shown : shown + "/";
}

}  // namespace platform
