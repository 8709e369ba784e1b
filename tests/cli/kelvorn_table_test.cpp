// kelvorn as the user runs it: one row per case, each with the whole console
// output, the exit status and the files afterwards. Rows whose names start
// with "Posix" depend on file modes, links, devices or letter case in file
// names.
// Every refusal exits with 1 and leaves every file as it was, an older SPI
// patch of the output's name included.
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

// The same run refused by the walker: an older fix.spi stays as it was.
Case refuse(const std::string& name, const std::string& patch, const std::string& out,
            const std::string& program = game) {
    return {.name = name,
            .files = {file("game.bin", program), file("fix.ips", patch),
                      file("fix.spi", "an older backup")},
            .args = {"game.bin", "fix.ips"},
            .out = names() + out,
            .status = 1};
}

// A run that stops at start-up with `message` under the name display.
Case stop(const std::string& name, std::vector<Setup> files, std::vector<std::string> args,
          const std::string& shown, const std::string& message) {
    return {.name = name,
            .files = std::move(files),
            .args = std::move(args),
            .out = shown + message,
            .status = 1,
            .after = {}};
}

std::vector<Case> start_up_cases() {
    const std::string n253(253, 'n'), n254(254, 'n'), n255(255, 'n');
    const std::string N253(253, 'N'), N254(254, 'N'), N255(255, 'N');
    const std::string long_ips = std::string(100, 'h') + ".ips";
    // A path of 277 characters, longer than Windows' classic limit of 260,
    // with every name in it well within 255.
    const std::string level = std::string(40, 'd'), LEVEL = std::string(40, 'D');
    const std::string deep = level + "/" + level + "/" + level + "/" + std::string(150, 'n');
    const std::string DEEP = LEVEL + "/" + LEVEL + "/" + LEVEL + "/" + std::string(150, 'N');
    const std::string same = kelvorn_banner() + line() + kelvorn_same_as_ips();
    const std::string usage = kelvorn_banner() + kelvorn_usage();
    return {
        {.name = "NoArguments",
         .files = {file("game.bin", game), file("fix.ips", fix)},
         .args = {},
         .out = usage,
         .status = 1,
         .after = {absent("fix.spi")}},
        {.name = "OneArgument",
         .files = {file("game.bin", game), file("fix.ips", fix)},
         .args = {"game.bin"},
         .out = usage,
         .status = 1,
         .after = {absent("fix.spi")}},
        {.name = "FourArguments",
         .files = {file("game.bin", game), file("fix.ips", fix)},
         .args = {"game.bin", "fix.ips", "out.spi", "more"},
         .out = usage,
         .status = 1,
         .after = {absent("out.spi"), absent("fix.spi")}},
        {.name = "OutputNameEqualsIpsNameIgnoringCase",
         .files = {file("game.bin", game), file("fix.ips", fix)},
         .args = {"game.bin", "fix.ips", "FIX.IPS"},
         .out = same,
         .status = 1},
        // Names are compared and used whole; only the display cuts them to
        // 255 characters, which may make two different names look alike.
        stop("LongDerivedNamesLookAlikeButDiffer", {file("game.bin", game)}, {"game.bin", n254},
             kelvorn_names("GAME.BIN", N254 + ".", N254 + "."), kelvorn_ips_refused()),
        stop("DerivedNamesOf255CharactersShownCut", {file("game.bin", game)}, {"game.bin", n255},
             kelvorn_names("GAME.BIN", N255, N255), kelvorn_ips_refused()),
        stop("DerivedNamesShownWholeUpTo255Characters", {file("game.bin", game)},
             {"game.bin", n253}, kelvorn_names("GAME.BIN", N253 + ".I", N253 + ".S"),
             kelvorn_ips_refused()),
        {.name = "NamesOf80To255CharactersUsedWhole",
         .files = {file("game.bin", game), file(long_ips, fix)},
         .args = {"game.bin", long_ips},
         .out = kelvorn_names("GAME.BIN", std::string(100, 'H') + ".IPS",
                              std::string(100, 'H') + ".SPI") +
                kelvorn_created(),
         .after = {gives(std::string(100, 'h') + ".spi", fix_backup)}},
        {.name = "PathLongerThan260CharactersUsedWhole",
         .files = {file("game.bin", game), directory(level), directory(level + "/" + level),
                   directory(level + "/" + level + "/" + level), file(deep + ".ips", fix)},
         .args = {"game.bin", deep + ".ips"},
         .out = kelvorn_names("GAME.BIN", (DEEP + ".IPS").substr(0, 255),
                              (DEEP + ".SPI").substr(0, 255)) +
                kelvorn_created(),
         .after = {gives(deep + ".spi", fix_backup)}},
        // Nothing expands a pattern: it is a name that no file has.
        stop("WildcardIsAName",
             {file("game.sfc", game), file("other.sfc", game), file("hack.ips", fix)},
             {"*.sfc", "hack.ips"}, kelvorn_names("*.SFC", "HACK.IPS", "HACK.SPI"),
             kelvorn_program_refused()),
        // A name longer than the file system takes is refused, never cut to
        // reach another file. Windows keeps whole paths shorter than these
        // rows need.
        stop("PosixProgramNameTooLongIsNotCut",
             {file(std::string(255, 'p'), game), file("fix.ips", fix)},
             {std::string(300, 'p'), "fix.ips"},
             kelvorn_names(std::string(255, 'P'), "FIX.IPS", "FIX.SPI"), kelvorn_program_refused()),
        stop("PosixOutputNameTooLongIsNotCut",
             {file("game.bin", game), file("fix.ips", fix), file(std::string(255, 'o'), "other")},
             {"game.bin", "fix.ips", std::string(259, 'o')},
             kelvorn_names("GAME.BIN", "FIX.IPS", std::string(255, 'O')), kelvorn_output_refused()),

        stop("ProgramMissing", {file("fix.ips", fix)}, {"game.bin", "fix.ips"}, names(),
             kelvorn_program_refused()),
        // The inputs are only read, so files marked read-only will do: a
        // clean program file kept so, and a patch beside it.
        {.name = "PosixProgramReadOnlyIsRead",
         .files = {file("game.bin", game, 0444), file("fix.ips", fix)},
         .args = {"game.bin", "fix.ips"},
         .out = names() + kelvorn_created(),
         .after = {gives("fix.spi", fix_backup)}},
        {.name = "PosixProgramAndIpsReadOnlyAreRead",
         .files = {file("game.bin", game, 0444), file("fix.ips", fix, 0444)},
         .args = {"game.bin", "fix.ips"},
         .out = names() + kelvorn_created(),
         .after = {gives("fix.spi", fix_backup)}},
        // Also where the program file is read a second time, for the tail
        // that a truncation length cuts off.
        {.name = "PosixReadOnlyProgramReadAgainForTheTail",
         .files = {file("game.bin", game, 0444), file("fix.ips", fix + be(5, 3), 0444)},
         .args = {"game.bin", "fix.ips"},
         .out = names() + kelvorn_created(),
         .after = {gives("fix.spi", spi({rec(1, "BC"), rec(5, "FGH")}, 8))}},
        stop("ProgramIsDirectory", {directory("game.bin"), file("fix.ips", fix)},
             {"game.bin", "fix.ips"}, names(), kelvorn_program_refused()),
        stop("EmptyProgramArgument", {file("fix.ips", fix)}, {"", "fix.ips", "out.spi"},
             kelvorn_names("", "FIX.IPS", "OUT.SPI"), kelvorn_program_refused()),
        stop("IpsMissingLeavesOutputAlone",
             {file("game.bin", game), file("fix.spi", "an older backup")}, {"game.bin", "fix.ips"},
             names(), kelvorn_ips_refused()),
        {.name = "PosixIpsReadOnlyIsRead",
         .files = {file("game.bin", game), file("fix.ips", fix, 0444)},
         .args = {"game.bin", "fix.ips"},
         .out = names() + kelvorn_created(),
         .after = {gives("fix.spi", fix_backup)}},
        stop("IpsIsDirectory", {file("game.bin", game), directory("fix.ips")},
             {"game.bin", "fix.ips"}, names(), kelvorn_ips_refused()),
        stop("OutputIsDirectory",
             {file("game.bin", game), file("fix.ips", fix), directory("fix.spi")},
             {"game.bin", "fix.ips"}, names(), kelvorn_output_refused()),
        stop("PosixOutputReadOnly",
             {file("game.bin", game), file("fix.ips", fix), file("fix.spi", "older", 0444)},
             {"game.bin", "fix.ips"}, names(), kelvorn_output_refused()),
        stop("OutputInMissingDirectory", {file("game.bin", game), file("fix.ips", fix)},
             {"game.bin", "fix.ips", "nodir/out.spi"},
             kelvorn_names("GAME.BIN", "FIX.IPS", "NODIR/OUT.SPI"), kelvorn_output_refused()),

        // The trailer cannot hold the length, and cutting the file back
        // later would lose data.
        stop("ProgramTooLargeForTheTrailer",
             {sparse("game.bin", 16777216), file("fix.ips", fix), file("fix.spi", "older")},
             {"game.bin", "fix.ips"}, names(), kelvorn_too_large()),
        {.name = "ProgramOfTheLargestLength",
         .files = {sparse("game.bin", 16777215), file("fix.ips", fix)},
         .args = {"game.bin", "fix.ips"},
         .out = names() + kelvorn_created(),
         .after = {gives("fix.spi", hex("50 41 54 43 48 00 00 01 00 02 00 00 45 4F 46 FF FF FF"))}},

        // Creating the output would cut an input reached by another name.
        stop("OutputIsProgramByAnotherPath", {file("game.bin", game), file("fix.ips", fix)},
             {"game.bin", "fix.ips", "./game.bin"},
             kelvorn_names("GAME.BIN", "FIX.IPS", "./GAME.BIN"), kelvorn_same_as_program()),
        stop("OutputIsIpsByAnotherPath", {file("game.bin", game), file("fix.ips", fix)},
             {"game.bin", "fix.ips", "./fix.ips"},
             kelvorn_names("GAME.BIN", "FIX.IPS", "./FIX.IPS"), kelvorn_same_as_ips()),
        stop("PosixOutputIsHardLinkToProgram",
             {file("game.bin", game), file("fix.ips", fix), hard_link("copy.bin", "game.bin")},
             {"game.bin", "fix.ips", "copy.bin"}, kelvorn_names("GAME.BIN", "FIX.IPS", "COPY.BIN"),
             kelvorn_same_as_program()),
        stop("PosixDerivedOutputIsSymlinkToIps",
             {file("game.bin", game), file("fix.ips", fix), symlink_to("fix.spi", "fix.ips")},
             {"game.bin", "fix.ips"}, names(), kelvorn_same_as_ips()),
        stop("PosixOutputIsProgramInOtherCase", {file("game.bin", game), file("fix.ips", fix)},
             {"game.bin", "fix.ips", "GAME.BIN"}, kelvorn_names("GAME.BIN", "FIX.IPS", "GAME.BIN"),
             kelvorn_same_as_program()),
        // Both only read it.
        {.name = "ProgramAndIpsTheSameFile",
         .files = {file("p.ips", ips({rec(0, "xy")}))},
         .args = {"p.ips", "p.ips", "out.spi"},
         .out = kelvorn_names("P.IPS", "P.IPS", "OUT.SPI") + kelvorn_created(),
         .after = {gives("out.spi", spi({rec(0, "PA")}, 15))}},
    };
}

