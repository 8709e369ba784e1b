// The IPS and SPI patch formats: fields, their big-endian values, the head of
// a record, the texts that frame a patch, and the one reader of records.
// Every other file that reads or writes a patch does it through these.
//
// An IPS patch is "PATCH", records (3-byte offset, 2-byte size, data; or a
// size of 0, a 2-byte run length and one value byte), then "EOF". An SPI
// patch is the same with normal records only, followed by the 3-byte length
// trailer: the program file's length before patching.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "services.hpp"

constexpr std::string_view header_text = "PATCH";
constexpr std::string_view marker_text = "EOF";
inline const std::string patch_header{header_text};
inline const std::string patch_marker{marker_text};

// The widths of the fields.
constexpr uint8_t header_width = header_text.size();
constexpr uint8_t offset_width = 3;
constexpr uint8_t size_width = 2;
constexpr uint8_t run_length_width = 2;
constexpr uint8_t length_trailer_width = 3;
// The marker stands where a record's offset field would.
constexpr uint8_t marker_width = marker_text.size();
static_assert(marker_width == offset_width);
// A record's offset and size fields, back to back.
constexpr uint8_t record_head_width = offset_width + size_width;
// What ends an SPI patch: the marker, then the length trailer.
constexpr uint8_t spi_tail_width = marker_width + length_trailer_width;

// The offset field that reads as the marker: a record cannot start here.
// A field's bytes are its value's, so records may be read and written by value.
constexpr int32_t marker_offset = 0x454F46;
static_assert(marker_offset == (marker_text[0] << 16 | marker_text[1] << 8 | marker_text[2]));

// The largest record the formats hold, and the longest program file whose
// length the trailer holds.
constexpr int32_t largest_record = 0xFFFF;
constexpr int32_t largest_length = 0xFFFFFF;

// ---- fields in memory ----

// The unsigned big-endian value of `width` bytes, 0 to 3: every field of the
// formats is read through it.
constexpr int32_t big_endian_value(const uint8_t* bytes, uint8_t width) {
    int32_t value = 0;
    for (int i = 0; i < width; i++) value = value * 256 + bytes[i];
    return value;
}

// A record's offset and size; a size of 0 announces a run-length record,
// whose run length and value byte follow the head.
struct RecordHead {
    int32_t offset = 0;
    int32_t size = 0;
};

// The offset and the size's first byte are the head's first four bytes,
// which compilers load at once: a patch of many small records reads a head
// for each.
constexpr RecordHead record_head(const uint8_t* bytes) {
    uint32_t first = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                     static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    return {static_cast<int32_t>(first >> 8), static_cast<int32_t>((first & 0xFF) << 8 | bytes[4])};
}
static_assert(offset_width == 3 && size_width == 2);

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

// ---- records on a stream ----

// A record as the reader has found it so far.
struct PatchRecord {
    enum class Kind {
        normal,     // `size` bytes of data follow the head (or its size is still to be read)
        run,        // `size` bytes of `value` (once the run's fields are read)
        marker,     // the offset field reads as the marker: the records end
        cut_short,  // the file ended within a field
    };
    Kind kind = Kind::normal;
    int32_t offset = 0;
    int32_t size = 0;
    uint8_t value = 0;
};

// Reads a patch's header and records, field by field, from a source that
// hands over spans of at least one byte (`Span read_span(size_t most, Here)`)
// and says whether a byte came from past the file's end (`bool ran_out()`):
// past its end a ByteReader yields 0x1A bytes, which would make up a record
// that is not there. A field is read whole, as that many single bytes would
// be, and the end is asked after it, so that a caller can stop before the
// next field asks the file again. The steps are apart because kelvorn
// judges an offset before it reads the size behind it.
//
// A record's data is the caller's to read from the source; skip_data drops
// it. Every call passes on its caller's place for the fatal line.
template <typename Source>
class RecordReader {
  public:
    explicit RecordReader(Source& source) : source_(source) {}

    // Whether the file starts with the header. All its bytes are read
    // whatever the first ones are; none of them is 0x1A, so one from past
    // the end never matches.
    bool read_header(Here here = Here::current()) {
        uint8_t bytes[header_width];
        read_bytes(bytes, header_width, here);
        return memcmp(bytes, header_text.data(), header_width) == 0;
    }

    // The next offset field: the marker, a record's offset, or cut short.
    PatchRecord read_offset(Here here = Here::current()) {
        PatchRecord record;
        record.offset = read_value(offset_width, here);
        if (source_.ran_out()) {
            record.kind = PatchRecord::Kind::cut_short;
        } else if (record.offset == marker_offset) {
            record.kind = PatchRecord::Kind::marker;
        }
        return record;
    }

