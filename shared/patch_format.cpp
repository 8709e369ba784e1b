#include "patch_format.hpp"

void append_big_endian(std::string& out, int32_t value, uint8_t width) {
    for (int k = width - 1; k >= 0; k--) {
        out += static_cast<char>(static_cast<uint32_t>(value) >> (8 * k));
    }
}

void append_record_head(std::string& out, int32_t offset, int32_t size) {
    append_big_endian(out, offset, offset_width);
    append_big_endian(out, size, size_width);
}

void append_length_trailer(std::string& out, int32_t program_length) {
    append_big_endian(out, program_length, length_trailer_width);
}
