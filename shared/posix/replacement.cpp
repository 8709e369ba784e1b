// The output replaced whole on POSIX systems: a new file made beside the
// name in the directory kept open, the turn at the name, the last look and
// the rename; and a file of the run's own beside the output.
#include <limits.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "posix/internal.hpp"

namespace {

using platform::OwnedFile;
using posix::fd_of;
using posix::marked_read_only;
using posix::owned;
using posix::shared;
using posix::trusted;
using sys::failure;
using sys::Op;

int directory_of(const platform::OutputDirectory& place) {
    return fd_of(place.directory.get());
}

// A FIFO or a device cannot be replaced: it is written directly, opened
// without waiting so that a FIFO with no reader fails at once; writes then
// block as usual.
io_status open_directly(const posix::Entry& e, OwnedFile* file) {
    OwnedFile opened = posix::open_entry(e, O_WRONLY | O_NONBLOCK);
    if (!opened.is_open()) return failure(Op::other);
    int fd = fd_of(opened.get());
    struct stat st;
    io_status code = posix::check_opened(fd, e, &st);
    if (code == io::ok) code = posix::clear_nonblocking(fd);
    if (code == io::ok) *file = std::move(opened);
    return code;
}

// The output's directory, kept open for reading: the new file is made,
// renamed and flushed relative to it, so that names near the path limit
// work, and it is the directory whose entry was looked at. Another user's
// file in a shared directory is not replaced: the sticky bit lets no one
// else rename over it, and a superuser who did would hand the new SPI patch
// to that user along with the old file's owner.
io_status keep_directory(const posix::Entry& e, platform::OutputOwner* output) {
    OwnedFile directory = owned(sys::openat(e.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.is_open()) return failure(Op::other);
    struct stat st;
    if (sys::fstat(fd_of(directory.get()), &st) != 0) return failure(Op::other);
    if (e.exists && shared(st) && !trusted(e.status, st)) return io::access_denied;
    output->reset(new platform::Output);
    (*output)->place.directory = std::move(directory);
    (*output)->target = e.name;
    return io::ok;
}

// The exclusive create of a new file beside the output, the output's own and
// the side file's.
io_status create_exclusively(int dir, const std::string& name, OwnedFile* file, bool* taken) {
    int fd = sys::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    *taken = fd == -1 && errno == EEXIST;
    if (fd == -1) return failure(Op::other);
    *file = owned(fd);
    return io::ok;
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

// The last look: the name must still hold the file that was compared, as
// it was then, or still nothing. Within the turn no run of these programs
// changes it, and in a shared directory nobody else may rename over a file
// that is not theirs.
io_status last_look(int dir, const char* to, const platform::FileState* replaced, bool* changed) {
    struct stat st, directory;
    int looked = sys::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW);
    if (looked != 0 && errno != ENOENT) return failure(Op::other);
    if (replaced == nullptr || looked != 0) {
        *changed = (replaced == nullptr) != (looked != 0);
        return io::ok;
    }
    if (sys::fstat(dir, &directory) != 0) return failure(Op::other);
    bool foreign = shared(directory) && !trusted(st, directory);
    *changed = !S_ISREG(st.st_mode) || foreign || posix::state_of(st) != *replaced;
    return io::ok;
}

}  // namespace

namespace platform {

void OutputDelete::operator()(Output* output) const {
    close_output(output);
    delete output;
}

void OutputDirectoryDelete::operator()(OutputDirectory* place) const {
    delete place;
}

io_status open_output(const std::string& name, OutputOwner* output, OwnedFile* direct) {
    output->reset();
    posix::Entry e;
    io_status code = posix::reach(name, &e);
    if (code != io::ok) return code;
    if (!e.exists) return keep_directory(e, output);
    if (S_ISDIR(e.status.st_mode)) return io::access_denied;
    if (!S_ISREG(e.status.st_mode)) return open_directly(e, direct);
    // Reached through a link of the system's own, it has no directory
    // entry here to replace.
    if (e.system_link || marked_read_only(e.status)) return io::access_denied;
    // A file that this user may not write is refused as it would be if it
    // were written in place.
    if (sys::faccessat(e.directory, e.name.c_str(), W_OK, 0) != 0) return failure(Op::other);
    return keep_directory(e, output);
}

const std::string& target_name(const Output& output) {
    return output.target;
}

io_status create_new_file(Output* output, const std::string& new_name, OwnedFile* file,
                          bool* taken) {
    io_status code = create_exclusively(directory_of(output->place), new_name, file, taken);
    if (code == io::ok) output->new_name = new_name;
    return code;
}

io_status reopen_new_file(const Output& output, OwnedFile* file) {
    *file = owned(sys::openat(directory_of(output.place), output.new_name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return file->is_open() ? io::ok : failure(Op::other);
}

// An advisory lock on the directory kept open: it goes with the descriptor,
// so neither a stop nor a kill leaves anything behind. It covers the whole
// directory, which costs another name's run no more than a short wait. Anyone
// who may open the directory may hold such a lock, so it is only tried,
// never waited on, and the tries stop at the run's bound.
io_status lock_for_rename(Output* output, bool* given) {
    *given = false;
    int dir = directory_of(output->place);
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

void unlock_after_rename(Output* output) {
    sys::unlock(directory_of(output->place));
}

void remove_new_file(const Output& output) {
    sys::unlinkat(directory_of(output.place), output.new_name.c_str(), 0);
}

io_status open_under_name(const Output& output, NameHolds* holding, File* old) {
    old->handle = -1;
    *holding = NameHolds::nothing;
    int fd = sys::openat(directory_of(output.place), output.target.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1 && errno == ENOENT) return io::ok;
    // A link now stands where the file was.
    if (fd == -1 && errno == ELOOP) {
        *holding = NameHolds::other;
        return io::ok;
    }
    if (fd == -1) return failure(Op::other);
    OwnedFile opened = owned(fd);
    struct stat st, directory;
    if (sys::fstat(fd, &st) != 0 || sys::fstat(directory_of(output.place), &directory) != 0) {
        return failure(Op::other);
    }
    // Another user's file, come to the name in a shared directory during the
    // run, is theirs to keep, as one found at the start is.
    bool foreign = shared(directory) && !trusted(st, directory);
    *holding = S_ISREG(st.st_mode) && !foreign ? NameHolds::regular_file : NameHolds::other;
    if (*holding == NameHolds::regular_file) *old = opened.release();
    return io::ok;
}

io_status rename_if_unchanged(const Output& output, const FileState* replaced, bool* changed) {
    *changed = false;
    int dir = directory_of(output.place);
    const char* from = output.new_name.c_str();
    const char* to = output.target.c_str();
    io_status code = last_look(dir, to, replaced, changed);
    if (code != io::ok || *changed) return code;
    // From a rename that succeeds on, the run ends with its own lines: the
    // signals stay deferred until the exit, by a second defer that nothing
    // allows.
    defer_signals();
    int moved = replaced != nullptr ? sys::renameat(dir, from, dir, to)
                                    : rename_without_replacing(dir, from, to);
    if (moved == 0) defer_signals();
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
    output->place.directory.reset();
}

// ---- a file of the run's own beside the output ----

// A descriptor of its own on the same directory: the output's goes when the
// output is discarded or put in place, and the side file may outlive both.
io_status keep_place(const Output& output, SideFile* side) {
    OwnedFile directory =
        owned(sys::openat(directory_of(output.place), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.is_open()) return failure(Op::other);
    side->place.reset(new OutputDirectory);
    side->place->directory = std::move(directory);
    return io::ok;
}

// The directory was only read; closing it cannot lose anything.
void release_place(SideFile* side) {
    side->place.reset();
}

// The output's own exclusive create, in the side file's directory.
io_status create_side_file(SideFile* side, bool* taken) {
    int dir = directory_of(*side->place);
    OwnedFile made;
    io_status code = create_exclusively(dir, side->name, &made, taken);
    if (code == io::ok) code = file_state(made.get(), &side->identity);
    if (code == io::ok) {
        side->file = made.release();
    } else if (made.is_open()) {
        sys::unlinkat(dir, side->name.c_str(), 0);
    }
    return code;
}

io_status claim_name(SideFile* side, const std::string& name, bool* taken) {
    int dir = directory_of(*side->place);
    io_status code = posix::held_in_any_case(dir, name, taken);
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
    if (!side.place) return;
    int dir = directory_of(*side.place);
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
    return sys::fstatat(directory_of(output.place), output.new_name.c_str(), &st,
                        AT_SYMLINK_NOFOLLOW) == 0;
}

std::string directory_shown(const SideFile& side, const std::string& typed) {
    int dir = directory_of(*side.place);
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
