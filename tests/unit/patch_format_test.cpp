// The field codec: reading fixed-width big-endian fields from both kinds of
// byte source, the text comparison, and writing fields back.
#include "patch_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit_support.hpp"

namespace {

using namespace std::string_literals;

using unit::read_file;
using unit::write_file;

struct FieldCase {
    std::string bytes;  // the file, read from its start
    uint8_t width;
    std::string raw;
    int32_t value;
};

const std::vector<FieldCase> field_cases = {
    {"\x00\x00\x10"s, 3, "\x00\x00\x10"s, 16},
    {"\xFF\xFF", 2, "\xFF\xFF", 65535},
    {"\xFF\xFF\xFF", 3, "\xFF\xFF\xFF", 16777215},
    {"\x01\x80", 2, "\x01\x80", 0x0180},
    {"\x01\x23\x45\x67", 3, "\x01\x23\x45", 0x012345},
    {"\x7F", 1, "\x7F", 0x7F},
    {"PATCH", 5, "PATCH", 0},
    {"\xFF\xFF\xFF\xFF\xFF", 5, "\xFF\xFF\xFF\xFF\xFF", 0},
    {"abc", 0, "", 0},
    // Past the end a ByteReader yields 0x1A, which counts like any byte.
    {"\x01", 3, "\x01\x1A\x1A", 0x011A1A},
};

class ReadField : public unit::InScratchDir {};

TEST_F(ReadField, FromByteReaderGivesRawBytesAndValue) {
    for (const FieldCase& c : field_cases) {
        SCOPED_TRACE(testing::Message() << "width " << int{c.width} << ", raw " << c.raw);
        write_file(path("f"), c.bytes);
        ByteReader reader;
        ASSERT_EQ(reader.open(path("f")), 0);
        PatchField field = read_field(reader, c.width);
        EXPECT_EQ(field.raw, c.raw);
        EXPECT_EQ(field.value, c.value);
        // Exactly `width` bytes were taken: the next read continues right behind them.
        uint8_t next =
            c.width < c.bytes.size() ? static_cast<uint8_t>(c.bytes[c.width]) : end_of_file_byte;
        EXPECT_EQ(reader.read_byte(), next);
        reader.close();
    }
}

TEST_F(ReadField, FromRecordFileStartsAtTheCurrentPosition) {
    for (const FieldCase& c : field_cases) {
        if (c.raw.size() > c.bytes.size()) continue;  // a RecordFile's end is fatal
        SCOPED_TRACE(testing::Message() << "width " << int{c.width} << ", raw " << c.raw);
        write_file(path("f"), "\x99\x98" + c.bytes);
        RecordFile file;
        ASSERT_EQ(file.open(path("f"), Access::read_only), 0);
        file.seek(2);
        PatchField field = read_field(file, c.width);
        EXPECT_EQ(field.raw, c.raw);
        EXPECT_EQ(field.value, c.value);
        file.close();
    }
}

TEST_F(ReadField, FromRecordFilePastItsEndIsFatal) {
    write_file(path("f"), "\x45\x4F\x46\x00");
    Here here = Here::current();
    unit::ChildResult result = unit::run_child_to_file(path("out"), [&] {
        start_services(0, nullptr);
        RecordFile file;
        if (file.open(path("f"), Access::read_only) != 0) return;
        file.seek(2);
        read_field(file, 3, here);
    });
    EXPECT_TRUE(result.exited_with(100)) << result;
    EXPECT_EQ(result.output, unit::fatal_line(100, here.line()));
}

TEST(PatchFieldCompare, MatchesRawBytesExactlyAndCaseSensitively) {
    struct Case {
        std::string raw;
        int32_t value;
        std::string text;
        bool equal;
    };
    const Case cases[] = {
        {"EOF", 0x454F46, patch_marker, true},
        {"eof", 0x656F66, patch_marker, false},
        {"EoF", 0x456F46, patch_marker, false},
        {"EO", 0x454F, patch_marker, false},
        {"EOF\x00"s, 0, patch_marker, false},
        {"PATCH", 0, patch_header, true},
        {"patch", 0, patch_header, false},
        {"xPATC", 0, patch_header, false},
        // The value takes no part: a field whose value differs still matches on its bytes.
        {"EOF", 0, patch_marker, true},
    };
    for (const Case& c : cases) {
        PatchField field{c.raw, c.value};
        EXPECT_EQ(field == c.text, c.equal) << "raw \"" << c.raw << "\" against " << c.text;
    }
}

class WriteBigEndian : public unit::InScratchDir {};

TEST_F(WriteBigEndian, WritesTheLowBytesMostSignificantFirstAndReadsBack) {
    struct Case {
        int32_t value;
        uint8_t width;
        std::string bytes;
    };
    const Case cases[] = {
        {0x0180, 2, "\x01\x80"},
        {0x00FF, 2, "\x00\xFF"s},
        {0xFFFF, 2, "\xFF\xFF"},
        {0x012345, 3, "\x01\x23\x45"},
        {0x01C0F0, 3, "\x01\xC0\xF0"},
        {0x00FF80, 3, "\x00\xFF\x80"s},
        {0, 3, "\x00\x00\x00"s},
        {0xFFFFFF, 3, "\xFF\xFF\xFF"},
        {0x10000, 2, "\x00\x00"s},  // only the low bytes survive
        {0x1234567, 3, "\x23\x45\x67"},
        {0x1FF, 1, "\xFF"},
        {0x7FFFFFFF, 0, ""},
        // Wider than the value: zeros in front.
        {0x7F020304, 5, "\x00\x7F\x02\x03\x04"s},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "value " << c.value << ", width " << int{c.width});
        // A file of its own: a commit replaces no file of other contents.
        std::string f = path("f" + std::to_string(n++));
        ByteWriter out;
        ASSERT_EQ(out.create(f), 0);
        write_big_endian(out, c.value, c.width);
        EXPECT_TRUE(out.commit());
        EXPECT_EQ(read_file(f), c.bytes);

        // A field wider than three bytes has no value.
        ByteReader in;
        ASSERT_EQ(in.open(f), 0);
        int32_t low = c.width > 3 ? 0 : c.value & ((1 << (8 * c.width)) - 1);
        EXPECT_EQ(read_field(in, c.width).value, low);
        in.close();

        // The same bytes in memory, and the same value back from them.
        uint8_t bytes[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        put_big_endian(bytes, c.value, c.width);
        EXPECT_EQ(std::string(bytes, bytes + c.width), c.bytes);
        EXPECT_EQ(bytes[c.width], 0xEE) << "a byte put past the field";
        if (c.width <= 3) {
            EXPECT_EQ(big_endian_value(bytes, c.width), low);
        }
    }
}

// The head of a record in memory, as the walker's quick path and the tests'
// patch builders read and write it.
TEST(RecordHead, OffsetThenSizeBigEndianBothWays) {
    struct Case {
        std::string bytes;
        int32_t offset, size;
    };
    const Case cases[] = {
        {"\x00\x00\x10\x00\x03"s, 0x10, 3},         {"\x01\x23\x45\x01\x80"s, 0x012345, 0x0180},
        {"\x00\x01\x00\x00\x00"s, 0x100, 0},  // a run-length record follows
        {"\xFF\xFF\xFF\xFF\xFF", 0xFFFFFF, 0xFFFF}, {"EOF\x00\x01"s, marker_offset, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", size " << c.size);
        auto bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
        RecordHead head = record_head(bytes);
        EXPECT_EQ(head.offset, c.offset);
        EXPECT_EQ(head.size, c.size);
        uint8_t put[record_head_width + 1] = {};
        put[record_head_width] = 0xEE;
        put_record_head(put, c.offset, c.size);
        EXPECT_EQ(std::string(put, put + record_head_width), c.bytes);
        EXPECT_EQ(put[record_head_width], 0xEE);
    }
}

// Records that cover a run of bytes: no record may start at the offset that
// reads as the marker, and none may exceed the largest size.
TEST(RecordsOverARun, NeverStartAtTheMarkerOffsetNorExceedTheLargestSize) {
    EXPECT_EQ(record_start(0), 0);
    EXPECT_EQ(record_start(marker_offset - 1), marker_offset - 1);
    EXPECT_EQ(record_start(marker_offset), marker_offset - 1);
    EXPECT_EQ(record_start(marker_offset + 1), marker_offset + 1);
    struct Case {
        int32_t at, end, size;
    };
    const Case cases[] = {
        {0, 0, 0},
        {0, 10, 10},
        {0, largest_record, largest_record},
        {0, largest_record + 1, largest_record},
        {100, 0x1000000, largest_record},
        // The next record would start at the marker offset: one byte less.
        {marker_offset - largest_record, 0x1000000, largest_record - 1},
        {marker_offset - largest_record, marker_offset + 1, largest_record - 1},
        // Across the marker offset, or ending there when nothing follows.
        {marker_offset - 1, 0x1000000, largest_record},
        {marker_offset - 5, marker_offset + 1, 6},
        {marker_offset - 5, marker_offset, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(record_size_up_to(c.at, c.end), c.size) << "from " << c.at << " to " << c.end;
    }
    // Records laid end to end from any start before the marker offset
    // cover the run whole and step over the marker offset.
    for (int32_t from : {marker_offset - 2 * largest_record, marker_offset - 1, marker_offset}) {
        int32_t at = record_start(from);
        const int32_t end = marker_offset + 3 * largest_record;
        while (at < end) {
            int32_t size = record_size_up_to(at, end);
            ASSERT_GT(size, 0) << "stuck at " << at;
            ASSERT_NE(at, marker_offset);
            at += size;
        }
        EXPECT_EQ(at, end);
    }
}

class TrailingLength : public unit::InScratchDir {};

// Three bytes that end the file after a marker: a truncation length in an IPS
// patch, the length trailer in an SPI patch. Any other number of bytes is no
// length, and a 0x1A byte counts like any other.
TEST_F(TrailingLength, ExactlyThreeBytesToTheEndOrNone) {
    struct Case {
        std::string rest;
        int32_t length;
    };
    const Case cases[] = {
        {"", -1},
        {"\x01", -1},
        {"\x01\x02", -1},
        {"\x01\x23\x45", 0x012345},
        {"\x00\x00\x00"s, 0},
        {"\x1A\x1A\x1A", 0x1A1A1A},
        {"\xFF\xFF\xFF", 0xFFFFFF},
        {"\x01\x23\x45\x67", -1},
        {"\x01\x23\x45" + std::string(300, 'x'), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rest.size() << " bytes after the marker");
        // Across a block's end as well as within one block.
        for (size_t before : {size_t{8}, size_t{126}}) {
            write_file(path("f"), std::string(before, 'p') + c.rest);
            ByteReader in;
            ASSERT_EQ(in.open(path("f")), 0);
            for (size_t i = 0; i < before; i++) in.read_byte();
            EXPECT_EQ(read_trailing_length(in), c.length);
            in.close();
        }
    }
}

TEST_F(WriteBigEndian, LengthTrailerIsThreeBytesAndNothingElse) {
    struct Case {
        int32_t length;
        std::string bytes;
    };
    const Case cases[] = {
        {0, "\x00\x00\x00"s},
        {0x012345, "\x01\x23\x45"},
        {0xFFFFFF, "\xFF\xFF\xFF"},
        {0x1A, "\x00\x00\x1A"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length);
        std::string f = path("f" + std::to_string(c.length));
        ByteWriter out;
        ASSERT_EQ(out.create(f), 0);
        out.write_bytes(patch_marker);
        write_length_trailer(out, c.length);
        EXPECT_TRUE(out.commit());
        EXPECT_EQ(read_file(f), patch_marker + c.bytes);
    }
}

}  // namespace
