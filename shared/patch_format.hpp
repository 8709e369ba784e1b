// The IPS and SPI patch formats: fields, their big-endian values, the head of
// a record, and the texts that frame a patch. Every other file that reads or
// writes a patch does it through these.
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

// The widths of the fields.
constexpr uint8_t offset_width = 3;
constexpr uint8_t size_width = 2;
constexpr uint8_t run_length_width = 2;
constexpr uint8_t length_trailer_width = 3;
// A record's offset and size fields, back to back.
constexpr uint8_t record_head_width = offset_width + size_width;

// The offset field that reads as the marker: a record cannot start here.
// A field's bytes are its value's, so records may be read and written by value.
constexpr int32_t marker_offset = 0x454F46;

// The largest record the formats hold, and the longest program file whose
// length the trailer holds.
constexpr int32_t largest_record = 0xFFFF;
constexpr int32_t largest_length = 0xFFFFFF;

// One fixed-width field as read. `value` is the unsigned big-endian value of
// `raw` for widths 1 to 3, and 0 for wider fields.
struct PatchField {
    std::string raw;
    int32_t value = 0;

    bool operator==(const std::string& text) const { return raw == text; }
};

// ---- fields in memory ----

// The unsigned big-endian value of `width` bytes, 0 to 3.
constexpr int32_t big_endian_value(const uint8_t* bytes, uint8_t width) {
    int32_t value = 0;
    for (int i = 0; i < width; i++) value = value * 256 + bytes[i];
    return value;
}

// Puts the low `width` bytes of `value`, most significant first; a width
// above 4 puts zeros in front.
constexpr void put_big_endian(uint8_t* out, int32_t value, uint8_t width) {
    uint32_t bits = static_cast<uint32_t>(value);
    for (int k = width - 1; k >= 0; k--) {
        *out++ = k >= 4 ? 0 : static_cast<uint8_t>(bits >> (8 * k));
    }
}

// A record's offset and size; a size of 0 announces a run-length record,
// whose run length and value byte follow the head.
struct RecordHead {
    int32_t offset = 0;
    int32_t size = 0;
};

constexpr RecordHead record_head(const uint8_t* bytes) {
    return {big_endian_value(bytes, offset_width),
            big_endian_value(bytes + offset_width, size_width)};
}

constexpr void put_record_head(uint8_t* out, int32_t offset, int32_t size) {
    put_big_endian(out, offset, offset_width);
    put_big_endian(out + offset_width, size, size_width);
}

// ---- records that cover a run of bytes ----

// Where records that cover the bytes from `from` on may start: one byte in
// front where `from` reads as the marker.
constexpr int32_t record_start(int32_t from) {
    return from == marker_offset ? from - 1 : from;
}

// How many of the bytes from `at` up to `end` one record holds: at most the
// largest record, and one fewer where the next record would start at the
// offset that reads as the marker.
constexpr int32_t record_size_up_to(int32_t at, int32_t end) {
    int32_t count = end - at < largest_record ? end - at : largest_record;
    if (at + count == marker_offset && at + count < end) count--;
    return count;
}

// ---- fields on the streams ----

PatchField read_field(ByteReader& source, uint8_t width, Here here = Here::current());
PatchField read_field(RecordFile& source, uint8_t width, Here here = Here::current());

// The unsigned big-endian value of the next `width` bytes, 1 to 3: the same
// bytes as read_field, read without building a field, for the records of a
// patch that may hold a million of them.
inline int32_t read_big_endian(ByteReader& source, uint8_t width, Here here = Here::current()) {
    if (source.held() >= width) {
        // All in the block held: taken at once, and no block is read.
        return big_endian_value(source.read_span(width, here).data(), width);
    }
    int32_t value = 0;
    for (int i = 0; i < width; i++) value = value * 256 + source.read_byte(here);
    return value;
}

// The length held by exactly three bytes that end the file, read from the
// position after a marker; -1 when the rest of the file is not three bytes.
// Common patchers cut the patched file to it, and an SPI patch keeps the
// program file's length there. Reads at most one byte more than the three.
int32_t read_trailing_length(ByteReader& source, Here here = Here::current());

// Writes the low `width` bytes of `value`, most significant first.
inline void write_big_endian(ByteWriter& out, int32_t value, uint8_t width,
                             Here here = Here::current()) {
    uint32_t bits = static_cast<uint32_t>(value);
    for (int k = width - 1; k >= 0; k--) {
        out.write_byte(k >= 4 ? 0 : static_cast<uint8_t>(bits >> (8 * k)), here);
    }
}

// The head of a normal record.
inline void write_record_head(ByteWriter& out, int32_t offset, int32_t size,
                              Here here = Here::current()) {
    uint8_t head[record_head_width];
    put_record_head(head, offset, size);
    out.write_span(head, record_head_width, here);
}

void write_length_trailer(ByteWriter& out, int32_t program_length, Here here = Here::current());
