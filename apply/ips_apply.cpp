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
#include <algorithm>
#include <cstring>
#include <string>

#include "patch_format.hpp"
#include "services.hpp"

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

// Every refusal once the new file exists: it is dropped unwritten, so that
// the output's name keeps what it held. The files that were only read are
// left to the system, which releases them at the exit.
[[noreturn]] void refusal_stop(const std::string& line) {
    output.discard();
    message_stop(line);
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
    if (target.open(target_path, Access::read_only, FileKind::regular_file) != io::ok) {
        message_stop("Error reading target file...");
    }
    target_state = target.state();
    if (patch.open(patch_path) != io::ok) message_stop("Error reading patch file...");
    platform::FileState patch_state = patch.state();
    if (patch_state.same_file_as(target_state))
        message_stop("Patch and target file are the same..");
    if (output.create(output_path) != io::ok) message_stop("Error writing output file...");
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

// The result is put in place before the console tells of it. Bytes that
// another program wrote to the target meanwhile would be in neither the
// result nor, once replaced, the file.
[[noreturn]] void finish() {
    if (target.state() != target_state) {
        refusal_stop("Target file changed during the run.. Nothing written.");
    }
    patch.close();
    target.close();
    Commit committed = output.commit_over(target_state);
    if (committed == Commit::no_turn) {
        message_stop("Another program keeps the output file's folder locked.. Nothing written.");
    }
    if (committed == Commit::refused) {
        message_stop(in_place
                         ? "Target file changed during the run.. Nothing written."
                         : "Output file already exists with other contents.. Nothing written.");
    }
    console_line("Patch applied...");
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
