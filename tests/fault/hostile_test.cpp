// Seeded hostile IPS patches: cut short anywhere, without a marker, out of
// order, overlapping, at the offsets that mean something else, with the
// extreme sizes and run lengths, with garbage or a truncation length after
// the marker, already applied, and huge ones of tiny records. Whatever the
// patch, kelvorn must end through one of its own endings with its status,
// leave the output name as it was unless it completes, and whenever it
// writes an SPI patch, applying the IPS patch, then the SPI patch, then
// drasket must give the original program file back. Over an older SPI patch
// of the output's name no run completes: that patch is never replaced.
// ips-apply, given each patch, must write what the tests' own applier makes
// of it wherever that applier takes it (nothing or a length after the
// marker), and otherwise refuse and leave every file as it was; where kelvorn
// wrote an SPI patch, ips-apply with the IPS patch and then the SPI patch
// must give the original back.
//
// FAULT_HOSTILE_SEED and FAULT_HOSTILE_COUNT choose the seed and how many.
#include <gtest/gtest.h>

#include <iostream>

#include "console_text.hpp"
#include "ips_apply.hpp"
#include "ips_records.hpp"
#include "launch.hpp"
#include "random.hpp"
#include "scenarios.hpp"
#include "settings.hpp"
#include "temp_dir.hpp"

