// kelvorn's walk over an IPS patch, run in the test's own process: how each
// patch ends the run, the precedence of an offset out of order over a patch
// cut short behind it, and what the SPI patch holds when one is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "backup.hpp"
#include "unit_support.hpp"

namespace {

using namespace std::string_literals;
using testing_support::be;
using testing_support::head;
using testing_support::ips;
using testing_support::rec;
using testing_support::rle;
using testing_support::spi;
using unit::read_file;
using unit::write_file;

// One patch applied to one program, with the outcome the walk must return. The field spi is
// compared only for written and written_past_end; the other cases leave it empty and it is not
// looked at.
struct WalkCase {
    std::string name;
    std::string program;
    std::string patch;
    BackupOutcome outcome;
    std::string spi = "";  // the SPI patch, where one is written
};

// Each byte is the digit of its own offset, so the old bytes an SPI record must hold can be read
// off: three bytes at 4 are "456".
const std::string program = "0123456789";

// Expected SPI records hold what the program had before, and the 10 is its length. Four bytes at 8
// run past the last offset, 9, so the record expected is "89" and a single 0x1A. A truncation
// length of 7 adds a record of the lost "789". Once a record has passed the end, offsets 30, 20
// and 10 may follow in that order, but 3 is still out of order. Matching bytes count as already
// applied only inside the program: "89x" at 8 gives written_past_end, and a patch without records
// gives written.
const WalkCase walk_cases[] = {
    {"one record", program, ips({rec(2, "ab")}), BackupOutcome::written, spi({rec(2, "23")}, 10)},
    {"run-length record", program, ips({rle(4, 3, 'z')}), BackupOutcome::written,
     spi({rec(4, "456")}, 10)},
    {"empty run leaves nothing", program, ips({rle(4, 0, 'z'), rec(5, "x")}),
     BackupOutcome::written, spi({rec(5, "5")}, 10)},
    {"record past the end, clipped with one byte more", program, ips({rec(8, "abcd")}),
     BackupOutcome::written_past_end, spi({rec(8, "89\x1A")}, 10)},
    {"truncation length below the length", program, ips({rec(1, "x")}) + be(7, 3),
     BackupOutcome::written, spi({rec(1, "1"), rec(7, "789")}, 10)},
    {"no header", program, "PATCh" + rec(1, "x") + "EOF", BackupOutcome::not_ips},
    {"empty patch file", program, "", BackupOutcome::not_ips},
    {"record before the last one", program, ips({rec(5, "a"), rec(4, "b")}),
     BackupOutcome::out_of_order},
    {"overlapping records", program, ips({rec(2, "abc"), rec(4, "b")}),
     BackupOutcome::out_of_order},
    // The offset field is whole and judged before the missing size.
    {"out of order, cut short behind its offset", program, "PATCH" + rec(5, "a") + be(1, 3),
     BackupOutcome::out_of_order},
    {"in order, cut short behind its offset", program, "PATCH" + rec(5, "a") + be(7, 3),
     BackupOutcome::cut_short},
    {"cut short in the offset", program, "PATCH" + rec(5, "a") + "\x00\x00"s,
     BackupOutcome::cut_short},
    {"cut short in the data", program, "PATCH" + head(2, 4) + "ab", BackupOutcome::cut_short},
    {"cut short in a run's value", program, "PATCH" + head(2, 0) + be(3, 2),
     BackupOutcome::cut_short},
    {"no marker", program, "PATCH" + rec(2, "ab"), BackupOutcome::cut_short},
    {"past the end, then a record reaching back", program,
     ips({rec(9, "abc"), rec(20, "x"), rec(3, "y")}), BackupOutcome::out_of_order},
    {"past the end, then records in any order beyond it", program,
     ips({rec(9, "abc"), rec(30, "x"), rec(20, "y"), rle(10, 5, 'q')}),
     BackupOutcome::written_past_end, spi({rec(9, "9\x1A")}, 10)},
    {"past the end, then cut short", program, "PATCH" + rec(9, "abc") + head(30, 2) + "x",
     BackupOutcome::cut_short},
    {"already applied", "01ab456789", ips({rec(2, "ab")}), BackupOutcome::already_applied},
    {"already applied run", "0123zzz789", ips({rle(4, 3, 'z')}), BackupOutcome::already_applied},
    {"applied but past the end", "0123456789", ips({rec(8, "89x")}),
     BackupOutcome::written_past_end, spi({rec(8, "89\x1A")}, 10)},
    {"writes nothing", program, ips({}), BackupOutcome::written, spi({}, 10)},
};

class Walk : public unit::InScratchDir {};

// Cases share one scratch directory, so each gets a numbered subdirectory and a fresh BackupRun. A
// failed ASSERT ends the whole loop, while a failed EXPECT lets the later cases run.
TEST_F(Walk, EachPatchEndsTheRunAsItShould) {
    int n = 0;
    for (const WalkCase& c : walk_cases) {
        SCOPED_TRACE(c.name);
        std::string dir = path(std::to_string(n++));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        write_file(dir + "/program", c.program);
        write_file(dir + "/patch", c.patch);
        BackupRun run;
        run.program_path = dir + "/program";
        run.program_length = static_cast<int32_t>(c.program.size());
        ASSERT_EQ(run.program_stream.open(run.program_path), 0);
        // The state is taken from the open program stream, so this has to follow the open above
        // and come before the walk.
        run.program_state = run.program_stream.state();
        ASSERT_EQ(run.ips_stream.open(dir + "/patch"), 0);
        ASSERT_EQ(run.output_stream.create(dir + "/out"), 0);
        BackupOutcome outcome = walk_records(run);
        EXPECT_EQ(outcome, c.outcome);
        // The file is read with no commit or close here, so by the time it returns one of these
        // two outcomes the walk must have put the complete SPI patch on disk.
        if (c.outcome == BackupOutcome::written || c.outcome == BackupOutcome::written_past_end) {
            EXPECT_EQ(read_file(dir + "/out"), c.spi);
        } else {
            // For the remaining outcomes the caller discards the output, as done here; size_of
            // then gives -1 because stat no longer finds the file.
            run.output_stream.discard();
            EXPECT_EQ(unit::size_of(dir + "/out"), -1) << "an output left behind";
        }
    }
}

}  // namespace
