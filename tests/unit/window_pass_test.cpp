// The result made window by window: whatever the window's and the patch
// block's sizes, the new file holds what a plain applier makes of the
// target, its sums are those of both files whole, and the undo written
// beside it gives the target back. Windows and blocks of a few bytes put
// every record across their edges.
#include "window_pass.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "crc32.hpp"
#include "ips_apply.hpp"
#include "patch_bytes.hpp"
#include "random.hpp"
#include "unit_support.hpp"

namespace {

using testing_support::be;
using testing_support::rec;
using testing_support::rle;

uint32_t crc_of(const std::string& bytes) {
    return crc32_update(0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

struct Made {
    PassOutcome outcome = PassOutcome::made;
    std::string result;  // what the new file holds
    std::string undo;
    uint32_t target_crc = 0, result_crc = 0;
};

class Windows : public unit::InScratchDir {
  protected:
    // Runs both steps of the pass over files that hold `target` and
    // `patch`, into a new empty file, with an undo where `with_undo`.
    // Where `shared`, the new file holds the target's bytes already, as
    // where it shares the target's extents, and only what records change is
    // written; otherwise every byte is written from the window.
    Made make(const std::string& target, const std::string& patch, size_t window, size_t block,
              bool with_undo, bool shared) {
        unit::write_file(path("target"), target);
        unit::write_file(path("patch"), patch);
        return make_from_files(static_cast<int64_t>(target.size()), patch.size(), window, block,
                               with_undo, shared);
    }

    Made make_from_files(int64_t target_length, size_t patch_length, size_t window, size_t block,
                         bool with_undo, bool shared) {
        unlink(path("result").c_str());
        unlink(path("undo").c_str());
        platform::File target{open(path("target").c_str(), O_RDONLY)};
        platform::File patch{open(path("patch").c_str(), O_RDONLY)};
        if (shared) unit::write_file(path("result"), unit::read_file(path("target")));
        platform::File result{open(path("result").c_str(), O_RDWR | O_CREAT, 0600)};
        platform::File undo_file{open(path("undo").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600)};
        std::unique_ptr<UndoWriter> undo;
        if (with_undo) undo = std::make_unique<UndoWriter>(undo_file);
        WindowPass pass;
        pass.target = target;
        pass.target_length = target_length;
        pass.patch = patch;
        pass.patch_length = static_cast<int64_t>(patch_length);
        pass.result = result;
        pass.window = window;
        pass.patch_block = block;
        pass.holds_target = shared;
        Made made;
        made.outcome = check_patch(pass, with_undo);
        if (made.outcome == PassOutcome::made) {
            pass.undo = undo.get();
            made.outcome = make_result(pass);
        }
        if (made.outcome == PassOutcome::made && undo) {
            UndoPass finished;
            EXPECT_EQ(undo->finish(target_length, pass.result_length, &finished), io::ok);
        }
        made.target_crc = pass.target_crc;
        made.result_crc = pass.result_crc;
        for (int fd : {target.handle, patch.handle, result.handle, undo_file.handle}) {
            close(static_cast<int>(fd));
        }
        made.result = unit::read_file(path("result"));
        made.undo = unit::read_file(path("undo"));
        return made;
    }

    // The undo that the pass over both whole files writes, from the files
    // "target" and "result".
    std::string undo_of_files(size_t target_length, size_t result_length) {
        platform::File target{open(path("target").c_str(), O_RDONLY)};
        platform::File result{open(path("result").c_str(), O_RDONLY)};
        platform::File out{open(path("reference").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)};
        UndoPass pass;
        EXPECT_EQ(write_undo(target, static_cast<int64_t>(target_length), result,
                             static_cast<int64_t>(result_length), out, &pass),
                  io::ok);
        for (platform::File f : {target, result, out}) close(static_cast<int>(f.handle));
        return unit::read_file(path("reference"));
    }

    // Every window and block size below against the plain applier, with
    // and without the undo.
    void expect_as_applier(const std::string& label, const std::string& target,
                           const std::string& patch,
                           const std::vector<size_t>& windows = {1, 3, 8, 61, 4096},
                           const std::vector<size_t>& blocks = {8, 9, 64, 4096}) {
        std::string expected = target;
        ASSERT_TRUE(testing_support::apply_ips(patch, expected,
                                               testing_support::AfterMarker::only_a_length))
            << label;
        for (size_t window : windows) {
            for (size_t block : blocks) {
                for (int variant = 0; variant < 4; variant++) {
                    bool with_undo = variant & 1, shared = variant & 2;
                    std::string where = label + ", window " + std::to_string(window) + ", block " +
                                        std::to_string(block) +
                                        (with_undo ? ", with the undo" : "") +
                                        (shared ? ", over the target's bytes" : "");
                    Made made = make(target, patch, window, block, with_undo, shared);
                    ASSERT_EQ(made.outcome, PassOutcome::made) << where;
                    ASSERT_EQ(made.result, expected) << where;
                    EXPECT_EQ(made.target_crc, crc_of(target)) << where;
                    EXPECT_EQ(made.result_crc, crc_of(expected)) << where;
                    if (!with_undo) continue;
                    std::string back = made.result;
                    ASSERT_TRUE(testing_support::apply_ips(made.undo, back)) << where;
                    EXPECT_EQ(back, target) << where << ": the undo";
                    EXPECT_EQ(made.undo, undo_of_files(target.size(), expected.size()))
                        << where << ": another undo than the pass over both files writes";
                }
            }
        }
    }
};

std::string bytes(size_t count, uint64_t seed) {
    testing_support::Random random(seed);
    std::string out(count, '\0');
    for (char& c : out) c = static_cast<char>(random.next());
    return out;
}

TEST_F(Windows, RecordsLandAsAPlainApplierPutsThem) {
    const std::string target = bytes(100, 1);
    struct Case {
        const char* label;
        std::string records;
        std::string after_marker;
    };
    const Case cases[] = {
        {"one record inside", rec(10, "abcdef"), ""},
        {"records in no order, overlapping", rec(50, "later") + rec(5, "xyz") + rec(48, "AAAA"),
         ""},
        {"a run held back, then covered in part", rle(20, 30, 'r') + rec(25, "mid"), ""},
        {"a run covered whole by the next record", rle(20, 5, 'r') + rec(18, "cover-it"), ""},
        {"a run covered whole by the next run", rle(20, 5, 'r') + rle(10, 40, 's'), ""},
        {"many runs at one place",
         [] {
             std::string runs;
             for (int i = 0; i < 200; i++) runs += rle(7, 60, static_cast<char>('a' + i % 26));
             return runs;
         }(),
         ""},
        {"a run, then a record inside it, then a run over both",
         rle(0, 50, 'q') + rec(10, "in") + rle(5, 20, 'w'), ""},
        {"past the end, with zeros before it", rec(130, "far"), ""},
        {"past the end, then inside", rec(150, "far") + rec(95, "edge-crossing"), ""},
        {"a run past the end", rle(180, 40, 'z'), ""},
        {"a run of no bytes past the end lengthens nothing", rle(500, 0, 'z') + rec(3, "k"), ""},
        {"cut within the target", rec(10, "abc"), be(60, 3)},
        {"cut within what records added", rec(120, "0123456789"), be(125, 3)},
        {"a length beyond the result cuts nothing", rec(10, "abc"), be(1000, 3)},
        {"no records", "", ""},
        {"no records, cut to nothing", "", be(0, 3)},
    };
    for (const Case& c : cases) {
        expect_as_applier(c.label, target, "PATCH" + c.records + "EOF" + c.after_marker);
    }
    expect_as_applier("an empty target", "", "PATCH" + rec(4, "grown") + "EOF");
}

// Random patches of every kind of record over random targets; every other
// one with its records in ascending order of offset, where a window's pass
// skips to the records that reach it and stops at the first past it.
TEST_F(Windows, RandomPatchesMatchThePlainApplier) {
    testing_support::Random random(7);
    for (int round = 0; round < 60; round++) {
        size_t length = random.between(0, 300);
        std::string target = bytes(length, round);
        std::vector<std::pair<uint32_t, std::string>> records;
        for (uint64_t n = random.between(0, 12); n > 0; n--) {
            uint32_t offset = static_cast<uint32_t>(random.between(0, 400));
            if (random.between(0, 2) == 0) {
                records.push_back({offset, rle(offset, static_cast<uint32_t>(random.between(0, 90)),
                                               static_cast<char>(random.next()))});
            } else {
                records.push_back(
                    {offset, rec(offset, bytes(random.between(1, 90), random.next()))});
            }
        }
        bool ascending = round % 2 == 1;
        if (ascending)
            std::stable_sort(records.begin(), records.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string patch = "PATCH";
        for (const auto& record : records) patch += record.second;
        patch += "EOF";
        if (random.between(0, 3) == 0) patch += be(random.between(0, 400), 3);
        expect_as_applier("round " + std::to_string(round) + (ascending ? ", ascending" : ""),
                          target, patch, {3, 61}, {9, 4096});
    }
}

// A patch that ends before its marker, wherever it ends, or that has other
// than three bytes after it, is refused before anything is written.
TEST_F(Windows, APatchCutShortOrWithNoLengthIsRefusedUnwritten) {
    const std::string target = bytes(100, 2);
    const std::string records = rec(10, "abcdef") + rle(40, 20, 'r');
    struct Case {
        std::string label;
        std::string patch;
        PassOutcome outcome;
    };
    std::vector<Case> cases;
    const std::string whole = "PATCH" + records + "EOF";
    // Every length from the header to just before the marker's last byte.
    for (size_t cut = 5; cut < whole.size(); cut++) {
        cases.push_back({"cut after " + std::to_string(cut) + " bytes", whole.substr(0, cut),
                         PassOutcome::cut_short});
    }
    for (size_t extra : {1, 2, 4, 7}) {
        cases.push_back({std::to_string(extra) + " bytes after the marker",
                         whole + std::string(extra, '\x01'), PassOutcome::not_a_length});
    }
    for (const Case& c : cases) {
        for (size_t window : {4, 4096}) {
            for (size_t block : {8, 4096}) {
                Made made = make(target, c.patch, window, block, false, false);
                EXPECT_EQ(made.outcome, c.outcome) << c.label << ", window " << window;
                EXPECT_EQ(made.result, "") << c.label << ": written before the refusal";
            }
        }
    }
}

// Past the highest offset a record can start at, a difference is reached
// only by a record that starts at or below it: the undo made window by
// window, with windows that end on either side of that offset, is the one
// the pass over both whole files makes.
TEST_F(Windows, RecordsAroundTheHighestStartGiveTheSameUndoAsOnePass) {
    const std::string target = bytes((16 << 20) + 4096, 4);
    const int32_t highest = 0xFFFFFF;
    struct Case {
        const char* label;
        std::string records;
    };
    const Case cases[] = {
        {"across the highest start", rec(highest - 20, bytes(40, 5))},
        {"at it, and past it", rec(highest, bytes(200, 6)) + rec(highest - 3000, "below")},
        {"a run out to the reach of the last record", rle(highest, 0xFFFF, 'z')},
    };
    for (const Case& c : cases) {
        const std::string patch = "PATCH" + c.records + "EOF";
        std::string expected = target;
        ASSERT_TRUE(testing_support::apply_ips(patch, expected));
        for (size_t window : {4096, 1 << 20}) {
            Made made = make(target, patch, window, 4096, true, false);
            ASSERT_EQ(made.outcome, PassOutcome::made) << c.label;
            ASSERT_TRUE(made.result == expected) << c.label << ", window " << window;
            EXPECT_TRUE(made.undo == undo_of_files(target.size(), expected.size()))
                << c.label << ", window " << window;
        }
    }
}

// A hole of the target is no data of the result's either, where the file
// system keeps holes: a large sparse target patched near its data takes no
// more disk than its data and the records.
TEST_F(Windows, ASparseTargetStaysSparse) {
    const int64_t length = 64 << 20;
    {
        int fd = open(path("target").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::string data = bytes(4096, 3);
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), 40 << 20),
                  static_cast<ssize_t>(data.size()));
        ASSERT_EQ(ftruncate(fd, length), 0);
        close(fd);
    }
    struct stat st;
    ASSERT_EQ(stat(path("target").c_str(), &st), 0);
    if (st.st_blocks * 512 > (1 << 20)) GTEST_SKIP() << "the file system keeps no holes";
    const std::string patch = "PATCH" + rec(1000, "near the start") + "EOF";
    unit::write_file(path("patch"), patch);
    for (bool with_undo : {false, true}) {
        Made made = make_from_files(length, patch.size(), 512 << 10, 128 << 10, with_undo, false);
        ASSERT_EQ(made.outcome, PassOutcome::made);
        ASSERT_EQ(made.result.size(), static_cast<size_t>(length));
        EXPECT_EQ(made.result.substr(1000, 14), "near the start");
        EXPECT_EQ(made.result.substr(40 << 20, 4096), bytes(4096, 3));
        ASSERT_EQ(stat(path("result").c_str(), &st), 0);
        EXPECT_LT(st.st_blocks * 512, 2 << 20) << "the holes were written";
    }
}

}  // namespace
