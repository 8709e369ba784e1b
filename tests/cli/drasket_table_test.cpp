// drasket as the user runs it: one row per case, each with the whole console
// output, the exit status and the files afterwards. Rows whose names start
// with "Posix" depend on file modes, links, devices or letter case in file
// names. Every refusal exits with 1 and changes neither file.
#include <gtest/gtest.h>

#include <vector>

#include "console_text.hpp"
#include "patch_bytes.hpp"
#include "table.hpp"

namespace cli {

using namespace testing_support;
namespace {

const std::string game = pattern(5000);

// An SPI patch whose trailer holds `length`; drasket reads nothing before
// the marker, so one record is enough to show that.
std::string backup(uint32_t length) {
    return spi({rec(1, "BC")}, length);
}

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

// A run that stops with `message` after the names; both files stay as they
// are.
Case stop(const std::string& name, std::vector<Setup> files, const std::string& message) {
    return {.name = name,
            .files = std::move(files),
            .args = {"game.bin", "fix.spi"},
            .out = names() + message,
            .status = 1};
}

// An SPI patch too short to hold the marker: the first read fails.
Case short_patch(const std::string& name, const std::string& patch) {
    return {.name = name,
            .files = {file("game.bin", game), file("fix.spi", patch)},
            .args = {"game.bin", "fix.spi"},
            .out = names(),
            .status = 100,
            .fatal = 100};
}

std::vector<Case> all_cases() {
    const std::string usage = drasket_banner() + drasket_usage();
    const Setup program = file("game.bin", game);
    const Setup patch = file("fix.spi", backup(4096));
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
        // Only read, but opened for writing as well.
        stop("PosixSpiReadOnly", {program, file("fix.spi", backup(4096), 0444)},
             drasket_spi_refused()),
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
         .files = {patch},
         .args = {"/dev/null", "fix.spi"},
         .out = drasket_names("/dev/null", "fix.spi") + drasket_program_refused(),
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
        restore("LengthenedWithZeros", "ABCDEFGHIJ", backup(16), 16, true),
        restore("TrailerOfZeroCutsToEmpty", "ABCDEFGH", backup(0), 0, true),
        restore("TrailerOfZeroOnEmptyProgram", "", backup(0), 0, false),
        restore("LargestTrailer", "ABCDEFGH", backup(0xFFFFFF), 16777215, true),
        // Neither header nor records are looked at.
        restore("SixByteSpi", "ABCDEFGH", "EOF" + be(4, 3), 4, true),
        restore("SpiWithAClippedRecord", "ABCDEFGHxyzw",
                hex("50 41 54 43 48 00 00 01 00 02 42 43 00 00 04 00 02 45 46"
                    "00 00 06 00 03 47 48 1A 45 4F 46 00 00 08"),
                8, true),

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
    };
}

class Drasket : public ::testing::TestWithParam<Case> {};

TEST_P(Drasket, Run) {
    run_case("drasket", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, Drasket, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace cli
