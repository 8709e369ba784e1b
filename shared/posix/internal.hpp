// What the POSIX platform files share among themselves, behind
// platform.hpp: what an output keeps, the states of files, the shared
// directories' rule, and the look-up of names that open_file and
// open_output both make.
#pragma once

#include <string>

#include "platform.hpp"
#include "posix/calls.hpp"

namespace platform {

// Where an output's names stand.
struct OutputDirectory {
    OwnedFile directory;          // the directory, kept open: names are made relative to it,
                                  // and the turn is a lock on it
    uint32_t turn_waited_ms = 0;  // what the run's tries for a turn have waited so far
};

struct Output {
    OutputDirectory place;
    std::string target;    // in the directory: the name that the new file replaces
    std::string new_name;  // in the directory: the new file's own name, once it is made
};

}  // namespace platform

namespace posix {

inline int fd_of(platform::File file) {
    return static_cast<int>(file.handle);
}

inline int64_t nanoseconds(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline platform::FileState state_of(const struct stat& st) {
    platform::FileState state;
    state.volume = static_cast<uint64_t>(st.st_dev);
    state.index = static_cast<uint64_t>(st.st_ino);
    state.length = st.st_size;
    state.modified = nanoseconds(st.st_mtim);
    state.changed = nanoseconds(st.st_ctim);
    state.positioned = S_ISREG(st.st_mode);
    return state;
}

inline bool marked_read_only(const struct stat& st) {
    return (st.st_mode & 0222) == 0;
}

// ---- the shared directories' rule ----

// A directory that anyone may write, whose sticky bit keeps each user's
// entries to that user: /tmp and its like.
inline bool shared(const struct stat& directory) {
    return (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
}

// Whom an entry of a shared directory may belong to for it to be used beyond
// a plain file opened under its exact name.
inline bool trusted(const struct stat& entry, const struct stat& directory) {
    return entry.st_uid == sys::geteuid() || entry.st_uid == directory.st_uid;
}

// The owner of a descriptor just opened, none where the open failed (with
// errno as it left it).
inline platform::OwnedFile owned(int fd) {
    return platform::OwnedFile(platform::File{fd});
}

// ---- names: the entry of a directory that a name means (resolver.cpp) ----

// The entry of a directory that a name means. The directory is kept open
// from the look on, and every later look at the entry and its open are made
// in it, so that a directory or link renamed into the name's path meanwhile
// leads nowhere else.
struct Entry {
    int directory = AT_FDCWD;      // the working directory for a name without one
    platform::OwnedFile kept;      // `directory` kept open, where it is not the working one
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

    // Goes on to the directory `fd`, which the entry keeps from here on in
    // place of the one it had.
    void enter(int fd) {
        kept.reset(platform::File{fd});
        directory = fd;
        directory_known = false;
    }
};

// Finds the entry that `name` reaches: the one of that exact name, else one
// of another letter case, followed while it is a link to what it leads to at
// last. Only the name as given is looked up by letter case, and only its
// last component; a name that ends in a slash means its directory itself.
// Nothing found is no failure: `exists` says it, and `name` is then the last
// component as given. A link that leads nowhere fails with the code of a
// missing file.
io_status reach(const std::string& name, Entry* e);

// Looks at what an open descriptor reached: a directory is no file here, and
// it must still be the file looked at before the open.
io_status check_opened(int fd, const Entry& e, struct stat* st);

// The entry, a link followed already, is opened without following one, and
// a plain file without waiting, so that nothing put in its place after the
// look can lead the open elsewhere or keep it waiting. A FIFO looked at as
// one is waited on when `flags` say so. None is open where the open failed,
// with errno as it left it.
platform::OwnedFile open_entry(const Entry& e, int flags);

// Reads and writes wait again, as on a descriptor opened without waiting.
io_status clear_nonblocking(int fd);

// Whether the directory holds `name` in any letter case, as the look-up of
// names would find it: the name is the user's to see, and another spelling
// of it would be taken for it.
io_status held_in_any_case(int dir, const std::string& name, bool* held);

}  // namespace posix
