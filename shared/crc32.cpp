#include "crc32.hpp"

#include <array>

namespace {

// The polynomial with its bits reflected, as the register holds it: bit 31
// is the coefficient of x^0.
constexpr uint32_t polynomial = 0xEDB88320u;

constexpr size_t slices = 16;
using Tables = std::array<std::array<uint32_t, 256>, slices>;

// The remainder of each byte value, and of each byte value followed by one
// to fifteen zero bytes: sixteen bytes are then taken in one step, sixteen
// lookups that do not wait on each other instead of sixteen that each wait
// on the last. Worked out by the compiler: no table is built at run time.
constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; bit++) c = (c & 1) != 0 ? polynomial ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (size_t k = 1; k < slices; k++) {
        for (uint32_t n = 0; n < 256; n++) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
    }
    return t;
}

constexpr Tables tables = make_tables();

// Four bytes in the order of a little-endian word, read one by one so that
// the order of the machine's words does not matter.
uint32_t word_at(const uint8_t* d) {
    return uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24;
}

// The lookups of a word whose last byte stands `after` bytes before the end
// of the step.
uint32_t word_step(uint32_t w, size_t after) {
    return tables[after + 3][w & 0xFF] ^ tables[after + 2][(w >> 8) & 0xFF] ^
           tables[after + 1][(w >> 16) & 0xFF] ^ tables[after][w >> 24];
}

// `c` is the register itself, inverted from the sum the callers see.
uint32_t tables_step(uint32_t c, const uint8_t* data, size_t count) {
    size_t i = 0;
    // Whole words, split into bytes by shifts: a load for each byte would
    // double the loads, which on x86-64 set the pace more than the lookups'
    // arithmetic.
    for (; i + slices <= count; i += slices) {
        const uint8_t* d = data + i;
        c = word_step(c ^ word_at(d), 12) ^ word_step(word_at(d + 4), 8) ^
            word_step(word_at(d + 8), 4) ^ word_step(word_at(d + 12), 0);
    }
    for (; i < count; i++) c = tables[0][(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t count) {
    return ~tables_step(~crc, data, count);
}

std::string crc32_text(uint32_t crc) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text(8, '0');
    for (int i = 7; i >= 0; i--, crc >>= 4) text[static_cast<size_t>(i)] = digits[crc & 0xF];
    return text;
}
