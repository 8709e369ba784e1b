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

// A run in place ends with the sums and the undo's name; beside the result
// under `replaced` stays the undo `undo`, which gives `target` back.
std::string undone(const std::string& target, const std::string& result,
                   const std::string& undo = "game.bin.undo.spi",
                   const std::string& patch = "fix.ips") {
    return ips_apply_undone(patch, undo, target, result);
}

std::vector<Outcome> patched(const std::string& target, const std::string& result,
                             const std::string& replaced = "game.bin",
                             const std::string& undo = "game.bin.undo.spi") {
    return {gives(replaced, result), undo_of(undo, target, result)};
}

// fix.ips as given applied to game.bin in place; the result, or "" for a
// refusal with `out`, which leaves both files as they were. A result that
// is the target is no change: nothing is written, and the run succeeds.
Case in_place(const std::string& name, const std::string& patch, const std::string& result,
              const std::string& target = game, const std::string& out = ips_apply_done()) {
    Case c{.name = name,
           .files = {file("game.bin", target), file("fix.ips", patch)},
           .args = {"fix.ips", "game.bin"},
           .out = names() + out};
    if (out != ips_apply_done()) {
        c.status = 1;
    } else if (result == target) {
        c.out = names() + ips_apply_already_applied();
    } else {
        c.out = names() + undone(target, result);
        c.after = patched(target, result);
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
    // As long as a name may be with ".undo.spi" added for its undo.
    const std::string long_name = std::string(242, 'g') + ".bin";
    const std::string longest_name = std::string(250, 'g') + ".bin";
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
         .out = ips_apply_names("fix.ips", "game.bin", "out.bin") + ips_apply_written(game, fixed),
         .after = {gives("out.bin", fixed)}},
        {.name = "NamesWithBlanksUsedAsTyped",
         .files = {file("Super Game (USA).sfc", game), file("Hack v2.ips", fix)},
         .args = {"Hack v2.ips", "Super Game (USA).sfc"},
         .out = ips_apply_names("Hack v2.ips", "Super Game (USA).sfc", "Super Game (USA).sfc") +
                undone(game, fixed, "Super Game (USA).sfc.undo.spi", "Hack v2.ips"),
         .after = patched(game, fixed, "Super Game (USA).sfc", "Super Game (USA).sfc.undo.spi")},
        // kelvorn names its IPS file NAME.ips where NAME is typed without it.
        {.name = "PatchNameWithoutItsEndingFindsTheIpsFile",
         .files = {file("game.bin", game), file("fix.ips", fix)},
         .args = {"fix", "game.bin"},
         .out = ips_apply_names("fix.ips", "game.bin", "game.bin") + undone(game, fixed),
         .after = patched(game, fixed)},
        {.name = "PatchNameAsTypedWinsOverTheIpsFile",
         .files = {file("game.bin", game), file("fix", ips({rec(0, "z")})), file("fix.ips", fix)},
         .args = {"fix", "game.bin"},
         .out = ips_apply_names("fix", "game.bin", "game.bin") +
                undone(game, "zBCDEFGH", "game.bin.undo.spi", "fix"),
         .after = patched(game, "zBCDEFGH")},
        // An SPI patch is an IPS patch: no ".ips" is looked for after it.
        {.name = "SpiPatchNameUsedAsTyped",
         .files = {file("game.bin", game), file("fix.spi", fix + be(8, 3)),
                   file("fix.spi.ips", ips({rec(0, "z")}))},
         .args = {"fix.spi", "game.bin", "out.bin"},
         .out = ips_apply_names("fix.spi", "game.bin", "out.bin") + ips_apply_written(game, fixed),
         .after = {gives("out.bin", fixed)}},
        stop("PatchNameReachingNoFileIsShownAsTyped", {file("game.bin", game)}, {"fix", "game.bin"},
             ips_apply_names("fix", "game.bin", "game.bin"), ips_apply_patch_refused()),
        {.name = "LongNameUsedWholeAndShownCut",
         .files = {file(long_name, game), file("fix.ips", fix)},
         .args = {"fix.ips", long_name},
         .out = ips_apply_names("fix.ips", long_name.substr(0, 255), long_name.substr(0, 255)) +
                undone(game, fixed, long_name + ".undo.spi"),
         .after = patched(game, fixed, long_name, long_name + ".undo.spi")},
        // A name that leaves no room for the undo's suffix within the
        // system's limit is not patched in place.
        stop("NameWithoutRoomForTheUndoIsNotPatchedInPlace",
             {file(longest_name, game), file("fix.ips", fix)}, {"fix.ips", longest_name},
             ips_apply_names("fix.ips", longest_name, longest_name), ips_apply_undo_refused()),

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
         .out = names() + undone(game, fixed),
         .after = patched(game, fixed)},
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
         .out = ips_apply_names("fix.ips", "game.bin", "out.bin") + ips_apply_written(game, fixed),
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
    const std::string long_name = std::string(242, 'g') + ".bin";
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
         .out = ips_apply_names("fix.ips", "game.bin", "./game.bin") +
                undone(game, fixed, "./game.bin.undo.spi"),
         .after = patched(game, fixed)},
        // The name given as the output gets the result; the other name of
        // the file keeps what it held.
        {.name = "PosixOutputIsAHardLinkOfTheTarget",
         .files = {file("game.bin", game), file("fix.ips", fix), hard_link("copy.bin", "game.bin")},
         .args = {"fix.ips", "game.bin", "copy.bin"},
         .out = ips_apply_names("fix.ips", "game.bin", "copy.bin") +
                undone(game, fixed, "copy.bin.undo.spi"),
         .after = patched(game, fixed, "copy.bin", "copy.bin.undo.spi")},
        {.name = "PosixTargetLinkPatchesWhatItLeadsToAndStays",
         .files = {file("real.bin", game), file("fix.ips", fix),
                   symlink_to("game.bin", "real.bin")},
         .args = {"fix.ips", "game.bin"},
         .out = names() + undone(game, fixed, "real.bin.undo.spi"),
         .after = patched(game, fixed, "real.bin", "real.bin.undo.spi")},
        {.name = "PosixTargetFoundWithoutRegardToCase",
         .files = {file("game.bin", game), file("fix.ips", fix)},
         .args = {"FIX.IPS", "GAME.BIN"},
         .out = ips_apply_names("FIX.IPS", "GAME.BIN", "GAME.BIN") +
                undone(game, fixed, "game.bin.undo.spi", "FIX.IPS"),
         .after = patched(game, fixed)},
        // Program and patch swapped by mistake: told as such, and both stay.
        {.name = "SwappedArgumentsChangeNothing",
         .files = {file("game.bin", game), file("fix.ips", fix)},
         .args = {"game.bin", "fix.ips"},
         .out = ips_apply_names("game.bin", "fix.ips", "fix.ips") +
                line("game.bin looks like a program file, and fix.ips like an IPS patch:") +
                line("the order is patchfile targetfile.. Nothing written."),
         .status = 1},
        {.name = "SwappedArgumentsWithLongNamesShownCut",
         .files = {file(long_name, game), file("fix.ips", fix)},
         .args = {long_name, "fix.ips", "out.bin"},
         .out = ips_apply_names(long_name.substr(0, 255), "fix.ips", "out.bin") +
                ips_apply_swapped(long_name.substr(0, 255), "fix.ips"),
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
         .out = names() + undone(std::string(0x454F48, '\0'), std::string(0x454F45, '\0') + "abc"),
         .after = patched(std::string(0x454F48, '\0'), std::string(0x454F45, '\0') + "abc")},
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
         .out = names() + undone(zeros, zeros.substr(0, 100)),
         .after = patched(zeros, zeros.substr(0, 100))},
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
        // Patches of other kinds, told by their headers whatever their names.
        refuse("BpsPatchIsNamedAsSuch", "BPS1" + std::string(20, '\0'),
               line("fix.ips is a BPS patch; ips-apply applies IPS patches.")),
        refuse("UpsPatchIsNamedAsSuch", "UPS1" + std::string(20, '\0'),
               ips_apply_other_kind(Message::ips_apply_ups_patch, "fix.ips")),
        refuse("XdeltaPatchIsNamedAsSuch", "\xD6\xC3\xC4" + std::string(20, '\0'),
               ips_apply_other_kind(Message::ips_apply_xdelta_patch, "fix.ips")),
        refuse("PpfPatchIsNamedAsSuch", "PPF30" + std::string(20, '\0'),
               ips_apply_other_kind(Message::ips_apply_ppf_patch, "fix.ips")),
        // kelvorn's backup of the target given in its place.
        refuse("TargetThatIsAnSpiPatchIsNamedAsSuch", fix, ips_apply_target_is_spi("game.bin"),
               fix + be(8, 3)),
        // One that only starts as a patch is a file like any other.
        in_place("TargetStartingAsAPatchIsPatched", ips({rec(5, "xy")}), "PATCHxy345EOF",
                 "PATCH12345EOF"),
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
            .out = shown + (replaced ? ips_apply_written(game, fixed) : ips_apply_other_contents()),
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
         .out = shown + ips_apply_written(game, fixed),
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

