// The record reader: the header, records of both forms, the marker, what
// follows it, and a patch cut short in any field or in its data, read from a
// file through a ByteReader (whose end reads as 0x1A bytes) and from memory in
// spans of every size that a source may hand over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patch_format.hpp"
#include "unit_support.hpp"

namespace {

using namespace std::string_literals;
using testing_support::be;
using testing_support::head;
using testing_support::rec;
using testing_support::rle;
using unit::write_file;

// Bytes in memory, handed over at most `step` at a time, and past their end
// the byte a ByteReader yields there, as a file would.
class MemorySource {
  public:
    MemorySource(const std::string& bytes, size_t step) : bytes_(bytes), step_(step) {}
    Span read_span(size_t most, Here = Here::current()) {
        if (at_ >= bytes_.size()) {
            ran_out_ = true;
            return {&end_of_file_byte, 1};
        }
        size_t count = std::min({most, step_, bytes_.size() - at_});
        auto span = Span(reinterpret_cast<const uint8_t*>(bytes_.data()) + at_, count);
        at_ += count;
        return span;
    }
    bool ran_out() const { return ran_out_; }
    bool at_end(Here = Here::current()) const { return at_ >= bytes_.size(); }
    size_t at() const { return at_; }

  private:
    const std::string& bytes_;
    size_t step_;
    size_t at_ = 0;
    bool ran_out_ = false;
};

// What the reader finds in a whole patch, as kelvorn's walk asks for it: the
// offset, then the rest of the head, then the data dropped; after the marker,
// the length that exactly three bytes give (-1 for none).
template <typename Source>
std::string read_all(Source& source) {
    RecordReader<Source> records(source);
    if (!records.read_header()) return "no header";
    std::string found;
    for (;;) {
        PatchRecord record = records.read_offset();
        if (record.kind == PatchRecord::Kind::cut_short) return found + "cut short";
        if (record.kind == PatchRecord::Kind::marker) {
            return found + "marker " + std::to_string(records.read_trailing_length());
        }
        // The offset stands whole before anything behind it is read.
        found += "@" + std::to_string(record.offset) + " ";
        records.read_rest(record);
        if (record.kind == PatchRecord::Kind::cut_short) return found + "cut short";
        if (record.kind == PatchRecord::Kind::run) {
            found += "run " + std::to_string(record.size) + " of " + std::to_string(record.value);
        } else {
            found += "data " + std::to_string(record.size);
            if (!records.skip_data(record.size)) return found + " cut short";
        }
        found += ", ";
    }
}

struct ReadCase {
    std::string name;
    std::string patch;
    std::string found;
};

const std::vector<ReadCase> read_cases = {
    {"header only", "PATCH", "cut short"},
    {"header and marker", "PATCHEOF", "marker -1"},
    {"lower-case header", "patchEOF", "no header"},
    {"header cut short", "PATC", "no header"},
    {"header with one letter in lower case", "PATChEOF", "no header"},
    {"header one byte late", "xPATCHEOF", "no header"},
    // Only the marker's own bytes end the records: in other letters it is an offset.
    {"marker in lower case", "PATCHeof", "@6647654 cut short"},
    {"marker in mixed case", "PATCHEoF" + be(1, 2) + "q" + "EOF", "@4550470 data 1, marker -1"},
    {"empty file", "", "no header"},
    {"normal record", "PATCH" + rec(0x10, "abc") + "EOF", "@16 data 3, marker -1"},
    {"run-length record", "PATCH" + rle(0x100, 0x0102, 'x') + "EOF",
     "@256 run 258 of 120, marker -1"},
    {"empty run", "PATCH" + rle(5, 0, 'x') + "EOF", "@5 run 0 of 120, marker -1"},
    {"largest fields", "PATCH" + head(0xFFFFFF, 0) + "\xFF\xFF\xFF" + "EOF",
     "@16777215 run 65535 of 255, marker -1"},
    {"0x1A bytes inside the file are bytes", "PATCH" + rec(0x1A1A1A, "\x1A") + "EOF",
     "@1710618 data 1, marker -1"},
    {"marker in a field of a record is data", "PATCH" + rec(0, "EOF") + "EOF",
     "@0 data 3, marker -1"},
    {"truncation length after the marker", "PATCH" + rec(1, "z") + "EOF" + be(0x012345, 3),
     "@1 data 1, marker 74565"},
    {"length of 0x1A bytes", "PATCHEOF\x1A\x1A\x1A", "marker 1710618"},
    {"two bytes after the marker", "PATCHEOF\x01\x02", "marker -1"},
    {"four bytes after the marker", "PATCHEOF\x01\x02\x03\x04", "marker -1"},
    {"offset cut short after one byte", "PATCH\x00"s, "cut short"},
    {"offset cut short after two bytes", "PATCH\x00\x00"s, "cut short"},
    {"marker cut short", "PATCHEO", "cut short"},
    {"size cut short: the offset is known", "PATCH" + be(0x100, 3) + "\x00"s, "@256 cut short"},
    {"size missing", "PATCH" + be(0x100, 3), "@256 cut short"},
    {"run length cut short", "PATCH" + head(7, 0) + "\x01", "@7 cut short"},
    {"run value missing", "PATCH" + head(7, 0) + "\x00\x04"s, "@7 cut short"},
    {"data cut short", "PATCH" + head(9, 4) + "ab", "@9 data 4 cut short"},
    {"data whole, marker missing", "PATCH" + rec(9, "abcd"), "@9 data 4, cut short"},
    {"data ends in 0x1A bytes of its own", "PATCH" + rec(9, "\x1A\x1A") + "EOF",
     "@9 data 2, marker -1"},
};

class RecordReaderTest : public unit::InScratchDir {};

TEST_F(RecordReaderTest, FromMemoryInSpansOfAnySize) {
    for (const ReadCase& c : read_cases) {
        for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{128}}) {
            SCOPED_TRACE(testing::Message() << c.name << ", spans of " << step);
            MemorySource source(c.patch, step);
            EXPECT_EQ(read_all(source), c.found);
        }
    }
}

