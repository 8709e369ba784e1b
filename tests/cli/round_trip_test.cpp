// The whole workflow on random program files and patches: back up, patch,
// apply the backup, restore the length where kelvorn asked for it; the
// original must come back byte for byte.
//
// ROUND_TRIP_CASES sets how many seeds run (300 unless set), and
// ROUND_TRIP_FIRST_SEED where they start (1 unless set), so that more or other
// patches can be tried and a failing seed run again on its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "console_text.hpp"
#include "ips_apply.hpp"
#include "patch_bytes.hpp"
#include "process.hpp"
#include "random.hpp"
#include "temp_dir.hpp"

namespace cli {

using namespace testing_support;
namespace {

using testing_support::Random;

struct Scenario {
    std::string program;
    std::string patch;
    bool reaches_past_end = false;  // some record ends beyond the program file
    std::string records;            // readable, for a failure message
};

// A valid IPS patch in ascending order without overlap: normal and run-length
// records, gaps and adjacent records, records that end exactly at the end of
// the program file, start at it, reach past it or lie beyond it.
Scenario make_scenario(uint64_t seed) {
    Random random(seed);
    Scenario s;
    uint32_t length = random.one_in(12)  ? 0
                      : random.one_in(3) ? random.between(1, 64)
                                         : random.between(65, 4096);
    for (uint32_t i = 0; i < length; i++) {
        // 0x1A is the reader's end-of-file byte; make sure it occurs inside.
        s.program += random.one_in(16) ? '\x1A' : static_cast<char>(random.between(0, 255));
    }
    s.patch = "PATCH";
    uint32_t next_free = 0;
    uint32_t count = random.between(0, 8);
    bool inside = random.one_in(2);
    for (uint32_t r = 0; r < count; r++) {
        uint32_t offset = next_free;
        if (!random.one_in(3)) offset += random.between(0, length / 4 + 8);
        if (next_free <= length && random.one_in(10)) offset = length;
        uint32_t size =
            random.one_in(2) ? random.between(1, 16) : random.between(1, length / 3 + 64);
        if (offset < length && random.one_in(6)) size = length - offset;
        // Half the patches keep within the program file: no warning then.
        if (inside && offset + size > length) {
            if (offset >= length) break;
            size = length - offset;
        }
        bool run = random.one_in(3);
        // An empty run is only meaningful inside the program file.
        if (run && offset <= length && random.one_in(8)) size = 0;
        char value = static_cast<char>(random.between(0, 255));
        if (run) {
            s.patch += rle(offset, size, value);
        } else {
            std::string data;
            for (uint32_t i = 0; i < size; i++) data += static_cast<char>(random.between(0, 255));
            s.patch += rec(offset, data);
        }
        if (offset + size > length) s.reaches_past_end = true;
        s.records +=
            (run ? " run " : " data ") + std::to_string(offset) + "+" + std::to_string(size);
        next_free = offset + size;
    }
    s.patch += "EOF";
    return s;
}

uint64_t setting(const char* name, uint64_t otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : otherwise;
}

// Runs the workflow for one seed; returns false after reporting a failure.
bool round_trip(uint64_t seed) {
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int reported = result->total_part_count();
    Scenario s = make_scenario(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", program of " +
                 std::to_string(s.program.size()) + " bytes, records:" + s.records);
    testing_support::TempDir dir;
    dir.write("game.bin", s.program);
    dir.write("patch.ips", s.patch);

    testing_support::RunResult backup =
        testing_support::run_program("kelvorn", {"game.bin", "patch.ips"}, dir.path());
    std::string expected = kelvorn_names("GAME.BIN", "PATCH.IPS", "PATCH.SPI") +
                           (s.reaches_past_end ? kelvorn_warning() : kelvorn_created());
    EXPECT_EQ(backup.out, expected);
    EXPECT_EQ(backup.status, 0);
    EXPECT_EQ(dir.read("game.bin"), s.program) << "kelvorn changed the program file";
    std::string spi_patch = dir.read("patch.spi");
    std::string trailer = "EOF" + be(static_cast<uint32_t>(s.program.size()), 3);
    EXPECT_TRUE(spi_patch.size() >= 11 && spi_patch.compare(0, 5, "PATCH") == 0 &&
                spi_patch.compare(spi_patch.size() - 6, 6, trailer) == 0)
        << "the SPI patch does not end with the marker and the length";

    // The backup holds nothing but the program file's own bytes: applied to
    // the unpatched file it changes nothing, bar the one byte a clipped
    // record puts just past the end.
    std::string unchanged = s.program;
    EXPECT_TRUE(testing_support::apply_ips(spi_patch, unchanged));
    EXPECT_LE(unchanged.size(), s.program.size() + 1);
    EXPECT_EQ(unchanged.substr(0, s.program.size()), s.program);

    std::string restored = s.program;
    EXPECT_TRUE(testing_support::apply_ips(s.patch, restored));
    EXPECT_TRUE(testing_support::apply_ips(spi_patch, restored));
    if (s.reaches_past_end) {
        dir.write("game.bin", restored);
        testing_support::RunResult cut =
            testing_support::run_program("drasket", {"game.bin", "patch.spi"}, dir.path());
        std::string done = drasket_truncated();
        EXPECT_TRUE(cut.out.size() >= done.size() &&
                    cut.out.compare(cut.out.size() - done.size(), done.size(), done) == 0)
            << cut.out;
        EXPECT_EQ(cut.status, 0);
        restored = dir.read("game.bin");
    }
    EXPECT_TRUE(restored == s.program) << "the original did not come back: " << restored.size()
                                       << " bytes instead of " << s.program.size();
    return result->total_part_count() == reported;
}

TEST(RoundTrip, RandomPatchesAreUndone) {
    uint64_t first = setting("ROUND_TRIP_FIRST_SEED", 1);
    uint64_t count = setting("ROUND_TRIP_CASES", 300);
    int failures = 0;
    for (uint64_t seed = first; seed < first + count && failures < 5; seed++) {
        if (!round_trip(seed)) failures++;
    }
}

}  // namespace
}  // namespace cli
