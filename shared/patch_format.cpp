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

namespace {

template <typename Source>
PatchField read_any(Source& source, uint8_t width, const Here& here) {
    PatchField field;
    for (int i = 0; i < width; i++) {
        uint8_t byte = source.read_byte(here);
        field.raw += static_cast<char>(byte);
        if (width <= 3) field.value = field.value * 256 + byte;
    }
    return field;
}

}  // namespace

PatchField read_field(ByteReader& source, uint8_t width, Here here) {
    return read_any(source, width, here);
}

PatchField read_field(RecordFile& source, uint8_t width, Here here) {
    return read_any(source, width, here);
}

// Past the end a ByteReader yields 0x1A like a byte of the file, so the end
// is asked for before each byte and after the last.
int32_t read_trailing_length(ByteReader& source, Here here) {
    int32_t length = 0;
    for (int i = 0; i < length_trailer_width; i++) {
        if (source.at_end(here)) return -1;
        length = length * 256 + source.read_byte(here);
    }
    return source.at_end(here) ? length : -1;
}
