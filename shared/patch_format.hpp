// The IPS and SPI patch formats: fields, their big-endian values, and the
// texts that frame a patch.
//
// An IPS patch is "PATCH", records (3-byte offset, 2-byte size, data; or a
// size of 0, a 2-byte run length and one value byte), then "EOF". An SPI
// patch is the same with normal records only, followed by the 3-byte length
// trailer: the program file's length before patching.
#pragma once

#include <cstdint>
#include <string>

#include "services.hpp"

inline const std::string patch_header = "PATCH";
inline const std::string patch_marker = "EOF";

// One fixed-width field as read. `value` is the unsigned big-endian value of
// `raw` for widths 1 to 3, and 0 for wider fields.
struct PatchField {
    std::string raw;
    int32_t value = 0;

    bool operator==(const std::string& text) const { return raw == text; }
};

PatchField read_field(ByteReader& source, uint8_t width, Here here = Here::current());
PatchField read_field(RecordFile& source, uint8_t width, Here here = Here::current());

// The unsigned big-endian value of the next `width` bytes, 1 to 3: the same
// bytes as read_field, read without building a field, for the records of a
// patch that may hold a million of them.
inline int32_t read_big_endian(ByteReader& source, uint8_t width, Here here = Here::current()) {
    int32_t value = 0;
    if (source.held() >= width) {
        // All in the block held: taken at once, and no block is read.
        const uint8_t* bytes = source.read_span(width, here).bytes;
        for (int i = 0; i < width; i++) value = value * 256 + bytes[i];
        return value;
    }
    for (int i = 0; i < width; i++) value = value * 256 + source.read_byte(here);
    return value;
}

// Writes the low `width` bytes of `value`, most significant first.
inline void write_big_endian(ByteWriter& out, int32_t value, uint8_t width,
                             Here here = Here::current()) {
    uint32_t bits = static_cast<uint32_t>(value);
    for (int k = width - 1; k >= 0; k--) {
        out.write_byte(k >= 4 ? 0 : static_cast<uint8_t>(bits >> (8 * k)), here);
    }
}

void write_length_trailer(ByteWriter& out, int32_t program_length, Here here = Here::current());
