// The POSIX platform's reads and writes of one block, which platform.hpp
// declares, defined inline for every caller: a stream's loop then returns
// from the C library's read or write straight into itself, as a plain copy
// loop does, not through a frame of the platform's own. Only the end of
// posix/calls.hpp includes this, which platform.hpp includes.
#pragma once

namespace posix {

// What a write that stored only part of the block leaves: the rest, written
// on until it is stored or the medium takes nothing more (posix/files.cpp).
io_status write_rest(int fd, const uint8_t* data, size_t count, size_t* stored);

}  // namespace posix

namespace platform {

inline io_status read_block(File file, uint8_t* data, size_t count, size_t* received) {
    *received = 0;
    ssize_t n = sys::read(static_cast<int>(file.handle), data, count);
    if (n < 0) return sys::failure(sys::Op::read);
    *received = static_cast<size_t>(n);
    return io::ok;
}

// One write stores the whole block but on a full medium, so the caller
// returns from that write; a write that stores nothing ends it.
inline io_status write_block(File file, const uint8_t* data, size_t count, size_t* stored) {
    int fd = static_cast<int>(file.handle);
    ssize_t n = sys::write(fd, data, count);
    if (n < 0) {
        *stored = 0;
        return sys::failure(sys::Op::write);
    }
    *stored = static_cast<size_t>(n);
    if (n == 0 || *stored == count) return io::ok;
    return posix::write_rest(fd, data, count, stored);
}

}  // namespace platform
