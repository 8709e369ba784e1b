// The programs' console texts, put together the way the programs print them:
// every line ends with CR LF. Each text is written here once, for every test
// that checks what the programs print. kelvorn's and drasket's are the
// tests' own copy, written apart from the programs' list of messages
// (shared/messages.def), which tests/unit/messages_test.cpp holds to them.
#pragma once

#include <cstdint>
#include <string>

#include "messages.hpp"

namespace testing_support {

inline std::string line(const std::string& text = "") {
    return text + "\r\n";
}

inline std::string rule() {
    return line(std::string(75, '-'));
}

// ---- kelvorn ----

inline std::string kelvorn_banner() {
    return line() + rule() + line("KELVORN v1.0b") + rule();
}

inline std::string kelvorn_usage() {
    return line() + line("  Command Syntax:") + line() +
           line("          KELVORN program ipsfile <backupfile>") + line() +
           line("If backup file name is not specified, the file shall be generated with the") +
           line("IPS filename and an extension of SPI...");
}

// The banner and the name display, as every run that gets past the names
// starts.
inline std::string kelvorn_names(const std::string& program, const std::string& ips,
                                 const std::string& output) {
    return kelvorn_banner() + line() + line("    Program filename : " + program) +
           line("        IPS filename : " + ips) + line("     Output filename : " + output) +
           line();
}

inline std::string kelvorn_created() {
    return line("Backup file created...");
}

inline std::string kelvorn_warning() {
    return line() +
           line("This IPS file writes beyond the file length of the program file. The backup") +
           line("SPI patch will reverse all changes up to the original file length, but the") +
           line("restored file will still be larger than the original. Run DRASKET to strip") +
           line("the excess code...") + line();
}

inline std::string kelvorn_ips_error() {
    return line() + line("***Error in IPS file***  Program halted..");
}

inline std::string kelvorn_order_error() {
    return line("Target address less than current address.. ERROR!!") + kelvorn_ips_error();
}

inline std::string kelvorn_cut_short() {
    return line("IPS file ends before its EOF marker.. ERROR!!") + kelvorn_ips_error();
}

inline std::string kelvorn_program_changed() {
    return line("Program file changed during the backup.. No backup written.");
}

inline std::string kelvorn_already_applied() {
    return line("Program file already holds this IPS patch.. No backup written.");
}

// In place of the ending's lines, when the output's name holds a file that
// is neither empty nor the new SPI patch.
inline std::string kelvorn_other_contents() {
    return line("Output file already exists with other contents.. No backup written.");
}

// The refusals at start-up. The first two follow the banner and an empty
// line; the others follow the name display.
inline std::string kelvorn_same_as_ips() {
    return line("IPS and output file are the same..");
}

inline std::string kelvorn_same_as_program() {
    return line("Program and output file are the same..");
}

inline std::string kelvorn_program_refused() {
    return line("Error reading program file...");
}

inline std::string kelvorn_too_large() {
    return line("Program file is too large for an SPI patch..");
}

inline std::string kelvorn_ips_refused() {
    return line("Error reading IPS file...");
}

inline std::string kelvorn_output_refused() {
    return line("Error writing output file...");
}

// ---- drasket ----

inline std::string drasket_banner() {
    return line() + rule() + line(" DRASKET") + rule() + line();
}

inline std::string drasket_usage() {
    return line("      Command Syntax :") + line() + line("          DRASKET programname spifile") +
           line() +
           line(" This utility fixes the file lengths of files restored with an SPI patch. The") +
           line(" file length of the original program file is stored at the end of the SPI file") +
           line(" by KELVORN.");
}

inline std::string drasket_names(const std::string& program, const std::string& spi) {
    return drasket_banner() + line("    Program : " + program) + line("   SPI file : " + spi);
}

inline std::string drasket_lengths(long long program, long long original) {
    return line() + line("   Length of program file : " + std::to_string(program)) +
           line("  Length of original file : " + std::to_string(original)) + line();
}

inline std::string drasket_truncated() {
    return line("Program file successfully truncated...");
}

inline std::string drasket_same_size() {
    return line("The original and modified program files are the same size.");
}

// Follows the length block, whose last line is empty.
inline std::string drasket_not_held() {
    return line("Program file does not hold this SPI patch.. Length not changed.");
}

// In place of the ending line, after the length block.
inline std::string drasket_spi_changed() {
    return line("SPI patch file changed during the run.. Length not changed.");
}

// The refusals after the names, each with the empty line before it.
inline std::string drasket_program_refused() {
    return line() + line("Error opening program file...");
}

inline std::string drasket_spi_refused() {
    return line() + line("Error opening SPI patch file...");
}

inline std::string drasket_same_file() {
    return line() + line("Program and SPI file are the same..");
}

// `name` as typed.
inline std::string drasket_not_spi(const std::string& name) {
    return line() + line("The file " + name + " is not an SPI patch file...");
}

// ---- ips-apply ----

// ips-apply's messages are the programs' own list's: the tables hold it to
// which of them it prints, where and when, and the package checks hold the
// list to the manual page. The usage and the labels are the tests' own.

inline std::string ips_apply_banner() {
    return line() + rule() + line(text_of(Message::ips_apply_title)) + rule();
}

inline std::string ips_apply_usage() {
    return line() + line("  Command Syntax:") + line() +
           line("          IPS-APPLY patchfile targetfile <outputfile>") + line() +
           line("Applies an IPS or SPI patch to the target file. If output file name is not") +
           line("specified, the target file itself is patched...");
}

// The banner and the name display, names as typed; the output is the target
// without a third argument.
inline std::string ips_apply_names(const std::string& patch, const std::string& target,
                                   const std::string& output) {
    return ips_apply_banner() + line() + line("      Patch filename : " + patch) +
           line("     Target filename : " + target) + line("     Output filename : " + output) +
           line();
}

inline std::string ips_apply_done() {
    return line(text_of(Message::ips_apply_done));
}

// CRC-32 as ROM lists give it, bit by bit: written apart from the programs'
// table, which it checks.
inline std::string crc32_hex(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (char c : bytes) {
        crc ^= static_cast<uint8_t>(c);
        for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    crc = ~crc;
    std::string text;
    for (int shift = 28; shift >= 0; shift -= 4) text += "0123456789ABCDEF"[(crc >> shift) & 0xF];
    return text;
}

// The ending of a run: the sums of the target and the result.
inline std::string ips_apply_written(const std::string& target, const std::string& result) {
    return ips_apply_done() + line("  Target CRC32 : " + crc32_hex(target)) +
           line("  Result CRC32 : " + crc32_hex(result));
}

// The ending of a run in place: the sums, and the undo's name as shown.
inline std::string ips_apply_undone(const std::string& patch, const std::string& undo,
                                    const std::string& target, const std::string& result) {
    return ips_apply_written(target, result) + line("  Undo of " + patch + " written to " + undo);
}

inline std::string ips_apply_already_applied() {
    return line(text_of(Message::ips_apply_already_applied));
}

inline std::string ips_apply_too_large() {
    return line(text_of(Message::ips_apply_too_large)) +
           line(text_of(Message::ips_apply_give_output));
}

inline std::string ips_apply_undo_refused() {
    return line(text_of(Message::ips_apply_undo_refused));
}

inline std::string ips_apply_too_many_files() {
    return line(text_of(Message::ips_apply_too_many_files));
}

// The refusals at start-up, under the name display.
inline std::string ips_apply_target_refused() {
    return line(text_of(Message::ips_apply_target_refused));
}

inline std::string ips_apply_patch_refused() {
    return line(text_of(Message::ips_apply_patch_refused));
}

inline std::string ips_apply_output_refused() {
    return line(text_of(Message::ips_apply_output_refused));
}

inline std::string ips_apply_same_as_target() {
    return line(text_of(Message::ips_apply_same_as_target));
}

inline std::string ips_apply_same_as_output() {
    return line(text_of(Message::ips_apply_same_as_output));
}

// The refusals of the patch itself.
inline std::string ips_apply_patch_error() {
    return line() + line(text_of(Message::ips_apply_patch_error));
}

// A patch file of another kind, or the target where the patch is expected,
// named as shown.
inline std::string ips_apply_other_kind(Message message, const std::string& name) {
    return line(text_naming(message, name));
}

inline std::string ips_apply_swapped(const std::string& patch, const std::string& target) {
    return line(text_naming(Message::ips_apply_swapped, patch, target)) +
           line(text_of(Message::ips_apply_swapped_order));
}

inline std::string ips_apply_target_is_spi(const std::string& target) {
    return line(text_naming(Message::ips_apply_target_is_spi, target)) +
           line(text_of(Message::ips_apply_target_is_spi_order));
}

inline std::string ips_apply_cut_short() {
    return line(text_of(Message::ips_apply_cut_short)) + ips_apply_patch_error();
}

inline std::string ips_apply_not_a_length() {
    return line(text_of(Message::ips_apply_not_a_length)) + ips_apply_patch_error();
}

// In place of the ending's line.
inline std::string ips_apply_target_changed() {
    return line(text_of(Message::ips_apply_target_changed));
}

inline std::string ips_apply_patch_changed() {
    return line(text_of(Message::ips_apply_patch_changed));
}

inline std::string ips_apply_no_turn() {
    return line(text_of(Message::ips_apply_no_turn));
}

inline std::string ips_apply_other_contents() {
    return line(text_of(Message::ips_apply_other_contents));
}

}  // namespace testing_support
