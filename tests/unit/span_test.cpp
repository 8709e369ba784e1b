// Spans of bytes through ByteReader and ByteWriter: they must ask the file for
// exactly the blocks, at exactly the moments, that the same bytes one at a
// time would. A FIFO shows it: what is still in the pipe after each step is
// what the stream has taken from it, or given to it, so far.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "services.hpp"
#include "unit_support.hpp"

namespace {

using unit::pattern;

// The bytes waiting in a pipe.
int waiting(int fd) {
    int count = -1;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

class SpanTest : public unit::InScratchDir {
  protected:
    // A FIFO held open at both ends by the test, so that neither the
    // stream's open nor its reads and writes wait.
    void make_fifo() {
        ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
        fifo_ = open(path("fifo").c_str(), O_RDWR);
        ASSERT_GE(fifo_, 0);
    }
    void TearDown() override {
        if (fifo_ >= 0) close(fifo_);
        unit::InScratchDir::TearDown();
    }
    int fifo_ = -1;
};

std::string text_of(Span span) {
    return std::string(reinterpret_cast<const char*>(span.data()), span.size());
}

TEST_F(SpanTest, ReaderSpansStayInTheBlockHeldAndReadOnlyWhenItIsUsedUp) {
    make_fifo();
    const std::string content = pattern(1000);
    ASSERT_EQ(write(fifo_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ByteReader reader;
    ASSERT_EQ(reader.open(path("fifo")), 0);

    // Each step: a span of at most `most` bytes (or a skip of `skip`, or one
    // read_byte), the bytes it yields, and what is left in the pipe after it.
    struct Step {
        enum { span, skip, byte } kind;
        size_t amount;
        size_t yields;  // of a span
        int left;
    };
    const Step steps[] = {
        {Step::span, 5, 5, 872},      // the first block is read whole
        {Step::span, 200, 123, 872},  // the rest of that block, no more
        {Step::byte, 1, 1, 744},      // the next block
        {Step::skip, 300, 0, 488},    // the 127 held, a block, 45 of the next
        {Step::span, 1, 1, 488},     {Step::skip, 82, 0, 488},  // exactly what the block held
        {Step::span, 128, 128, 360},  // a block read for a span of a block
    };
    size_t at = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "at " << at << ", step of " << s.amount);
        if (s.kind == Step::span) {
            Span span = reader.read_span(s.amount);
            EXPECT_EQ(text_of(span), content.substr(at, s.yields));
            at += span.size();
        } else if (s.kind == Step::skip) {
            reader.skip_bytes(static_cast<int64_t>(s.amount));
            at += s.amount;
        } else {
            EXPECT_EQ(reader.read_byte(), static_cast<uint8_t>(content[at]));
            at++;
        }
        EXPECT_EQ(waiting(fifo_), s.left);
        EXPECT_EQ(reader.buffered(), (1000 - static_cast<size_t>(s.left)) - at);
    }
    reader.close();
}

TEST_F(SpanTest, PastTheEndASpanIsOneEndOfFileByteAndTheFileIsAskedAgain) {
    unit::write_file(path("f"), pattern(130));
    ByteReader reader;
    ASSERT_EQ(reader.open(path("f")), 0);
    reader.skip_bytes(100);
    EXPECT_EQ(text_of(reader.read_span(50)), pattern(130).substr(100, 28));
    EXPECT_EQ(text_of(reader.read_span(50)), pattern(130).substr(128, 2));
    for (int i = 0; i < 3; i++) {
        Span end = reader.read_span(50);
        EXPECT_EQ(end.size(), 1u);
        EXPECT_EQ(end.data()[0], end_of_file_byte);
    }
    reader.skip_bytes(10);  // ten more end-of-file bytes, no failure

    std::ofstream(path("f"), std::ios::binary | std::ios::app) << "xyz";
    EXPECT_EQ(text_of(reader.read_span(50)), "xyz");
    EXPECT_EQ(reader.read_span(50).data()[0], end_of_file_byte);
    reader.close();
}

TEST_F(SpanTest, WriterSpansSendEachBlockTheMomentItIsFull) {
    make_fifo();
    ByteWriter writer;
    ASSERT_EQ(writer.create(path("fifo")), 0);
    const std::string data = pattern(800);
    const size_t spans[] = {1, 126, 1, 1, 300, 0, 129, 14, 128};
    size_t written = 0;
    for (size_t count : spans) {
        SCOPED_TRACE(testing::Message() << "after " << written << ", a span of " << count);
        writer.write_span(reinterpret_cast<const uint8_t*>(data.data()) + written, count);
        written += count;
        EXPECT_EQ(waiting(fifo_), static_cast<int>(written / block_size * block_size));
        EXPECT_EQ(writer.room(), block_size - written % block_size);
    }
    writer.write_bytes(data.substr(written, 1));
    written++;
    writer.commit();
    std::string got(written, '\0');
    ASSERT_EQ(read(fifo_, got.data(), got.size()), static_cast<ssize_t>(written));
    EXPECT_EQ(got, data.substr(0, written));
}

}  // namespace
