// drasket as the user runs it: one row per case, each with the whole console
// output, the exit status and the files afterwards. Rows whose names start
// with "Posix" depend on file modes, links, devices or letter case in file
// names. Every refusal exits with 1 and changes neither file.
#include <gtest/gtest.h>

#include <vector>

#include "console_text.hpp"
#include "ips_apply.hpp"
#include "patch_bytes.hpp"
#include "table.hpp"

namespace cli {

using namespace testing_support;
namespace {

const std::string game = pattern(5000);

// An SPI patch whose trailer holds `length`, with one record of the program
// file's own bytes at 1 and 2.
std::string backup(uint32_t length, const std::string& program = game) {
    return spi({rec(1, program.substr(1, 2))}, length);
}

// The workflow's files. The original is 4000 bytes long; the hack changes
// three bytes, fills a run and writes past the end; kelvorn's SPI patch holds
// the original's bytes under each record, the last one clipped one byte past
// the end. The patched file is the hack applied, the restored one the SPI
// patch applied to that, both by a patcher that reads nothing after the
// marker, so that the restored file is longer than the original.
const std::string original = game.substr(0, 4000);
const std::string hack =
    ips({rec(100, "xyz"), rle(2000, 50, 'r'), rec(3990, std::string(20, 'h'))});
const std::string original_backup =
    spi({rec(100, original.substr(100, 3)), rec(2000, original.substr(2000, 50)),
         rec(3990, original.substr(3990) + "\x1A")},
        4000);

std::string applied(const std::string& patch, std::string target) {
    apply_ips(patch, target, AfterMarker::ignore);
    return target;
}
const std::string patched = applied(hack, original);
const std::string other = game.substr(1000, 4000);
const std::string restored = applied(original_backup, patched);

std::string names() {
    return drasket_names("game.bin", "fix.spi");
}

// A run on game.bin and fix.spi that gets to the length block.
Case restore(const std::string& name, const std::string& program, const std::string& patch,
             uint32_t stored, bool truncated) {
    std::string restored = program;
    restored.resize(stored, '\0');
    return {.name = name,
            .files = {file("game.bin", program), file("fix.spi", patch)},
            .args = {"game.bin", "fix.spi"},
            .out = names() + drasket_lengths(static_cast<long long>(program.size()), stored) +
                   (truncated ? drasket_truncated() : drasket_same_size()),
            .after = {gives("game.bin", restored)}};
}

// A run on game.bin and fix.spi that gets to the length block and refuses to
// change the length: the program file does not hold the patch's bytes.
Case not_held(const std::string& name, const std::string& program, const std::string& patch,
              uint32_t stored) {
    return {.name = name,
            .files = {file("game.bin", program), file("fix.spi", patch)},
            .args = {"game.bin", "fix.spi"},
            .out = names() + drasket_lengths(static_cast<long long>(program.size()), stored) +
                   drasket_not_held(),
            .status = 1};
}

// A run that stops with `message` after the names; both files stay as they
// are.
Case stop(const std::string& name, std::vector<Setup> files, const std::string& message) {
    return {.name = name,
            .files = std::move(files),
            .args = {"game.bin", "fix.spi"},
            .out = names() + message,
            .status = 1};
}

// An SPI patch too short to hold the marker and the stored length is none,
// whatever its bytes.
Case short_patch(const std::string& name, const std::string& patch) {
    return stop(name, {file("game.bin", game), file("fix.spi", patch)}, drasket_not_spi("fix.spi"));
}

// A file of `size` zero bytes, unrelated to the patch, that the patch would
// cut or pad to `stored` bytes: refused, and left as it was.
Case unrelated(const std::string& name, int64_t size, const std::string& patch, uint32_t stored) {
    return {.name = name,
            .files = {sparse("game.bin", size), file("fix.spi", patch)},
            .args = {"game.bin", "fix.spi"},
            .out = names() + drasket_lengths(size, stored) + drasket_not_held(),
            .status = 1};
}

// The SPI patch of an IPS patch that only appends to a file of `length`
// bytes: one record at the stored length, clipped to the one byte that
// kelvorn reads past the end.
std::string append_only_backup(uint32_t length) {
    return spi({rec(length, "\x1A")}, length);
}

constexpr uint32_t mebibyte = 1 << 20;

std::vector<Case> all_cases() {
    const std::string usage = drasket_banner() + drasket_usage();
    const Setup program = file("game.bin", game);
    const Setup patch = file("fix.spi", backup(4096));
    std::vector<Setup> spellings = game_bin_spellings(game, std::string(5000, 'o'));
    spellings.push_back(patch);
    return {
        {.name = "NoArguments", .files = {program, patch}, .args = {}, .out = usage, .status = 1},
        {.name = "OneArgument",
         .files = {program, patch},
         .args = {"game.bin"},
         .out = usage,
         .status = 1},
        {.name = "ThreeArguments",
         .files = {program, patch},
         .args = {"game.bin", "fix.spi", "fix.spi"},
         .out = usage,
         .status = 1},

        stop("ProgramMissing", {patch}, drasket_program_refused()),
        stop("PosixProgramReadOnly", {file("game.bin", game, 0444), patch},
             drasket_program_refused()),
        stop("ProgramIsDirectory", {directory("game.bin"), patch}, drasket_program_refused()),
        stop("SpiMissing", {program}, drasket_spi_refused()),
        // Only read: a patch kept read-only will do.
        {.name = "PosixSpiReadOnlyIsRead",
         .files = {program, file("fix.spi", backup(4096), 0444)},
         .args = {"game.bin", "fix.spi"},
         .out = names() + drasket_lengths(5000, 4096) + drasket_truncated(),
         .after = {gives("game.bin", game.substr(0, 4096))}},
        stop("SpiIsDirectory", {program, directory("fix.spi")}, drasket_spi_refused()),
        {.name = "EmptyArguments",
         .files = {program, patch},
         .args = {"", ""},
         .out = drasket_names("", "") + drasket_program_refused(),
         .status = 1},
        // Setting its length would pad or cut the SPI patch itself.
        {.name = "SameFileTwice",
         .files = {patch},
         .args = {"fix.spi", "fix.spi"},
         .out = drasket_names("fix.spi", "fix.spi") + drasket_same_file(),
         .status = 1},
        {.name = "SameFileByAnotherPath",
         .files = {patch},
         .args = {"./fix.spi", "fix.spi"},
         .out = drasket_names("./fix.spi", "fix.spi") + drasket_same_file(),
         .status = 1},
        stop("PosixProgramIsHardLinkToSpi", {patch, hard_link("game.bin", "fix.spi")},
             drasket_same_file()),
        // A device has no length to set: restoring one would go nowhere.
        {.name = "PosixProgramThatIsADeviceIsRefused",
         .files = {patch, device("null")},
         .args = {"null", "fix.spi"},
         .out = drasket_names("null", "fix.spi") + drasket_program_refused(),
         .status = 1},
        // Names are used whole; only the console cuts them to 255 characters.
        {.name = "PosixLongNamesShownCutAndNotFound",
         .files = {program, patch},
         .args = {std::string(300, 'g'), "fix.spi"},
         .out = drasket_names(std::string(255, 'g'), "fix.spi") + drasket_program_refused(),
         .status = 1},

        short_patch("SpiOf0Bytes", ""),
        short_patch("SpiOf1Byte", "E"),
        short_patch("SpiOf2Bytes", "EO"),
        short_patch("SpiOf3Bytes", "EOF"),
        short_patch("SpiOf4Bytes", "EOF\x10"),
        short_patch("SpiOf5Bytes", "EOF" + be(0x10, 2)),
        short_patch("SpiOf5BytesOfTheHeader", "PATCH"),

        // The message holds the name as typed.
        {.name = "MarkerInLowerCase",
         .files = {program, file("Fix.Spi", "PATCHeof" + be(4096, 3))},
         .args = {"game.bin", "Fix.Spi"},
         .out = drasket_names("game.bin", "Fix.Spi") + drasket_not_spi("Fix.Spi"),
         .status = 1},
        stop("IpsPatchWithoutTrailer", {program, file("fix.spi", ips({rec(1, "xy")}))},
             drasket_not_spi("fix.spi")),

        restore("CutTo4096", game, backup(4096), 4096, true),
        restore("SameSize", game, backup(5000), 5000, false),
        // Not compared: a file of the stored length is left as it is.
        restore("SameSizeWithBytesTheFileDoesNotHold", game, spi({rec(1, "xy")}, 5000), 5000,
                false),
        restore("LengthenedWithZeros", "ABCDEFGHIJ", backup(16, "ABCDEFGHIJ"), 16, true),
        // Every byte a record writes lies past the stored length, and is
        // checked all the same.
        restore("TrailerOfZeroCutsToEmpty", "ABCDEFGH", spi({rec(1, "BC")}, 0), 0, true),
        not_held("TrailerOfZeroWithBytesTheFileDoesNotHold", "ABCDEFGH", spi({rec(1, "xy")}, 0), 0),
        restore("TrailerOfZeroOnEmptyProgram", "", spi({rec(1, "BC")}, 0), 0, false),
        restore("LargestTrailer", "ABCDEFGH", backup(0xFFFFFF, "ABCDEFGH"), 16777215, true),
        // The clipped record's extra byte, 0x1A, is in the file after an
        // undo that ignored the stored length; in another file it is not.
        restore("SpiWithAClippedRecord", "ABCDEFGH\x1Ayzw",
                hex("50 41 54 43 48 00 00 01 00 02 42 43 00 00 04 00 02 45 46"
                    "00 00 06 00 03 47 48 1A 45 4F 46 00 00 08"),
                8, true),
        not_held("ClippedRecordsExtraByteNotHeld", "ABCDEFGHxyzw",
                 hex("50 41 54 43 48 00 00 01 00 02 42 43 00 00 04 00 02 45 46"
                     "00 00 06 00 03 47 48 1A 45 4F 46 00 00 08"),
                 8),
        // With no record there is nothing to check: the length is set.
        restore("SpiWithoutRecordsCuts", game, spi({}, 4096), 4096, true),
        restore("SpiWithoutRecordsPads", "ABCDEF", spi({}, 10), 10, true),

        // The workflow: the restored file is cut back to the original. The
        // patched file, before the SPI patch is applied, does not hold it.
        {.name = "RestoredFileIsCutToTheOriginal",
         .files = {file("game.bin", restored), file("fix.spi", original_backup)},
         .args = {"game.bin", "fix.spi"},
         .out = names() + drasket_lengths(4010, 4000) + drasket_truncated(),
         .after = {gives("game.bin", original)}},
        not_held("PatchedFileBeforeTheUndoIsRefused", patched, original_backup, 4000),
        // A hack that only writes past the end: its SPI patch holds the one
        // clipped byte at the stored length. Undone, the file holds it and is
        // cut back; before the undo, or any other file, does not hold it.
        {.name = "AppendOnlySpiOnTheUndoneFileCutsItToTheOriginal",
         .files = {file("game.bin", applied(append_only_backup(4000), original + "tail")),
                   file("fix.spi", append_only_backup(4000))},
         .args = {"game.bin", "fix.spi"},
         .out = names() + drasket_lengths(4004, 4000) + drasket_truncated(),
         .after = {gives("game.bin", original)}},
        not_held("AppendOnlySpiOnThePatchedFileBeforeTheUndoIsRefused", original + "tail",
                 append_only_backup(4000), 4000),
        unrelated("AppendOnlySpiOnAnUnrelatedLongerFileIsRefused", 2 * mebibyte,
                  append_only_backup(mebibyte), mebibyte),
        // Its byte lies past the end of any shorter file: never held.
        unrelated("AppendOnlySpiOnAnUnrelatedShorterFileIsRefused", mebibyte,
                  append_only_backup(4 * mebibyte), 4 * mebibyte),
        not_held("AppendOnlySpiOnTheOriginalCutShortIsRefused", original.substr(0, 3000),
                 append_only_backup(4000), 4000),
        // kelvorn's backup for another file of the same length, with the hack.
        not_held("AnotherFilesSpiPatchIsRefused", restored,
                 spi({rec(100, other.substr(100, 3)), rec(2000, other.substr(2000, 50)),
                      rec(3990, other.substr(3990) + "\x1A")},
                     4000),
                 4000),
        // An IPS patch with a truncation length has the SPI form. A clean file
        // does not hold its records; the file it patched does, and is cut as
        // common patchers cut it (kelvorn's backup of it holds the tail).
        not_held("IpsPatchWithALengthOnACleanFileIsRefused", original,
                 ips({rec(100, "xyz")}) + be(3000, 3), 3000),
        {.name = "IpsPatchWithALengthOnThePatchedFileCutsItThere",
         .files = {file("game.bin", applied(ips({rec(100, "xyz")}), original)),
                   file("fix.spi", ips({rec(100, "xyz")}) + be(3000, 3))},
         .args = {"game.bin", "fix.spi"},
         .out = names() + drasket_lengths(4000, 3000) + drasket_truncated(),
         .after = {gives("game.bin", applied(ips({rec(100, "xyz")}), original).substr(0, 3000))}},

        // Run-length records may stand in an SPI patch as in any IPS patch.
        restore("RunsThatTheFileHolds", "ABCDrrrrEFGHIJ",
                spi({rle(4, 4, 'r'), rle(13, 1, 'J'), rec(8, "EF")}, 10), 10, true),
        // A run of length 0 writes nothing, so checks nothing: a patch of
        // such runs would cut any file. Refused before the lengths are shown,
        // alone or among records that the file holds.
        stop("ZeroLengthRunIsNotAnSpiPatch",
             {program, file("fix.spi", spi({rle(100000, 0, 'z')}, 10))},
             drasket_not_spi("fix.spi")),
        stop("ZeroLengthRunAmongRecordsTheFileHoldsIsNotAnSpiPatch",
             {file("game.bin", "ABCDrrrrEFGHIJ"),
              file("fix.spi", spi({rle(4, 4, 'r'), rle(9, 0, 'z'), rec(8, "EF")}, 10))},
             drasket_not_spi("fix.spi")),
        not_held("RunThatTheFileDoesNotHold", "ABCDrrrrEFGHIJ",
                 spi({rle(4, 4, 'r'), rle(8, 1, 'r')}, 10), 10),
        not_held("DataThatTheFileDoesNotHoldAfterARunItHolds", "ABCDrrrrEFGHIJ",
                 spi({rle(4, 4, 'r'), rec(8, "EX")}, 10), 10),
        // Records in any order; the first byte that differs is enough.
        not_held("RecordsInAnyOrderOneNotHeld", game,
                 spi({rec(3000, game.substr(3000, 300)), rec(10, game.substr(10, 5)),
                      rec(4000, game.substr(4000, 95) + static_cast<char>(game[4095] ^ 1))},
                     4096),
                 4096),
        restore("RecordsInAnyOrderAllHeld", game,
                spi({rec(3000, game.substr(3000, 300)), rec(10, game.substr(10, 5)),
                     rec(4000, game.substr(4000, 96))},
                    4096),
                4096, true),

        // Records across the stored length and past it: every byte counts,
        // on either side.
        restore("RunAcrossTheStoredLength", "ABCDrrrrrrrrIJ", spi({rle(6, 6, 'r')}, 8), 8, true),
        not_held("RunAcrossTheStoredLengthNotHeldPastIt", "ABCDrrrrEFGHIJ",
                 spi({rle(6, 6, 'r')}, 8), 8),
        not_held("RecordAcrossTheStoredLengthNotHeldBelowIt", "ABCDEFGHxyzw",
                 spi({rec(6, "GX\x1A")}, 8), 8),
        not_held("RecordAcrossTheStoredLengthNotHeldPastIt", "ABCDEFGHxyzw",
                 spi({rec(6, "GHxQ")}, 8), 8),
        restore("RecordsEntirelyPastTheStoredLengthThatTheFileHolds", "ABCDEFGHxyzw",
                spi({rec(9, "yz"), rle(11, 1, 'w')}, 8), 8, true),
        not_held("RecordEntirelyPastTheStoredLengthIsChecked", "ABCDEFGHxyzw",
                 spi({rec(9, "yX")}, 8), 8),
        not_held("RunEntirelyPastTheStoredLengthIsChecked", "ABCDEFGHxyzw",
                 spi({rle(9, 2, 'y')}, 8), 8),
        not_held("RecordsPastTheProgramFilesEndWhenCutting", "ABCDEFGHxyzw",
                 spi({rec(20, "zz"), rle(8, 100, 'q')}, 8), 8),
        // Lengthening: a byte past the program file's end is not held.
        restore("LengthenedWhereNoRecordWritesPastTheEnd", "ABCDEF", spi({rec(4, "EF")}, 10), 10,
                true),
        not_held("RecordPastTheProgramFilesEndWhenLengthening", "ABCDEF", spi({rec(4, "EFGH")}, 10),
                 10),
        not_held("RunPastTheProgramFilesEndWhenLengthening", "ABCDEF", spi({rle(7, 2, '\0')}, 10),
                 10),

        // Files that end like an SPI patch but are none.
        stop("SixByteEofFileIsNotAnSpiPatch",
             {file("game.bin", "ABCDEFGH"), file("fix.spi", "EOF" + be(4, 3))},
             drasket_not_spi("fix.spi")),
        stop("HeaderInLowerCase",
             {program, file("fix.spi", "patch" + rec(1, game.substr(1, 2)) + "EOF" + be(4096, 3))},
             drasket_not_spi("fix.spi")),
        stop("DataCutShortByTheMarker",
             {program,
              file("fix.spi", "PATCH" + head(1, 10) + game.substr(1, 2) + "EOF" + be(4096, 3))},
             drasket_not_spi("fix.spi")),
        stop("HeadCutShortByTheMarker",
             {program, file("fix.spi", "PATCH" + be(0, 2) + "EOF" + be(4096, 3))},
             drasket_not_spi("fix.spi")),
        stop("RunCutShortByTheMarker",
             {program, file("fix.spi", "PATCH" + head(1, 0) + be(2, 1) + "EOF" + be(4096, 3))},
             drasket_not_spi("fix.spi")),
        // The marker's bytes as a record's data: the record list has no end.
        stop("MarkerInsideARecord",
             {program,
              file("fix.spi", "PATCH" + head(1, 9) + "EOF" + be(4096, 3) + "EOF" + be(4096, 3))},
             drasket_not_spi("fix.spi")),
        stop("BytesAfterTheTrailer", {program, file("fix.spi", backup(4096) + "EOF" + be(4096, 3))},
             drasket_not_spi("fix.spi")),

        {.name = "MixedCaseNamesShownAndUsedAsTyped",
         .files = {file("Game.Bin", game), file("Fix.Spi", backup(4096))},
         .args = {"Game.Bin", "Fix.Spi"},
         .out = drasket_names("Game.Bin", "Fix.Spi") + drasket_lengths(5000, 4096) +
                drasket_truncated(),
         .after = {gives("Game.Bin", game.substr(0, 4096))}},
        {.name = "NamesWithBlanks",
         .files = {file("Super Game (USA).sfc", game), file("Super Game (USA).spi", backup(4096))},
         .args = {"Super Game (USA).sfc", "Super Game (USA).spi"},
         .out = drasket_names("Super Game (USA).sfc", "Super Game (USA).spi") +
                drasket_lengths(5000, 4096) + drasket_truncated(),
         .after = {gives("Super Game (USA).sfc", game.substr(0, 4096))}},
        {.name = "PosixNamesFoundWithoutRegardToCase",
         .files = {program, patch},
         .args = {"GAME.BIN", "FIX.SPI"},
         .out = drasket_names("GAME.BIN", "FIX.SPI") + drasket_lengths(5000, 4096) +
                drasket_truncated(),
         .after = {gives("game.bin", game.substr(0, 4096))}},
        // Of several, the first in byte order of names, whichever was made
        // first: the other, as long, holds other bytes under the record.
        {.name = "PosixFirstOfSeveralCaseMatchesInByteOrder",
         .files = {file("Game.bin", game), file("game.BIN", std::string(5000, 'o')), patch},
         .args = {"GAME.BIN", "fix.spi"},
         .out = drasket_names("GAME.BIN", "fix.spi") + drasket_lengths(5000, 4096) +
                drasket_truncated(),
         .after = {gives("Game.bin", game.substr(0, 4096))}},
        {.name = "PosixFirstOfSixteenCaseMatchesInByteOrder",
         .files = spellings,
         .args = {"GAME.BIN", "fix.spi"},
         .out = drasket_names("GAME.BIN", "fix.spi") + drasket_lengths(5000, 4096) +
                drasket_truncated(),
         .after = {gives("GAME.bin", game.substr(0, 4096))}},
    };
}

// The options count only as the one argument; anywhere else they are names.
std::vector<Case> option_cases() {
    const std::string help = drasket_banner() + drasket_usage();
    const std::vector<Setup> files = {file("game.bin", game), file("fix.spi", backup(4096))};
    std::vector<Case> own = {
        {.name = "HelpWithSecondArgumentIsProgramName",
         .files = files,
         .args = {"--help", "fix.spi"},
         .out = drasket_names("--help", "fix.spi") + drasket_program_refused(),
         .status = 1},
        {.name = "VersionWithSecondArgumentIsProgramName",
         .files = files,
         .args = {"--version", "fix.spi"},
         .out = drasket_names("--version", "fix.spi") + drasket_program_refused(),
         .status = 1},
        {.name = "HelpWithTwoMoreArgumentsIsUsageRefusal",
         .files = files,
         .args = {"--help", "game.bin", "fix.spi"},
         .out = help,
         .status = 1},
    };
    return joined({option_rows(help, line("drasket " KELVORN_VERSION), files), own});
}

class Drasket : public ::testing::TestWithParam<Case> {};

TEST_P(Drasket, Run) {
    run_case("drasket", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, Drasket, ::testing::ValuesIn(all_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Options, Drasket, ::testing::ValuesIn(option_cases()), case_name);

}  // namespace
}  // namespace cli
