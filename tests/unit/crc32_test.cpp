// CRC-32 by each of its paths, held to a sum taken bit by bit: the tables,
// the folding by carry-less multiplication with the tables at its edges,
// and crc32_update as it chooses between them. The folding takes whole
// 16-byte blocks from a 16-byte boundary on, so a wrong head, tail or fold
// shows at some length and alignment below a few of its 64-byte steps.
#include "crc32.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "crc32_paths.hpp"
#include "random.hpp"
#include "temp_dir.hpp"

namespace {

using testing_support::Random;

// One byte into the register, a bit at a time as the polynomial defines it:
// nothing shared with the paths under test.
uint32_t bitwise_step(uint32_t reg, uint8_t byte) {
    reg ^= byte;
    for (int bit = 0; bit < 8; bit++) reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1)));
    return reg;
}

uint32_t bitwise(uint32_t crc, const uint8_t* data, size_t count) {
    uint32_t reg = ~crc;
    for (size_t i = 0; i < count; i++) reg = bitwise_step(reg, data[i]);
    return ~reg;
}

const uint8_t* bytes_of(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

struct Path {
    const char* name;
    uint32_t (*sum)(uint32_t crc, const uint8_t* data, size_t count);
    bool folds;
};

void PrintTo(const Path& path, std::ostream* out) {
    *out << path.name;
}

class Crc32Path : public ::testing::TestWithParam<Path> {
  protected:
    void SetUp() override {
        if (GetParam().folds && !crc32_paths::folding_here()) {
            GTEST_SKIP() << "this processor cannot fold";
        }
    }
    uint32_t sum(uint32_t crc, const uint8_t* data, size_t count) const {
        return GetParam().sum(crc, data, count);
    }
};

TEST_P(Crc32Path, EveryLengthFromEveryAlignmentAndStart) {
    constexpr size_t longest = 4096;
    Random random(0x43524333);
    // Room to start anywhere within one 64-byte line.
    std::vector<uint8_t> buffer(longest + 128);
    for (uint8_t& b : buffer) b = random.byte();
    const size_t to_line = (64 - reinterpret_cast<uintptr_t>(buffer.data()) % 64) % 64;
    for (size_t offset : {0, 1, 3, 8, 15, 16, 33}) {
        const uint8_t* data = buffer.data() + to_line + offset;
        for (uint32_t start : {0x00000000u, 0xFFFFFFFFu, 0xCBF43926u, 0x00000001u}) {
            // The bitwise sum of each length is carried on from the last.
            uint32_t reg = ~start;
            for (size_t count = 0; count <= longest; count++) {
                if (count > 0) reg = bitwise_step(reg, data[count - 1]);
                ASSERT_EQ(sum(start, data, count), ~reg)
                    << count << " bytes at " << offset << " past a 64-byte boundary, from "
                    << std::hex << start;
            }
        }
    }
}

TEST_P(Crc32Path, PublishedCheckValues) {
    std::string all(256, '\0');
    for (size_t i = 0; i < all.size(); i++) all[i] = static_cast<char>(i);
    std::string many;
    for (int i = 0; i < 1000; i++) many += all;
    const struct {
        std::string bytes;
        uint32_t crc;
    } cases[] = {{"123456789", 0xCBF43926}, {all, 0x29058C73}, {many, 0xFC70AF1A}};
    for (const auto& c : cases) {
        EXPECT_EQ(sum(0, bytes_of(c.bytes), c.bytes.size()), c.crc) << c.bytes.size() << " bytes";
    }
}

// A buffer of the size the programs read at once and more, taken whole and
// in pieces of random sizes, each carried on from the sum of those before.
TEST_P(Crc32Path, LargeBufferWholeAndInPieces) {
    Random random(0x4C415247);
    const std::string bytes = random.bytes((3 << 20) + 77);
    const uint32_t expected = bitwise(0, bytes_of(bytes), bytes.size());
    EXPECT_EQ(sum(0, bytes_of(bytes), bytes.size()), expected);
    uint32_t crc = 0;
    for (size_t at = 0; at < bytes.size();) {
        size_t piece = std::min<size_t>(random.below(200000), bytes.size() - at);
        crc = sum(crc, bytes_of(bytes) + at, piece);
        at += piece;
    }
    EXPECT_EQ(crc, expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, Crc32Path,
                         ::testing::Values(Path{"Tables", crc32_paths::by_tables, false},
                                           Path{"Folding", crc32_paths::by_folding, true},
                                           Path{"AsChosen", crc32_update, false}),
                         [](const ::testing::TestParamInfo<Path>& info) {
                             return std::string(info.param.name);
                         });

#if defined(__x86_64__) && defined(__linux__)
// A check of the processor that never says yes would leave every sum right
// and four times slower; the kernel's list of the processor's features is
// asked apart from it.
TEST(Crc32Folding, TakenWhereTheProcessorHasItsInstructions) {
    const std::string cpuinfo = testing_support::read_file("/proc/cpuinfo");
    const size_t flags = cpuinfo.find("\nflags");
    ASSERT_NE(flags, std::string::npos) << "no flags in /proc/cpuinfo";
    const std::string line = cpuinfo.substr(flags, cpuinfo.find('\n', flags + 1) - flags) + " ";
    const bool listed =
        line.find(" pclmulqdq ") != std::string::npos && line.find(" sse4_1 ") != std::string::npos;
    EXPECT_EQ(crc32_paths::folding_here(), listed) << line;
}
#endif

}  // namespace