// A record of data in front puts every field of the case across a block's
// end in turn.
TEST_F(RecordReaderTest, FromAFileWithTheFieldsAcrossABlocksEnd) {
    for (const ReadCase& c : read_cases) {
        if (c.found == "no header") continue;
        for (size_t pad = 110; pad <= 128; pad++) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << pad << " bytes in front");
            write_file(path("f"), "PATCH" + rec(0, std::string(pad, 'p')) + c.patch.substr(5));
            ByteReader in;
            ASSERT_EQ(in.open(path("f")), 0);
            EXPECT_EQ(read_all(in), "@0 data " + std::to_string(pad) + ", " + c.found);
            in.close();
        }
    }
    for (const ReadCase& c : read_cases) {
        SCOPED_TRACE(c.name);
        write_file(path("f"), c.patch);
        ByteReader in;
        ASSERT_EQ(in.open(path("f")), 0);
        EXPECT_EQ(read_all(in), c.found);
        in.close();
    }
}

// A field is read whole, as its bytes one by one would be, and nothing
// behind it: the next byte is the source's next.
TEST(RecordReaderSteps, EachStepTakesItsFieldsAndNoMore) {
    const std::string patch = "PATCH" + head(0x123456, 0) + be(0x0203, 2) + "v" + head(1, 2) +
                              "dd" + "EOF" + be(0x0A0B0C, 3) + "!";
    MemorySource source(patch, 2);
    RecordReader<MemorySource> records(source);
    EXPECT_TRUE(records.read_header());
    EXPECT_EQ(source.at(), 5u);
    PatchRecord run = records.read_offset();
    EXPECT_EQ(run.kind, PatchRecord::Kind::normal);
    EXPECT_EQ(run.offset, 0x123456);
    EXPECT_EQ(source.at(), 8u);
    records.read_size(run);
    EXPECT_EQ(run.kind, PatchRecord::Kind::run);
    EXPECT_EQ(source.at(), 10u);
    records.read_run(run);
    EXPECT_EQ(run.kind, PatchRecord::Kind::run);
    EXPECT_EQ(run.size, 0x0203);
    EXPECT_EQ(run.value, 'v');
    EXPECT_EQ(source.at(), 13u);
    PatchRecord normal = records.read_record();
    EXPECT_EQ(normal.kind, PatchRecord::Kind::normal);
    EXPECT_EQ(normal.offset, 1);
    EXPECT_EQ(normal.size, 2);
    EXPECT_EQ(source.at(), 18u);
    EXPECT_TRUE(records.skip_data(2));
    EXPECT_EQ(records.read_record().kind, PatchRecord::Kind::marker);
    EXPECT_EQ(source.at(), 23u);
    EXPECT_EQ(records.read_length(), 0x0A0B0C);
    EXPECT_EQ(source.at(), 26u);
    EXPECT_FALSE(records.cut_short());
}

}  // namespace
