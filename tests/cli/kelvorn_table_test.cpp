// kelvorn as the user runs it: one row per case, each with the whole console
// output, the exit status and the files afterwards. Rows whose names start
// with "Posix" depend on file modes, links or letter case in file names.
#include <gtest/gtest.h>

#include <vector>

#include "console_text.hpp"
#include "patch_bytes.hpp"
#include "table.hpp"

namespace cli {

using namespace testing_support;
namespace {

// The usual pair: an 8-byte program file and a patch of two bytes at 1.
const std::string game = "ABCDEFGH";
const std::string fix = ips({rec(1, "xy")});
const std::string fix_backup = spi({rec(1, "BC")}, 8);

std::string names() {
    return kelvorn_names("GAME.BIN", "FIX.IPS", "FIX.SPI");
}

// A run on game.bin and fix.ips with fix.ips as given; everything else default.
Case walk(const std::string& name, const std::string& patch, const std::string& out,
          const std::string& backup, const std::string& program = game) {
    return {.name = name,
            .files = {file("game.bin", program), file("fix.ips", patch)},
            .args = {"game.bin", "fix.ips"},
            .out = names() + out,
            .after = {gives("fix.spi", backup)}};
}

// A run that stops at start-up with `message` under the name display.
Case stop(const std::string& name, std::vector<Setup> files, std::vector<std::string> args,
          const std::string& shown, const std::string& message) {
    return {.name = name,
            .files = std::move(files),
            .args = std::move(args),
            .out = shown + line(message),
            .after = {}};
}

std::vector<Case> start_up_cases() {
    const std::string n253(253, 'n'), n254(254, 'n'), n255(255, 'n');
    const std::string N253(253, 'N');
    const std::string long_ips = std::string(100, 'h') + ".ips";
    const std::string same = kelvorn_banner() + line() + line("IPS and output file are the same..");
    const std::string usage = kelvorn_banner() + kelvorn_usage();
    return {
        {.name = "NoArguments",
         .files = {file("game.bin", game), file("fix.ips", fix)},
         .args = {},
         .out = usage,
         .after = {absent("fix.spi")}},
        {.name = "OneArgument",
         .files = {file("game.bin", game), file("fix.ips", fix)},
         .args = {"game.bin"},
         .out = usage,
         .after = {absent("fix.spi")}},
        {.name = "FourArguments",
         .files = {file("game.bin", game), file("fix.ips", fix)},
         .args = {"game.bin", "fix.ips", "out.spi", "more"},
         .out = usage,
         .after = {absent("out.spi"), absent("fix.spi")}},
        {.name = "OutputNameEqualsIpsNameIgnoringCase",
         .files = {file("game.bin", game), file("fix.ips", fix)},
         .args = {"game.bin", "fix.ips", "FIX.IPS"},
         .out = same},
        // The cut to 255 characters takes the letter after the dot from both
        // derived names, so they become equal.
        {.name = "DerivedNamesEqualAt254Characters",
         .files = {file("game.bin", game)},
         .args = {"game.bin", n254},
         .out = same},
        {.name = "DerivedNamesEqualAt255Characters",
         .files = {file("game.bin", game)},
         .args = {"game.bin", n255},
         .out = same},
        stop("DerivedNamesDifferAt253Characters", {file("game.bin", game)}, {"game.bin", n253},
             kelvorn_names("GAME.BIN", N253 + ".I", N253 + ".S"), "Error reading IPS file..."),
        {.name = "NamesOf80To255CharactersUsedWhole",
         .files = {file("game.bin", game), file(long_ips, fix)},
         .args = {"game.bin", long_ips},
         .out = kelvorn_names("GAME.BIN", std::string(100, 'H') + ".IPS",
                              std::string(100, 'H') + ".SPI") +
                kelvorn_created(),
         .after = {gives(std::string(100, 'h') + ".spi", fix_backup)}},
        // Windows keeps whole paths shorter than this row needs.
        {.name = "PosixNamesOver255CharactersAreCut",
         .files = {file(std::string(255, 'p'), game), file("fix.ips", fix)},
         .args = {std::string(300, 'p'), "fix.ips"},
         .out = kelvorn_names(std::string(255, 'P'), "FIX.IPS", "FIX.SPI") + kelvorn_created(),
         .after = {gives("fix.spi", fix_backup)}},

        stop("ProgramMissing", {file("fix.ips", fix)}, {"game.bin", "fix.ips"}, names(),
             "Error reading program file..."),
        stop("PosixProgramReadOnly", {file("game.bin", game, 0444), file("fix.ips", fix)},
             {"game.bin", "fix.ips"}, names(), "Error reading program file..."),
        stop("ProgramIsDirectory", {directory("game.bin"), file("fix.ips", fix)},
             {"game.bin", "fix.ips"}, names(), "Error reading program file..."),
        stop("EmptyProgramArgument", {file("fix.ips", fix)}, {"", "fix.ips", "out.spi"},
             kelvorn_names("", "FIX.IPS", "OUT.SPI"), "Error reading program file..."),
        stop("IpsMissingLeavesOutputAlone",
             {file("game.bin", game), file("fix.spi", "an older backup")}, {"game.bin", "fix.ips"},
             names(), "Error reading IPS file..."),
        stop("IpsIsDirectory", {file("game.bin", game), directory("fix.ips")},
             {"game.bin", "fix.ips"}, names(), "Error reading IPS file..."),
        stop("OutputIsDirectory",
             {file("game.bin", game), file("fix.ips", fix), directory("fix.spi")},
             {"game.bin", "fix.ips"}, names(), "Error writing output file..."),
        stop("PosixOutputReadOnly",
             {file("game.bin", game), file("fix.ips", fix), file("fix.spi", "older", 0444)},
             {"game.bin", "fix.ips"}, names(), "Error writing output file..."),
        stop("OutputInMissingDirectory", {file("game.bin", game), file("fix.ips", fix)},
             {"game.bin", "fix.ips", "nodir/out.spi"},
             kelvorn_names("GAME.BIN", "FIX.IPS", "NODIR/OUT.SPI"), "Error writing output file..."),

        // The trailer cannot hold the length, and cutting the file back
        // later would lose data.
        stop("ProgramTooLargeForTheTrailer",
             {sparse("game.bin", 16777216), file("fix.ips", fix), file("fix.spi", "older")},
             {"game.bin", "fix.ips"}, names(), "Program file is too large for an SPI patch.."),
        {.name = "ProgramOfTheLargestLength",
         .files = {sparse("game.bin", 16777215), file("fix.ips", fix)},
         .args = {"game.bin", "fix.ips"},
         .out = names() + kelvorn_created(),
         .after = {gives("fix.spi", hex("50 41 54 43 48 00 00 01 00 02 00 00 45 4F 46 FF FF FF"))}},

        // Creating the output would cut an input reached by another name.
        stop("OutputIsProgramByAnotherPath", {file("game.bin", game), file("fix.ips", fix)},
             {"game.bin", "fix.ips", "./game.bin"},
             kelvorn_names("GAME.BIN", "FIX.IPS", "./GAME.BIN"),
             "Program and output file are the same.."),
        stop("OutputIsIpsByAnotherPath", {file("game.bin", game), file("fix.ips", fix)},
             {"game.bin", "fix.ips", "./fix.ips"},
             kelvorn_names("GAME.BIN", "FIX.IPS", "./FIX.IPS"),
             "IPS and output file are the same.."),
        stop("PosixOutputIsHardLinkToProgram",
             {file("game.bin", game), file("fix.ips", fix), hard_link("copy.bin", "game.bin")},
             {"game.bin", "fix.ips", "copy.bin"}, kelvorn_names("GAME.BIN", "FIX.IPS", "COPY.BIN"),
             "Program and output file are the same.."),
        stop("PosixDerivedOutputIsSymlinkToIps",
             {file("game.bin", game), file("fix.ips", fix), symlink_to("fix.spi", "fix.ips")},
             {"game.bin", "fix.ips"}, names(), "IPS and output file are the same.."),
        stop("PosixOutputIsProgramInOtherCase", {file("game.bin", game), file("fix.ips", fix)},
             {"game.bin", "fix.ips", "GAME.BIN"}, kelvorn_names("GAME.BIN", "FIX.IPS", "GAME.BIN"),
             "Program and output file are the same.."),
        // Both only read it.
        {.name = "ProgramAndIpsTheSameFile",
         .files = {file("p.ips", ips({rec(0, "xy")}))},
         .args = {"p.ips", "p.ips", "out.spi"},
         .out = kelvorn_names("P.IPS", "P.IPS", "OUT.SPI") + kelvorn_created(),
         .after = {gives("out.spi", spi({rec(0, "PA")}, 15))}},
    };
}

std::vector<Case> walker_cases() {
    const std::string order_error = names() + kelvorn_order_error();
    const std::string hundred = pattern(100);
    std::string big(0x012345, '\0');
    big.replace(0x10, 3, hex("11 22 33"));
    big.replace(0x100, 4, hex("0A 0B 0C 0D"));
    return {
        // Header errors leave the output created and empty, an older file cut.
        {.name = "HeaderInLowerCase",
         .files = {file("game.bin", game), file("fix.ips", "patchEOF"),
                   file("fix.spi", "an older backup")},
         .args = {"game.bin", "fix.ips"},
         .out = names() + kelvorn_ips_error(),
         .after = {gives("fix.spi", "")}},
        walk("HeaderCutShort", "PATC", kelvorn_ips_error(), ""),
        walk("EmptyIps", "", kelvorn_ips_error(), ""),

        walk("OnlyHeaderAndMarker", "PATCHEOF", kelvorn_created(),
             hex("50 41 54 43 48 45 4F 46 00 00 08")),
        walk("RecordBelowTheOneBefore", ips({rec(5, "xy"), rec(3, "z")}), kelvorn_order_error(),
             hex("50 41 54 43 48 00 00 05 00 02 46 47 00 00 03 00 01")),
        walk("RecordOverlapsTheOneBefore", ips({rec(5, "xy"), rec(6, "z")}), kelvorn_order_error(),
             "PATCH" + rec(5, "FG") + be(6, 3) + be(1, 2)),
        walk("RunLengthRecordOutOfOrder", ips({rle(5, 2, '*'), rle(4, 1, '*')}),
             kelvorn_order_error(), "PATCH" + rec(5, "FG") + be(4, 3) + be(1, 2)),
        // The order test comes before the clipped record could end the walk.
        walk("ClippedRecordOutOfOrder", ips({rec(5, "xy"), rec(6, "0123456789")}),
             kelvorn_order_error(), "PATCH" + rec(5, "FG") + be(6, 3) + be(3, 2)),
        walk("AdjacentRecordsUpToTheEnd", ips({rec(5, "xy"), rec(7, "z")}), kelvorn_created(),
             spi({rec(5, "FG"), rec(7, "H")}, 8)),

        walk("WorkedExampleClipped",
             hex("50 41 54 43 48 00 00 01 00 02 78 79 00 00 04 00 00 00 02 2A"
                 "00 00 06 00 04 77 78 79 7A 00 00 0C 00 01 71 45 4F 46"),
             kelvorn_warning(),
             hex("50 41 54 43 48 00 00 01 00 02 42 43 00 00 04 00 02 45 46"
                 "00 00 06 00 03 47 48 1A 45 4F 46 00 00 08")),
        walk("WorkedExampleBeyondTheEnd",
             hex("50 41 54 43 48 00 00 01 00 02 78 79 00 00 0A 00 01 71 45 4F 46"),
             kelvorn_warning(), hex("50 41 54 43 48 00 00 01 00 02 42 43 45 4F 46 00 00 08")),
        walk("WorkedExampleRunLength",
             hex("50 41 54 43 48 00 00 10 00 03 AA BB CC 00 01 00 00 00 00 04 FF 45 4F 46"),
             kelvorn_created(),
             hex("50 41 54 43 48 00 00 10 00 03 11 22 33 00 01 00 00 04 0A 0B 0C 0D"
                 "45 4F 46 01 23 45"),
             big),
        walk("RecordStartsAtTheEnd", ips({rec(8, "q")}), kelvorn_warning(),
             spi({rec(8, "\x1A")}, 8)),
        // The walk ends at the clipped record: the record after it would
        // fail the order test.
        walk("RunLengthRecordClipped", ips({rle(6, 5, 'Z'), rec(0, "q")}), kelvorn_warning(),
             spi({rec(6, "GH\x1A")}, 8)),
        walk("RunLengthRecordBeyondTheEnd", ips({rec(0, "a"), rle(9, 3, 'Z')}), kelvorn_warning(),
             spi({rec(0, "A")}, 8)),
        // An empty run leaves nothing behind, but its value byte is read and
        // the next record may start at its offset.
        walk("EmptyRunsWriteNothing",
             ips({rec(1, "ab"), rle(4, 0, 'V'), rec(4, "c"), rle(8, 0, 'W')}), kelvorn_created(),
             spi({rec(1, "BC"), rec(4, "E")}, 8)),
        walk("EmptyRunIsCheckedForOrder", ips({rec(3, "ab"), rle(4, 0, 'V')}),
             kelvorn_order_error(), "PATCH" + rec(3, "DE")),
        walk("EmptyRunBeyondTheEnd", ips({rle(9, 0, 'V')}), kelvorn_warning(), spi({}, 8)),
        walk("EmptyProgramRecordAtZero", ips({rec(0, "abc")}), kelvorn_warning(),
             hex("50 41 54 43 48 00 00 00 00 01 1A 45 4F 46 00 00 00"), ""),
        walk("EmptyProgramRecordPastIt", ips({rec(1, "a")}), kelvorn_warning(), spi({}, 0), ""),
        // An offset field that spells the marker is the marker.
        walk("RecordAtMarkerOffset", ips({rec(1, "xy"), rec(0x454F46, "q"), rec(0x454F50, "r")}),
             kelvorn_created(), fix_backup),
        walk("BytesAfterTheMarker", fix + "PATCH" + rec(0, "zz") + "\x1A\xFF", kelvorn_created(),
             fix_backup),
        // Bytes past the end of the patch read as 0x1A: the next record
        // lies far beyond the program file.
        walk("MarkerMissing", "PATCH" + rec(10, "ab") + rec(20, "c"), kelvorn_warning(),
             spi({rec(10, hundred.substr(10, 2)), rec(20, hundred.substr(20, 1))}, 100), hundred),
        walk("MarkerInLowerCase", "PATCH" + rec(1, "xy") + "eof", kelvorn_warning(), fix_backup),
        walk("ProgramBytes1AAreCopied", ips({rec(1, "xyz")}), kelvorn_created(),
             spi({rec(1,
                      "\x1A\x1A"
                      "D")},
                 8),
             "A\x1A\x1A"
             "DEFGH"),
    };
}

// Names are shown upper-cased, but files are opened and created as typed.
std::vector<Case> letter_case_cases() {
    const std::string backup = fix_backup;
    auto run = [&](const std::string& name, std::vector<Setup> files, std::vector<std::string> args,
                   const std::string& shown, const std::string& output) {
        return Case{.name = name,
                    .files = std::move(files),
                    .args = std::move(args),
                    .out = shown + kelvorn_created(),
                    .after = {gives(output, backup)}};
    };
    return {
        run("LowerCaseNamesKept", {file("game.sfc", game), file("hack.ips", fix)},
            {"game.sfc", "hack.ips"}, kelvorn_names("GAME.SFC", "HACK.IPS", "HACK.SPI"),
            "hack.spi"),
        run("UpperCaseNameWithoutExtension", {file("GAME.SFC", game), file("FIX.IPS", fix)},
            {"GAME.SFC", "FIX"}, kelvorn_names("GAME.SFC", "FIX.IPS", "FIX.SPI"), "FIX.SPI"),
        run("PosixUpperCaseNameFindsLowerCaseIps", {file("GAME.SFC", game), file("fix.ips", fix)},
            {"GAME.SFC", "FIX"}, kelvorn_names("GAME.SFC", "FIX.IPS", "FIX.SPI"), "FIX.SPI"),
        run("LowerCaseNameWithoutExtension", {file("g.bin", game), file("fix.ips", fix)},
            {"g.bin", "fix"}, kelvorn_names("G.BIN", "FIX.IPS", "FIX.SPI"), "fix.spi"),
        run("MixedCaseNameWithoutExtension", {file("game.bin", game), file("Fix.IPS", fix)},
            {"game.bin", "Fix"}, kelvorn_names("GAME.BIN", "FIX.IPS", "FIX.SPI"), "Fix.SPI"),
        run("MixedCaseExtension", {file("game.bin", game), file("hack.Ips", fix)},
            {"game.bin", "hack.Ips"}, kelvorn_names("GAME.BIN", "HACK.IPS", "HACK.SPI"),
            "hack.SPI"),
        run("ThreeArgumentOutputUsedWhole", {file("game.bin", game), file("fix.ips", fix)},
            {"game.bin", "fix.ips", "backup.dat"},
            kelvorn_names("GAME.BIN", "FIX.IPS", "BACKUP.DAT"), "backup.dat"),
        run("NamesWithBlanks",
            {file("Super Game (USA).sfc", game), file("Super Game (USA).ips", fix)},
            {"Super Game (USA).sfc", "Super Game (USA).ips"},
            kelvorn_names("SUPER GAME (USA).SFC", "SUPER GAME (USA).IPS", "SUPER GAME (USA).SPI"),
            "Super Game (USA).spi"),
        run("DerivedNameCutAtTheFirstIps", {file("game.bin", game), file("a.ips.ips", fix)},
            {"game.bin", "a.ips.ips"}, kelvorn_names("GAME.BIN", "A.IPS.IPS", "A.SPI"), "a.spi"),
        run("DerivedNameCutInADirectoryPart",
            {file("game.bin", game), directory("old.ips"), file("old.ips/new.ips", fix)},
            {"game.bin", "old.ips/new.ips"},
            kelvorn_names("GAME.BIN", "OLD.IPS/NEW.IPS", "OLD.SPI"), "old.spi"),
        run("DerivedNameDropsWhatFollowsIps", {file("game.bin", game), file("fix.ipsx", fix)},
            {"game.bin", "fix.ipsx"}, kelvorn_names("GAME.BIN", "FIX.IPSX", "FIX.SPI"), "fix.spi"),
        run("DerivedNameAppendsToAnotherExtension",
            {file("game.bin", game), file("fix.ip.ips", fix)}, {"game.bin", "fix.ip"},
            kelvorn_names("GAME.BIN", "FIX.IP.IPS", "FIX.IP.SPI"), "fix.ip.spi"),
        // Of several names that differ only in case, the first in byte order.
        run("PosixProgramFoundWithoutRegardToCase",
            {file("gAME.bin", "abcdefgh"), file("Game.bin", game), file("fix.ips", fix)},
            {"GAME.BIN", "fix.ips"}, names(), "fix.spi"),
        run("PosixExactNameWinsOverOtherCase",
            {file("GAME.BIN", "abcdefgh"), file("game.bin", game), file("fix.ips", fix)},
            {"game.bin", "fix.ips"}, names(), "fix.spi"),
        run("PosixCreateCutsFileOfOtherCase",
            {file("game.bin", game), file("fix.ips", fix), file("out.spi", "an older backup")},
            {"game.bin", "fix.ips", "OUT.SPI"}, kelvorn_names("GAME.BIN", "FIX.IPS", "OUT.SPI"),
            "out.spi"),
        stop("PosixOnlyTheLastComponentIgnoresCase",
             {file("game.bin", game), directory("sub"), file("sub/fix.ips", fix)},
             {"game.bin", "SUB/fix.ips", "out.spi"},
             kelvorn_names("GAME.BIN", "SUB/FIX.IPS", "OUT.SPI"), "Error reading IPS file..."),
    };
}

std::vector<Case> all_cases() {
    std::vector<Case> cases = start_up_cases();
    for (auto& more : {walker_cases(), letter_case_cases()}) {
        cases.insert(cases.end(), more.begin(), more.end());
    }
    return cases;
}

class Kelvorn : public ::testing::TestWithParam<Case> {};

TEST_P(Kelvorn, Run) {
    run_case("kelvorn", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, Kelvorn, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace cli
