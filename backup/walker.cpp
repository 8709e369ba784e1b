// The backup record walker: reads the IPS patch once, from header to marker,
// and writes for each record the program file's own bytes under it.
//
// The program file is read forward in step with the records and never sought,
// so records must come in ascending order without overlap. A record that
// reaches past the end of the program file is clipped there; the rest of the
// patch is then only read and checked. The SPI patch replaces an older file
// of its name only when it is complete, and the console tells of the ending
// only after that.
#include <algorithm>
#include <cstring>

#include "backup.hpp"
#include "patch_format.hpp"

namespace {

// Whether every byte that the IPS patch writes so far equals the program
// file's byte under it, and whether it writes any byte at all: an IPS patch
// that is already applied would give an SPI patch that restores nothing.
bool holds_patch = true;
bool writes_any = false;

// What an IPS record writes over the bytes that copy_original copies.
struct Overwrite {
    enum class Kind { not_compared, data, run } kind;
    uint8_t value = 0;  // of a run
};

// Every refusal: the new SPI patch is dropped unwritten, so that the output's
// name keeps what it held and a full medium cannot turn the refusal into a
// fatal stop. The two files that were only read are left to the system,
// which releases them at the exit; closing them would change nothing.
[[noreturn]] void refusal_stop() {
    backup.output_stream.discard();
    stop_program(1);
}

[[noreturn]] void ips_error_stop() {
    console_end_line();
    console_line("***Error in IPS file***  Program halted..");
    refusal_stop();
}

[[noreturn]] void order_error_stop() {
    console_line("Target address less than current address.. ERROR!!");
    ips_error_stop();
}

[[noreturn]] void cut_short_stop() {
    console_line("IPS file ends before its EOF marker.. ERROR!!");
    ips_error_stop();
}

// Past its end the patch reads as 0x1A bytes, which would make up a record
// that is not there: a patch cut short, such as an unfinished download, is
// refused wherever it ends before its marker. Asked after every field and
// every piece of data.
void check_not_cut_short() {
    if (backup.records.cut_short()) cut_short_stop();
}

[[noreturn]] void already_applied_stop() {
    console_line("Program file already holds this IPS patch.. No backup written.");
    refusal_stop();
}

// Whether a run of the program file's bytes equals what a run-length record
// writes over it.
bool all_equal(const uint8_t* original, size_t count, uint8_t value) {
    for (size_t i = 0; i < count; i++) {
        if (original[i] != value) return false;
    }
    return true;
}

// The rules that every record meets, whichever path backs it up.

// The offset alone decides the order: position never passes the program
// file's end in the walk, so a record before it is one that every kind and
// size of record takes to the order test.
bool in_order(int32_t offset) {
    return offset >= backup.position;
}

// Whether the bytes a record writes lie within the program file.
bool within_program(int32_t offset, int32_t count) {
    return offset + count <= backup.program_length;
}

// Moves the program file on to a record that the walk has found in order:
// the bytes between records are read and dropped, never sought over.
void take_record(int32_t offset, int32_t count) {
    backup.program_stream.skip_bytes(offset - backup.position);
    backup.position = offset + count;
    if (count > 0) writes_any = true;
}

// Compares a record's data with the program file's bytes under it, until
// one differs.
void compare_data(const uint8_t* written, Span original) {
    if (holds_patch) holds_patch = memcmp(written, original.data(), original.size()) == 0;
}

// Copies `count` program-file bytes from `offset` on, which the walk has
// found to be in order. A record's data bytes are read alongside, to be
// compared with what they overwrite until one differs; after that the patch
// is not applied, and they are only read.
//
// The bytes move in spans, each within one block of every stream involved, so
// that the blocks are read and written in the order that one byte at a time
// would give: for each byte the program file's block is read, then the SPI
// block written out, then the patch's block read. A span that starts where the
// patch needs a new block is one byte long, so that its block is read after
// the SPI block that this byte fills.
void copy_original(int32_t offset, int32_t count, Overwrite with) {
    take_record(offset, count);
    bool data = with.kind == Overwrite::Kind::data;
    while (count > 0) {
        size_t most = std::min<size_t>(count, backup.output_stream.room());
        if (data) most = std::min(most, std::max<size_t>(backup.ips_stream.held(), 1));
        Span original = backup.program_stream.read_span(most);
        backup.output_stream.write_span(original.data(), original.size());
        if (data) {
            Span written = backup.ips_stream.read_span(original.size());
            check_not_cut_short();
            compare_data(written.data(), original);
        } else if (with.kind == Overwrite::Kind::run && holds_patch) {
            holds_patch = all_equal(original.data(), original.size(), with.value);
        }
        count -= static_cast<int32_t>(original.size());
    }
}

// Most records of a real patch are short. One that lies whole in the blocks
// held (its head and data in the patch's block, the gap before it and the
// bytes under it in the program file's block) and whose SPI record fits in
// the SPI block without filling it needs no block read or written: it is
// backed up in one step, exactly as normal_record would back it up. Returns
// false, having taken nothing, for any other record: the marker, a run-length
// record, one near a block's end, one past the end or out of order.
bool try_short_record() {
    Span patch = backup.ips_stream.held_span();
    if (patch.size() < record_head_width) return false;
    const uint8_t* head = patch.data();
    auto [offset, size] = record_head(head);
    if (offset == marker_offset || size == 0 || !in_order(offset)) return false;
    if (!within_program(offset, size)) return false;
    // The fast path's own decision: everything it needs is in the blocks held.
    size_t record = record_head_width + size;
    size_t gap_and_original = offset - backup.position + size;
    if (patch.size() < record || backup.program_stream.held() < gap_and_original) return false;
    if (backup.output_stream.room() <= record) return false;
    backup.ips_stream.skip_bytes(record);
    take_record(offset, size);
    Span original = backup.program_stream.read_span(size);
    // The SPI record's head is the IPS record's: the same offset and size.
    backup.output_stream.write_span(head, record_head_width);
    backup.output_stream.write_span(original.data(), original.size());
    compare_data(head + record_head_width, original);
    return true;
}

// A record's data, dropped; all of it must be there.
void skip_patch_data(int32_t n) {
    if (!backup.records.skip_data(n)) cut_short_stop();
}

// A record that reaches past the end of the program file. One that starts
// beyond the end leaves nothing; one that starts within it is clipped to one
// more than the bytes left from its offset on, so that its last byte is the
// reader's end-of-file byte.
void clip_record(int32_t offset) {
    backup.overflow = true;
    if (offset > backup.program_length) return;
    int32_t count = backup.program_length - offset + 1;
    write_record_head(backup.output_stream, offset, count);
    copy_original(offset, count, {Overwrite::Kind::not_compared});
}

void normal_record(const PatchRecord& record) {
    int32_t offset = record.offset, size = record.size;
    if (within_program(offset, size)) {
        write_record_head(backup.output_stream, offset, size);
        copy_original(offset, size, {Overwrite::Kind::data});
        return;
    }
    clip_record(offset);
    skip_patch_data(size);
}

void run_length_record(const PatchRecord& record) {
    int32_t offset = record.offset, run_length = record.size;
    if (within_program(offset, run_length)) {
        // An empty run changes nothing, and the SPI form has no empty record:
        // it is checked for order like any record but leaves nothing behind.
        if (run_length > 0) {
            write_record_head(backup.output_stream, offset, run_length);
        }
        copy_original(offset, run_length, {Overwrite::Kind::run, record.value});
        return;
    }
    clip_record(offset);
}

// After the record that reaches past the end, the rest of the patch is read
// and checked up to its marker, so that no later record reaching back into
// the program file goes without its backup. Records at or past the end may
// come in any order.
void check_rest_of_patch() {
    for (;;) {
        PatchRecord record = backup.records.read_offset();
        if (record.kind == PatchRecord::Kind::cut_short) cut_short_stop();
        if (record.kind == PatchRecord::Kind::marker) return;
        if (record.offset < backup.program_length) order_error_stop();
        backup.records.read_rest(record);
        if (record.kind == PatchRecord::Kind::cut_short) cut_short_stop();
        if (record.kind == PatchRecord::Kind::normal) skip_patch_data(record.size);
    }
}

// Exactly three bytes after the marker, and nothing else, are the length
// that common patchers cut the patched file to. -1 when there is none.
int32_t truncation_length() {
    return backup.records.read_trailing_length();
}

// The patched file is cut to `from` bytes: the SPI patch puts back every byte
// from there to the end, read in a second forward pass over the program file.
// Records overlapping earlier ones hold the same original bytes. None may
// start at the offset that reads as the marker; one byte more in front of it
// avoids that.
void restore_tail(int32_t from) {
    ByteReader tail;
    io_status code = tail.open(backup.program_path);
    if (code != io::ok) fatal_io_error(code);
    check_program_unchanged(tail.state());
    int32_t at = record_start(from);
    tail.skip_bytes(at);
    while (at < backup.program_length) {
        int32_t count = record_size_up_to(at, backup.program_length);
        write_record_head(backup.output_stream, at, count);
        at += count;
        // In spans within one block of each file, as in copy_original.
        while (count > 0) {
            Span original = tail.read_span(std::min<size_t>(count, backup.output_stream.room()));
            backup.output_stream.write_span(original.data(), original.size());
            count -= static_cast<int32_t>(original.size());
        }
    }
    tail.close();
}

void print_warning() {
    console_end_line();
    console_line("This IPS file writes beyond the file length of the program file. The backup");
    console_line("SPI patch will reverse all changes up to the original file length, but the");
    console_line("restored file will still be larger than the original. Run DRASKET to strip");
    console_line("the excess code...");
    console_end_line();
}

// Both completions, at the marker. The SPI patch is completed and put in
// place before the console tells of it.
[[noreturn]] void finish() {
    int32_t truncation = truncation_length();
    bool cuts = truncation >= 0 && truncation < backup.program_length;
    if (cuts) restore_tail(truncation);
    // Bytes that another program wrote meanwhile are no backup, and a patch
    // that seems to be applied may be one that was being applied.
    check_program_unchanged(backup.program_stream.state());
    if (!backup.overflow && !cuts && writes_any && holds_patch) already_applied_stop();
    backup.output_stream.write_bytes(patch_marker);
    write_length_trailer(backup.output_stream, backup.program_length);
    backup.ips_stream.close();
    backup.program_stream.close();
    if (!backup.output_stream.commit()) {
        console_line("Output file already exists with other contents.. No backup written.");
        stop_program(1);
    }
    if (backup.overflow) {
        print_warning();
    } else {
        console_line("Backup file created...");
    }
    stop_program(0);
}

[[noreturn]] void finish_overflow() {
    check_rest_of_patch();
    finish();
}

}  // namespace

void check_program_unchanged(const platform::FileState& now) {
    if (now == backup.program_state) return;
    console_line("Program file changed during the backup.. No backup written.");
    refusal_stop();
}

void walk_records() {
    if (!backup.records.read_header()) ips_error_stop();
    backup.output_stream.write_bytes(patch_header);

    for (;;) {
        if (try_short_record()) continue;
        PatchRecord record = backup.records.read_offset();
        if (record.kind == PatchRecord::Kind::cut_short) cut_short_stop();
        if (record.kind == PatchRecord::Kind::marker) finish();
        // Judged before the size is read: an offset out of order is the
        // error even where the patch ends behind it.
        if (!in_order(record.offset)) order_error_stop();
        backup.records.read_rest(record);
        if (record.kind == PatchRecord::Kind::cut_short) cut_short_stop();
        if (record.kind == PatchRecord::Kind::run) {
            run_length_record(record);
        } else {
            normal_record(record);
        }
        if (backup.overflow) finish_overflow();
    }
}
