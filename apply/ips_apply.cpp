// ips-apply: applies an IPS patch, or an SPI patch (which is one), to a file.
//
// The result is made in a new file beside the output's name: the target file
// is copied into it in blocks, then each record of the patch is written at
// its offset, in the order the records come, so that a later record wins
// where two overlap. A record that starts past the end first lengthens the
// new file with zero bytes; exactly three bytes after the marker are a length
// that the result is cut to when it is longer, as common patchers do, so that
// an SPI patch also sets the original length. The new file replaces the
// output's name only when it is complete, and only where that name holds
// nothing, an empty file, this very result, or the target file itself as it
// was read. Memory stays flat whatever the sizes. Names are used and shown as
// typed. Every refusal ends with exit status 1 and leaves every file as it
// was.
//
// A run that replaces the target itself first writes the undo of this very
// run beside it (see undo.hpp) and claims a name of its own for it, so that
// whatever the patch did, the target can be had back.
#include <algorithm>
#include <cstring>
#include <string>

#include "crc32.hpp"
#include "patch_format.hpp"
#include "services.hpp"
#include "undo.hpp"

namespace {

std::string patch_path, target_path, output_path;

RecordFile target;  // only read, from its start to its end, once
ByteReader patch;
RecordReader<ByteReader> records(patch);
ByteWriter output;

// The target file as its open found it: the change check, and the file that
// the output's name may hold to be patched in place.
platform::FileState target_state;
// Whether the output's name held the target file when the run began.
bool in_place = false;

int64_t length = 0;    // of the new file so far
int64_t position = 0;  // where the next byte goes in the new file

// The undo of an in-place run, and what its pass found.
platform::SideFile undo;
UndoPass undo_pass;

[[noreturn]] void usage_stop(int status) {
    console_end_line();
    console_line("  Command Syntax:");
    console_end_line();
    console_line("          IPS-APPLY patchfile targetfile <outputfile>");
    console_end_line();
    console_line("Applies an IPS or SPI patch to the target file. If output file name is not");
    console_line("specified, the target file itself is patched...");
    stop_program(status);
}

[[noreturn]] void message_stop(const std::string& line) {
    line_stop(line, 1);
}

// Where an open or create fails on the system's limit on open files, the
// file named is not at fault.
const std::string too_many_files =
    "Too many files are open (the system's limit).. Nothing written.";

[[noreturn]] void open_stop(io_status code, const std::string& line) {
    message_stop(code == io::too_many_open_files ? too_many_files : line);
}

// Every refusal once the new file exists: it is dropped unwritten, so that
// the output's name keeps what it held, and so is the undo. The files that
// were only read are left to the system, which releases them at the exit.
[[noreturn]] void refusal_stop(const std::string& line) {
    remove_side_file();
    output.discard();
    message_stop(line);
}

// The undo of a target of 16 MiB or more has no length trailer, and its
// records start below 16 MiB.
[[noreturn]] void too_large_stop() {
    console_line("Target file is 16 MiB or more: the undo of this patch cannot give it back..");
    refusal_stop("Give an output file name to patch into another file.. Nothing written.");
}

[[noreturn]] void patch_error_stop() {
    console_end_line();
    refusal_stop("***Error in patch file***  Program halted..");
}

[[noreturn]] void cut_short_stop() {
    console_line("Patch file ends before its EOF marker.. ERROR!!");
    patch_error_stop();
}

// Past its end the patch reads as 0x1A bytes, which would make up a record
// that is not there: a patch cut short, such as an unfinished download, is
// refused wherever it ends before its marker. Asked after every record's
// fields and every piece of data.
void check_not_cut_short() {
    if (records.cut_short()) cut_short_stop();
}

void show_names() {
    console_end_line();
    console_line("      Patch filename : " + cut_text(patch_path));
    console_line("     Target filename : " + cut_text(target_path));
    console_line("     Output filename : " + cut_text(output_path));
    console_end_line();
}

// Only a regular file is patched: a pipe or a device has no bytes to copy
// that could be put back under its name. Both inputs are only read, so a
// target kept read-only will do for another output. The two inputs are told
// apart, and from the output, by their identity, whatever names reach them.
void open_files() {
    io_status code = target.open(target_path, Access::read_only, FileKind::regular_file);
    if (code != io::ok) open_stop(code, "Error reading target file...");
    target_state = target.state();
    code = patch.open(patch_path);
    if (code != io::ok) open_stop(code, "Error reading patch file...");
    platform::FileState patch_state = patch.state();
    if (patch_state.same_file_as(target_state))
        message_stop("Patch and target file are the same..");
    code = output.create(output_path);
    if (code != io::ok) open_stop(code, "Error writing output file...");
    // The records go to their offsets in the new file; a FIFO or a device
    // has none.
    if (output.writes_directly()) refusal_stop("Error writing output file...");
    platform::FileState held;
    if (output.holds_file(&held)) {
        if (held.same_file_as(patch_state)) refusal_stop("Patch and output file are the same..");
        in_place = held.same_file_as(target_state);
    }
}

// The target file's bytes, block by block, are the new file's first bytes.
void copy_target() {
    length = output.write_rest_of(target);
    position = length;
}

// Takes the new file to a record's offset. Where the record starts past the
// end, the new file is first lengthened with zero bytes up to it.
void move_to(int32_t offset) {
    if (offset != position) output.seek(offset);
    position = offset;
    if (position > length) {
        output.set_length_here();
        length = position;
    }
}

void wrote(size_t count) {
    position += static_cast<int64_t>(count);
    length = std::max(length, position);
}

// A normal record's data, from the patch to the new file; all of it must be
// there.
void write_data(int32_t offset, int32_t size) {
    move_to(offset);
    while (size > 0) {
        Span data = patch.read_span(static_cast<size_t>(size));
        check_not_cut_short();
        output.write_span(data.data(), data.size());
        wrote(data.size());
        size -= static_cast<int32_t>(data.size());
    }
}

// A run of no bytes writes nothing, and lengthens nothing either.
void write_run(int32_t offset, int32_t count, uint8_t value) {
    if (count == 0) return;
    move_to(offset);
    uint8_t run[block_size];
    memset(run, value, sizeof run);
    while (count > 0) {
        size_t step = std::min<size_t>(static_cast<size_t>(count), block_size);
        output.write_span(run, step);
        wrote(step);
        count -= static_cast<int32_t>(step);
    }
}

// Reads the patch's records up to its marker and applies each as it comes.
void apply_records() {
    for (;;) {
        PatchRecord record = records.read_record();
        check_not_cut_short();
        if (record.kind == PatchRecord::Kind::marker) return;
        if (record.kind == PatchRecord::Kind::run) {
            write_run(record.offset, record.size, record.value);
        } else {
            write_data(record.offset, record.size);
        }
    }
}

// After the marker comes nothing, or exactly three bytes: the length that
// common patchers cut the result to when it is longer. Anything else makes
// the patch one that patchers read in different ways.
void cut_to_trailing_length() {
    if (patch.at_end()) return;
    int32_t cut = records.read_trailing_length();
    if (cut < 0) {
        console_line("Bytes after the EOF marker are not a 3-byte length.. ERROR!!");
        patch_error_stop();
    }
    if (length <= cut) return;
    output.seek(cut);
    output.set_length_here();
    length = cut;
}

// The undo's name: the replaced file's, with ".undo.spi" added, or
// ".undo-2.spi", ".undo-3.spi" and so on where that is taken, so that the
// highest number is the latest run's.
std::string undo_name(const std::string& replaced, int number) {
    if (number == 1) return replaced + ".undo.spi";
    return replaced + ".undo-" + std::to_string(number) + ".spi";
}

// A create or a claim of the undo's name that fails: the target stays.
[[noreturn]] void undo_refused(io_status code) {
    refusal_stop(code == io::too_many_open_files ? too_many_files : "Error writing undo file...");
}

// The first free name is claimed: no undo is ever replaced.
void claim_undo_name() {
    const std::string& replaced = platform::target_name(output.output());
    for (int number = 1; number <= 9999; number++) {
        bool taken = false;
        io_status code = claim_side_file(&undo, undo_name(replaced, number), &taken);
        if (code != io::ok) undo_refused(code);
        if (!taken) return;
    }
    undo_refused(io::access_denied);
}

// Before the target is replaced, its undo is complete under its own name,
// with the target's rights, flushed with its directory. A result that is
// the target byte for byte replaces nothing and needs no undo.
void write_the_undo() {
    if (!undo_keeps_length(target_state.length, length)) too_large_stop();
    platform::File result = output.complete_file();
    io_status code =
        create_side_file(output, platform::target_name(output.output()) + ".undo.spi", &undo);
    if (code != io::ok) undo_refused(code);
    code = write_undo(target.file(), target_state.length, result, length, undo.file, &undo_pass);
    if (code != io::ok) fatal_io_error(code);
    if (undo_pass.outcome == UndoOutcome::out_of_reach) too_large_stop();
    if (undo_pass.outcome == UndoOutcome::same) {
        remove_side_file();
        output.discard();
        line_stop("Target file already holds this patch.. Nothing written.", 0);
    }
    code = platform::take_over(target.file(), undo.file);
    if (code == io::ok) code = platform::sync_file(undo.file);
    io_status closed = platform::close_file(undo.file);
    undo.file.handle = -1;
    if (code != io::ok || closed != io::ok) fatal_io_error(code != io::ok ? code : closed);
    claim_undo_name();
}

// The directory part of a name as typed, up to its last separator.
std::string directory_part(const std::string& name) {
#ifdef _WIN32
    size_t cut = name.find_last_of("\\/:");
#else
    size_t cut = name.rfind('/');
#endif
    return cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
}

// The sums of both files and where the way back is.
void show_undo() {
    console_line("  Target CRC32 : " + crc32_text(undo_pass.target_crc));
    console_line("  Result CRC32 : " + crc32_text(undo_pass.result_crc));
    std::string shown = platform::directory_shown(undo, directory_part(output_path)) + undo.name;
    console_line("  Undo of " + cut_text(patch_path) + " written to " + cut_text(shown));
}

// The result is put in place before the console tells of it. Bytes that
// another program wrote to the target meanwhile would be in neither the
// result nor, once replaced, the file.
[[noreturn]] void finish() {
    if (target.state() != target_state) {
        refusal_stop("Target file changed during the run.. Nothing written.");
    }
    if (in_place) write_the_undo();
    patch.close();
    target.close();
    Commit committed = output.commit_over(target_state);
    if (committed != Commit::done) remove_side_file();
    if (committed == Commit::no_turn) {
        message_stop("Another program keeps the output file's folder locked.. Nothing written.");
    }
    if (committed == Commit::refused) {
        message_stop(in_place
                         ? "Target file changed during the run.. Nothing written."
                         : "Output file already exists with other contents.. Nothing written.");
    }
    keep_side_file();
    console_line("Patch applied...");
    if (in_place) show_undo();
    stop_program(0);
}

}  // namespace

int main(int argc, char** argv) {
    start_services(argc, argv);
    Asked asked = asked_of_program();
    if (asked == Asked::version) line_stop("ips-apply " KELVORN_VERSION, 0);

    console_end_line();
    console_rule();
    console_line("IPS-APPLY");
    console_rule();

    if (asked == Asked::help) usage_stop(0);
    if (argument_count() < 2 || argument_count() > 3) usage_stop(1);
    patch_path = argument(1);
    target_path = argument(2);
    output_path = argument_count() == 3 ? argument(3) : target_path;
    show_names();
    open_files();

    if (!records.read_header()) patch_error_stop();
    copy_target();
    apply_records();
    cut_to_trailing_length();
    finish();
}
