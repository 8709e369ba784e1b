// Seeded hostile IPS patches: cut short anywhere, without a marker, out of
// order, overlapping, at the offsets that mean something else, with the
// extreme sizes and run lengths, with garbage, and huge ones of tiny records.
// Whatever the patch, kelvorn must end through one of its own endings, and
// whenever it writes a complete SPI patch, applying the IPS patch, then the
// SPI patch, then drasket must give the original program file back.
//
// One case is outside that promise by design: after the first record that
// reaches past the end of the program file kelvorn reads no more records,
// so later records that go back inside the file cannot be undone. Such
// patches are counted apart, not failed.
//
// FAULT_HOSTILE_SEED and FAULT_HOSTILE_COUNT choose the seed and how many.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "ips_apply.hpp"
#include "launch.hpp"
#include "random.hpp"
#include "scenarios.hpp"
#include "temp_dir.hpp"

namespace fault {
namespace {

using testing_support::TempDir;

using testing_support::Random;

uint64_t setting(const char* name, uint64_t fallback) {
    const char* text = getenv(name);
    return text != nullptr && *text ? strtoull(text, nullptr, 0) : fallback;
}

// Offsets that mean something to a reader: the marker's letters, the
// padding that a cut-short patch reads as, the last one.
constexpr uint32_t special_offsets[] = {0x454F46, 0x1A1A1A, 0xFFFFFF, 0, 0x454F45, 0x454F47};

uint32_t pick_offset(Random& rnd, uint32_t program_length, uint32_t floor) {
    switch (rnd.below(12)) {
        case 0:
            return special_offsets[rnd.below(6)];
        case 1:
            return program_length + rnd.below(3) - (program_length > 0 ? 1 : 0);
        default:
            return floor + rnd.below(program_length / 8 + 8);
    }
}

uint16_t pick_size(Random& rnd) {
    switch (rnd.below(12)) {
        case 0:
            return 65535;
        case 1:
            return 1;
        default:
            return static_cast<uint16_t>(1 + rnd.below(300));
    }
}

// Records in ascending order, of both kinds, the extremes included.
std::string records(Random& rnd, uint32_t program_length, int count, bool ascending) {
    std::string r;
    uint32_t floor = 0;
    for (int i = 0; i < count; i++) {
        uint32_t offset =
            ascending ? pick_offset(rnd, program_length, floor) : rnd.below(program_length + 64);
        if (offset > 0xFFFFFF) offset = 0xFFFFFF;
        if (rnd.chance(30)) {
            uint16_t run = rnd.chance(20) ? (rnd.chance(50) ? 0 : 65535) : pick_size(rnd);
            r += testing_support::rle(offset, run, static_cast<char>(rnd.next()));
            floor = offset + run;
        } else {
            uint16_t size = pick_size(rnd);
            r += testing_support::rec(offset, rnd.bytes(size));
            floor = offset + size;
        }
        // Now and then the next record overlaps this one or starts right at its end.
        if (rnd.chance(10)) floor -= std::min<uint32_t>(floor, 1 + rnd.below(4));
    }
    return r;
}

struct Hostile {
    std::string kind;
    std::string program;
    std::string patch;
};

Hostile generate(Random& rnd) {
    static const uint32_t lengths[] = {0, 1, 8, 100, 1000, 5000, 70000};
    uint32_t length = rnd.chance(80) ? lengths[rnd.below(7)] : rnd.below(20000);
    Hostile h;
    h.program = program_bytes(length, static_cast<unsigned>(rnd.next()));
    std::string body = records(rnd, length, 1 + static_cast<int>(rnd.below(8)), true);
    switch (rnd.below(10)) {
        case 0:
            h.kind = "well formed";
            h.patch = "PATCH" + body + "EOF";
            break;
        case 1:
            h.kind = "cut short";
            h.patch = ("PATCH" + body + "EOF").substr(0, rnd.below(body.size() + 8));
            break;
        case 2:
            h.kind = "no marker";
            h.patch = "PATCH" + body;
            break;
        case 3:
            h.kind = "out of order";
            h.patch = "PATCH" + records(rnd, length, 2 + rnd.below(6), false) + "EOF";
            break;
        case 4:
            h.kind = "only the header";
            h.patch = "PATCH";
            break;
        case 5:
            h.kind = "garbage after the marker";
            h.patch = "PATCH" + body + "EOF" + rnd.bytes(rnd.below(400));
            break;
        case 6: {
            h.kind = "many tiny records";
            h.patch = "PATCH";
            uint32_t offset = 0;
            int count = 2000 + rnd.below(8000);
            for (int i = 0; i < count; i++) {
                offset += rnd.below(3);
                h.patch += rnd.chance(20) ? testing_support::rle(offset, 1, 'r')
                                          : testing_support::rec(offset, "t");
                offset += 1;
            }
            h.patch += "EOF";
            break;
        }
        case 7:
            h.kind = "random after the header";
            h.patch = "PATCH" + rnd.bytes(rnd.below(200));
            break;
        case 8:
            h.kind = "random";
            h.patch = rnd.bytes(rnd.below(40));
            break;
        default:
            h.kind = "header damaged";
            h.patch = "PATCH" + body + "EOF";
            h.patch[rnd.below(5)] ^= static_cast<char>(1 + rnd.below(255));
            break;
    }
    return h;
}

// The records as an IPS applier takes them (complete records up to "EOF").
struct Span {
    uint32_t offset, length;
};
std::vector<Span> applied_records(const std::string& patch) {
    std::vector<Span> spans;
    size_t at = 5;
    auto number = [&](size_t width) {
        uint32_t v = 0;
        for (size_t i = 0; i < width; i++) v = v * 256 + static_cast<uint8_t>(patch[at + i]);
        at += width;
        return v;
    };
    while (at + 3 <= patch.size() && patch.compare(at, 3, "EOF") != 0 && at + 5 <= patch.size()) {
        uint32_t offset = number(3), size = number(2);
        if (size == 0) {
            if (at + 3 > patch.size()) break;
            spans.push_back({offset, number(2)});
            at += 1;
        } else {
            if (at + size > patch.size()) break;
            spans.push_back({offset, size});
            at += size;
        }
    }
    return spans;
}

// Whether a record after the first one that reaches past the end goes back
// inside the program file.
bool returns_inside_after_overflow(const std::string& patch, uint32_t length) {
    bool past = false;
    for (const Span& s : applied_records(patch)) {
        if (past && s.offset < length) return true;
        if (static_cast<uint64_t>(s.offset) + s.length > length) past = true;
    }
    return false;
}

const std::string warning =
    "\r\nThis IPS file writes beyond the file length of the program file. The backup\r\n"
    "SPI patch will reverse all changes up to the original file length, but the\r\n"
    "restored file will still be larger than the original. Run DRASKET to strip\r\n"
    "the excess code...\r\n\r\n";
const std::string created = "Backup file created...\r\n";
const std::string ips_error = "\r\n***Error in IPS file***  Program halted..\r\n";
const std::string order_error =
    "Target address less than current address.. ERROR!!\r\n" + ips_error;

struct Tally {
    std::map<std::string, int> endings, kinds;
    int round_trips = 0, known_limit = 0;
};

// Runs kelvorn on one patch and checks its ending and the round trip.
void try_patch(const Hostile& h, Tally& tally) {
    TempDir dir;
    dir.write("game.bin", h.program);
    dir.write("hack.ips", h.patch);
    Launch launch;
    launch.program = "kelvorn";
    launch.args = {"game.bin", "hack.ips", "hack.spi"};
    launch.cwd = dir.path();
    Outcome got = run(launch);
    std::string context = h.kind + " (program " + std::to_string(h.program.size()) +
                          " bytes, patch " + std::to_string(h.patch.size()) + " bytes)";
    ASSERT_FALSE(got.timed_out) << context;
    ASSERT_EQ(got.status, 0) << context;
    EXPECT_EQ(dir.read("game.bin"), h.program) << context;
    EXPECT_EQ(dir.read("hack.ips"), h.patch) << context;
    size_t shown = got.out.find("     Output filename : HACK.SPI\r\n\r\n");
    ASSERT_NE(shown, std::string::npos) << context;
    std::string ending = got.out.substr(shown + 35);
    std::string spi = dir.read("hack.spi");
    std::string name;
    if (ending == created) {
        name = "completion";
    } else if (ending == warning) {
        name = "overflow";
    } else if (ending == ips_error) {
        name = "header error";
        EXPECT_EQ(spi, "") << context;
    } else if (ending == order_error) {
        name = "order error";
        EXPECT_EQ(spi.compare(0, 5, "PATCH"), 0) << context;
    } else {
        ADD_FAILURE() << context << ": not one of kelvorn's endings: " << ending;
        return;
    }
    tally.endings[name]++;
    tally.kinds[h.kind + ": " + name]++;
    if (name != "completion" && name != "overflow") return;

    uint32_t length = static_cast<uint32_t>(h.program.size());
    ASSERT_GE(spi.size(), 11u) << context;
    std::string trailer = "EOF";
    for (int shift : {16, 8, 0}) trailer += static_cast<char>(length >> shift);
    EXPECT_EQ(spi.substr(spi.size() - 6), trailer) << context;
    // Patch, then undo: the SPI patch, then drasket for the length.
    std::string restored = h.program;
    testing_support::apply_ips(h.patch, restored);
    ASSERT_TRUE(testing_support::apply_ips(spi, restored)) << context << ": SPI patch malformed";
    dir.write("restored.bin", restored);
    Launch undo;
    undo.program = "drasket";
    undo.args = {"restored.bin", "hack.spi"};
    undo.cwd = dir.path();
    Outcome cut = run(undo);
    ASSERT_EQ(cut.status, 0) << context;
    restored = dir.read("restored.bin");
    if (restored == h.program) {
        tally.round_trips++;
    } else if (name == "overflow" && returns_inside_after_overflow(h.patch, length)) {
        tally.known_limit++;
    } else {
        ADD_FAILURE() << context << ": the round trip does not give the original back";
    }
}

TEST(HostilePatches, EveryPatchEndsCleanlyAndEveryBackupUndoesIt) {
    uint64_t seed = setting("FAULT_HOSTILE_SEED", 20240611);
    uint64_t count = setting("FAULT_HOSTILE_COUNT", 400);
    Random rnd(seed);
    Tally tally;
    for (uint64_t i = 0; i < count && !HasFatalFailure(); i++) {
        Hostile h = generate(rnd);
        SCOPED_TRACE("patch " + std::to_string(i) + " of seed " + std::to_string(seed));
        try_patch(h, tally);
    }
    std::cout << "hostile patches: " << count << " (seed " << seed << ")";
    for (const auto& [ending, n] : tally.endings) std::cout << ", " << ending << " " << n;
    std::cout << "; round trips that gave the original back " << tally.round_trips
              << ", later records inside the file after an overflow (not undoable by design) "
              << tally.known_limit << std::endl;
    for (const auto& [kind, n] : tally.kinds) std::cout << "  " << kind << ": " << n << std::endl;
}

// A cut-short patch reads on as 1A bytes: a record at 0x1A1A1A of size
// 0x1A1A. Around that offset each program length gives its own ending.
TEST(HostilePatches, CutShortPatchAgainstLargeProgramFiles) {
    const uint32_t at = 0x1A1A1A, size = 0x1A1A;
    struct Case {
        uint32_t length;
        std::string ending;
    };
    const Case cases[] = {
        {at - 1, warning},         // the padding record starts beyond the end
        {at, warning},             // starts at the end: clipped
        {at + size - 1, warning},  // reaches one byte past the end: clipped
        {at + size, order_error},  // copied whole; the next 1A 1A 1A is out of order
    };
    for (const Case& c : cases) {
        Hostile h{"cut short", program_bytes(c.length, c.length),
                  "PATCH" + testing_support::rec(5, "ab")};
        Tally tally;
        try_patch(h, tally);
        EXPECT_EQ(tally.endings.begin()->first, c.ending == warning ? "overflow" : "order error")
            << "program length " << c.length;
    }
}

}  // namespace
}  // namespace fault