// A run that replaces the target keeps the way back: the undo of this very
// run, beside the file replaced, under a name of its own that no run
// replaces, and the sums of both files in the closing lines.
std::vector<Case> undo_cases() {
    const std::vector<Setup> usual = {file("game.bin", game), file("fix.ips", fix)};
    auto with = [&](std::vector<Setup> more) {
        std::vector<Setup> files = usual;
        files.insert(files.end(), more.begin(), more.end());
        return files;
    };
    auto next_name = [&](const std::string& name, std::vector<Setup> taken,
                         const std::string& undo) {
        return Case{.name = name,
                    .files = with(std::move(taken)),
                    .args = {"fix.ips", "game.bin"},
                    .out = names() + undone(game, fixed, undo),
                    .after = patched(game, fixed, "game.bin", undo)};
    };
    // Two program files of other lengths patched by one IPS patch: the SPI
    // patch that kelvorn made for the 1 MiB one, applied to the 3 MiB one,
    // cuts it to 1 MiB; its undo gives the 3 MiB back.
    const std::string three_mib = pattern(3 << 20);
    const std::string other_spi = spi({rec(0x100, std::string(16, '\x55'))}, 1 << 20);
    std::string cut = three_mib.substr(0, 1 << 20);
    cut.replace(0x100, 16, std::string(16, '\x55'));
    const int64_t large = int64_t{1} << 24;
    return {
        {.name = "InPlaceRunWritesItsUndoAndTheSums",
         .files = usual,
         .args = {"fix.ips", "game.bin"},
         .out = names() + ips_apply_done() + line("  Target CRC32 : 68DCB61C") +
                line("  Result CRC32 : C12E68CB") +
                line("  Undo of fix.ips written to game.bin.undo.spi"),
         .after = {gives("game.bin", fixed), gives("game.bin.undo.spi", spi({rec(1, "BC")}, 8))}},
        {.name = "UndoGivesTheTargetBack",
         .files = {file("game.bin", fixed), file("game.bin.undo.spi", spi({rec(1, "BC")}, 8))},
         .args = {"game.bin.undo.spi", "game.bin"},
         .out = ips_apply_names("game.bin.undo.spi", "game.bin", "game.bin") +
                undone(fixed, game, "game.bin.undo-2.spi", "game.bin.undo.spi"),
         .after = patched(fixed, game, "game.bin", "game.bin.undo-2.spi")},
        next_name("UndosAreNeverReplaced",
                  {file("game.bin.undo.spi", "first"), file("game.bin.undo-2.spi", "second")},
                  "game.bin.undo-3.spi"),
        next_name("PosixUndoNameTakenInAnotherCase", {file("GAME.BIN.undo.SPI", "mine")},
                  "game.bin.undo-2.spi"),
        next_name("PosixLinkUnderTheUndoNameCountsAsTaken",
                  {symlink_to("game.bin.undo.spi", "elsewhere.bin")}, "game.bin.undo-2.spi"),
        next_name("PosixFifoUnderTheUndoNameCountsAsTaken", {fifo("game.bin.undo.spi")},
                  "game.bin.undo-2.spi"),
        // The result would be the target: nothing to write and nothing to undo.
        in_place("PatchAlreadyAppliedWritesNothing", ips({rec(1, "BC"), rle(4, 2, 'E')}),
                 "ABCDEEGH", "ABCDEEGH"),
        {.name = "OtherRomsSpiPatchLeavesAnUndoThatGivesTheCutBytesBack",
         .files = {file("game.bin", three_mib), file("other.spi", other_spi)},
         .args = {"other.spi", "game.bin"},
         .out = ips_apply_names("other.spi", "game.bin", "game.bin") +
                undone(three_mib, cut, "game.bin.undo.spi", "other.spi"),
         .after = patched(three_mib, cut)},
        // The undo of a target of 16 MiB or more has no length after its
        // marker: a run that changes the length is refused, and with an
        // output of another name it is patched as before.
        stop("LargeTargetWhoseLengthWouldChangeIsRefused",
             {sparse("game.bin", large), file("fix.ips", "PATCHEOF" + be(100, 3))},
             {"fix.ips", "game.bin"}, names(), ips_apply_too_large()),
        stop("LargeTargetThatWouldGrowIsRefused",
             {sparse("game.bin", large), file("fix.ips", ips({rec(0xFFFFFF, "ab")}))},
             {"fix.ips", "game.bin"}, names(), ips_apply_too_large()),
        {.name = "LargeTargetOfTheSameLengthIsPatchedWithItsUndo",
         .files = {sparse("game.bin", large), file("fix.ips", ips({rec(0xFFFFFF, "z")}))},
         .args = {"fix.ips", "game.bin"},
         .out = names() + undone(std::string(large, '\0'), std::string(large - 1, '\0') + "z"),
         .after = {gives("game.bin", std::string(large - 1, '\0') + "z"),
                   gives("game.bin.undo.spi",
                         "PATCH" + rec(0xFFFFFF, std::string(1, '\0')) + "EOF")}},
        {.name = "LargeTargetWithAnOutputIsPatchedAsBefore",
         .files = {sparse("game.bin", large), file("fix.ips", "PATCHEOF" + be(100, 3))},
         .args = {"fix.ips", "game.bin", "out.bin"},
         .out = ips_apply_names("fix.ips", "game.bin", "out.bin") +
                ips_apply_written(std::string(large, '\0'), std::string(100, '\0')),
         .after = {gives("out.bin", std::string(100, '\0'))}},
    };
}

// With its descriptors used up, a run blames the system's limit, not the
// file whose open it met, wherever that is: the patch (the target takes
// descriptor 3), the output's directory or the undo. Nine are enough.
std::vector<Case> descriptor_cases() {
    std::vector<Case> cases;
    for (int limit : {4, 5, 8}) {
        cases.push_back(
            {.name = "PosixRunWith" + std::to_string(limit) + "DescriptorsBlamesTheLimit",
             .files = {file("game.bin", game), file("fix.ips", fix)},
             .args = {"fix.ips", "game.bin"},
             .out = names() + ips_apply_too_many_files(),
             .status = 1,
             .open_files_limit = limit});
    }
    return cases;
}

std::vector<Case> all_cases() {
    return joined(
        {option_rows(ips_apply_banner() + ips_apply_usage(), line("ips-apply " KELVORN_VERSION),
                     {file("game.bin", game), file("fix.ips", fix)}),
         start_up_cases(), same_file_cases(), record_cases(), trailer_cases(), malformed_cases(),
         output_cases(), full_medium_cases(), undo_cases(), descriptor_cases()});
}

class IpsApply : public ::testing::TestWithParam<Case> {};

TEST_P(IpsApply, Run) {
    run_case("ips-apply", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, IpsApply, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace cli
