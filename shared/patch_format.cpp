#include "patch_format.hpp"

// As that many write_byte calls would: each block that a field fills is
// written out before the next byte is put.
void write_big_endian(ByteWriter& out, int32_t value, uint8_t width, Here here) {
    uint8_t bytes[offset_width];
    for (int k = 0; k < width; k++) {
        bytes[k] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * (width - 1 - k)));
    }
    out.write_span(bytes, width, here);
}

void write_record_head(ByteWriter& out, int32_t offset, int32_t size, Here here) {
    write_big_endian(out, offset, offset_width, here);
    write_big_endian(out, size, size_width, here);
}

void write_length_trailer(ByteWriter& out, int32_t program_length, Here here) {
    write_big_endian(out, program_length, length_trailer_width, here);
}