// The options count only as the one argument; anywhere else they are names.
std::vector<Case> option_cases() {
    const std::string help = kelvorn_banner() + kelvorn_usage();
    const std::vector<Setup> files = {file("game.bin", game), file("fix.ips", fix)};
    std::vector<Case> own = {
        stop("HelpWithSecondArgumentIsProgramName", files, {"--help", "x"},
             kelvorn_names("--HELP", "X.IPS", "X.SPI"), kelvorn_program_refused()),
        stop("VersionWithSecondArgumentIsProgramName", files, {"--version", "fix.ips"},
             kelvorn_names("--VERSION", "FIX.IPS", "FIX.SPI"), kelvorn_program_refused()),
        {.name = "ProgramFileNamedLikeHelpIsBackedUp",
         .files = {file("-h", game), file("fix.ips", fix)},
         .args = {"-h", "fix.ips"},
         .out = kelvorn_names("-H", "FIX.IPS", "FIX.SPI") + kelvorn_created(),
         .after = {gives("fix.spi", fix_backup)}},
        {.name = "HelpAsThirdArgumentIsOutputName",
         .files = files,
         .args = {"game.bin", "fix.ips", "--help"},
         .out = kelvorn_names("GAME.BIN", "FIX.IPS", "--HELP") + kelvorn_created(),
         .after = {gives("--help", fix_backup)}},
    };
    return joined({option_rows(help, line("kelvorn " KELVORN_VERSION), files), own});
}

