// The undo that ips-apply writes before it replaces a target, and the sums
// it shows: the undo applied to the result gives the target back byte for
// byte, holds no more than the target's bytes and the records' heads, and
// starts no record where its offset field would read as the marker.
#include "undo.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crc32.hpp"
#include "ips_apply.hpp"
#include "ips_records.hpp"
#include "unit_support.hpp"

namespace {

using testing_support::be;
using testing_support::Random;
using testing_support::rec;
using testing_support::spi;

// ---- CRC-32 against its published check values ----

uint32_t crc_of(const std::string& bytes) {
    return crc32_update(0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(Crc32, PublishedCheckValues) {
    EXPECT_EQ(crc32_text(crc_of("123456789")), "CBF43926");
    EXPECT_EQ(crc32_text(crc_of("")), "00000000");
    EXPECT_EQ(crc32_text(crc_of("The quick brown fox jumps over the lazy dog")), "414FA339");
    // Every byte value, in every place of the eight that are taken at once.
    std::string all(256, '\0');
    for (size_t i = 0; i < all.size(); i++) all[i] = static_cast<char>(i);
    EXPECT_EQ(crc32_text(crc_of(all)), "29058C73");
    std::string many;
    for (int i = 0; i < 1000; i++) many += all;
    EXPECT_EQ(crc32_text(crc_of(many)), "FC70AF1A");
}

TEST(Crc32, CarriedOnBlockByBlockGivesTheSumOfTheWhole) {
    std::string text = "The quick brown fox jumps over the lazy dog";
    for (size_t cut = 0; cut <= text.size(); cut++) {
        uint32_t crc = crc_of(text.substr(0, cut));
        crc = crc32_update(crc, reinterpret_cast<const uint8_t*>(text.data()) + cut,
                           text.size() - cut);
        EXPECT_EQ(crc32_text(crc), "414FA339") << "cut at " << cut;
    }
}

// ---- the undo ----

class Undo : public unit::InScratchDir {
  protected:
    // Writes the undo of turning `target` into `result`; returns the pass,
    // and the undo's bytes in `undo`.
    UndoPass undo_of(const std::string& target, const std::string& result, std::string* undo) {
        unit::write_file(path("target"), target);
        unit::write_file(path("result"), result);
        return undo_of_files(static_cast<int64_t>(target.size()),
                             static_cast<int64_t>(result.size()), undo);
    }

    // As undo_of, for files already made (sparse ones, for the large cases).
    UndoPass undo_of_files(int64_t target_length, int64_t result_length, std::string* undo) {
        platform::File target{open(path("target").c_str(), O_RDONLY)};
        platform::File result{open(path("result").c_str(), O_RDONLY)};
        platform::File out{open(path("undo").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)};
        UndoPass pass;
        EXPECT_EQ(write_undo(target, target_length, result, result_length, out, &pass), io::ok);
        close(target.handle);
        close(result.handle);
        close(out.handle);
        *undo = unit::read_file(path("undo"));
        EXPECT_EQ(pass.size, static_cast<int64_t>(undo->size()));
        return pass;
    }
};

// Every record of the undo: none empty, none at the marker's offset (it
// would read as the marker and end the records there), and all of them
// together no larger than the target's bytes they hold.
void check_records(const std::string& undo, const std::string& target) {
    testing_support::IpsRecords read = testing_support::read_ips(undo);
    ASSERT_TRUE(read.header);
    ASSERT_TRUE(read.marker);
    uint64_t held = 0;
    for (const testing_support::IpsRecord& r : read.records) {
        EXPECT_FALSE(r.run);
        EXPECT_GT(r.size, 0u);
        EXPECT_NE(r.offset, static_cast<uint32_t>(marker_offset));
        EXPECT_LE(r.offset + r.size, target.size()) << "a record holds no byte past the target";
        if (r.offset + r.size <= target.size()) {
            EXPECT_TRUE(r.data == std::string_view(target).substr(r.offset, r.size))
                << "the record at " << r.offset << " holds other bytes than the target's";
        }
        held += r.size;
    }
    EXPECT_LE(held, target.size());
    EXPECT_EQ(undo.size(), 5 + 5 * read.records.size() + held + 3 + 3);
}

struct UndoCase {
    std::string name;
    std::string target;
    std::string result;
    std::string undo;  // the whole undo expected, or "" to check it by applying it only
};

std::string with(std::string bytes, size_t at, const std::string& put) {
    return bytes.replace(at, put.size(), put);
}

std::vector<UndoCase> undo_cases() {
    const std::string eight = "ABCDEFGH";
    const std::string big(0x454F50, '\0');
    const std::string long_run = unit::pattern(70000);
    std::string flipped = long_run;
    for (size_t i = 100; i < 100 + 65540; i++) flipped[i] = static_cast<char>(~flipped[i]);
    std::string across_marker = big;
    for (size_t i = marker_offset - 65535; i < marker_offset + 3; i++) across_marker[i] = 'x';
    return {
        {"one change", eight, "AxyDEFGH", spi({rec(1, "BC")}, 8)},
        {"growth needs only the length", eight, eight + "IJ", spi({}, 8)},
        {"growth and a change", eight, "ABCDEFgh\0\0z", spi({rec(6, "GH")}, 8)},
        {"cut puts back the bytes cut off", eight, "ABCDE", spi({rec(5, "FGH")}, 8)},
        {"cut to nothing", eight, "", spi({rec(0, eight)}, 8)},
        {"a change and a cut join where equal bytes lie between", eight, "AxCDE",
         spi({rec(1, "BCDEFGH")}, 8)},
        {"differences up to the last byte", eight, "ABCDEFGz", spi({rec(7, "H")}, 8)},
        {"a few equal bytes between two changes go into one record", "0123456789abcdef",
         "x1234y6789abcdef", spi({rec(0, "012345")}, 16)},
        {"many equal bytes between two changes make two records", "0123456789abcdef",
         "x123456789abcdeZ", spi({rec(0, "0"), rec(15, "f")}, 16)},
        {"an empty target grown", "", "new", spi({}, 0)},
        {"a record at the marker's offset starts a byte in front", big,
         with(big, marker_offset, "q"),
         spi({rec(marker_offset - 1, std::string(2, '\0'))}, 0x454F50)},
        {"a full record that ends at the marker's offset gives up its last byte", big,
         across_marker, ""},
        {"a run of more than 65535 differing bytes", long_run, flipped, ""},
    };
}

class UndoTable : public Undo, public ::testing::WithParamInterface<UndoCase> {};

TEST_P(UndoTable, GivesTheTargetBack) {
    const UndoCase& c = GetParam();
    std::string undo;
    UndoPass pass = undo_of(c.target, c.result, &undo);
    EXPECT_EQ(pass.outcome, UndoOutcome::written);
    if (!c.undo.empty()) {
        EXPECT_TRUE(undo == c.undo) << "the undo has " << undo.size() << " bytes";
    }
    check_records(undo, c.target);
    std::string restored = c.result;
    ASSERT_TRUE(testing_support::apply_ips(undo, restored));
    EXPECT_TRUE(restored == c.target) << restored.size() << " bytes, not " << c.target.size();
    EXPECT_EQ(pass.target_crc, crc_of(c.target));
    EXPECT_EQ(pass.result_crc, crc_of(c.result));
}

std::string case_name(const ::testing::TestParamInfo<UndoCase>& info) {
    std::string name;
    bool upper = true;
    for (char c : info.param.name) {
        if (!isalnum(static_cast<unsigned char>(c))) {
            upper = true;
            continue;
        }
        name += upper ? static_cast<char>(toupper(c)) : c;
        upper = false;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, UndoTable, ::testing::ValuesIn(undo_cases()), case_name);

TEST_F(Undo, NoDifferenceIsTheSame) {
    std::string undo;
    EXPECT_EQ(undo_of("ABCDEFGH", "ABCDEFGH", &undo).outcome, UndoOutcome::same);
    EXPECT_EQ(undo_of("", "", &undo).outcome, UndoOutcome::same);
    // The same bytes and more are a change of length.
    EXPECT_EQ(undo_of("ABC", "ABCD", &undo).outcome, UndoOutcome::written);
}

// A run of more than one block, where the record being gathered carries
// over from one block into the next.
TEST_F(Undo, DifferencesAcrossBlocksAreOneRecord) {
    std::string target = unit::pattern(200000);
    std::string result = target;
    for (size_t i = 65530; i < 65545; i++) result[i] = static_cast<char>(~result[i]);
    std::string undo;
    undo_of(target, result, &undo);
    EXPECT_TRUE(undo == spi({rec(65530, target.substr(65530, 15))}, 200000));
}

// ---- targets of 16 MiB or more ----

constexpr int64_t sixteen_mib = 0x1000000;

// Sparse files of zeros, the result with `changes` written at their offsets.
void make_large(const std::string& dir, int64_t length,
                const std::vector<std::pair<int64_t, std::string>>& changes) {
    for (const char* name : {"/target", "/result"}) {
        int fd = open((dir + name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(ftruncate(fd, length), 0);
        if (std::string(name) == "/result") {
            for (const auto& [at, bytes] : changes) {
                ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at),
                          static_cast<ssize_t>(bytes.size()));
            }
        }
        close(fd);
    }
}

TEST_F(Undo, LargeTargetsLengthMustStay) {
    EXPECT_TRUE(undo_keeps_length(largest_length, 5));
    EXPECT_TRUE(undo_keeps_length(sixteen_mib, sixteen_mib));
    EXPECT_FALSE(undo_keeps_length(sixteen_mib, sixteen_mib - 1));
    EXPECT_FALSE(undo_keeps_length(sixteen_mib, sixteen_mib + 1));
}

TEST_F(Undo, LargeTargetHasNoTrailer) {
    make_large(dir(), sixteen_mib + 10, {{16, "x"}});
    std::string undo;
    EXPECT_EQ(undo_of_files(sixteen_mib + 10, sixteen_mib + 10, &undo).outcome,
              UndoOutcome::written);
    EXPECT_TRUE(undo == "PATCH" + rec(16, std::string(1, '\0')) + "EOF");
}

// A difference past 16 MiB is reached by a record that starts at or below
// the highest offset, or by none: the one that starts at the highest offset
// reaches furthest.
TEST_F(Undo, LargeTargetDifferencePastTheHighestStart) {
    const int64_t length = sixteen_mib + 70000;
    const int64_t furthest = largest_length + largest_record - 1;
    struct {
        std::vector<std::pair<int64_t, std::string>> changes;
        std::string undo;  // "" when out of reach
    } cases[] = {
        {{{largest_length - 2, "a"}, {sixteen_mib + 5, "b"}},
         "PATCH" + rec(largest_length - 2, std::string(1, '\0')) +
             rec(largest_length, std::string(7, '\0')) + "EOF"},
        {{{sixteen_mib + 9, "b"}}, "PATCH" + rec(largest_length, std::string(11, '\0')) + "EOF"},
        {{{furthest, "c"}},
         "PATCH" + rec(largest_length, std::string(largest_record, '\0')) + "EOF"},
        {{{furthest + 1, "d"}}, ""},
        {{{largest_length - 2, "a"}, {furthest + 1, "d"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("a change at " + std::to_string(c.changes.back().first));
        make_large(dir(), length, c.changes);
        std::string undo;
        UndoPass pass = undo_of_files(length, length, &undo);
        if (c.undo.empty()) {
            EXPECT_EQ(pass.outcome, UndoOutcome::out_of_reach);
        } else {
            EXPECT_EQ(pass.outcome, UndoOutcome::written);
            EXPECT_TRUE(undo == c.undo) << undo.size() << " bytes";
        }
    }
    make_large(dir(), length, {});
    std::string undo;
    EXPECT_EQ(undo_of_files(length, length, &undo).outcome, UndoOutcome::same);
}

// ---- random round trips ----

// A result made from the target by random changes: bytes flipped alone or
// in runs, a cut or a growth, now and then across the size of a record.
std::string random_result(Random& random, const std::string& target) {
    std::string result = target;
    uint32_t changes = random.between(0, 12);
    for (uint32_t i = 0; i < changes && !result.empty(); i++) {
        uint32_t at = random.below(static_cast<uint32_t>(result.size()));
        uint32_t run = random.one_in(10) ? random.between(1, 70000) : random.between(1, 12);
        for (uint32_t k = at; k < at + run && k < result.size(); k++) {
            result[k] =
                static_cast<char>(result[k] ^ (random.one_in(4) ? 0 : 1 + random.below(255)));
        }
    }
    if (random.one_in(3)) result.resize(random.below(static_cast<uint32_t>(target.size()) + 1));
    if (random.one_in(3)) result += random.bytes(random.between(1, 3000));
    return result;
}

TEST_F(Undo, RandomRoundTrips) {
    for (uint64_t seed = 1; seed <= 150; seed++) {
        Random random(seed);
        std::string target =
            random.bytes(random.one_in(6) ? random.between(0, 300000) : random.between(0, 3000));
        std::string result = random_result(random, target);
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + std::to_string(target.size()) +
                     " bytes made " + std::to_string(result.size()));
        std::string undo;
        UndoPass pass = undo_of(target, result, &undo);
        if (result == target) {
            EXPECT_EQ(pass.outcome, UndoOutcome::same);
            continue;
        }
        EXPECT_EQ(pass.outcome, UndoOutcome::written);
        check_records(undo, target);
        for (auto after : {testing_support::AfterMarker::cut_to_length,
                           testing_support::AfterMarker::only_a_length}) {
            std::string restored = result;
            ASSERT_TRUE(testing_support::apply_ips(undo, restored, after));
            ASSERT_TRUE(restored == target) << restored.size() << " bytes came back";
        }
        EXPECT_EQ(pass.target_crc, crc_of(target));
        EXPECT_EQ(pass.result_crc, crc_of(result));
    }
}

}  // namespace
