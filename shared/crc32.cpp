#include "crc32.hpp"

#include <array>

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// The remainder of each byte value, and of each byte value followed by one
// to seven zero bytes: eight bytes are then taken in one step, eight
// lookups that do not wait on each other instead of eight that each wait
// on the last. Worked out by the compiler: no table is built at run time.
constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; bit++) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (size_t k = 1; k < 8; k++) {
        for (uint32_t n = 0; n < 256; n++) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
    }
    return t;
}

constexpr Tables tables = make_tables();

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t count) {
    uint32_t c = ~crc;
    size_t i = 0;
    // The bytes are read one by one, so that the order of the machine's
    // words does not matter.
    for (; i + 8 <= count; i += 8) {
        const uint8_t* d = data + i;
        uint32_t low = c ^ (uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 |
                            uint32_t{d[3]} << 24);
        c = tables[7][low & 0xFF] ^ tables[6][(low >> 8) & 0xFF] ^ tables[5][(low >> 16) & 0xFF] ^
            tables[4][low >> 24] ^ tables[3][d[4]] ^ tables[2][d[5]] ^ tables[1][d[6]] ^
            tables[0][d[7]];
    }
    for (; i < count; i++) c = tables[0][(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

std::string crc32_text(uint32_t crc) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text(8, '0');
    for (int i = 7; i >= 0; i--, crc >>= 4) text[static_cast<size_t>(i)] = digits[crc & 0xF];
    return text;
}
