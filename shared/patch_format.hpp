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

// Writes the low `width` bytes of `value`, most significant first.
void write_big_endian(ByteWriter& out, int32_t value, uint8_t width, Here here = Here::current());

void write_length_trailer(ByteWriter& out, int32_t program_length, Here here = Here::current());