namespace fault {
namespace {

using testing_support::TempDir;

using testing_support::Random;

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

// How many kinds of patch generate makes, one for each case of its switch.
constexpr uint64_t patch_kind_count = 12;

Hostile generate(Random& rnd) {
    static const uint32_t lengths[] = {0, 1, 8, 100, 1000, 5000, 70000};
    uint32_t length = rnd.chance(80) ? lengths[rnd.below(7)] : rnd.below(20000);
    Hostile h;
    h.program = Random(rnd.next()).bytes(length);
    std::string body = records(rnd, length, 1 + static_cast<int>(rnd.below(8)), true);
    switch (rnd.below(patch_kind_count)) {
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
        case 9: {
            // What common patchers cut the patched file to.
            h.kind = "truncation length";
            const uint32_t near[] = {0, length, length + 1, length > 0 ? length - 1 : 0, 0xFFFFFF};
            uint32_t cut = rnd.chance(50) ? rnd.below(length + 1) : near[rnd.below(5)];
            h.patch = "PATCH" + body + "EOF" + testing_support::be(cut, 3);
            break;
        }
        case 10: {
            h.kind = "already applied";
            h.patch = "PATCH" + body + "EOF";
            testing_support::apply_ips(h.patch, h.program);
            h.program.resize(length);
            break;
        }
        default:
            h.kind = "header damaged";
            h.patch = "PATCH" + body + "EOF";
            h.patch[rnd.below(5)] ^= static_cast<char>(1 + rnd.below(255));
            break;
    }
    return h;
}

// Whether a record after the first one that reaches past the end goes back
// inside the program file: its original bytes would be lost.
bool returns_inside_after_overflow(const std::string& patch, uint32_t length) {
    bool past = false;
    for (const testing_support::IpsRecord& r : testing_support::read_ips(patch).records) {
        if (past && r.offset < length) return true;
        if (static_cast<uint64_t>(r.offset) + r.size > length) past = true;
    }
    return false;
}

const std::string warning = testing_support::kelvorn_warning();
const std::string created = testing_support::kelvorn_created();
const std::string ips_error = testing_support::kelvorn_ips_error();
const std::string order_error = testing_support::kelvorn_order_error();
const std::string already_applied = testing_support::kelvorn_already_applied();
const std::string cut_short = testing_support::kelvorn_cut_short();
const std::string other_contents = testing_support::kelvorn_other_contents();

struct Ending {
    std::string name;
    const std::string* text;
    int status;
};
const Ending endings[] = {
    {"completion", &created, 0},
    {"overflow", &warning, 0},
    {"header error", &ips_error, 1},
    {"order error", &order_error, 1},
    {"already applied", &already_applied, 1},
    {"cut short", &cut_short, 1},
    // A completion over the older SPI patch, which it may not replace.
    {"older output kept", &other_contents, 1},
};

struct Tally {
    std::map<std::string, int> endings, kinds, patch_kinds;
    int round_trips = 0;
    int applied = 0, apply_refused = 0, undone_by_ips_apply = 0;
};

// ips-apply's refusal of a patch that the tests' applier does not take.
std::string apply_refusal(const std::string& patch) {
    if (patch.compare(0, 5, "PATCH") != 0) return testing_support::ips_apply_patch_error();
    if (!testing_support::read_ips(patch).marker) return testing_support::ips_apply_cut_short();
    return testing_support::ips_apply_not_a_length();
}

RunResult run_ips_apply(const TempDir& dir, const std::vector<std::string>& args) {
    Launch launch;
    launch.program = "ips-apply";
    launch.args = args;
    launch.cwd = dir.path();
    return run(launch);
}

// ips-apply on one patch, in place or to an empty output of another name,
// against the tests' own applier.
void try_ips_apply(const Hostile& h, bool to_other_name, Tally& tally) {
    using testing_support::AfterMarker;
    TempDir dir;
    dir.write("game.bin", h.program);
    dir.write("hack.ips", h.patch);
    std::string output = to_other_name ? "out.bin" : "game.bin";
    if (to_other_name) dir.write(output, "");
    auto files = dir.files();
    RunResult got = run_ips_apply(dir, {"hack.ips", "game.bin", output});
    std::string context = h.kind + " (program " + std::to_string(h.program.size()) +
                          " bytes, patch " + std::to_string(h.patch.size()) + " bytes" +
                          (to_other_name ? ", to another name)" : ", in place)");
    ASSERT_FALSE(got.timed_out) << context;
    std::string result = h.program;
    bool accepted = testing_support::apply_ips(h.patch, result, AfterMarker::only_a_length);
    const std::string shown = testing_support::ips_apply_names("hack.ips", "game.bin", output);
    if (accepted && !to_other_name && result == h.program) {
        tally.applied++;
        EXPECT_EQ(got.out, shown + testing_support::ips_apply_already_applied()) << context;
        EXPECT_EQ(got.status, 0) << context;
    } else if (accepted) {
        tally.applied++;
        std::string ending = testing_support::ips_apply_written(h.program, result);
        if (!to_other_name) {
            ending = testing_support::ips_apply_undone("hack.ips", "game.bin.undo.spi", h.program,
                                                       result);
            // The undo of the run gives the program file back.
            std::string undo = dir.read("game.bin.undo.spi");
            std::string restored = result;
            EXPECT_TRUE(testing_support::apply_ips(undo, restored) && restored == h.program)
                << context << ": the undo does not give the program file back";
            files["game.bin.undo.spi"] = undo;
        }
        EXPECT_EQ(got.out, shown + ending) << context;
        EXPECT_EQ(got.status, 0) << context;
        files[output] = result;
    } else {
        tally.apply_refused++;
        EXPECT_EQ(got.out, shown + apply_refusal(h.patch)) << context;
        EXPECT_EQ(got.status, 1) << context;
    }
    auto after = dir.files();
    EXPECT_TRUE(after == files) << context << ": " << after.size() << " files, " << output << " of "
                                << after[output].size() << " bytes, not " << files[output].size();
}

// kelvorn's SPI patch undoes what ips-apply did with the IPS patch, when
// ips-apply applies the SPI patch too.
void undo_with_ips_apply(const TempDir& dir, const Hostile& h, const std::string& context,
                         Tally& tally) {
    std::string patched = h.program;
    if (!testing_support::apply_ips(h.patch, patched,
                                    testing_support::AfterMarker::only_a_length)) {
        return;
    }
    dir.write("undone.bin", h.program);
    RunResult apply = run_ips_apply(dir, {"hack.ips", "undone.bin"});
    ASSERT_EQ(apply.status, 0) << context;
    // A file of 16 MiB or more whose length the SPI patch changes is not
    // patched in place, since its own undo could not give the length back:
    // the original comes back under another name.
    std::string undone = "undone.bin";
    if (patched.size() > 0xFFFFFF && patched.size() != h.program.size()) {
        RunResult refused = run_ips_apply(dir, {"hack.spi", "undone.bin"});
        EXPECT_EQ(refused.status, 1) << context;
        EXPECT_EQ(refused.out,
                  testing_support::ips_apply_names("hack.spi", "undone.bin", "undone.bin") +
                      testing_support::ips_apply_too_large())
            << context;
        EXPECT_TRUE(dir.read("undone.bin") == patched) << context << ": the refusal changed it";
        undone = "restored.bin";
    }
    RunResult undo = run_ips_apply(dir, {"hack.spi", "undone.bin", undone});
    ASSERT_EQ(undo.status, 0) << context;
    EXPECT_TRUE(dir.read(undone) == h.program)
        << context << ": ips-apply with the SPI patch did not give the original back";
    tally.undone_by_ips_apply++;
}

// Runs kelvorn on one patch, now and then over an older SPI patch, and
// checks its ending, the files it leaves and the round trip.
void try_patch(const Hostile& h, bool over_older, Tally& tally) {
    TempDir dir;
    dir.write("game.bin", h.program);
    dir.write("hack.ips", h.patch);
    if (over_older) dir.write("hack.spi", "PATCH" + testing_support::rec(3, "old") + "EOF\1\0\0");
    auto before = dir.files();
    Launch launch;
    launch.program = "kelvorn";
    launch.args = {"game.bin", "hack.ips", "hack.spi"};
    launch.cwd = dir.path();
    RunResult got = run(launch);
    std::string context = h.kind + " (program " + std::to_string(h.program.size()) +
                          " bytes, patch " + std::to_string(h.patch.size()) + " bytes" +
                          (over_older ? ", over an older SPI patch)" : ")");
    ASSERT_FALSE(got.timed_out) << context;
    const std::string shown = testing_support::kelvorn_names("GAME.BIN", "HACK.IPS", "HACK.SPI");
    ASSERT_EQ(got.out.compare(0, shown.size(), shown), 0) << context << ": " << got.out;
    std::string text = got.out.substr(shown.size());
    const Ending* ending = nullptr;
    for (const Ending& e : endings) {
        if (text == *e.text) ending = &e;
    }
    if (ending == nullptr) {
        ADD_FAILURE() << context << ": not one of kelvorn's endings: " << text;
        return;
    }
    EXPECT_EQ(got.status, ending->status) << context << ", " << ending->name;
    // A completion over the older SPI patch is refused, and only there.
    EXPECT_TRUE(over_older || ending->text != &other_contents) << context;
    EXPECT_FALSE(over_older && ending->status == 0) << context << ": the older SPI patch went";
    tally.endings[ending->name]++;
    tally.kinds[h.kind + ": " + ending->name]++;
    tally.patch_kinds[h.kind]++;
    uint32_t length = static_cast<uint32_t>(h.program.size());
    bool header_intact = h.patch.compare(0, 5, "PATCH") == 0;
    // A record that goes back inside the file after one past its end can
    // only be refused: its original bytes are never read.
    if (header_intact && returns_inside_after_overflow(h.patch, length)) {
        EXPECT_EQ(ending->name, "order error") << context;
    }
    // A patch that ends before its marker is refused, and only such a one
    // as cut short: unless a record out of order comes first.
    if (header_intact && !testing_support::read_ips(h.patch).marker) {
        EXPECT_TRUE(ending->name == "cut short" || ending->name == "order error") << context;
    } else {
        EXPECT_NE(ending->name, "cut short") << context;
    }
    auto after = dir.files();
    std::string spi = after["hack.spi"];
    after.erase("hack.spi");
    before.erase("hack.spi");
    // Inputs as they were, and no other file, hidden or not.
    EXPECT_EQ(after, before) << context;
    if (ending->status != 0) {
        EXPECT_EQ(dir.exists("hack.spi"), over_older) << context;
        if (over_older) {
            EXPECT_EQ(spi, "PATCH" + testing_support::rec(3, "old") + "EOF\1\0\0") << context;
        }
        if (ending->name == "already applied") {
            // Applying it again changes nothing.
            std::string again = h.program;
            testing_support::apply_ips(h.patch, again);
            EXPECT_EQ(again, h.program)
                << context << ": refused as applied, yet it changes the file";
        }
        return;
    }

    ASSERT_GE(spi.size(), 11u) << context;
    std::string trailer = "EOF";
    for (int shift : {16, 8, 0}) trailer += static_cast<char>(length >> shift);
    EXPECT_EQ(spi.substr(spi.size() - 6), trailer) << context;
    // Patch as common patchers do, cutting the file to a length after the
    // marker; then undo. A patcher that reads the SPI patch's own length
    // trailer gives the original back at once; one that ignores it needs
    // drasket for the length.
    using testing_support::AfterMarker;
    std::string patched = h.program;
    testing_support::apply_ips(h.patch, patched, AfterMarker::cut_to_length);
    std::string restored = patched;
    ASSERT_TRUE(testing_support::apply_ips(spi, restored, AfterMarker::cut_to_length))
        << context << ": SPI patch malformed";
    EXPECT_TRUE(restored == h.program) << context << ": undone with the length trailer";
    restored = patched;
    ASSERT_TRUE(testing_support::apply_ips(spi, restored, AfterMarker::ignore)) << context;
    dir.write("restored.bin", restored);
    Launch undo;
    undo.program = "drasket";
    undo.args = {"restored.bin", "hack.spi"};
    undo.cwd = dir.path();
    RunResult cut = run(undo);
    ASSERT_EQ(cut.status, 0) << context;
    undo_with_ips_apply(dir, h, context, tally);
    restored = dir.read("restored.bin");
    if (restored == h.program) {
        tally.round_trips++;
    } else {
        size_t differ = 0;
        while (differ < std::min(restored.size(), h.program.size()) &&
               restored[differ] == h.program[differ]) {
            differ++;
        }
        ADD_FAILURE() << context << ", " << ending->name
                      << ": the round trip does not give the original back (restored "
                      << restored.size() << " bytes, first difference at " << differ << ")";
    }
}

TEST(HostilePatches, EveryPatchEndsCleanlyAndEveryBackupUndoesIt) {
    const uint64_t default_seed = 20240611, default_count = 400;
    uint64_t seed = testing_support::number_setting("FAULT_HOSTILE_SEED", default_seed);
    uint64_t count = testing_support::number_setting("FAULT_HOSTILE_COUNT", default_count);
    Random rnd(seed);
    Tally tally;
    uint64_t ran = 0;
    for (uint64_t i = 0; i < count && !HasFatalFailure(); i++, ran++) {
        Hostile h = generate(rnd);
        bool over_older = rnd.chance(50);
        SCOPED_TRACE("patch " + std::to_string(i) + " of seed " + std::to_string(seed));
        try_patch(h, over_older, tally);
        // Chosen apart from the patches' stream, so that each keeps its patch.
        try_ips_apply(h, i % 3 == 2, tally);
    }
    std::cout << "hostile patches: " << count << " (seed " << seed << ")";
    for (const auto& [ending, n] : tally.endings) std::cout << ", " << ending << " " << n;
    std::cout << "; round trips that gave the original back " << tally.round_trips
              << "; ips-apply applied " << tally.applied << ", refused " << tally.apply_refused
              << ", undid " << tally.undone_by_ips_apply << " with kelvorn's SPI patch"
              << std::endl;
    for (const auto& [kind, n] : tally.kinds) std::cout << "  " << kind << ": " << n << std::endl;

    // The default patches reach every kind of patch, every ending and every
    // way on: one that none of them reaches is tested nowhere.
    if (seed != default_seed || ran < default_count) return;
    EXPECT_EQ(tally.patch_kinds.size(), patch_kind_count) << "a kind of patch never came";
    for (const Ending& e : endings) EXPECT_GT(tally.endings[e.name], 0) << e.name << " never came";
    EXPECT_GT(tally.round_trips, 0);
    EXPECT_GT(tally.applied, 0);
    EXPECT_GT(tally.apply_refused, 0);
    EXPECT_GT(tally.undone_by_ips_apply, 0);
}

// Read on past its end, a cut-short patch would hold a record at 0x1A1A1A
// of size 0x1A1A. Around that offset, where each program length would give
// that record another fate, the patch is refused all the same.
TEST(HostilePatches, CutShortPatchAgainstLargeProgramFiles) {
    const uint32_t at = 0x1A1A1A, size = 0x1A1A;
    for (uint32_t length : {at - 1, at, at + size - 1, at + size}) {
        Hostile h{"cut short", Random(length).bytes(length),
                  "PATCH" + testing_support::rec(5, "ab")};
        Tally tally;
        try_patch(h, false, tally);
        // A run that failed before its ending was known counted nothing.
        ASSERT_EQ(tally.endings.size(), 1u) << "program length " << length;
        EXPECT_EQ(tally.endings.begin()->first, "cut short") << "program length " << length;
    }
}

// A truncation length makes the SPI patch carry the whole tail, in records
// of at most 65,535 bytes, none of which may start at the offset that reads
// as the marker.
TEST(HostilePatches, TruncationLengthsAroundTheMarkerOffset) {
    const uint32_t marker = 0x454F46, most = 0xFFFF;
    const uint32_t length = marker + 40;
    const std::string program = Random(9).bytes(length);
    const uint32_t cuts[] = {
        marker,             // the tail would start at the marker's offset
        marker - 1,         // one before it: the record runs across it
        marker + 1,         // just after it
        marker - most,      // a full record would end exactly at it
        marker - most - 1,  // one more: it ends one byte past
        marker - 2 * most,  // the second record would end exactly at it
    };
    for (uint32_t cut : cuts) {
        std::string patch = "PATCH" + testing_support::rec(5, "ab") +
                            testing_support::rle(marker - 3, 10, 'm') + "EOF" +
                            testing_support::be(cut, 3);
        Tally tally;
        try_patch({"truncation length", program, patch}, false, tally);
        EXPECT_EQ(tally.round_trips, 1) << "cut at " << cut;
    }
}

}  // namespace
}  // namespace fault
