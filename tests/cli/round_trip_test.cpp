// The whole workflow on random program files and patches: back up, patch,
// apply the backup, restore the length where kelvorn asked for it; the
// original must come back byte for byte. It is undone twice: with a patcher
// that cuts the file to a length of three bytes after the "EOF" marker, as
// common patchers do (an SPI patch's own trailer then sets the length, and
// drasket finds nothing to cut), and with one that reads nothing after the
// marker (drasket cuts). drasket runs after each undo, and before it, on the
// patched file, where it must refuse, find nothing to change or give the
// original. A patch that kelvorn refuses (among them patches cut short
// anywhere, or without a marker) must leave every file as it was, an older
// SPI patch of the output name included.
//
// ips-apply, the product's applier, applies every patch in place beside the
// tests' own applier, which is written apart from it: the same bytes wherever
// that applier takes the patch with nothing or a length after the marker,
// else a refusal that leaves both files as they were. Each run in place
// leaves its own undo, which ips-apply applies in place again to give the
// original back byte for byte; applied by a patcher that reads nothing after
// the marker, drasket sets the length back from it. Where kelvorn made an SPI
// patch, ips-apply patches the file with the IPS patch and then undoes it
// with the SPI patch, which must give the original back, its length too.
//
// ROUND_TRIP_CASES sets how many seeds run (300 unless set), and
// ROUND_TRIP_FIRST_SEED where they start (1 unless set), so that more or other
// patches can be tried and a failing seed run again on its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "console_text.hpp"
#include "ips_apply.hpp"
#include "ips_records.hpp"
#include "patch_bytes.hpp"
#include "process.hpp"
#include "random.hpp"
#include "settings.hpp"
#include "temp_dir.hpp"