    // The size field behind a record's offset: a normal record, a run whose
    // fields follow, or cut short.
    void read_size(PatchRecord& record, Here here = Here::current()) {
        record.size = read_value(size_width, here);
        if (source_.ran_out()) {
            record.kind = PatchRecord::Kind::cut_short;
        } else {
            record.kind = record.size == 0 ? PatchRecord::Kind::run : PatchRecord::Kind::normal;
        }
    }

    // A run's length and value byte, behind its size field.
    void read_run(PatchRecord& record, Here here = Here::current()) {
        record.size = read_value(run_length_width, here);
        read_bytes(&record.value, 1, here);
        if (source_.ran_out()) record.kind = PatchRecord::Kind::cut_short;
    }

    // The rest of a record's head behind its offset: the size, and a run's
    // fields unless the size was cut short.
    void read_rest(PatchRecord& record, Here here = Here::current()) {
        read_size(record, here);
        if (record.kind == PatchRecord::Kind::run) read_run(record, here);
    }

    // A whole head: the marker, a record up to its data, or cut short.
    PatchRecord read_record(Here here = Here::current()) {
        PatchRecord record = read_offset(here);
        if (record.kind == PatchRecord::Kind::normal) read_rest(record, here);
        return record;
    }

    // Drops `count` bytes of data; false when the file ends first, after the
    // read that finds the end.
    bool skip_data(int32_t count, Here here = Here::current()) {
        while (count > 0) {
            count -= static_cast<int32_t>(source_.read_span(count, here).size());
            if (source_.ran_out()) return false;
        }
        return true;
    }

    // Whether a byte handed over so far came from past the file's end.
    bool cut_short() const { return source_.ran_out(); }

    // The length trailer, behind a marker whose place says that it ends the
    // file.
    int32_t read_length(Here here = Here::current()) {
        return read_value(length_trailer_width, here);
    }

    // The length held by exactly three bytes that end the file, behind a
    // marker; -1 when the rest of the file is not three bytes. Common
    // patchers cut the patched file to it, and an SPI patch keeps the
    // program file's length there. The end is asked before each byte and
    // after the last (`bool at_end(Here)`), so at most one byte more than
    // the three is read.
    int32_t read_trailing_length(Here here = Here::current()) {
        uint8_t bytes[length_trailer_width];
        for (uint8_t& byte : bytes) {
            if (source_.at_end(here)) return -1;
            read_bytes(&byte, 1, here);
        }
        return source_.at_end(here) ? big_endian_value(bytes, length_trailer_width) : -1;
    }

  private:
    void read_bytes(uint8_t* into, size_t count, const Here& here) {
        while (count > 0) {
            Span bytes = source_.read_span(count, here);
            memcpy(into, bytes.data(), bytes.size());
            into += bytes.size();
            count -= bytes.size();
        }
    }

    // The value is taken from the spans as they come, as big_endian_value
    // takes it from bytes: a field's two or three bytes are not worth a copy.
    int32_t read_value(uint8_t width, const Here& here) {
        int32_t value = 0;
        for (size_t left = width; left > 0;) {
            Span bytes = source_.read_span(left, here);
            for (uint8_t byte : bytes) value = value * 256 + byte;
            left -= bytes.size();
        }
        return value;
    }

    Source& source_;
};

// ---- fields onto bytes ----

// Puts the low `width` bytes of `value`, 0 to 3, most significant first:
// every field of the formats is written through it.
constexpr void put_big_endian(uint8_t* out, int32_t value, uint8_t width) {
    for (int k = width - 1; k >= 0; k--) {
        *out++ = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * k));
    }
}

// The same bytes appended to a string.
void append_big_endian(std::string& out, int32_t value, uint8_t width);

// The head of a normal record.
void append_record_head(std::string& out, int32_t offset, int32_t size);

void append_length_trailer(std::string& out, int32_t program_length);

// ---- fields onto a writer ----

// The bytes that the appends above make, handed to the writer in one span.
// Inline, with the fields' widths fixed: a patch of many small records
// writes a head for each.
[[gnu::always_inline]] inline void write_record_head(ByteWriter& out, int32_t offset, int32_t size,
                                                     Here here = Here::current()) {
    uint8_t head[record_head_width];
    put_big_endian(head, offset, offset_width);
    put_big_endian(head + offset_width, size, size_width);
    out.write_span(head, record_head_width, here);
}

inline void write_length_trailer(ByteWriter& out, int32_t program_length,
                                 Here here = Here::current()) {
    uint8_t trailer[length_trailer_width];
    put_big_endian(trailer, program_length, length_trailer_width);
    out.write_span(trailer, length_trailer_width, here);
}
