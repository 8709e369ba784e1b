#include "crc32.hpp"

#include <array>

namespace {

// The remainder of each byte value, worked out by the compiler: no table
// is built at run time.
constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; bit++) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> table = make_table();

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t count) {
    uint32_t c = ~crc;
    for (size_t i = 0; i < count; i++) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

std::string crc32_text(uint32_t crc) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text(8, '0');
    for (int i = 7; i >= 0; i--, crc >>= 4) text[static_cast<size_t>(i)] = digits[crc & 0xF];
    return text;
}
