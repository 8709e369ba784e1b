// ips-apply as the user runs it: one row per case, each with the whole console
// output, the exit status and the files afterwards. Rows whose names start
// with "Posix" depend on file modes, links, devices or letter case in file
// names.
// Every refusal exits with 1 and leaves every file as it was: the target, an
// output of other contents, and no new file beside them.
#include <gtest/gtest.h>

#include <vector>

#include "console_text.hpp"
#include "patch_bytes.hpp"
#include "table.hpp"

namespace cli {

using namespace testing_support;
namespace {

// The usual pair: an 8-byte target and a patch of two bytes at 1.
const std::string game = "ABCDEFGH";
const std::string fix = ips({rec(1, "xy")});
const std::string fixed = "AxyDEFGH";

std::string names() {
    return ips_apply_names("fix.ips", "game.bin", "game.bin");
}

// fix.ips as given applied to game.bin in place; the result, or "" for a
// refusal with `out`, which leaves both files as they were.
Case in_place(const std::string& name, const std::string& patch, const std::string& result,
              const std::string& target = game, const std::string& out = ips_apply_done()) {
    Case c{.name = name,
           .files = {file("game.bin", target), file("fix.ips", patch)},
           .args = {"fix.ips", "game.bin"},
           .out = names() + out};
    if (out == ips_apply_done()) {
        c.after = {gives("game.bin", result)};
    } else {
        c.status = 1;
    }
    return c;
}

Case refuse(const std::string& name, const std::string& patch, const std::string& out,
            const std::string& target = game) {
    return in_place(name, patch, "", target, out);
}

// A run that stops at start-up with `message` under the name display.
Case stop(const std::string& name, std::vector<Setup> files, std::vector<std::string> args,
          const std::string& shown, const std::string& message) {
    return {.name = name,
            .files = std::move(files),
            .args = std::move(args),
            .out = shown + message,
            .status = 1};
}

std::vector<Case> start_up_cases() {
    const std::string usage = ips_apply_banner() + ips_apply_usage();
    const std::vector<Setup> files = {file("game.bin", game), file("fix.ips", fix)};
    const std::string long_name = std::string(250, 'g') + ".bin";
    return {
        {.name = "NoArguments", .files = files, .args = {}, .out = usage, .status = 1},
        {.name = "OneArgument", .files = files, .args = {"fix.ips"}, .out = usage, .status = 1},
        {.name = "FourArguments",
         .files = files,
         .args = {"fix.ips", "game.bin", "out.bin", "more"},
         .out = usage,
         .status = 1},
        // Anywhere but alone, the options are names.
        stop("HelpWithSecondArgumentIsPatchName", files, {"--help", "game.bin"},
             ips_apply_names("--help", "game.bin", "game.bin"), ips_apply_patch_refused()),
        {.name = "ThreeArgumentsWriteTheOutputAndLeaveTheTarget",
         .files = files,
         .args = {"fix.ips", "game.bin", "out.bin"},
         .out = ips_apply_names("fix.ips", "game.bin", "out.bin") + ips_apply_done(),
         .after = {gives("out.bin", fixed)}},
        {.name = "NamesWithBlanksUsedAsTyped",
         .files = {file("Super Game (USA).sfc", game), file("Hack v2.ips", fix)},
         .args = {"Hack v2.ips", "Super Game (USA).sfc"},
         .out = ips_apply_names("Hack v2.ips", "Super Game (USA).sfc", "Super Game (USA).sfc") +
                ips_apply_done(),
         .after = {gives("Super Game (USA).sfc", fixed)}},
        {.name = "LongNameUsedWholeAndShownCut",
         .files = {file(long_name, game), file("fix.ips", fix)},
         .args = {"fix.ips", long_name},
         .out = ips_apply_names("fix.ips", long_name.substr(0, 255), long_name.substr(0, 255)) +
                ips_apply_done(),
         .after = {gives(long_name, fixed)}},

        stop("TargetMissing", {file("fix.ips", fix)}, {"fix.ips", "game.bin"}, names(),
             ips_apply_target_refused()),
        stop("TargetIsDirectory", {directory("game.bin"), file("fix.ips", fix)},
             {"fix.ips", "game.bin"}, names(), ips_apply_target_refused()),
        stop("EmptyTargetArgument", {file("fix.ips", fix)}, {"fix.ips", "", "out.bin"},
             ips_apply_names("fix.ips", "", "out.bin"), ips_apply_target_refused()),
        // A device has no bytes that could be put back under its name.
        stop("PosixTargetThatIsADeviceIsRefused", {file("fix.ips", fix), device("null")},
             {"fix.ips", "null", "out.bin"}, ips_apply_names("fix.ips", "null", "out.bin"),
             ips_apply_target_refused()),
        stop("PatchMissing", {file("game.bin", game)}, {"fix.ips", "game.bin"}, names(),
             ips_apply_patch_refused()),
        stop("PatchIsDirectory", {file("game.bin", game), directory("fix.ips")},
             {"fix.ips", "game.bin"}, names(), ips_apply_patch_refused()),
        // Only read, so a file marked read-only will do.
        {.name = "PosixPatchReadOnlyIsRead",
         .files = {file("game.bin", game), file("fix.ips", fix, 0444)},
         .args = {"fix.ips", "game.bin"},
         .out = names() + ips_apply_done(),
         .after = {gives("game.bin", fixed)}},
        stop("OutputIsDirectory", {file("game.bin", game), file("fix.ips", fix), directory("out")},
             {"fix.ips", "game.bin", "out"}, ips_apply_names("fix.ips", "game.bin", "out"),
             ips_apply_output_refused()),
        stop("OutputInMissingDirectory", {file("game.bin", game), file("fix.ips", fix)},
             {"fix.ips", "game.bin", "nodir/out.bin"},
             ips_apply_names("fix.ips", "game.bin", "nodir/out.bin"), ips_apply_output_refused()),
        stop("PosixOutputReadOnly",
             {file("game.bin", game), file("fix.ips", fix), file("out.bin", "", 0444)},
             {"fix.ips", "game.bin", "out.bin"}, ips_apply_names("fix.ips", "game.bin", "out.bin"),
             ips_apply_output_refused()),
        // The target is patched through a new file that replaces it: one that
        // nobody may write is not replaced.
        stop("PosixReadOnlyTargetIsNotPatchedInPlace",
             {file("game.bin", game, 0444), file("fix.ips", fix)}, {"fix.ips", "game.bin"}, names(),
             ips_apply_output_refused()),
        {.name = "PosixReadOnlyTargetIsReadForAnotherOutput",
         .files = {file("game.bin", game, 0444), file("fix.ips", fix)},
         .args = {"fix.ips", "game.bin", "out.bin"},
         .out = ips_apply_names("fix.ips", "game.bin", "out.bin") + ips_apply_done(),
         .after = {gives("out.bin", fixed)}},
        // The records go to their offsets: a device has none.
        stop("PosixOutputDeviceIsRefused",
             {file("game.bin", game), file("fix.ips", fix), device("null")},
             {"fix.ips", "game.bin", "null"}, ips_apply_names("fix.ips", "game.bin", "null"),
             ips_apply_output_refused()),
    };
}

// The inputs and the output are told apart by what the names reach, not by
// the names: patching the patch, or writing over it, would lose it.
std::vector<Case> same_file_cases() {
    return {
        stop("PatchIsTheTarget", {file("fix.ips", fix)}, {"fix.ips", "fix.ips"},
             ips_apply_names("fix.ips", "fix.ips", "fix.ips"), ips_apply_same_as_target()),
        stop("PatchIsTheTargetByAnotherPath", {file("fix.ips", fix)},
             {"fix.ips", "./fix.ips", "out.bin"},
             ips_apply_names("fix.ips", "./fix.ips", "out.bin"), ips_apply_same_as_target()),
        stop("PosixPatchIsAHardLinkOfTheTarget",
             {file("fix.ips", fix), hard_link("t.bin", "fix.ips")}, {"fix.ips", "t.bin"},
             ips_apply_names("fix.ips", "t.bin", "t.bin"), ips_apply_same_as_target()),
        stop("PosixTargetIsTheIpsInOtherCase", {file("fix.ips", fix)}, {"fix.ips", "FIX.IPS"},
             ips_apply_names("fix.ips", "FIX.IPS", "FIX.IPS"), ips_apply_same_as_target()),
        stop("PatchIsTheOutput", {file("game.bin", game), file("fix.ips", fix)},
             {"fix.ips", "game.bin", "fix.ips"}, ips_apply_names("fix.ips", "game.bin", "fix.ips"),
             ips_apply_same_as_output()),
        stop("PatchIsTheOutputByAnotherPath", {file("game.bin", game), file("fix.ips", fix)},
             {"fix.ips", "game.bin", "./fix.ips"},
             ips_apply_names("fix.ips", "game.bin", "./fix.ips"), ips_apply_same_as_output()),
        stop("PosixOutputIsALinkToThePatch",
             {file("game.bin", game), file("fix.ips", fix), symlink_to("out.bin", "fix.ips")},
             {"fix.ips", "game.bin", "out.bin"}, ips_apply_names("fix.ips", "game.bin", "out.bin"),
             ips_apply_same_as_output()),
        // The target under another name is patched in place.
        {.name = "OutputIsTheTargetByAnotherPath",
         .files = {file("game.bin", game), file("fix.ips", fix)},
         .args = {"fix.ips", "game.bin", "./game.bin"},
         .out = ips_apply_names("fix.ips", "game.bin", "./game.bin") + ips_apply_done(),
         .after = {gives("game.bin", fixed)}},
        // The name given as the output gets the result; the other name of
        // the file keeps what it held.
        {.name = "PosixOutputIsAHardLinkOfTheTarget",
         .files = {file("game.bin", game), file("fix.ips", fix), hard_link("copy.bin", "game.bin")},
         .args = {"fix.ips", "game.bin", "copy.bin"},
         .out = ips_apply_names("fix.ips", "game.bin", "copy.bin") + ips_apply_done(),
         .after = {gives("copy.bin", fixed)}},
        {.name = "PosixTargetLinkPatchesWhatItLeadsToAndStays",
         .files = {file("real.bin", game), file("fix.ips", fix),
                   symlink_to("game.bin", "real.bin")},
         .args = {"fix.ips", "game.bin"},
         .out = names() + ips_apply_done(),
         .after = {gives("real.bin", fixed)}},
        {.name = "PosixTargetFoundWithoutRegardToCase",
         .files = {file("game.bin", game), file("fix.ips", fix)},
         .args = {"FIX.IPS", "GAME.BIN"},
         .out = ips_apply_names("FIX.IPS", "GAME.BIN", "GAME.BIN") + ips_apply_done(),
         .after = {gives("game.bin", fixed)}},
        // Program and patch swapped by mistake: not a patch, and both stay.
        {.name = "SwappedArgumentsChangeNothing",
         .files = {file("game.bin", game), file("fix.ips", fix)},
         .args = {"game.bin", "fix.ips"},
         .out = ips_apply_names("game.bin", "fix.ips", "fix.ips") + ips_apply_patch_error(),
         .status = 1},
    };
}

// Records as common patchers apply them: at any offset, in the order they
// come (a later one wins where two overlap), lengthening the file with zero
// bytes where one starts past its end.
std::vector<Case> record_cases() {
    const std::string hundred = pattern(100);
    std::string at_both_ends = hundred;
    at_both_ends.replace(0, 3, "abc");
    at_both_ends.replace(97, 3, "xyz");
    std::string long_result = pattern(70000);
    long_result.replace(300, 65535, std::string(65535, 'L'));
    std::string ones(0x4000, '\0');
    ones.replace(0x1A, 116, std::string(116, '\x1A'));
    ones.replace(0x1A1A, 0x1A, std::string(0x1A, '\x1A'));
    return {
        in_place("OnlyHeaderAndMarkerChangesNothing", "PATCHEOF", game),
        in_place("RunLengthRecord", ips({rle(2, 3, '*')}), "AB***FGH"),
        in_place("RecordsInAnyOrder", ips({rec(6, "gh"), rec(0, "ab"), rle(3, 2, '-')}),
                 "abC--Fgh"),
        in_place("LaterRecordWinsWhereTheyOverlap",
                 ips({rec(1, "wxyz"), rec(2, "Q"), rle(4, 2, '#')}), "AwQy##GH"),
        in_place("RecordsAtBothEnds", ips({rec(97, "xyz"), rec(0, "abc")}), at_both_ends, hundred),
        in_place("RecordEndingAtTheEnd", ips({rec(6, "gh")}), "ABCDEFgh"),
        in_place("RecordStartingAtTheEndAppends", ips({rec(8, "IJ")}), "ABCDEFGHIJ"),
        in_place("RecordReachingPastTheEndLengthens", ips({rec(6, "ghij")}), "ABCDEFghij"),
        in_place("RecordBeyondTheEndLengthensWithZeros", ips({rec(11, "L")}),
                 std::string("ABCDEFGH\0\0\0L", 12)),
        in_place("RunBeyondTheEndLengthensWithZeros", ips({rle(10, 2, 'r')}),
                 std::string("ABCDEFGH\0\0rr", 12)),
        // Records that lengthen the file, then one inside the zeros.
        in_place("RecordInsideTheZerosOfAnEarlierOne", ips({rec(12, "z"), rec(9, "y")}),
                 std::string("ABCDEFGH\0y\0\0z", 13)),
        in_place("EmptyRunsWriteNothing", ips({rle(1, 0, 'V'), rec(2, "c")}), "ABcDEFGH"),
        in_place("EmptyRunBeyondTheEndLengthensNothing", ips({rec(0, "a"), rle(20, 0, 'V')}),
                 "aBCDEFGH"),
        in_place("EmptyTargetIsPatched", ips({rec(0, "new")}), "new", ""),
        in_place("RecordOfTheLargestSizeAcrossBlocks", ips({rec(300, std::string(65535, 'L'))}),
                 long_result, pattern(70000)),
        // 0x1A bytes inside the patch are bytes like any other, also where
        // a block of it ends: the second offset field, 00 1A 1A, starts two
        // bytes before the end of the first block.
        in_place("PatchBytes1AAreNoEnd",
                 ips({rec(0x1A, std::string(116, '\x1A')), rec(0x1A1A, std::string(0x1A, '\x1A'))}),
                 ones, std::string(0x4000, '\0')),
        // The offset field that spells the marker is the marker: the bytes
        // behind it are no length, so the patch is refused.
        refuse("RecordAtTheMarkerOffsetIsTheMarker",
               ips({rec(1, "xy"), rec(0x454F46, "q"), rec(0x454F50, "r")}),
               ips_apply_not_a_length()),
        // A target that reaches past the marker's offset is patched there by
        // a record that starts just before it.
        {.name = "RecordAcrossTheMarkerOffset",
         .files = {sparse("game.bin", 0x454F48), file("fix.ips", ips({rec(0x454F45, "abc")}))},
         .args = {"fix.ips", "game.bin"},
         .out = names() + ips_apply_done(),
         .after = {gives("game.bin", std::string(0x454F45, '\0') + "abc")}},
    };
}

// Exactly three bytes after the marker are a length that the result is cut
// to when it is longer; anything else there is refused.
std::vector<Case> trailer_cases() {
    const std::string zeros(70000, '\0');
    return {
        in_place("LengthCutsTheResult", fix + be(5, 3), "AxyDE"),
        in_place("LengthOfZeroCutsEverything", "PATCHEOF" + be(0, 3), ""),
        in_place("LengthAtTheLengthChangesNothing", fix + be(8, 3), fixed),
        in_place("LengthPastTheEndLengthensNothing", fix + be(20, 3), fixed),
        in_place("LengthCutsWhatARecordLengthened", ips({rec(6, "ghijk")}) + be(9, 3), "ABCDEFghi"),
        in_place("LengthBelowARecordsStartDropsIt", ips({rec(12, "z")}) + be(10, 3),
                 std::string("ABCDEFGH\0\0", 10)),
        // An SPI patch undoes its IPS patch: the old bytes, then the length.
        in_place("SpiPatchPutsBackBytesAndLength", spi({rec(6, "GH\x1A")}, 8), game, "ABCDEFghij"),
        {.name = "LongFileCutWithinItsFirstBlock",
         .files = {file("game.bin", zeros), file("fix.ips", "PATCHEOF" + be(100, 3))},
         .args = {"fix.ips", "game.bin"},
         .out = names() + ips_apply_done(),
         .after = {gives("game.bin", zeros.substr(0, 100))}},
        refuse("OneByteAfterTheMarker", fix + "x", ips_apply_not_a_length()),
        refuse("TwoBytesAfterTheMarker", fix + be(5, 2), ips_apply_not_a_length()),
        refuse("FourBytesAfterTheMarker", fix + be(5, 3) + "x", ips_apply_not_a_length()),
        refuse("APatchAfterTheMarker", fix + ips({rec(0, "zz")}), ips_apply_not_a_length()),
    };
}

// A patch without its header, or one that ends before its marker wherever
// it ends, is refused: past its end it would read as 0x1A bytes and make up
// a record.
std::vector<Case> malformed_cases() {
    const std::string cut = ips_apply_cut_short();
    const std::string four_hundred = pattern(400);
    return {
        refuse("EmptyPatch", "", ips_apply_patch_error()),
        refuse("HeaderInLowerCase", "patchEOF", ips_apply_patch_error()),
        refuse("HeaderCutShort", "PATC", ips_apply_patch_error()),
        refuse("OnlyTheHeader", "PATCH", cut),
        refuse("CutWhereTheNextOffsetBegins", "PATCH" + rec(1, "xy"), cut),
        refuse("CutInsideTheOffsetField", "PATCH" + rec(1, "xy") + be(4, 3).substr(0, 2), cut),
        refuse("CutInsideTheMarker", "PATCH" + rec(1, "xy") + "EO", cut),
        refuse("MarkerInLowerCase", "PATCH" + rec(1, "xy") + "eof", cut),
        refuse("CutInsideTheSizeField", "PATCH" + rec(1, "xy") + be(4, 3) + "\0", cut),
        refuse("CutInsideTheData", "PATCH" + rec(1, "xy") + be(4, 3) + be(3, 2) + "ab", cut),
        refuse("CutInsideDataAcrossBlocks",
               "PATCH" + rec(10, std::string(300, 'd')).substr(0, 5 + 200), cut, four_hundred),
        refuse("CutInsideTheRunLength", "PATCH" + rle(4, 2, '*').substr(0, 6), cut),
        refuse("CutBeforeTheValueByte", "PATCH" + rle(4, 2, '*').substr(0, 7), cut),
        refuse("CutInsideARecordBeyondTheEnd", "PATCH" + rec(20, "abcd").substr(0, 7), cut),
    };
}

// An output other than the target is replaced only where it is empty or
// holds exactly the result: ips-apply never replaces a file that holds
// something else.
std::vector<Case> output_cases() {
    const std::string shown = ips_apply_names("fix.ips", "game.bin", "out.bin");
    auto over = [&](const std::string& name, const std::string& before, bool replaced) {
        return Case{
            .name = name,
            .files = {file("game.bin", game), file("fix.ips", fix), file("out.bin", before)},
            .args = {"fix.ips", "game.bin", "out.bin"},
            .out = shown + (replaced ? ips_apply_done() : ips_apply_other_contents()),
            .status = replaced ? 0 : 1,
            .after = {gives("out.bin", replaced ? fixed : before)}};
    };
    std::string one_byte_off = fixed;
    one_byte_off[7] = 'X';
    return {
        over("EmptyOutputIsReplaced", "", true),
        over("OutputHoldingTheResultIsReplaced", fixed, true),
        over("OutputOfOtherContentsIsKept", "my notes", false),
        // Compared byte for byte, not by length.
        over("OutputOfTheSameLengthWithOtherBytesIsKept", one_byte_off, false),
        over("OutputHoldingTheUnpatchedFileIsKept", game, false),
        over("OutputHoldingPartOfTheResultIsKept", fixed.substr(0, 7), false),
        {.name = "PosixOutputLinkReplacesItsTargetAndStays",
         .files = {file("game.bin", game), file("fix.ips", fix), file("real.bin", ""),
                   symlink_to("out.bin", "real.bin")},
         .args = {"fix.ips", "game.bin", "out.bin"},
         .out = shown + ips_apply_done(),
         .after = {gives("real.bin", fixed)}},
        stop("PosixOutputLinkToOtherContentsIsKept",
             {file("game.bin", game), file("fix.ips", fix), file("real.bin", "other"),
              symlink_to("out.bin", "real.bin")},
             {"fix.ips", "game.bin", "out.bin"}, shown, ips_apply_other_contents()),
        stop("PosixDanglingOutputLinkIsRefused",
             {file("game.bin", game), file("fix.ips", fix), symlink_to("out.bin", "gone.bin")},
             {"fix.ips", "game.bin", "out.bin"}, shown, ips_apply_output_refused()),
        // A refusal in place leaves the only copy of the target as it was.
        refuse("CutShortPatchLeavesTheTargetInPlace", "PATCH" + rec(1, "xy"),
               ips_apply_cut_short()),
    };
}

// A full medium stops the run with the fatal line; what fitted of the new
// file goes with the stop, and every file stays as it was.
std::vector<Case> full_medium_cases() {
    const std::string target = pattern(300);
    Case copy{.name = "PosixFullMediumWhileCopyingLeavesTheTarget",
              .files = {file("game.bin", target), file("fix.ips", fix)},
              .args = {"fix.ips", "game.bin"},
              .out = names(),
              .status = 101,
              .fatal = 101,
              .file_size_limit = 200};
    Case lengthen = copy;
    lengthen.name = "PosixFullMediumWhileLengtheningLeavesTheTarget";
    lengthen.files[1] = file("fix.ips", ips({rec(400, "far")}));
    lengthen.file_size_limit = 350;
    Case record = copy;
    record.name = "PosixFullMediumUnderARecordLeavesTheOutputAlone";
    record.files = {file("game.bin", target),
                    file("fix.ips", ips({rec(290, std::string(60, 'r'))})), file("out.bin", "")};
    record.args = {"fix.ips", "game.bin", "out.bin"};
    record.out = ips_apply_names("fix.ips", "game.bin", "out.bin");
    record.file_size_limit = 320;
    return {copy, lengthen, record};
}

std::vector<Case> all_cases() {
    return joined(
        {option_rows(ips_apply_banner() + ips_apply_usage(), line("ips-apply " KELVORN_VERSION),
                     {file("game.bin", game), file("fix.ips", fix)}),
         start_up_cases(), same_file_cases(), record_cases(), trailer_cases(), malformed_cases(),
         output_cases(), full_medium_cases()});
}

class IpsApply : public ::testing::TestWithParam<Case> {};

TEST_P(IpsApply, Run) {
    run_case("ips-apply", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, IpsApply, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace cli
