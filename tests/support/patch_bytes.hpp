// Building IPS and SPI patches byte by byte for the tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "patch_format.hpp"
#include "random.hpp"

namespace testing_support {

// `value` as `width` big-endian bytes: the low ones, most significant
// first. Written apart from the programs' own codec, which it checks.
inline std::string be(uint32_t value, uint8_t width) {
    std::string bytes;
    for (int k = width - 1; k >= 0; k--) bytes += static_cast<char>((value >> (8 * k)) & 0xFF);
    return bytes;
}

// A record's offset and size fields.
inline std::string head(uint32_t offset, uint32_t size) {
    return be(offset, offset_width) + be(size, size_width);
}

// Bytes written as hexadecimal pairs with blanks between them, as a dump
// shows them: "50 41 54 43 48".
inline std::string hex(const std::string& pairs) {
    std::string bytes;
    int digits = 0;
    unsigned value = 0;
    for (char c : pairs) {
        if (c == ' ') continue;
        value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        if (++digits == 2) {
            bytes += static_cast<char>(value);
            digits = 0;
            value = 0;
        }
    }
    return bytes;
}

// A normal record (also the only record form of an SPI patch).
inline std::string rec(uint32_t offset, const std::string& data) {
    return head(offset, static_cast<uint32_t>(data.size())) + data;
}

// A run-length record: `run` bytes of `value` from `offset` on.
inline std::string rle(uint32_t offset, uint32_t run, char value) {
    return head(offset, 0) + be(run, run_length_width) + std::string(1, value);
}

inline std::string ips(std::initializer_list<std::string> records) {
    std::string patch = patch_header;
    for (const std::string& r : records) patch += r;
    return patch + patch_marker;
}

// An SPI patch: header, records, marker and the length trailer.
inline std::string spi(std::initializer_list<std::string> records, uint32_t length) {
    std::string patch = patch_header;
    for (const std::string& r : records) patch += r;
    return patch + patch_marker + be(length, length_trailer_width);
}

// `count` bytes, the same in every run and each a prefix of the longer
// ones, for data that must come back byte for byte: seeded, so that no
// stretch repeats another (a read that lands some blocks off shows, as it
// would not in a short cycle); none equal to the one before it (a byte read
// twice or skipped shows); 0x1A, the byte read past the end of a file, at
// every 64th place from the 6th on and nowhere else.
inline std::string pattern(size_t count) {
    Random random(0x5350492D);
    std::string bytes;
    bytes.reserve(count);
    for (size_t i = 0; i < count; i++) {
        char c = '\x1A';
        while (i % 64 != 5 && (c == '\x1A' || (i > 0 && c == bytes[i - 1]))) {
            c = static_cast<char>(random.byte());
        }
        bytes += c;
    }
    return bytes;
}

}  // namespace testing_support
