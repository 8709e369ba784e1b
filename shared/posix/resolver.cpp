// The look-up of names on POSIX systems: the entry of a directory that a
// name means, found component by component where a link stands on the way,
// by letter case where the exact name is missing, and with the shared
// directories' rule for entries that another user may have planted.
#include <limits.h>
#ifdef __linux__
#include <linux/magic.h>
#endif

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "posix/internal.hpp"
// The letter-case look-up folds names as the programs fold them.
#include "text.hpp"

namespace posix {
namespace {

using sys::failure;
using sys::io_code;
using sys::Op;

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
// regard to letter case: that is for the name as given only.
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

}  // namespace

io_status reach(const std::string& name, Entry* e) {
    io_status code = find_entry(name, e);
    return code == io::ok ? follow(e) : code;
}

io_status check_opened(int fd, const Entry& e, struct stat* st) {
    if (sys::fstat(fd, st) != 0) return failure(Op::other);
    bool replaced = st->st_dev != e.status.st_dev || st->st_ino != e.status.st_ino;
    return replaced || S_ISDIR(st->st_mode) ? io::access_denied : io::ok;
}

platform::OwnedFile open_entry(const Entry& e, int flags) {
    if (!e.system_link) flags |= O_NOFOLLOW;
    if (S_ISREG(e.status.st_mode)) flags |= O_NONBLOCK;
    return owned(sys::openat(e.directory, e.name.c_str(), flags | O_CLOEXEC));
}

io_status clear_nonblocking(int fd) {
    int status = sys::fcntl(fd, F_GETFL);
    if (status == -1 || sys::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
        return failure(Op::other);
    }
    return io::ok;
}

io_status held_in_any_case(int dir, const std::string& name, bool* held) {
    *held = false;
    struct stat st;
    if (sys::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        *held = true;
        return io::ok;
    }
    if (errno != ENOENT) return failure(Op::other);
    platform::OwnedFile listed = owned(sys::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed.is_open()) return failure(Op::other);
    DIR* d = sys::fdopendir(fd_of(listed.get()));
    if (d == nullptr) return failure(Op::other);
    // The listing has the descriptor now, and closes it with itself.
    listed.release();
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

namespace {

io_status open_existing(const Entry& e, platform::Access access, platform::FileKind kind,
                        platform::File* file) {
    bool writing = access == platform::Access::read_write;
    int flags = writing ? O_RDWR : O_RDONLY;
    // Only a stream waits at the open for a FIFO's writer.
    if (kind != platform::FileKind::stream) flags |= O_NONBLOCK;
    platform::OwnedFile opened = open_entry(e, flags);
    if (!opened.is_open()) return failure(Op::other);
    int fd = fd_of(opened.get());
    struct stat st;
    io_status code = check_opened(fd, e, &st);
    // A file that grants nobody write access counts as marked read-only.
    if (code == io::ok && writing && marked_read_only(st)) code = io::access_denied;
    // A FIFO or a device, where any file will do, is then read as it comes:
    // its reads wait as a stream's do.
    if (code == io::ok && !S_ISREG(st.st_mode)) {
        if (kind == platform::FileKind::regular_file) code = io::access_denied;
        if (kind == platform::FileKind::any_file) code = clear_nonblocking(fd);
    }
    if (code == io::ok) *file = opened.release();
    return code;
}

}  // namespace

}  // namespace posix

namespace platform {

io_status open_file(const std::string& name, Access access, FileKind kind, File* file) {
    file->handle = -1;
    posix::Entry e;
    io_status code = posix::reach(name, &e);
    if (code != io::ok) return code;
    if (!e.exists) return io::file_not_found;
    return posix::open_existing(e, access, kind, file);
}

}  // namespace platform
