// ByteReader, ByteWriter and UnbufferedFile over real files, the I/O codes their
// opens return, and the look-up of names without regard to letter case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "services.hpp"
#include "unit_support.hpp"

namespace {

using namespace std::string_literals;
using unit::pattern;
using unit::read_file;
using unit::size_of;
using unit::write_file;

int mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

void append(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads up to the first end-of-file byte; the texts read here hold none.
std::string read_text(ByteReader& reader) {
    std::string text;
    for (uint8_t b = reader.read_byte(); b != end_of_file_byte; b = reader.read_byte()) {
        text += static_cast<char>(b);
    }
    return text;
}

// ---- ByteReader ----

class ByteReaderTest : public unit::InScratchDir {};

TEST_F(ByteReaderTest, YieldsEveryByteThenTheEndOfFileByteForever) {
    const std::string contents[] = {
        "",
        "\x41\x1A\x42",  // a 0x1A inside the file is an ordinary byte
        pattern(127),
        pattern(128),
        pattern(129),
        pattern(256),
        pattern(300),
    };
    for (const std::string& content : contents) {
        SCOPED_TRACE(testing::Message() << content.size() << " bytes");
        write_file(path("f"), content);
        ByteReader reader;
        int before = unit::open_descriptors();
        ASSERT_EQ(reader.open(path("f")), 0);
        EXPECT_EQ(unit::open_descriptors(), before + 1);
        std::string got;
        for (size_t i = 0; i < content.size(); i++) got += static_cast<char>(reader.read_byte());
        EXPECT_EQ(got, content);
        // Only the end-of-file byte from past the end counts as running out.
        EXPECT_FALSE(reader.ran_out());
        // Far more than one block's worth: the end stays the end.
        int ends = 0;
        for (int i = 0; i < 400; i++) ends += reader.read_byte() == end_of_file_byte;
        EXPECT_EQ(ends, 400);
        EXPECT_TRUE(reader.ran_out());
        reader.close();
        EXPECT_EQ(unit::open_descriptors(), before);

        // Asking for the end, even twice in a row and at every block border,
        // tells the real end and changes nothing of what is read.
        ASSERT_EQ(reader.open(path("f")), 0);
        got.clear();
        while (!reader.at_end() && !reader.at_end()) got += static_cast<char>(reader.read_byte());
        EXPECT_EQ(got, content);
        // A new open starts afresh, and asking for the end yields no byte.
        EXPECT_FALSE(reader.ran_out());
        Span last = reader.read_span(5);
        EXPECT_EQ(last.size(), 1u);
        EXPECT_EQ(last.data()[0], end_of_file_byte);
        EXPECT_TRUE(reader.ran_out());
        EXPECT_TRUE(reader.at_end());
        reader.close();
    }
}

TEST_F(ByteReaderTest, AsksTheFileAgainAfterTheEnd) {
    write_file(path("f"), pattern(130));
    ByteReader reader;
    ASSERT_EQ(reader.open(path("f")), 0);
    for (int i = 0; i < 130; i++) reader.read_byte();
    EXPECT_EQ(reader.read_byte(), end_of_file_byte);
    EXPECT_EQ(reader.read_byte(), end_of_file_byte);
    append(path("f"), "xy");
    EXPECT_EQ(reader.read_byte(), 'x');
    EXPECT_EQ(reader.read_byte(), 'y');
    EXPECT_EQ(reader.read_byte(), end_of_file_byte);
    append(path("f"), pattern(200));
    std::string got;
    for (int i = 0; i < 200; i++) got += static_cast<char>(reader.read_byte());
    EXPECT_EQ(got, pattern(200));
    EXPECT_EQ(reader.read_byte(), end_of_file_byte);
    reader.close();
}

TEST_F(ByteReaderTest, OpensAFileMarkedReadOnly) {
    write_file(path("ro"), "abc");
    ASSERT_EQ(chmod(path("ro").c_str(), 0444), 0);
    ByteReader reader;
    ASSERT_EQ(reader.open(path("ro")), 0);
    EXPECT_EQ(read_text(reader), "abc");
    reader.close();
}

// ---- the codes of failed opens ----

class OpenCodes : public unit::InScratchDir {};

TEST_F(OpenCodes, EachOpenReturnsThePlatformsCodeAndLeavesNoDescriptorOpen) {
    struct Case {
        std::string name;
        int reader, record_read, record_write, writer;
    };
    const Case cases[] = {
        {"file", 0, 0, 0, 0},
        {"missing", 2, 2, 2, 0},
        {"nodir/x", 2, 2, 2, 2},
        {"file/x", 3, 3, 3, 3},  // a regular file used as a directory
        {"dir", 5, 5, 5, 5},
        // No write bit for anyone: refused for writing even to the superuser,
        // who could write it, and read by all who read.
        {"ro", 0, 0, 5, 5},
        {"loop1", 3, 3, 3, 3},
        {std::string(300, 'n'), 3, 3, 3, 3},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("name " + c.name.substr(0, 20));
        // Every case gets a fresh directory: a successful create changes it.
        std::string base = path("case" + std::to_string(n++));
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
        write_file(base + "/file", "x");
        write_file(base + "/ro", "keep");
        ASSERT_EQ(chmod((base + "/ro").c_str(), 0444), 0);
        ASSERT_EQ(mkdir((base + "/dir").c_str(), 0755), 0);
        ASSERT_EQ(symlink("loop2", (base + "/loop1").c_str()), 0);
        ASSERT_EQ(symlink("loop1", (base + "/loop2").c_str()), 0);
        std::string name = base + "/" + c.name;

        // A failed open closes whatever it opened on the way; a successful
        // one hands it all to the close.
        int before = unit::open_descriptors();
        ByteReader reader;
        EXPECT_EQ(reader.open(name), c.reader) << "ByteReader::open";
        if (c.reader == 0) reader.close();
        EXPECT_EQ(unit::open_descriptors(), before) << "ByteReader::open";

        const std::pair<Access, int> record_opens[] = {{Access::read_only, c.record_read},
                                                       {Access::read_write, c.record_write}};
        for (const auto& [access, code] : record_opens) {
            UnbufferedFile record;
            EXPECT_EQ(record.open(name, access), code)
                << "UnbufferedFile::open for "
                << (access == Access::read_only ? "reading" : "writing");
            if (code == 0) record.close();
            EXPECT_EQ(unit::open_descriptors(), before) << "UnbufferedFile::open";
        }

        ByteWriter writer;
        EXPECT_EQ(writer.create(name), c.writer) << "ByteWriter::create";
        if (c.writer == 0) writer.discard();
        EXPECT_EQ(unit::open_descriptors(), before) << "ByteWriter::create";

        EXPECT_EQ(read_file(base + "/ro"), "keep");
        EXPECT_EQ(mode_of(base + "/ro"), 0444);
    }
}

TEST_F(OpenCodes, TooManyOpenFilesGivesFour) {
    write_file(path("f"), "x");
    unit::ChildResult result = unit::run_child([&] {
        struct rlimit limit = {16, 16};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(250);
        while (open("/dev/null", O_RDONLY) != -1) {
        }
        ByteReader reader;
        _exit(reader.open(path("f")));
    });
    EXPECT_TRUE(result.exited_with(4)) << result;
}

// ---- ByteWriter ----

class ByteWriterTest : public unit::InScratchDir {};

// The names in the directory besides the child's console file.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name != "out") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The one new file that a ByteWriter writes beside its name, "" if none: a
// dot, the name, ".kelvorn-" and 16 hex digits.
std::string new_file_beside(const std::string& dir, const std::string& name) {
    const std::string start = "." + name + ".kelvorn-";
    for (const std::string& entry : entries(dir)) {
        if (entry.size() == start.size() + 16 && entry.rfind(start, 0) == 0 &&
            entry.find_first_not_of("0123456789abcdef", start.size()) == std::string::npos) {
            return dir + "/" + entry;
        }
    }
    return "";
}

TEST_F(ByteWriterTest, NewFileHoldsWholeBlocksAndGoesAtAStopBeforeCommit) {
    struct Case {
        size_t written;
        bool older;      // whether an empty file of the name exists beforehand
        bool committed;  // whether ByteWriter::commit came before the stop
        size_t kept;     // bytes in the new file just before the stop
    };
    const Case cases[] = {
        {0, false, false, 0},     {1, true, false, 0},     {127, true, false, 0},
        {128, false, false, 128}, {129, true, false, 128}, {300, true, false, 256},
        {384, false, false, 384}, {0, true, true, 0},      {1, false, true, 1},
        {300, true, true, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.written << " bytes, older " << c.older << ", committed " << c.committed);
        std::filesystem::remove(path("f"));
        if (c.older) write_file(path("f"), "");
        std::string data = pattern(c.written);
        Here here = Here::current();
        unit::ChildResult result = unit::run_child_to_file(path("out"), [&] {
            start_services(0, nullptr);
            ByteWriter writer;
            if (writer.create(path("f")) != 0) _exit(250);
            // In one piece and a byte at a time, into the same buffer.
            size_t half = data.size() / 2;
            writer.write_bytes(data.substr(0, half));
            for (size_t i = half; i < data.size(); i++) writer.write_bytes(data.substr(i, 1));
            if (c.committed) {
                if (writer.commit() != Commit::done) _exit(252);
            } else if (read_file(new_file_beside(dir(), "f")) != data.substr(0, c.kept)) {
                _exit(251);
            }
            fatal_io_error(42, here);
        });
        EXPECT_TRUE(result.exited_with(42)) << result;
        EXPECT_EQ(result.output, unit::fatal_line(42, here.line()));
        EXPECT_EQ(read_file(path("f")), c.committed ? data : "");
        EXPECT_EQ(entries(dir()), (c.older || c.committed ? std::vector<std::string>{"f"}
                                                          : std::vector<std::string>{}));
    }
}

// A commit replaces only nothing, an empty file or the same bytes. Anything
// else under the name stays as it is, and the new file goes at once. What the
// name holds is looked at when the new file is complete, not when it was
// created.
TEST_F(ByteWriterTest, CommitReplacesOnlyNothingAnEmptyFileOrTheSameBytes) {
    const std::string data = pattern(2 * 16384 + 300);  // more than the pieces compared
    std::string changed_late = data;
    changed_late[2 * 16384 + 7] ^= 1;
    std::string changed_early = data;
    changed_early[0] ^= 1;
    struct Case {
        std::string label;
        std::string before;  // the name's contents before the create, "-" for none
        std::string during;  // after the create, before the commit, "-" for no change
        bool replaced;
    };
    const Case cases[] = {
        {"nothing", "-", "-", true},
        {"empty file", "", "-", true},
        {"the same bytes", data, "-", true},
        {"other bytes", "an older backup", "-", false},
        {"a byte changed far in", changed_late, "-", false},
        {"the first byte changed", changed_early, "-", false},
        {"one byte short", data.substr(0, data.size() - 1), "-", false},
        {"one byte more", data + "x", "-", false},
        {"filled after the create", "", "other", false},
        {"made after the create", "-", "other", false},
        {"made empty after the create", "-", "", true},
        {"emptied after the create", "other", "", true},
        {"gone after the create", "other", "-gone", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(path("f"));
        if (c.before != "-") write_file(path("f"), c.before);
        ByteWriter writer;
        ASSERT_EQ(writer.create(path("f")), 0);
        writer.write_bytes(data);
        if (c.during == "-gone") {
            std::filesystem::remove(path("f"));
        } else if (c.during != "-") {
            write_file(path("f"), c.during);
        }
        std::string kept = read_file(path("f"));
        int before = unit::open_descriptors();
        EXPECT_EQ(writer.commit() == Commit::done, c.replaced);
        // The new file and its directory, closed either way.
        EXPECT_EQ(unit::open_descriptors(), before - 2);
        EXPECT_EQ(read_file(path("f")), c.replaced ? data : kept);
        EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"}) << "a new file was left";
    }
}

// Something other than a file that came to the name meanwhile is no file to
// replace: a link stays a link, and the file it leads to keeps its bytes.
TEST_F(ByteWriterTest, CommitKeepsALinkOrFifoThatCameToTheName) {
    write_file(path("elsewhere"), "");
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link");
        std::filesystem::remove(path("f"));
        ByteWriter writer;
        ASSERT_EQ(writer.create(path("f")), 0);
        writer.write_bytes("new");
        ASSERT_EQ(fifo ? mkfifo(path("f").c_str(), 0644) : symlink("elsewhere", path("f").c_str()),
                  0);
        EXPECT_EQ(writer.commit(), Commit::refused);
        struct stat st;
        ASSERT_EQ(lstat(path("f").c_str(), &st), 0);
        EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
        EXPECT_EQ(read_file(path("elsewhere")), "");
        EXPECT_EQ(entries(dir()), (std::vector<std::string>{"elsewhere", "f"}));
    }
}

// The new file's name is the output's, hidden, with 16 hex digits of random
// bits drawn afresh for each file: files planted under the names of the
// process number and its suffixes do not stand in its way, and stay as they
// were.
TEST_F(ByteWriterTest, NewFileTakesAHiddenNameThatNobodyCanPlantAhead) {
    unit::ChildResult result = unit::run_child([&] {
        std::string old_name = path(".f.kelvorn-" + std::to_string(getpid()));
        write_file(old_name, "not mine");
        for (int i = 1; i < 100; i++) write_file(old_name + "-" + std::to_string(i), "nor this");
        std::string names[2];
        for (std::string& name : names) {
            ByteWriter writer;
            if (writer.create(path("f")) != 0) _exit(250);
            writer.write_bytes("new");  // held in the buffer yet
            name = new_file_beside(dir(), "f");
            if (name.empty()) _exit(251);
            if (writer.commit() != Commit::done) _exit(252);
        }
        if (names[0] == names[1]) _exit(253);
        bool kept = read_file(old_name) == "not mine" && read_file(old_name + "-99") == "nor this";
        _exit(kept && read_file(path("f")) == "new" && new_file_beside(dir(), "f") == "" ? 0 : 254);
    });
    EXPECT_TRUE(result.exited_with(0)) << result;
}

// The name keeps what it held until commit, whatever it reaches: the file of
// a link is replaced and the link stays; the rights are the old file's, or
// the usual ones of a new file.
TEST_F(ByteWriterTest, CommitReplacesWhatTheNameReaches) {
    struct Case {
        std::string name;    // given to create
        std::string target;  // the file that gets the new bytes
        int mode;            // its rights afterwards
    };
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    write_file(path("old"), "");
    ASSERT_EQ(chmod(path("old").c_str(), 0640), 0);
    write_file(path("sub/real"), "");
    ASSERT_EQ(chmod(path("sub/real").c_str(), 0600), 0);
    ASSERT_EQ(symlink("sub/real", path("link").c_str()), 0);
    const Case cases[] = {
        {"old", "old", 0640},
        {"new", "new", 0644},
        {"link", "sub/real", 0600},
    };
    mode_t umask_before = umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE("name " + c.name);
        std::string before = read_file(path(c.target));
        ByteWriter writer;
        ASSERT_EQ(writer.create(path(c.name)), 0);
        writer.write_bytes(pattern(300));
        writer.write_bytes("");
        EXPECT_EQ(read_file(path(c.target)), before) << "changed before the commit";
        EXPECT_EQ(writer.commit(), Commit::done);
        EXPECT_EQ(read_file(path(c.target)), pattern(300));
        EXPECT_EQ(mode_of(path(c.target)), c.mode);
    }
    umask(umask_before);
    struct stat st;
    ASSERT_EQ(lstat(path("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // No new file is left beside any of them.
    EXPECT_EQ(entries(dir()), (std::vector<std::string>{"link", "new", "old", "sub"}));
    EXPECT_EQ(entries(path("sub")), std::vector<std::string>{"real"});
}

// Writes at positions: a seek writes out what is held before it moves, so
// that every byte lands where it was meant to, across blocks too; a length
// set at the position cuts the new file there or lengthens it with zeros.
TEST_F(ByteWriterTest, SeekAndLengthPutBytesWhereTheyAreMeant) {
    struct Step {
        enum class Kind { write, copy, seek, set_length } kind;
        int64_t position = 0;  // of a seek
        std::string bytes;     // of a write, or of the file copied in
    };
    using K = Step::Kind;
    auto put = [](const std::string& bytes) { return Step{K::write, 0, bytes}; };
    auto copy = [](const std::string& bytes) { return Step{K::copy, 0, bytes}; };
    auto seek = [](int64_t position) { return Step{K::seek, position, ""}; };
    const Step cut_here{K::set_length, 0, ""};  // set_length_here
    const std::string block = pattern(300);
    struct Case {
        std::string label;
        std::vector<Step> steps;
        std::string result;
    };
    std::string over_blocks = block;
    over_blocks.replace(50, 200, std::string(200, 'w'));
    std::string one_block_over = block;
    one_block_over.replace(50, block_size, std::string(block_size, 'w'));
    const std::vector<Case> cases = {
        {"back into the held bytes", {put("abcdef"), seek(2), put("XY")}, "abXYef"},
        {"back into written blocks, across them",
         {put(block), seek(50), put(std::string(200, 'w'))},
         over_blocks},
        // A write that fills the block at once goes to the position too.
        {"back into written blocks, one block's worth",
         {put(block), seek(50), put(std::string(block_size, 'w'))},
         one_block_over},
        {"in any order", {put("0123456789"), seek(8), put("b"), seek(1), put("a")}, "0a234567b9"},
        {"lengthened with zeros, then written",
         {put("ab"), seek(5), cut_here, put("z")},
         "ab\0\0\0z"s},
        {"lengthened past a block with nothing written after",
         {put("ab"), seek(200), cut_here},
         "ab" + std::string(198, '\0')},
        {"cut, with bytes held past the cut",
         {put(block), seek(10), cut_here},
         block.substr(0, 10)},
        {"cut to nothing", {put("abc"), seek(0), cut_here}, ""},
        // A copy goes on from the file position: it must be where the seek
        // put the next byte, not where the last write left it.
        {"a file copied in after a seek", {put("abcdef"), seek(2), copy("XY")}, "abXYef"},
        {"a file copied in after a seek and a write",
         {put(block), seek(50), put("w"), copy(std::string(199, 'w'))},
         over_blocks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(path("f"));
        ByteWriter writer;
        ASSERT_EQ(writer.create(path("f")), 0);
        for (const Step& step : c.steps) {
            if (step.kind == K::write) writer.write_bytes(step.bytes);
            if (step.kind == K::copy) {
                write_file(path("source"), step.bytes);
                UnbufferedFile source;
                ASSERT_EQ(source.open(path("source"), Access::read_only), 0);
                writer.write_rest_of(source);
                source.close();
            }
            if (step.kind == K::seek) writer.seek(step.position);
            if (step.kind == K::set_length) writer.set_length_here();
        }
        EXPECT_EQ(writer.commit(), Commit::done);
        EXPECT_EQ(read_file(path("f")), c.result);
    }
}

// The file a new one was made from may be replaced without a comparison,
// but only while the name holds that very file, unchanged; anything else
// there is compared as commit compares it, and a name left free is not
// filled. holds_file tells what is there.
TEST_F(ByteWriterTest, CommitOverReplacesTheSourceOnlyWhileItIsUnchanged) {
    const std::string source = pattern(500), result = "the patched bytes";
    struct Case {
        std::string label;
        std::function<void(const std::string&)> meanwhile;  // done to the name
        bool replaced;
    };
    auto same_times = [](const std::string& file, const std::function<void()>& change) {
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        change();
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    const Case cases[] = {
        {"left alone", [](const std::string&) {}, true},
        {"read only", [](const std::string& f) { read_file(f); }, true},
        {"a byte rewritten, its times set back",
         [&](const std::string& f) {
             same_times(f, [&] {
                 int fd = open(f.c_str(), O_WRONLY | O_CLOEXEC);
                 EXPECT_EQ(pwrite(fd, "!", 1, 7), 1);
                 close(fd);
             });
         },
         false},
        {"replaced by a copy of itself",
         [&](const std::string& f) {
             write_file(f + ".copy", source);
             std::filesystem::rename(f + ".copy", f);
         },
         false},
        {"replaced by the result", [&](const std::string& f) { write_file(f, result); }, true},
        {"emptied", [&](const std::string& f) { write_file(f, ""); }, true},
        {"gone", [&](const std::string& f) { std::filesystem::remove(f); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(path("f"), source);
        UnbufferedFile file;
        ASSERT_EQ(file.open(path("f"), Access::read_only, FileKind::regular_file), 0);
        platform::FileState state = file.state();
        file.close();
        ByteWriter writer;
        ASSERT_EQ(writer.create(path("f")), 0);
        platform::FileState held;
        ASSERT_TRUE(writer.holds_file(&held));
        EXPECT_EQ(held, state);
        writer.write_bytes(result);
        std::string before = read_file(path("f"));
        c.meanwhile(path("f"));
        bool there = std::filesystem::exists(path("f"));
        std::string now = there ? read_file(path("f")) : "";
        EXPECT_EQ(writer.commit_over(state) == Commit::done, c.replaced);
        if (c.replaced || there) {
            EXPECT_EQ(read_file(path("f")), c.replaced ? result : now);
        }
        std::vector<std::string> want;
        if (c.replaced || there) want.push_back("f");
        EXPECT_EQ(entries(dir()), want) << "a new file was left, or the free name filled";
    }
    // A free name holds no file to tell by.
    std::filesystem::remove(path("f"));
    ByteWriter writer;
    ASSERT_EQ(writer.create(path("f")), 0);
    platform::FileState held;
    EXPECT_FALSE(writer.holds_file(&held));
    writer.discard();
}

// Every refusal drops the new file unwritten; a FIFO is only closed.
TEST_F(ByteWriterTest, DiscardRemovesTheNewFileAndLeavesTheNameAlone) {
    write_file(path("old"), "an older backup");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (const char* name : {"old", "new", "fifo"}) {
        SCOPED_TRACE(name);
        ByteWriter writer;
        int before = unit::open_descriptors();
        ASSERT_EQ(writer.create(path(name)), 0);
        writer.write_bytes(pattern(200));  // a block written out, the rest in the buffer
        writer.discard();
        EXPECT_EQ(unit::open_descriptors(), before);
        writer.discard();  // twice changes nothing
    }
    char buffer[256];
    EXPECT_EQ(read(reader, buffer, sizeof buffer), 128) << "only the block written out";
    close(reader);
    EXPECT_EQ(read_file(path("old")), "an older backup");
    EXPECT_EQ(entries(dir()), (std::vector<std::string>{"fifo", "old"}));
}

TEST_F(ByteWriterTest, CreateRefusesAFileWithoutWriteBitsAndLeavesIt) {
    for (int mode : {0444, 0400, 0550}) {
        SCOPED_TRACE(testing::Message() << "mode " << std::oct << mode);
        write_file(path("ro"), "keep me");
        ASSERT_EQ(chmod(path("ro").c_str(), static_cast<mode_t>(mode)), 0);
        ByteWriter writer;
        int before = unit::open_descriptors();
        EXPECT_EQ(writer.create(path("ro")), 5);
        EXPECT_EQ(unit::open_descriptors(), before);
        EXPECT_EQ(read_file(path("ro")), "keep me");
        EXPECT_EQ(mode_of(path("ro")), mode);
        ASSERT_EQ(chmod(path("ro").c_str(), 0644), 0);
    }
}

TEST_F(ByteWriterTest, FullDeviceEndsWithCode101) {
    if (!testing_support::make_device(path("full"), testing_support::Device::full)) {
        GTEST_SKIP() << testing_support::device_skip_note;
    }
    struct Case {
        size_t before;  // bytes written before the failing call
        bool at_commit;
    };
    for (Case c : {Case{127, false}, Case{0, false}, Case{10, true}}) {
        SCOPED_TRACE(testing::Message() << c.before << " bytes, at commit " << c.at_commit);
        Here here = Here::current();
        unit::ChildResult result = unit::run_child_to_file(path("out"), [&] {
            start_services(0, nullptr);
            ByteWriter writer;
            if (writer.create(path("full")) != 0) _exit(251);
            // The writes before stay in the buffer and must not fail yet.
            writer.write_bytes(std::string(c.before, 'a'));
            if (c.at_commit) {
                writer.commit(here);
            } else {
                writer.write_bytes(std::string(block_size - c.before, 'a'), here);
            }
        });
        EXPECT_TRUE(result.exited_with(101)) << result;
        EXPECT_EQ(result.output, unit::fatal_line(101, here.line()));
        EXPECT_TRUE(testing_support::is_device(path("full"), testing_support::Device::full));
    }
}

TEST_F(ByteWriterTest, FileSizeLimitEndsWithCode101) {
    struct Case {
        rlim_t limit;
        bool at_commit;
    };
    for (Case c : {Case{200, false}, Case{256, true}}) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", at commit " << c.at_commit);
        std::string data = pattern(300);
        Here here = Here::current();
        unit::ChildResult result = unit::run_child_to_file(path("out"), [&] {
            // Without the services' start-up the limit would kill by signal.
            start_services(0, nullptr);
            struct rlimit limit = {c.limit, c.limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(250);
            ByteWriter writer;
            if (writer.create(path("f")) != 0) _exit(251);
            writer.write_bytes(data, here);
            if (c.at_commit) writer.commit(here);
        });
        EXPECT_TRUE(result.exited_with(101)) << result;
        EXPECT_EQ(result.output, unit::fatal_line(101, here.line()));
        // The new file is gone with the stop, and nothing took its name.
        EXPECT_EQ(entries(dir()), std::vector<std::string>{});
    }
}

// A file copied in: from where the source stands to its end, after what the
// buffer holds, in whole blocks as single writes would go; the rest waits in
// the buffer for the commit. A write that stores less is a full medium.
TEST_F(ByteWriterTest, WriteRestOfCopiesFromTheSourcesPositionInWholeBlocks) {
    struct Case {
        size_t held;      // bytes written before the copy
        size_t source;    // the source file's length
        size_t position;  // where the source stands when the copy starts
        rlim_t limit;     // RLIMIT_FSIZE; 0 for none
    };
    const Case cases[] = {
        {0, 0, 0, 0},     {0, 1, 0, 0},     {0, 128, 0, 0},     {0, 300, 0, 0},
        {10, 300, 0, 0},  {127, 1, 0, 0},   {5, 300, 44, 0},    {0, 300, 300, 0},
        {0, 300, 0, 200}, {0, 256, 0, 200}, {100, 300, 0, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.held << " held, source " << c.source << " from "
                                        << c.position << ", limit " << c.limit);
        std::filesystem::remove(path("f"));
        std::string first = std::string(c.held, 'h');
        std::string source = pattern(c.source);
        write_file(path("source"), source);
        std::string expected = first + source.substr(c.position);
        size_t whole = expected.size() / block_size * block_size;
        bool full = c.limit != 0 && c.limit < expected.size();
        Here here = Here::current();
        unit::ChildResult result = unit::run_child_to_file(path("out"), [&] {
            start_services(0, nullptr);
            if (c.limit != 0) {
                struct rlimit limit = {c.limit, c.limit};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(250);
            }
            UnbufferedFile from;
            if (from.open(path("source"), Access::read_only, FileKind::regular_file) != 0) {
                _exit(251);
            }
            from.seek(static_cast<int64_t>(c.position));
            ByteWriter writer;
            if (writer.create(path("f")) != 0) _exit(252);
            writer.write_bytes(first);
            int64_t copied = writer.write_rest_of(from, here);
            if (copied != static_cast<int64_t>(c.source - c.position)) _exit(253);
            if (read_file(new_file_beside(dir(), "f")) != expected.substr(0, whole)) _exit(254);
            if (writer.commit() != Commit::done) _exit(255);
            stop_program(7);
        });
        if (full) {
            EXPECT_TRUE(result.exited_with(101)) << result;
            EXPECT_EQ(result.output, unit::fatal_line(101, here.line()));
            EXPECT_EQ(entries(dir()), std::vector<std::string>{"source"});
        } else {
            EXPECT_TRUE(result.exited_with(7)) << result;
            EXPECT_EQ(read_file(path("f")), expected);
        }
    }
}

// A refusal drops the new file: nothing more is written, not even under a
// limit that the write-out would cross, and the name keeps what it held.
TEST_F(ByteWriterTest, DiscardWritesNothingMoreAndRemovesTheNewFile) {
    for (size_t written : {0, 1, 200}) {
        for (bool older : {false, true}) {
            SCOPED_TRACE(testing::Message() << written << " bytes, older " << older);
            std::filesystem::remove(path("f"));
            if (older) write_file(path("f"), "an older backup");
            unit::ChildResult result = unit::run_child_to_file(path("out"), [&] {
                start_services(0, nullptr);
                struct rlimit limit = {128, 128};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(250);
                ByteWriter writer;
                if (writer.create(path("f")) != 0) _exit(251);
                writer.write_bytes(std::string(written, 'd'));
                writer.discard();
                // Gone at once, not only when the process ends.
                if (!new_file_beside(dir(), "f").empty()) _exit(252);
                stop_program(7);
            });
            EXPECT_TRUE(result.exited_with(7)) << result;
            EXPECT_EQ(result.output, "");
            EXPECT_EQ(read_file(path("f")), older ? "an older backup" : "");
            EXPECT_EQ(entries(dir()),
                      (older ? std::vector<std::string>{"f"} : std::vector<std::string>{}));
        }
    }
}

// Two opens of one file show the same state; a file of the same contents,
// or the same file after a write, another.
TEST_F(ByteReaderTest, StateTellsTheFileAndWhetherItChanged) {
    write_file(path("f"), pattern(300));
    write_file(path("g"), pattern(300));
    UnbufferedFile first;
    ByteReader again, other;
    ASSERT_EQ(first.open(path("f"), Access::read_only), 0);
    ASSERT_EQ(again.open(path("f")), 0);
    ASSERT_EQ(other.open(path("g")), 0);
    platform::FileState before = first.state();
    EXPECT_EQ(before.length, 300);
    EXPECT_TRUE(again.state() == before);
    EXPECT_FALSE(other.state() == before);
    append(path("f"), "x");
    EXPECT_FALSE(again.state() == before);
    first.close();
    again.close();
    other.close();
}

// ---- UnbufferedFile ----

class UnbufferedFileTest : public unit::InScratchDir {};

TEST_F(UnbufferedFileTest, ReadsAtThePositionAndMeasuresWithoutMovingIt) {
    const std::string data = pattern(10);
    write_file(path("f"), data);
    UnbufferedFile file;
    int before = unit::open_descriptors();
    ASSERT_EQ(file.open(path("f"), Access::read_only), 0);
    EXPECT_EQ(file.read_byte(), static_cast<uint8_t>(data[0]));  // position 0 after the open
    file.seek(9);
    EXPECT_EQ(file.read_byte(), static_cast<uint8_t>(data[9]));
    file.seek(3);
    EXPECT_EQ(file.size(), 10);
    EXPECT_EQ(file.read_byte(), static_cast<uint8_t>(data[3]));
    EXPECT_EQ(file.read_byte(), static_cast<uint8_t>(data[4]));
    EXPECT_EQ(file.size(), 10);
    EXPECT_EQ(file.read_byte(), static_cast<uint8_t>(data[5]));
    file.close();
    EXPECT_EQ(unit::open_descriptors(), before);
}

TEST_F(UnbufferedFileTest, ReadAtOrPastTheEndEndsWithCode100) {
    struct Case {
        size_t length;
        int64_t position;
    };
    const Case cases[] = {
        {10, 10},
        {10, 11},
        {0, 0},
        {10, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes, seek " << c.position);
        write_file(path("f"), pattern(c.length));
        Here here = Here::current();
        unit::ChildResult result = unit::run_child_to_file(path("out"), [&] {
            start_services(0, nullptr);
            UnbufferedFile file;
            if (file.open(path("f"), Access::read_only) != 0) _exit(251);
            file.seek(c.position);  // no range test: a failure here shows another line
            file.read_byte(here);
        });
        EXPECT_TRUE(result.exited_with(100)) << result;
        EXPECT_EQ(result.output, unit::fatal_line(100, here.line()));
    }
}

TEST_F(UnbufferedFileTest, TruncateHereCutsLengthensWithZerosOrKeeps) {
    const std::string data = pattern(10);
    struct Case {
        int64_t position;
        std::string result;
    };
    const Case cases[] = {
        {4, data.substr(0, 4)},
        {20, data + std::string(10, '\0')},
        {10, data},
        {0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "at " << c.position);
        write_file(path("f"), data);
        UnbufferedFile file;
        ASSERT_EQ(file.open(path("f"), Access::read_write), 0);
        file.seek(c.position);
        file.truncate_here();
        EXPECT_EQ(file.size(), c.position);
        file.close();
        EXPECT_EQ(read_file(path("f")), c.result);
    }
}

TEST_F(UnbufferedFileTest, PositionsAndLengthsPastFourGibibytes) {
    const int64_t big = (int64_t{1} << 32) + 4096;
    const int64_t marked = (int64_t{1} << 32) + 7;
    {
        int fd = open(path("big").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_NE(fd, -1);
        bool ok = ftruncate(fd, big) == 0 && pwrite(fd, "\x5A", 1, marked) == 1;
        close(fd);
        if (!ok) GTEST_SKIP() << "the file system holds no file of this size";
    }
    UnbufferedFile file;
    ASSERT_EQ(file.open(path("big"), Access::read_write), 0);
    EXPECT_EQ(file.size(), big);
    file.seek(marked);
    EXPECT_EQ(file.read_byte(), 0x5A);
    EXPECT_EQ(file.read_byte(), 0);
    file.seek(marked - (int64_t{1} << 32));  // the same position modulo 2^32 is another byte
    EXPECT_EQ(file.read_byte(), 0);
    file.seek(int64_t{1} << 31);  // a position of 2^31 is not taken for a negative one
    EXPECT_EQ(file.read_byte(), 0);
    file.seek(marked + 1);
    file.truncate_here();
    EXPECT_EQ(file.size(), marked + 1);
    file.close();
    EXPECT_EQ(size_of(path("big")), marked + 1);
}

// ---- PositionedReader ----

// Any position, in any order: the bytes there, never beyond the block that
// holds the position, and none at or past the end.
TEST_F(UnbufferedFileTest, PositionedReaderGivesTheBytesAtAnyPositionWithinOneBlock) {
    for (size_t length : {size_t{0}, size_t{256}, size_t{300}}) {
        const std::string data = pattern(length);
        write_file(path("f"), data);
        UnbufferedFile file;
        ASSERT_EQ(file.open(path("f"), Access::read_only), 0);
        PositionedReader reader(file);
        const int64_t positions[] = {299, 0, 127, 128, 5, 300, 255, 256, 1000, 129, 301, 0, 4096};
        for (int64_t at : positions) {
            for (size_t most : {size_t{1}, size_t{5}, size_t{200}}) {
                SCOPED_TRACE(testing::Message()
                             << length << " bytes, at " << at << ", most " << most);
                Span got = reader.read_at(at, most);
                size_t to_block_end = block_size - static_cast<size_t>(at) % block_size;
                size_t to_end = at < static_cast<int64_t>(length) ? length - at : 0;
                size_t want = std::min({most, to_block_end, to_end});
                ASSERT_EQ(got.size(), want);
                if (want > 0) {
                    EXPECT_EQ(std::string(got.data(), got.data() + got.size()),
                              data.substr(at, want));
                }
            }
        }
        file.close();
    }
}

// A block is read once while positions stay in it: a change to the file
// since shows only in another block, or in this one once it is read again.
TEST_F(UnbufferedFileTest, PositionedReaderReadsEachBlockOnceWhileItHoldsIt) {
    const std::string data = pattern(300);
    write_file(path("f"), data);
    UnbufferedFile file;
    ASSERT_EQ(file.open(path("f"), Access::read_only), 0);
    PositionedReader reader(file);
    EXPECT_EQ(reader.read_at(10, 1).data()[0], static_cast<uint8_t>(data[10]));
    int fd = open(path("f").c_str(), O_WRONLY);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(pwrite(fd, "\xA1\xA2\xA3", 3, 20), 3);
    ASSERT_EQ(pwrite(fd, "\xB1", 1, 130), 1);
    close(fd);
    EXPECT_EQ(reader.read_at(20, 1).data()[0], static_cast<uint8_t>(data[20]));
    EXPECT_EQ(reader.read_at(130, 1).data()[0], 0xB1);
    EXPECT_EQ(reader.read_at(21, 1).data()[0], 0xA2);
    file.close();
}

// ---- letter case ----

// A program file must be a regular file: a FIFO is refused without waiting
// for a writer, a device without touching it.
TEST_F(OpenCodes, OnlyARegularFileOpensAsOneWhenAsked) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    write_file(path("file"), "x");
    bool device = testing_support::make_device(path("null"), testing_support::Device::null);
    std::vector<std::pair<std::string, int>> cases = {
        {path("file"), 0}, {path("fifo"), 5}, {path("missing"), 2}};
    if (device) cases.push_back({path("null"), 5});
    for (const auto& [name, code] : cases) {
        for (Access access : {Access::read_only, Access::read_write}) {
            SCOPED_TRACE(name + (access == Access::read_only ? ", for reading" : ", for writing"));
            UnbufferedFile file;
            int before = unit::open_descriptors();
            EXPECT_EQ(file.open(name, access, FileKind::regular_file), code);
            if (code == 0) file.close();
            EXPECT_EQ(unit::open_descriptors(), before);
        }
    }
    if (!device) GTEST_SKIP() << "the row of a device: " << testing_support::device_skip_note;
}

class LetterCase : public unit::InScratchDir {
  protected:
    // Makes each entry (a path below the directory) a file holding its own name.
    void make(const std::vector<std::string>& entries) {
        for (const std::string& entry : entries) {
            std::filesystem::path p = path(entry);
            std::filesystem::create_directories(p.parent_path());
            write_file(p.string(), entry);
        }
    }
};

TEST_F(LetterCase, OpenFindsAnEntryOfAnotherCaseOnlyWhenNoExactOneExists) {
    struct Case {
        std::vector<std::string> entries;
        std::string asked;
        std::string found;  // empty: not found
    };
    const Case cases[] = {
        {{"game.bin"}, "GAME.BIN", "game.bin"},
        {{"game.bin"}, "gAmE.bIn", "game.bin"},
        {{"GAME.BIN", "game.bin"}, "GAME.BIN", "GAME.BIN"},
        {{"GAME.BIN", "game.bin"}, "game.bin", "game.bin"},
        {{"game.bin", "gAME.bin", "Game.bin"}, "GAME.BIN", "Game.bin"},
        {{"gamex.bin"}, "GAME.BIN", ""},
        {{"game.bin"}, "GAME.BI", ""},
        {{"\xE9t\xE9.bin"}, "\xE9T\xE9.BIN", "\xE9t\xE9.bin"},
        {{"\xE9t\xE9.bin"}, "\xC9T\xC9.BIN", ""},  // only a to z have another case
        {{"Sub/game.bin"}, "Sub/GAME.BIN", "Sub/game.bin"},
        {{"Sub/game.bin"}, "sub/game.bin", ""},  // directories are taken as written
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("asked " + c.asked);
        std::string base = "c" + std::to_string(n++) + "/";
        std::vector<std::string> entries;
        for (const std::string& e : c.entries) entries.push_back(base + e);
        make(entries);
        ByteReader reader;
        io_status code = reader.open(path(base + c.asked));
        if (c.found.empty()) {
            EXPECT_EQ(code, 2);
            continue;
        }
        ASSERT_EQ(code, 0);
        EXPECT_EQ(read_text(reader), base + c.found);
        reader.close();
    }
}

TEST_F(LetterCase, RecordFileAndCreateUseTheEntryFound) {
    make({"game.bin"});
    UnbufferedFile file;
    ASSERT_EQ(file.open(path("GAME.BIN"), Access::read_only), 0);
    EXPECT_EQ(file.size(), 8);
    file.close();

    // Emptied, so that the new bytes may replace it.
    write_file(path("game.bin"), "");
    ByteWriter writer;
    ASSERT_EQ(writer.create(path("Game.Bin")), 0);
    writer.write_bytes("new");
    EXPECT_EQ(writer.commit(), Commit::done);
    EXPECT_EQ(read_file(path("game.bin")), "new");
    EXPECT_EQ(size_of(path("Game.Bin")), -1);  // no second file beside it
}

TEST_F(LetterCase, RelativeNameIsLookedUpInTheWorkingDirectory) {
    make({"game.bin"});
    unit::ChildResult result = unit::run_child([&] {
        if (chdir(dir().c_str()) != 0) _exit(250);
        ByteReader reader;
        _exit(reader.open("GAME.BIN") == 0 && read_text(reader) == "game.bin" ? 0 : 1);
    });
    EXPECT_TRUE(result.exited_with(0)) << result;
}

TEST_F(LetterCase, OpenFilesAreOneFileWhateverNamesReachThem) {
    make({"a", "b", "sub/c"});
    ASSERT_EQ(link(path("a").c_str(), path("hard").c_str()), 0);
    ASSERT_EQ(symlink("a", path("soft").c_str()), 0);
    struct Case {
        std::string x, y;
        bool same;
    };
    const Case cases[] = {
        {"a", "a", true},
        {"a", "./a", true},
        {"a", "sub/../a", true},
        {"a", "hard", true},
        {"soft", "a", true},
        {"a", "A", true},
        {"a", "b", false},
        {"a", "missing", false},
        {"missing", "missing", false},
        {"missing", "MISSING", false},
        {"sub/c", "SUB/c", false},
    };
    // The open files' identities: what the programs compare before one file
    // could destroy another that it reaches by another name.
    auto state_of = [](const std::string& name) {
        UnbufferedFile file;
        platform::FileState state;
        if (file.open(name, Access::read_only) != io::ok) return state;
        state = file.state();
        file.close();
        return state;
    };
    for (const Case& c : cases) {
        EXPECT_EQ(state_of(path(c.x)).same_file_as(state_of(path(c.y))), c.same)
            << c.x << " and " << c.y;
    }
}

}  // namespace