std::vector<Case> walker_cases() {
    const std::string order_error = names() + kelvorn_order_error();
    const std::string hundred = pattern(100);
    std::string big(0x012345, '\0');
    big.replace(0x10, 3, hex("11 22 33"));
    big.replace(0x100, 4, hex("0A 0B 0C 0D"));
    return {
        // Header errors leave no output, and an older one as it was.
        refuse("HeaderInLowerCase", "patchEOF", kelvorn_ips_error()),
        refuse("HeaderCutShort", "PATC", kelvorn_ips_error()),
        {.name = "EmptyIps",
         .files = {file("game.bin", game), file("fix.ips", "")},
         .args = {"game.bin", "fix.ips"},
         .out = names() + kelvorn_ips_error(),
         .status = 1,
         .after = {absent("fix.spi")}},

        walk("OnlyHeaderAndMarker", "PATCHEOF", kelvorn_created(),
             hex("50 41 54 43 48 45 4F 46 00 00 08")),
        refuse("RecordBelowTheOneBefore", ips({rec(5, "xy"), rec(3, "z")}), kelvorn_order_error()),
        refuse("RecordOverlapsTheOneBefore", ips({rec(5, "xy"), rec(6, "z")}),
               kelvorn_order_error()),
        refuse("RunLengthRecordOutOfOrder", ips({rle(5, 2, '*'), rle(4, 1, '*')}),
               kelvorn_order_error()),
        // The order test comes before the clipped record could end the walk.
        refuse("ClippedRecordOutOfOrder", ips({rec(5, "xy"), rec(6, "0123456789")}),
               kelvorn_order_error()),
        walk("AdjacentRecordsUpToTheEnd", ips({rec(5, "xy"), rec(7, "z")}), kelvorn_created(),
             spi({rec(5, "FG"), rec(7, "H")}, 8)),

        walk("RecordReachingPastTheEndIsClipped",
             hex("50 41 54 43 48 00 00 01 00 02 78 79 00 00 04 00 00 00 02 2A"
                 "00 00 06 00 04 77 78 79 7A 00 00 0C 00 01 71 45 4F 46"),
             kelvorn_warning(),
             hex("50 41 54 43 48 00 00 01 00 02 42 43 00 00 04 00 02 45 46"
                 "00 00 06 00 03 47 48 1A 45 4F 46 00 00 08")),
        walk("RecordBeyondTheEndLeavesNothing",
             hex("50 41 54 43 48 00 00 01 00 02 78 79 00 00 0A 00 01 71 45 4F 46"),
             kelvorn_warning(), hex("50 41 54 43 48 00 00 01 00 02 42 43 45 4F 46 00 00 08")),
        walk("RunLengthRecordBecomesANormalRecord",
             hex("50 41 54 43 48 00 00 10 00 03 AA BB CC 00 01 00 00 00 00 04 FF 45 4F 46"),
             kelvorn_created(),
             hex("50 41 54 43 48 00 00 10 00 03 11 22 33 00 01 00 00 04 0A 0B 0C 0D"
                 "45 4F 46 01 23 45"),
             big),
        walk("RecordStartsAtTheEnd", ips({rec(8, "q")}), kelvorn_warning(),
             spi({rec(8, "\x1A")}, 8)),
        walk("RunLengthRecordClipped", ips({rle(6, 5, 'Z')}), kelvorn_warning(),
             spi({rec(6, "GH\x1A")}, 8)),
        walk("RunLengthRecordBeyondTheEnd", ips({rec(0, "a"), rle(9, 3, 'Z')}), kelvorn_warning(),
             spi({rec(0, "A")}, 8)),
        // An empty run leaves nothing behind, but its value byte is read and
        // the next record may start at its offset.
        walk("EmptyRunsWriteNothing",
             ips({rec(1, "ab"), rle(4, 0, 'V'), rec(4, "c"), rle(8, 0, 'W')}), kelvorn_created(),
             spi({rec(1, "BC"), rec(4, "E")}, 8)),
        refuse("EmptyRunIsCheckedForOrder", ips({rec(3, "ab"), rle(4, 0, 'V')}),
               kelvorn_order_error()),
        walk("EmptyRunBeyondTheEnd", ips({rle(9, 0, 'V')}), kelvorn_warning(), spi({}, 8)),
        walk("EmptyProgramRecordAtZero", ips({rec(0, "abc")}), kelvorn_warning(),
             hex("50 41 54 43 48 00 00 00 00 01 1A 45 4F 46 00 00 00"), ""),
        walk("EmptyProgramRecordPastIt", ips({rec(1, "a")}), kelvorn_warning(), spi({}, 0), ""),
        // An offset field that spells the marker is the marker.
        walk("RecordAtMarkerOffset", ips({rec(1, "xy"), rec(0x454F46, "q"), rec(0x454F50, "r")}),
             kelvorn_created(), fix_backup),
        walk("BytesAfterTheMarker", fix + "PATCH" + rec(0, "zz") + "\x1A\xFF", kelvorn_created(),
             fix_backup),
        // A program file that reaches past the marker's offset: the marker,
        // and the bytes behind it that would make a record there, stay the
        // marker.
        {.name = "MarkerInAProgramFileThatReachesItsOffset",
         .files = {sparse("game.bin", 0x454F50),
                   file("fix.ips", ips({rec(0x454F40, "ab")}) + be(1, 2) + "zw")},
         .args = {"game.bin", "fix.ips"},
         .out = names() + kelvorn_created(),
         .after = {gives("fix.spi", spi({rec(0x454F40, std::string(2, '\0'))}, 0x454F50))}},
        refuse("MarkerMissing", "PATCH" + rec(10, "ab") + rec(20, "c"), kelvorn_cut_short(),
               hundred),
        // Not the marker: an offset far beyond the end, whose size is missing.
        refuse("MarkerInLowerCase", "PATCH" + rec(1, "xy") + "eof", kelvorn_cut_short()),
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
    std::vector<Setup> spellings = game_bin_spellings(game, "abcdefgh");
    spellings.push_back(file("fix.ips", fix));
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
        // Both ends of the letters that the look-up folds.
        run("PosixLookUpFoldsAAndZ", {file("GAME.SFC", game), file("zap.ips", fix)},
            {"GAME.SFC", "ZAP"}, kelvorn_names("GAME.SFC", "ZAP.IPS", "ZAP.SPI"), "ZAP.SPI"),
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
        // Made in the other order: the order of the names decides, not which
        // came first nor where the directory lists it.
        run("PosixFirstOfSeveralCaseMatchesInByteOrder",
            {file("Game.bin", game), file("game.BIN", "abcdefgh"), file("fix.ips", fix)},
            {"GAME.BIN", "fix.ips"}, names(), "fix.spi"),
        run("PosixFirstOfSixteenCaseMatchesInByteOrder", spellings, {"GAME.BIN", "fix.ips"},
            names(), "fix.spi"),
        run("PosixExactNameWinsOverOtherCase",
            {file("GAME.BIN", "abcdefgh"), file("game.bin", game), file("fix.ips", fix)},
            {"game.bin", "fix.ips"}, names(), "fix.spi"),
        run("PosixOutputReplacesFileOfOtherCase",
            {file("game.bin", game), file("fix.ips", fix), file("out.spi", "")},
            {"game.bin", "fix.ips", "OUT.SPI"}, kelvorn_names("GAME.BIN", "FIX.IPS", "OUT.SPI"),
            "out.spi"),
        // Found, and holding something else: kept, and no OUT.SPI beside it.
        stop("PosixOutputFileOfOtherCaseWithOtherContentsIsKept",
             {file("game.bin", game), file("fix.ips", fix), file("out.spi", "an older backup")},
             {"game.bin", "fix.ips", "OUT.SPI"}, kelvorn_names("GAME.BIN", "FIX.IPS", "OUT.SPI"),
             kelvorn_other_contents()),
        stop("PosixOnlyTheLastComponentIgnoresCase",
             {file("game.bin", game), directory("sub"), file("sub/fix.ips", fix)},
             {"game.bin", "SUB/fix.ips", "out.spi"},
             kelvorn_names("GAME.BIN", "SUB/FIX.IPS", "OUT.SPI"), kelvorn_ips_refused()),
    };
}