namespace cli {

using namespace testing_support;
namespace {

using testing_support::Random;

struct Record {
    uint32_t offset = 0;
    uint32_t size = 0;  // data bytes, or the run length of a run-length record
    bool run = false;
    char value = 0;    // of a run
    std::string data;  // of a normal record
};

struct Scenario {
    std::string program;
    std::vector<Record> records;
    bool marker = true;
    std::string after_marker;  // bytes behind the marker
    std::string patch;
    std::vector<size_t> starts;  // where each record starts in the patch
    bool cut = false;            // the patch ends before its marker is whole
    std::string description;     // readable, for a failure message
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
    uint32_t next_free = 0;
    uint32_t count = random.between(0, 8);
    bool inside = random.one_in(2);
    for (uint32_t r = 0; r < count; r++) {
        Record record;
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
        record.run = random.one_in(3);
        // An empty run is only meaningful inside the program file.
        if (record.run && offset <= length && random.one_in(8)) size = 0;
        record.value = static_cast<char>(random.between(0, 255));
        if (!record.run) {
            for (uint32_t i = 0; i < size; i++) {
                record.data += static_cast<char>(random.between(0, 255));
            }
        }
        record.offset = offset;
        record.size = size;
        s.records.push_back(record);
        next_free = offset + size;
    }
    return s;
}

Record random_record(Random& random, uint32_t offset, uint32_t size) {
    Record record;
    record.offset = offset;
    record.size = size;
    record.run = random.one_in(3);
    record.value = static_cast<char>(random.byte());
    if (!record.run) record.data = random.bytes(size);
    return record;
}

bool reaches_past(const Record& record, uint32_t length) {
    return static_cast<uint64_t>(record.offset) + record.size > length;
}

// What the patches above lack, drawn from a stream of its own so that every
// seed keeps the records it had before: a long program file whose tail a
// truncation length cuts off (more than one record's worth of it), a patch
// that is already applied (or all but one byte of it), records after the one
// that reaches past the end (in any order beyond the end; now and then one
// back inside the file), a missing marker behind them, and bytes after the
// marker: a truncation length below, at or above the program length, or
// other than three bytes, which is no length.
void extend(Scenario& s, uint64_t seed) {
    Random more(~seed);
    bool long_file = more.one_in(100);
    if (long_file) s.program += more.bytes(more.between(65536, 140000));
    uint32_t length = static_cast<uint32_t>(s.program.size());

    bool applied = !long_file && more.one_in(12);
    if (applied) {
        std::vector<Record*> inside;
        for (Record& r : s.records) {
            if (reaches_past(r, length)) continue;
            if (r.run) {
                s.program.replace(r.offset, r.size, r.size, r.value);
            } else {
                r.data = s.program.substr(r.offset, r.size);
            }
            if (r.size > 0) inside.push_back(&r);
        }
        if (more.one_in(5)) {
            // Runs of no bytes only: a patch that writes nothing is not one
            // that is already applied, and gets its (empty) backup.
            for (Record* r : inside) *r = Record{r->offset, 0, true, r->value, ""};
        } else if (!inside.empty() && more.one_in(3)) {
            Record& r = *inside[more.below(static_cast<uint32_t>(inside.size()))];
            uint32_t at = more.below(r.size);
            char& spoilt = r.run ? s.program[r.offset + at] : r.data[at];
            spoilt = static_cast<char>(spoilt ^ (1 + more.below(255)));
        }
    }

    bool after_overflow = more.chance(35);
    if (after_overflow) {
        bool overflow = false;
        uint32_t end = 0;
        for (const Record& r : s.records) {
            overflow = overflow || reaches_past(r, length);
            end = r.offset + r.size;
        }
        if (!overflow) {
            // Not so far back that the record would outgrow its size field.
            uint32_t lowest = std::max(end, length - std::min(length, 2000u));
            uint32_t start = more.one_in(5) ? length + more.between(1, 64)
                                            : static_cast<uint32_t>(more.between(lowest, length));
            uint32_t size = (start >= length ? 0 : length - start) + more.between(1, 40);
            s.records.push_back(random_record(more, start, size));
        }
        size_t first_after = s.records.size();
        uint32_t count = more.between(0, 4);
        for (uint32_t i = 0; i < count; i++) {
            uint32_t size = more.between(1, 40);
            uint32_t offset = more.one_in(4) ? length : length + more.between(1, 600);
            s.records.push_back(random_record(more, offset, size));
        }
        if (length > 0 && more.one_in(4)) {
            size_t at = first_after + more.below(count + 1);
            s.records.insert(s.records.begin() + static_cast<std::ptrdiff_t>(at),
                             random_record(more, more.below(length), more.between(1, 16)));
        }
        s.marker = !more.one_in(8);
    }

    if (s.marker && (long_file || more.chance(applied ? 60 : 35))) {
        uint32_t kind = long_file ? 0 : more.below(3);
        uint32_t cut = kind == 0 && length > 0 ? more.below(length)
                       : kind == 2 ? (more.one_in(8) ? 0xFFFFFF : length + more.between(1, 4096))
                                   : length;
        s.after_marker = be(cut, 3);
        // A byte more or less, and it is no length at all.
        if (!long_file && more.one_in(6)) {
            s.after_marker = more.one_in(2) ? s.after_marker + more.bytes(1 + 2 * more.below(2))
                                            : s.after_marker.substr(0, 1 + more.below(2));
        }
    }
}

// The truncation length behind the marker, or -1 when there is none.
int64_t truncation(const Scenario& s) {
    if (!s.marker || s.after_marker.size() != length_trailer_width) return -1;
    return big_endian_value(reinterpret_cast<const uint8_t*>(s.after_marker.data()),
                            length_trailer_width);
}

void write_out(Scenario& s) {
    s.patch = "PATCH";
    for (const Record& r : s.records) {
        s.starts.push_back(s.patch.size());
        s.patch += r.run ? rle(r.offset, r.size, r.value) : rec(r.offset, r.data);
        s.description +=
            (r.run ? " run " : " data ") + std::to_string(r.offset) + "+" + std::to_string(r.size);
    }
    if (s.marker) s.patch += "EOF" + s.after_marker;
    s.description += s.marker ? ", EOF" : ", no marker";
}

// Now and then the patch is cut short, as an unfinished download is: at any
// byte after the header and before the end of its marker. Drawn from a
// stream of its own, so that every seed keeps the patch it had before.
void cut_short(Scenario& s, uint64_t seed) {
    Random cutter(seed * 7 + 3);
    if (!cutter.one_in(8)) return;
    size_t end = s.patch.size() - (s.marker ? s.after_marker.size() : 0);
    if (end <= 5) return;
    s.patch.resize(5 + cutter.below(static_cast<uint32_t>(end - 5)));
    s.cut = true;
    s.description += ", cut after " + std::to_string(s.patch.size()) + " bytes";
    if (truncation(s) >= 0) {
        s.description += ", cut to " + std::to_string(truncation(s));
    } else if (!s.after_marker.empty()) {
        s.description += " and " + std::to_string(s.after_marker.size()) + " more bytes";
    }
}

enum class Ending { created, warning, already_applied, order_error, cut_short };

// The bytes of a record in the patch.
size_t record_bytes(const Record& r) {
    return r.run ? 8 : 5 + r.data.size();
}

// How kelvorn must end on the scenario: the records are read in one walk;
// after the first that reaches past the end only records at or past the end
// may follow; at the marker a patch that changes nothing it writes is refused
// unless a truncation length below the program length makes it cut the file.
// A patch that ends before its marker is whole is refused where it ends,
// unless a record whose offset field is whole fails the order test first.
Ending expected_ending(const Scenario& s, bool* cuts) {
    uint32_t length = static_cast<uint32_t>(s.program.size());
    bool overflow = false, writes_any = false, holds_patch = true;
    bool ends_early = s.cut || !s.marker;
    for (size_t i = 0; i < s.records.size(); i++) {
        const Record& r = s.records[i];
        if (s.patch.size() < s.starts[i] + 3) return Ending::cut_short;
        if (overflow && r.offset < length) return Ending::order_error;
        if (s.patch.size() < s.starts[i] + record_bytes(r)) return Ending::cut_short;
        if (overflow) continue;
        if (reaches_past(r, length)) {
            overflow = true;
            continue;
        }
        writes_any = writes_any || r.size > 0;
        for (uint32_t i = 0; i < r.size; i++) {
            char written = r.run ? r.value : r.data[i];
            if (written != s.program[r.offset + i]) holds_patch = false;
        }
    }
    if (ends_early) return Ending::cut_short;
    *cuts = truncation(s) >= 0 && truncation(s) < length;
    if (overflow) return Ending::warning;
    if (writes_any && holds_patch && !*cuts) return Ending::already_applied;
    return Ending::created;
}

// The SPI patch of a completion: for each record up to the one that reaches
// past the end, the program file's bytes under it (a run becomes a normal
// record, an empty run leaves nothing); that one clipped to one byte past the
// end, which reads as 0x1A, or nothing when it starts beyond the end; the
// tail from a truncation length below the program length on, in records of
// at most 65,535 bytes; the marker and the length.
std::string expected_spi(const Scenario& s) {
    uint32_t length = static_cast<uint32_t>(s.program.size());
    std::string spi = "PATCH";
    for (const Record& r : s.records) {
        if (!reaches_past(r, length)) {
            if (r.size > 0) spi += rec(r.offset, s.program.substr(r.offset, r.size));
            continue;
        }
        if (r.offset <= length) spi += rec(r.offset, s.program.substr(r.offset) + '\x1A');
        break;
    }
    int64_t cut = truncation(s);
    for (int64_t at = cut; at >= 0 && at < length; at += 65535) {
        spi += rec(static_cast<uint32_t>(at), s.program.substr(static_cast<size_t>(at), 65535));
    }
    return spi + "EOF" + be(length, 3);
}

// A run in `dir`. Where the emulator lost its exit status, the directory is
// put back as it was and the run made again, twice at most.
RunResult run_in(const TempDir& dir, const std::string& which,
                 const std::vector<std::string>& args) {
    std::map<std::string, std::string> before = dir.files();
    RunResult run = run_program(which, args, dir.path());
    for (int retry = 0; run.status_lost && retry < 2; retry++) {
        for (const auto& [name, bytes] : dir.files()) {
            if (before.count(name) == 0) unlink(dir.at(name).c_str());
        }
        for (const auto& [name, bytes] : before) dir.write(name, bytes);
        run = run_program(which, args, dir.path());
    }
    return run;
}

struct Tally {
    std::map<Ending, int> endings;
    int cutting = 0, older_output = 0, kept_older = 0;
    int drasket_runs = 0, drasket_cuts = 0, patched_refused = 0, patched_cut = 0;
    int applied = 0, apply_refused = 0, undone_by_ips_apply = 0;
    int already_applied = 0, own_undos = 0, own_undos_by_drasket = 0;
};

// The undo that ips-apply left of turning `original` into `patched`: applied
// in place by ips-apply, it gives the original back, and leaves an undo of
// its own beside it; applied by a patcher that reads nothing after the
// marker, the file gets its length back from drasket.
void check_own_undo(const std::string& undo, const std::string& original,
                    const std::string& patched, Tally& tally) {
    SCOPED_TRACE("ips-apply's own undo");
    TempDir dir;
    dir.write("game.bin", patched);
    dir.write("game.bin.undo.spi", undo);
    RunResult run = run_in(dir, "ips-apply", {"game.bin.undo.spi", "game.bin"});
    EXPECT_EQ(run.out,
              ips_apply_names("game.bin.undo.spi", "game.bin", "game.bin") +
                  ips_apply_undone("game.bin.undo.spi", "game.bin.undo-2.spi", patched, original));
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(dir.read("game.bin") == original) << "the undo gave " << dir.read("game.bin").size()
                                                  << " bytes back, not " << original.size();
    EXPECT_EQ(dir.files().size(), 3u);
    tally.own_undos++;

    std::string restored = patched;
    EXPECT_TRUE(apply_ips(undo, restored, AfterMarker::ignore));
    dir.write("game.bin", restored);
    RunResult set = run_in(dir, "drasket", {"game.bin", "game.bin.undo.spi"});
    bool same = restored.size() == original.size();
    EXPECT_EQ(set.out, drasket_names("game.bin", "game.bin.undo.spi") +
                           drasket_lengths(static_cast<long long>(restored.size()),
                                           static_cast<long long>(original.size())) +
                           (same ? drasket_same_size() : drasket_truncated()));
    EXPECT_EQ(set.status, 0);
    EXPECT_TRUE(dir.read("game.bin") == original) << "drasket left another file";
    if (!same) tally.own_undos_by_drasket++;
}

// ips-apply on the scenario's patch and program file, in place, checked
// against the tests' own applier.
void apply_beside_the_tests_applier(const Scenario& s, Tally& tally) {
    SCOPED_TRACE("ips-apply beside the tests' applier");
    std::string expected = s.program;
    bool accepted = apply_ips(s.patch, expected, AfterMarker::only_a_length);
    TempDir dir;
    dir.write("game.bin", s.program);
    dir.write("patch.ips", s.patch);
    std::map<std::string, std::string> files = dir.files();
    RunResult run = run_in(dir, "ips-apply", {"patch.ips", "game.bin"});
    std::string names = ips_apply_names("patch.ips", "game.bin", "game.bin");
    if (accepted && expected == s.program) {
        tally.already_applied++;
        EXPECT_EQ(run.out, names + ips_apply_already_applied());
        EXPECT_EQ(run.status, 0);
    } else if (accepted) {
        tally.applied++;
        EXPECT_EQ(run.out,
                  names + ips_apply_undone("patch.ips", "game.bin.undo.spi", s.program, expected));
        EXPECT_EQ(run.status, 0);
        files["game.bin"] = expected;
        std::string undo = dir.read("game.bin.undo.spi");
        files["game.bin.undo.spi"] = undo;
        check_own_undo(undo, s.program, expected, tally);
    } else {
        tally.apply_refused++;
        // Every patch here has its header: the marker is missing or cut, or
        // something other than a length follows it.
        bool marker = read_ips(s.patch).marker;
        EXPECT_EQ(run.out, names + (marker ? ips_apply_not_a_length() : ips_apply_cut_short()));
        EXPECT_EQ(run.status, 1);
    }
    std::map<std::string, std::string> after = dir.files();
    EXPECT_TRUE(after == files) << "ips-apply left " << after.size() << " files, game.bin of "
                                << after["game.bin"].size() << " bytes, not "
                                << files["game.bin"].size();
}

// The workflow with ips-apply as the patcher: the IPS patch in place, then
// the SPI patch, which puts the original back whole, its length too. A patch
// that ips-apply refuses (checked above) is not applied.
void undo_with_ips_apply(const TempDir& dir, const Scenario& s, Tally& tally) {
    std::string patched = s.program;
    if (!apply_ips(s.patch, patched, AfterMarker::only_a_length)) return;
    // A patch that changes nothing is no run to undo.
    if (patched == s.program) return;
    SCOPED_TRACE("patched and undone with ips-apply");
    dir.write("game.bin", s.program);
    RunResult apply = run_in(dir, "ips-apply", {"patch.ips", "game.bin"});
    EXPECT_EQ(apply.status, 0);
    EXPECT_TRUE(dir.read("game.bin") == patched) << "ips-apply did not patch the file";
    RunResult undo = run_in(dir, "ips-apply", {"patch.spi", "game.bin"});
    EXPECT_EQ(undo.out,
              ips_apply_names("patch.spi", "game.bin", "game.bin") +
                  ips_apply_undone("patch.spi", "game.bin.undo-2.spi", patched, s.program));
    EXPECT_EQ(undo.status, 0);
    std::string restored = dir.read("game.bin");
    EXPECT_TRUE(restored == s.program) << "the original did not come back: " << restored.size()
                                       << " bytes instead of " << s.program.size();
    // Each run in place left its undo; nothing else is left behind.
    EXPECT_EQ(dir.files().size(), 5u) << "ips-apply left a file behind";
    unlink(dir.at("game.bin.undo.spi").c_str());
    unlink(dir.at("game.bin.undo-2.spi").c_str());
    tally.undone_by_ips_apply++;
}

// Whether `file` holds every byte that the SPI patch's records write, at
// any offset; a byte past its end is not held.
bool holds_backup(const std::string& spi_patch, const std::string& file) {
    for (const IpsRecord& r : read_ips(spi_patch).records) {
        for (uint32_t i = 0; i < r.size; i++) {
            char written = r.run ? r.value : r.data[i];
            if (r.offset + i >= file.size() || file[r.offset + i] != written) return false;
        }
    }
    return true;
}

// drasket on `file` and the SPI patch: it leaves a file of the original's
// length as it is; any other it cuts or pads to that length where the file
// holds the patch, and refuses otherwise. Returns the file afterwards.
std::string run_drasket(const TempDir& dir, const std::string& file, const std::string& spi_patch,
                        uint32_t length, Tally& tally) {
    dir.write("game.bin", file);
    RunResult run = run_in(dir, "drasket", {"game.bin", "patch.spi"});
    tally.drasket_runs++;
    bool same = file.size() == length, held = same || holds_backup(spi_patch, file);
    std::string ending = same   ? drasket_same_size()
                         : held ? drasket_truncated()
                                : drasket_not_held();
    EXPECT_EQ(run.out, drasket_names("game.bin", "patch.spi") +
                           drasket_lengths(static_cast<long long>(file.size()), length) + ending);
    EXPECT_EQ(run.status, held ? 0 : 1);
    std::string after = dir.read("game.bin");
    std::string expected = file;
    if (held) expected.resize(length, '\0');
    EXPECT_TRUE(after == expected) << "drasket left " << after.size() << " bytes";
    if (!same && held) tally.drasket_cuts++;
    return after;
}

// Undoes the patch as a patcher that treats the bytes after the marker as
// `after` says, then sets the length with drasket, and compares. Before the
// undo, on the patched file, drasket must refuse, find the same size, or cut
// it to the original.
void undo(const TempDir& dir, const Scenario& s, const std::string& spi_patch, bool warned,
          AfterMarker after, Tally& tally) {
    bool cuts = after == AfterMarker::cut_to_length;
    SCOPED_TRACE(cuts ? "undone by a patcher that cuts to a length after the marker"
                      : "undone by a patcher that reads nothing after the marker");
    uint32_t length = static_cast<uint32_t>(s.program.size());
    std::string patched = s.program;
    EXPECT_EQ(apply_ips(s.patch, patched, after), s.marker);
    {
        SCOPED_TRACE("drasket on the patched file");
        std::string left = run_drasket(dir, patched, spi_patch, length, tally);
        if (left.size() == length && patched.size() != length) {
            tally.patched_cut++;
            EXPECT_TRUE(left == s.program) << "drasket cut the patched file to something else";
        } else if (left.size() != length) {
            tally.patched_refused++;
        }
    }
    std::string restored = patched;
    EXPECT_TRUE(apply_ips(spi_patch, restored, after));
    size_t before = restored.size();
    // The SPI patch's trailer sets the length, but only for the first kind;
    // without the warning the records keep within the original's length.
    EXPECT_EQ(before > length, warned && !cuts) << before << " bytes after the SPI patch";
    EXPECT_GE(before, length);
    restored = run_drasket(dir, restored, spi_patch, length, tally);
    EXPECT_TRUE(restored == s.program)
        << "the original did not come back: " << restored.size() << " bytes instead of " << length;
}

// Runs the workflow for one seed; returns false after reporting a failure.
bool round_trip(uint64_t seed, Tally& tally) {
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int reported = result->total_part_count();
    Scenario s = make_scenario(seed);
    extend(s, seed);
    write_out(s);
    cut_short(s, seed);
    bool cuts = false;
    Ending ending = expected_ending(s, &cuts);
    tally.endings[ending]++;
    if (cuts) tally.cutting++;
    uint32_t length = static_cast<uint32_t>(s.program.size());
    SCOPED_TRACE("seed " + std::to_string(seed) + ", program of " + std::to_string(length) +
                 " bytes, records:" + s.description);
    apply_beside_the_tests_applier(s, tally);
    TempDir dir;
    dir.write("game.bin", s.program);
    dir.write("patch.ips", s.patch);
    // Half the time a file holds the output name. An older SPI patch never
    // goes: a completion is refused in its stead. An empty file goes for a
    // complete new one.
    Random older(seed * 3 + 1);
    bool kept = false;
    if (older.one_in(2)) {
        kept = !older.one_in(4);
        dir.write("patch.spi", kept ? older.bytes(1 + older.below(200)) : "");
        tally.older_output++;
    }
    std::map<std::string, std::string> files_before = dir.files();

    RunResult backup = run_in(dir, "kelvorn", {"game.bin", "patch.ips"});
    std::string names = kelvorn_names("GAME.BIN", "PATCH.IPS", "PATCH.SPI");
    bool complete = ending == Ending::created || ending == Ending::warning;
    if (complete && kept) {
        tally.kept_older++;
        EXPECT_EQ(backup.out, names + kelvorn_other_contents());
        EXPECT_EQ(backup.status, 1);
        EXPECT_EQ(dir.files(), files_before) << "an older SPI patch was not kept as it was";
        return result->total_part_count() == reported;
    }
    switch (ending) {
        case Ending::created:
            EXPECT_EQ(backup.out, names + kelvorn_created());
            break;
        case Ending::warning:
            EXPECT_EQ(backup.out, names + kelvorn_warning());
            break;
        case Ending::already_applied:
            EXPECT_EQ(backup.out, names + kelvorn_already_applied());
            break;
        case Ending::order_error:
            EXPECT_EQ(backup.out, names + kelvorn_order_error());
            break;
        case Ending::cut_short:
            EXPECT_EQ(backup.out, names + kelvorn_cut_short());
            break;
    }
    EXPECT_EQ(backup.status, complete ? 0 : 1);
    if (!complete) {
        EXPECT_EQ(dir.files(), files_before) << "a refusal changed a file or left one behind";
        return result->total_part_count() == reported;
    }
    std::map<std::string, std::string> files_after = dir.files();
    EXPECT_EQ(files_after.size(), 3u) << "kelvorn left a file behind";
    EXPECT_EQ(files_after["game.bin"], s.program) << "kelvorn changed the program file";
    EXPECT_EQ(files_after["patch.ips"], s.patch) << "kelvorn changed the IPS patch";
    std::string spi_patch = files_after["patch.spi"];
    std::string expected = expected_spi(s);
    size_t differ =
        std::mismatch(expected.begin(), expected.end(), spi_patch.begin(), spi_patch.end()).first -
        expected.begin();
    EXPECT_TRUE(spi_patch == expected)
        << "the SPI patch has " << spi_patch.size() << " bytes, not " << expected.size()
        << ", and differs first at byte " << differ;

    // The backup holds nothing but the program file's own bytes: applied to
    // the unpatched file it changes nothing, bar the one byte a clipped
    // record puts just past the end, which its trailer cuts off again.
    std::string unchanged = s.program;
    EXPECT_TRUE(apply_ips(spi_patch, unchanged, AfterMarker::ignore));
    EXPECT_LE(unchanged.size(), length + 1);
    EXPECT_EQ(unchanged.substr(0, length), s.program);
    unchanged = s.program;
    EXPECT_TRUE(apply_ips(spi_patch, unchanged));
    EXPECT_TRUE(unchanged == s.program) << "the SPI patch changes the unpatched file";

    bool warned = ending == Ending::warning;
    undo(dir, s, spi_patch, warned, AfterMarker::cut_to_length, tally);
    undo(dir, s, spi_patch, warned, AfterMarker::ignore, tally);
    undo_with_ips_apply(dir, s, tally);
    return result->total_part_count() == reported;
}

TEST(RoundTrip, RandomPatchesAreUndoneOrRefusedWithTheOutputUnchanged) {
    const uint64_t default_first = 1, default_count = 300;
    uint64_t first = number_setting("ROUND_TRIP_FIRST_SEED", default_first);
    uint64_t count = number_setting("ROUND_TRIP_CASES", default_count);
    Tally tally;
    int failures = 0;
    uint64_t ran = 0;
    for (uint64_t seed = first; seed < first + count && failures < 5; seed++, ran++) {
        if (!round_trip(seed, tally)) failures++;
    }
    std::cout << "round trip: " << count << " seeds from " << first << ": created "
              << tally.endings[Ending::created] << ", warned " << tally.endings[Ending::warning]
              << ", refused as already applied " << tally.endings[Ending::already_applied]
              << ", refused for order " << tally.endings[Ending::order_error]
              << ", refused as cut short " << tally.endings[Ending::cut_short]
              << "; truncation length below the program length " << tally.cutting
              << ", drasket runs " << tally.drasket_runs << " (cuts " << tally.drasket_cuts
              << "; on the patched file refused " << tally.patched_refused << ", cut "
              << tally.patched_cut << "), older output present " << tally.older_output
              << " (a completion kept it " << tally.kept_older << "); ips-apply applied "
              << tally.applied << " (found " << tally.already_applied
              << " already applied), refused " << tally.apply_refused << ", undid "
              << tally.undone_by_ips_apply << " patches of kelvorn's and " << tally.own_undos
              << " runs with their own undo (" << tally.own_undos_by_drasket
              << " with drasket setting the length)" << std::endl;

    // The default seeds reach every kind of case counted above: one that
    // none of them reaches is tested nowhere.
    if (first != default_first || ran < default_count) return;
    const std::pair<const char*, int> reached[] = {
        {"created", tally.endings[Ending::created]},
        {"warned", tally.endings[Ending::warning]},
        {"refused as already applied", tally.endings[Ending::already_applied]},
        {"refused for order", tally.endings[Ending::order_error]},
        {"refused as cut short", tally.endings[Ending::cut_short]},
        {"truncation length below the program length", tally.cutting},
        {"drasket runs", tally.drasket_runs},
        {"drasket cuts", tally.drasket_cuts},
        {"drasket refusals on the patched file", tally.patched_refused},
        {"drasket cuts of the patched file", tally.patched_cut},
        {"older output present", tally.older_output},
        {"a completion kept the older output", tally.kept_older},
        {"ips-apply applied", tally.applied},
        {"ips-apply found it already applied", tally.already_applied},
        {"ips-apply refused", tally.apply_refused},
        {"ips-apply undid kelvorn's patch", tally.undone_by_ips_apply},
        {"ips-apply's own undos", tally.own_undos},
        {"drasket set the length after an own undo", tally.own_undos_by_drasket},
    };
    for (const auto& [what, n] : reached) EXPECT_GT(n, 0) << what << ": none";
}

}  // namespace
}  // namespace cli
