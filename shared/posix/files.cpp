// Open files on POSIX systems: their reads, writes, states and closes, the
// console, and what a replaced file keeps of its owner, rights and extended
// attributes.
#include <algorithm>
#include <string>
#include <vector>

#include "block_copy.hpp"
#include "posix/internal.hpp"

namespace {

using posix::fd_of;
using sys::failure;
using sys::Op;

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

}  // namespace

namespace posix {

io_status write_rest(int fd, const uint8_t* data, size_t count, size_t* stored) {
    size_t rest = 0;
    io_status code = write_all(fd, data + *stored, count - *stored, &rest);
    *stored += rest;
    return code;
}

}  // namespace posix

namespace platform {

io_status read_block_at(File file, uint64_t position, uint8_t* data, size_t count,
                        size_t* received) {
    *received = 0;
    ssize_t n = sys::pread(fd_of(file), data, count, static_cast<off_t>(position));
    if (n < 0) return failure(Op::read);
    *received = static_cast<size_t>(n);
    return io::ok;
}

io_status write_block_at(File file, uint64_t position, const uint8_t* data, size_t count,
                         size_t* stored) {
    return write_all(fd_of(file), data, count, stored, static_cast<int64_t>(position));
}

io_status copy_blocks(File from, File to, uint8_t* block, size_t size, size_t* held,
                      int64_t* copied) {
    auto read = [from](uint8_t* data, size_t count, size_t* received) {
        return read_block(from, data, count, received);
    };
    auto write = [to](const uint8_t* data, size_t count, size_t* stored) {
        return write_block(to, data, count, stored);
    };
    return copy_through_block(read, write, block, size, held, copied);
}

// A copy in the system that fails on the medium's account fails the run;
// anything else says the system offers no such copy for these files, and
// the program writes the bytes itself.
[[maybe_unused]] bool medium_failure(int error) {
    return error == EIO || error == ENOSPC || error == EDQUOT || error == EFBIG;
}

io_status share_extents(File from, File to, bool* shared) {
    *shared = false;
#ifdef __linux__
    if (sys::clone_file(fd_of(to), fd_of(from)) == 0) {
        *shared = true;
        return io::ok;
    }
    if (medium_failure(errno)) return failure(Op::write);
#else
    (void)from, (void)to;
#endif
    return io::ok;
}

// Where the system cannot tell, or a look fails, the rest of the file is
// taken as data: the bytes are read, and read as they are.
void find_data(File file, int64_t position, int64_t length, int64_t* data, int64_t* hole) {
    *data = position;
    *hole = length;
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
    int fd = fd_of(file);
    off_t found = sys::lseek(fd, static_cast<off_t>(position), SEEK_DATA);
    if (found == -1) {
        // No data from the position on: the rest is a hole, which the look
        // for a hole must find right there. Bytes taken for zeros that are
        // not would be lost from the result, so a single answer is not taken
        // on trust.
        if (errno == ENXIO && sys::lseek(fd, static_cast<off_t>(position), SEEK_HOLE) == position) {
            *data = length;
        }
        return;
    }
    *data = std::min<int64_t>(found, length);
    off_t end = sys::lseek(fd, found, SEEK_HOLE);
    if (end != -1) *hole = std::min<int64_t>(end, length);
#else
    (void)file;
#endif
}

io_status set_length(File file, int64_t length) {
    if (sys::ftruncate(fd_of(file), static_cast<off_t>(length)) != 0) return failure(Op::write);
    return io::ok;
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

void OwnedFile::reset(File file) {
    if (file_.handle != -1) sys::close(fd_of(file_));
    file_ = file;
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

// ---- what a replaced file keeps ----

// The owner goes first, since a change of owner clears the set-user-ID and
// set-group-ID bits, and the rights last, since they set the access control
// list's mask. Where the list did not go over, the group's bits of the old
// rights are that mask, wider than the group's own entry: they are left out.
io_status copy_owner_and_rights(File old, File replacement) {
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

io_status set_new_file_rights(File replacement) {
    mode_t mask = sys::umask(0);
    sys::umask(mask);
    int ignored = sys::fchmod(fd_of(replacement), 0666 & ~mask);
    (void)ignored;
    return io::ok;
}

}  // namespace platform
