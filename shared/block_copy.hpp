// The loop of platform::copy_blocks, one for both platforms. Each platform
// hands in its own read and write of a descriptor or handle, which the loop
// calls straight, so that as little runs between two system calls as in a
// plain copy: a return into each frame that a call comes back through costs
// more than the frame's own work.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.hpp"

// `read(data, count, &received)` reads up to `count` bytes, `*received` 0 at
// the end; `write(data, count, &stored)` writes them, `*stored` telling how
// many the file took. Both return an io_status.
template <typename Read, typename Write>
io_status copy_through_block(Read read, Write write, uint8_t* block, size_t size, size_t* held,
                             int64_t* copied) {
    // Kept in locals, which no write to the block can alias.
    size_t filled = *held;
    int64_t count = 0;
    io_status code = io::ok;
    for (;;) {
        size_t received = 0;
        code = read(block + filled, size - filled, &received);
        if (code != io::ok || received == 0) break;
        filled += received;
        count += static_cast<int64_t>(received);
        if (filled < size) continue;
        // The block is gone from it before it is written: a failed one is
        // not kept.
        filled = 0;
        size_t stored = 0;
        code = write(block, size, &stored);
        if (code == io::ok && stored < size) code = io::medium_full;
        if (code != io::ok) break;
    }
    *held = filled;
    *copied = count;
    return code;
}
