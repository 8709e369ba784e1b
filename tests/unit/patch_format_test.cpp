// The field codec: big-endian values read from and appended to bytes in
// memory, the heads of records, records over a run, and the length behind
// the marker. The reading of records from a stream is record_reader_test's.
#include "patch_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit_support.hpp"

namespace {

using namespace std::string_literals;

using unit::write_file;

TEST(BigEndian, AppendsTheLowBytesMostSignificantFirstAndReadsBack) {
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "value " << c.value << ", width " << int{c.width});
        // After the bytes already there.
        std::string out = "x";
        append_big_endian(out, c.value, c.width);
        EXPECT_EQ(out, "x" + c.bytes);

        // The value back from the bytes, but for what did not fit.
        int32_t low = c.value & ((1 << (8 * c.width)) - 1);
        EXPECT_EQ(big_endian_value(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.width), low);
    }
}

// The head of a record: read from memory, as the walker's quick path reads
// it, and appended.
TEST(BigEndian, RecordHeadIsOffsetThenSizeBothWays) {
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
        std::string out;
        append_record_head(out, c.offset, c.size);
        EXPECT_EQ(out, c.bytes);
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
            EXPECT_EQ(RecordReader<ByteReader>(in).read_trailing_length(), c.length);
            in.close();
        }
    }
}

TEST(BigEndian, LengthTrailerIsThreeBytesAndNothingElse) {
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
        std::string out = patch_marker;
        append_length_trailer(out, c.length);
        EXPECT_EQ(out, patch_marker + c.bytes);
    }
}

}  // namespace