// The output is replaced only by a complete SPI patch, only where it is a
// file, and only where that file is empty or holds the same SPI patch: a
// second run must not replace the only way back, nor some other file. The
// program file must be a file.
std::vector<Case> output_cases() {
    const std::string older = "an older backup";
    const std::string overflowing = ips({rec(6, "0123")});
    const std::string overflow_backup = spi({rec(6, "GH\x1A")}, 8);
    std::string one_byte_off = fix_backup;
    one_byte_off[6] = 'X';
    // Both completions, over a file of the name that holds `before`.
    auto over = [&](const std::string& name, const std::string& before, const std::string& patch,
                    bool replaced, const std::string& ending, const std::string& backup) {
        return Case{
            .name = name,
            .files = {file("game.bin", game), file("fix.ips", patch), file("fix.spi", before)},
            .args = {"game.bin", "fix.ips"},
            .out = names() + (replaced ? ending : kelvorn_other_contents()),
            .status = replaced ? 0 : 1,
            .after = {gives("fix.spi", replaced ? backup : before)}};
    };
    return {
        over("OlderBackupIsKeptAtTheCreatedEnding", older, fix, false, kelvorn_created(),
             fix_backup),
        over("OlderBackupIsKeptAtTheWarningEnding", older, overflowing, false, kelvorn_warning(),
             overflow_backup),
        over("SameBackupIsReplacedAtTheCreatedEnding", fix_backup, fix, true, kelvorn_created(),
             fix_backup),
        over("SameBackupIsReplacedAtTheWarningEnding", overflow_backup, overflowing, true,
             kelvorn_warning(), overflow_backup),
        over("EmptyOutputIsReplaced", "", fix, true, kelvorn_created(), fix_backup),
        over("EmptyOutputIsReplacedAtTheWarningEnding", "", overflowing, true, kelvorn_warning(),
             overflow_backup),
        // Compared byte for byte, not by length.
        over("BackupOfTheSameLengthWithOtherBytesIsKept", one_byte_off, fix, false,
             kelvorn_created(), fix_backup),
        over("BackupCutShortIsKept", fix_backup.substr(0, fix_backup.size() - 1), fix, false,
             kelvorn_created(), fix_backup),
        // The other SPI patch of two: the first one's backup must survive.
        over("BackupOfAnotherPatchIsKept", overflow_backup, fix, false, kelvorn_created(),
             fix_backup),
        stop("ThirdArgumentNamingAnotherFileLeavesItAlone",
             {file("game.bin", game), file("fix.ips", fix), file("notes.txt", "my notes")},
             {"game.bin", "fix.ips", "notes.txt"},
             kelvorn_names("GAME.BIN", "FIX.IPS", "NOTES.TXT"), kelvorn_other_contents()),
        // Program and patch swapped by mistake: the good backup survives.
        {.name = "SwappedArgumentsLeaveTheBackupAlone",
         .files = {file("game.bin", game), file("fix.ips", fix), file("fix.spi", fix_backup)},
         .args = {"fix.ips", "game.bin", "fix.spi"},
         .out = kelvorn_names("FIX.IPS", "GAME.BIN", "FIX.SPI") + kelvorn_ips_error(),
         .status = 1},
        {.name = "PosixOutputLinkReplacesItsTargetAndStays",
         .files = {file("game.bin", game), file("fix.ips", fix), file("real.spi", ""),
                   symlink_to("fix.spi", "real.spi")},
         .args = {"game.bin", "fix.ips"},
         .out = names() + kelvorn_created(),
         .after = {gives("real.spi", fix_backup)}},
        // What the link leads to is what is compared.
        stop("PosixOutputLinkToOtherContentsIsKept",
             {file("game.bin", game), file("fix.ips", fix), file("real.spi", older),
              symlink_to("fix.spi", "real.spi")},
             {"game.bin", "fix.ips"}, names(), kelvorn_other_contents()),
        stop("PosixDanglingOutputLinkIsRefused",
             {file("game.bin", game), file("fix.ips", fix), symlink_to("fix.spi", "gone.spi")},
             {"game.bin", "fix.ips"}, names(), kelvorn_output_refused()),
        {.name = "PosixOutputDeviceIsWrittenDirectly",
         .files = {file("game.bin", game), file("fix.ips", fix), device("null")},
         .args = {"game.bin", "fix.ips", "null"},
         .out = kelvorn_names("GAME.BIN", "FIX.IPS", "NULL") + kelvorn_created()},
        // One that takes no byte fails the write of the SPI patch.
        {.name = "PosixOutputDeviceThatIsFullEndsWithCode101",
         .files = {file("game.bin", game), file("fix.ips", fix), device("full", Device::full)},
         .args = {"game.bin", "fix.ips", "full"},
         .out = kelvorn_names("GAME.BIN", "FIX.IPS", "FULL"),
         .status = 101,
         .fatal = 101},
        // A device measures 0 bytes; restoring that length would empty the file.
        stop("PosixProgramThatIsADeviceIsRefused", {file("fix.ips", fix), device("null")},
             {"null", "fix.ips", "out.spi"}, kelvorn_names("NULL", "FIX.IPS", "OUT.SPI"),
             kelvorn_program_refused()),
    };
}

