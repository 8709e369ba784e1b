// A copy of a few bytes: most of a patch's records and of an undo's pieces
// are a few bytes long, which a call of the C library's copy costs more than.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline void copy_small(uint8_t* to, const uint8_t* from, size_t count) {
    if (count > 16) {
        memcpy(to, from, count);
        return;
    }
    for (size_t i = 0; i < count; i++) to[i] = from[i];
}