// What the walker checks besides the order of the records: a patch that is
// already applied, records after the one that reaches past the end, and a
// length to cut the patched file to after the marker.
std::vector<Case> restore_cases() {
    const std::string applied = kelvorn_already_applied();
    const std::string zeros(0x10000, '\0');
    const int32_t marker = 0x454F46;
    const int32_t near_marker = marker + 2;  // a program file just longer than the marker offset
    return {
        refuse("AppliedPatchIsRefused", fix, applied, "AxyDEFGH"),
        refuse("AppliedRunIsRefused", ips({rle(3, 2, '*')}), applied, "ABC**FGH"),
        walk("PartlyAppliedPatchIsBackedUp", ips({rec(1, "xy"), rec(5, "q")}), kelvorn_created(),
             spi({rec(1, "xy"), rec(5, "F")}, 8), "AxyDEFGH"),
        // Nor does a last record that it holds, after one that it does not.
        walk("HeldRecordAfterARecordNotHeldIsBackedUp", ips({rec(1, "qq"), rec(5, "F")}),
             kelvorn_created(), spi({rec(1, "xy"), rec(5, "F")}, 8), "AxyDEFGH"),
        // A run that the program file holds does not make up for a record
        // before it that it does not.
        walk("HeldRunAfterARecordNotHeldIsBackedUp", ips({rec(1, "xy"), rle(3, 2, '*')}),
             kelvorn_created(), spi({rec(1, "BC"), rec(3, "**")}, 8), "ABC**FGH"),
        // Nothing written, nothing to compare.
        walk("PatchOfEmptyRunsIsBackedUp", ips({rle(2, 0, 'V')}), kelvorn_created(), spi({}, 8)),
        walk("AppliedPatchThatCutsIsBackedUp", fix + be(5, 3), kelvorn_created(),
             spi({rec(1, "xy"), rec(5, "FGH")}, 8), "AxyDEFGH"),

        refuse("RecordBackInsideAfterAClippedOneIsRefused", ips({rec(6, "0123"), rec(2, "q")}),
               kelvorn_order_error()),
        refuse("RecordBackInsideAfterOneBeyondTheEndIsRefused", ips({rec(10, "a"), rle(7, 1, 'q')}),
               kelvorn_order_error()),
        walk("RecordsPastTheEndInAnyOrderAfterAClippedOne",
             ips({rec(6, "0123"), rec(12, "a"), rec(8, "b"), rle(9, 3, 'c')}), kelvorn_warning(),
             spi({rec(6, "GH\x1A")}, 8)),
        refuse("MarkerMissingAfterAClippedRecord", "PATCH" + rec(6, "0123") + rec(20, "x"),
               kelvorn_cut_short()),

        walk("TruncationLengthRestoresTheTail", fix + be(5, 3), kelvorn_created(),
             spi({rec(1, "BC"), rec(5, "FGH")}, 8)),
        walk("TruncationToZeroRestoresEverything", "PATCHEOF" + be(0, 3), kelvorn_created(),
             spi({rec(0, game)}, 8)),
        walk("TruncationAtTheLengthChangesNothing", fix + be(8, 3), kelvorn_created(), fix_backup),
        walk("TruncationPastTheLengthChangesNothing", fix + be(9, 3), kelvorn_created(),
             fix_backup),
        walk("FourBytesAfterTheMarkerAreNoTruncation", fix + be(2, 3) + "x", kelvorn_created(),
             fix_backup),
        walk("TwoBytesAfterTheMarkerAreNoTruncation", fix + be(2, 2), kelvorn_created(),
             fix_backup),
        walk("TruncationAfterAClippedRecord", ips({rec(6, "0123")}) + be(3, 3), kelvorn_warning(),
             spi({rec(6, "GH\x1A"), rec(3, "DEFGH")}, 8)),
        {.name = "LongTailInRecordsOfAtMost65535Bytes",
         .files = {sparse("game.bin", 70000), file("fix.ips", "PATCHEOF" + be(0, 3))},
         .args = {"game.bin", "fix.ips"},
         .out = names() + kelvorn_created(),
         .after = {gives("fix.spi", spi({rec(0, zeros.substr(0, 65535)),
                                         rec(65535, zeros.substr(0, 70000 - 65535))},
                                        70000))}},
        // A record at the marker offset would read as the marker.
        {.name = "TailRecordStartsBeforeTheMarkerOffset",
         .files = {sparse("game.bin", near_marker), file("fix.ips", "PATCHEOF" + be(marker, 3))},
         .args = {"game.bin", "fix.ips"},
         .out = names() + kelvorn_created(),
         .after = {gives("fix.spi", spi({rec(marker - 1, zeros.substr(0, 3))}, near_marker))}},
        {.name = "TailRecordEndingAtTheMarkerOffsetIsShortened",
         .files = {sparse("game.bin", near_marker),
                   file("fix.ips", "PATCHEOF" + be(marker - 65535, 3))},
         .args = {"game.bin", "fix.ips"},
         .out = names() + kelvorn_created(),
         .after = {gives("fix.spi", spi({rec(marker - 65535, zeros.substr(0, 65534)),
                                         rec(marker - 1, zeros.substr(0, 3))},
                                        near_marker))}},
    };
}

// An IPS patch that ends before its marker, wherever it ends, is refused:
// past its end it would read as 0x1A bytes and make up a record. Only a
// record whose offset field is whole can fail the order test first.
std::vector<Case> cut_short_cases() {
    const std::string cut = kelvorn_cut_short();
    const std::string forty = pattern(40);
    const std::string four_hundred = pattern(400);
    const std::string clipped = "PATCH" + rec(6, "0123");  // reaches past the end
    return {
        refuse("OnlyTheHeader", "PATCH", cut),
        refuse("CutWhereTheNextOffsetBegins", "PATCH" + rec(1, "xy"), cut),
        refuse("CutInsideTheOffsetField", "PATCH" + rec(1, "xy") + be(4, 3).substr(0, 2), cut),
        refuse("CutInsideTheMarker", "PATCH" + rec(1, "xy") + "EO", cut),
        // Read on as 0x1A, the offset 00 00 1A would lie before the record
        // that ends at 32: still no order error, the field is not whole.
        refuse("CutOffsetFieldIsNoOrderError", "PATCH" + rec(30, "xy") + be(0, 2), cut, forty),
        refuse("WholeOffsetOutOfOrderThenTheEnd", "PATCH" + rec(5, "xy") + be(3, 3),
               kelvorn_order_error()),
        refuse("WholeOffsetOutOfOrderThenPartOfTheSize", "PATCH" + rec(5, "xy") + be(3, 3) + "\0",
               kelvorn_order_error()),
        refuse("CutInsideTheSizeField", "PATCH" + rec(1, "xy") + be(4, 3) + "\0", cut),
        refuse("CutInsideTheData", "PATCH" + rec(1, "xy") + be(4, 3) + be(3, 2) + "ab", cut),
        // The data of a long record spans blocks of both files.
        refuse("CutInsideDataAcrossBlocks",
               "PATCH" + rec(10, std::string(300, 'd')).substr(0, 5 + 200), cut, four_hundred),
        refuse("CutInsideTheRunLength", "PATCH" + rle(4, 2, '*').substr(0, 6), cut),
        refuse("CutBeforeTheValueByte", "PATCH" + rle(4, 2, '*').substr(0, 7), cut),
        refuse("CutInsideAClippedRecordsData", clipped.substr(0, clipped.size() - 1), cut),
        refuse("CutInsideTheDataOfARecordBeyondTheEnd", "PATCH" + rec(20, "abcd").substr(0, 7),
               cut),
        refuse("CutInTheReadOnAfterAClippedRecord", clipped + be(9, 3) + be(5, 2) + "ab", cut),
        refuse("CutBeforeAValueByteInTheReadOn", clipped + rle(12, 3, 'v').substr(0, 7), cut),
        refuse("CutInsideAnOffsetFieldInTheReadOn", clipped + be(12, 3).substr(0, 1), cut),
        // In the read-on, too, a whole offset field inside the file is an
        // order error, however little follows it.
        refuse("WholeOffsetBackInsideInTheReadOnThenTheEnd", clipped + be(2, 3),
               kelvorn_order_error()),
        // With no older SPI patch, none is left behind.
        {.name = "CutShortLeavesNoOutput",
         .files = {file("game.bin", game), file("fix.ips", "PATCH" + rec(1, "xy"))},
         .args = {"game.bin", "fix.ips"},
         .out = names() + cut,
         .status = 1},
        // 0x1A bytes inside the patch are bytes like any other, also where a
        // block of it ends: the second offset field, 00 1A 1A, starts two
        // bytes before the end of the first block.
        walk("PatchBytes1AAreNoEnd",
             ips({rec(0x1A, std::string(116, '\x1A')), rec(0x1A1A, std::string(0x1A, '\x1A'))}),
             kelvorn_created(),
             spi({rec(0x1A, std::string(116, '\0')), rec(0x1A1A, std::string(0x1A, '\0'))}, 0x4000),
             std::string(0x4000, '\0')),
    };
}

// A refusal drops its new file unwritten: one block of it is written when
// the refusal comes, and the next could not be, under a limit of 128 bytes.
std::vector<Case> discard_cases() {
    const std::string patch = ips({rec(0, std::string(130, 'a')), rec(5, "z")});
    Case over_limit = refuse("PosixRefusalUnderAFileSizeLimitWritesNothing", patch,
                             kelvorn_order_error(), pattern(200));
    over_limit.file_size_limit = 128;
    Case cut = over_limit;
    cut.name = "PosixCutShortUnderAFileSizeLimitWritesNothing";
    cut.files[1] = file("fix.ips", "PATCH" + rec(0, std::string(130, 'a')) + "EO");
    cut.out = names() + kelvorn_cut_short();
    return {over_limit, cut};
}

std::vector<Case> all_cases() {
    return joined({start_up_cases(), option_cases(), walker_cases(), letter_case_cases(),
                   output_cases(), restore_cases(), cut_short_cases(), discard_cases()});
}

class Kelvorn : public ::testing::TestWithParam<Case> {};

TEST_P(Kelvorn, Run) {
    run_case("kelvorn", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, Kelvorn, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace cli
