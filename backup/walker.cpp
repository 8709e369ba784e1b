// The backup record walker: reads the IPS patch once, from header to marker,
// and writes for each record the program file's own bytes under it.
//
// The program file is read forward in step with the records and never sought,
// so records must come in ascending order without overlap. A record that
// reaches past the end of the program file is clipped there and ends the walk.
#include "backup.hpp"
#include "patch_format.hpp"

namespace {

[[noreturn]] void ips_error_stop() {
    console_end_line();
    console_line("***Error in IPS file***  Program halted..");
    program_stream.close();
    ips_stream.close();
    output_stream.close();
    stop_program(0);
}

[[noreturn]] void finish_overflow() {
    console_end_line();
    console_line("This IPS file writes beyond the file length of the program file. The backup");
    console_line("SPI patch will reverse all changes up to the original file length, but the");
    console_line("restored file will still be larger than the original. Run DRASKET to strip");
    console_line("the excess code...");
    console_end_line();
    output_stream.write_bytes(patch_marker);
    write_length_trailer(output_stream, program_length);
    output_stream.close();
    ips_stream.close();
    program_stream.close();
    stop_program(0);
}

void copy_original(int32_t offset, int32_t count) {
    if (offset < position) {
        console_line("Target address less than current address.. ERROR!!");
        ips_error_stop();
    }
    // The bytes between records are read and dropped, never sought over.
    while (position != offset) {
        program_stream.read_byte();
        position++;
    }
    for (int32_t i = 0; i < count; i++) {
        uint8_t byte = program_stream.read_byte();
        position++;
        output_stream.write_byte(byte);
    }
}

void skip_patch_data(int32_t n) {
    for (int32_t i = 0; i < n; i++) ips_stream.read_byte();
}

// A record that reaches past the end of the program file ends the walk. One
// that starts beyond the end leaves nothing; one that starts within it is
// clipped to one more than the bytes left from its offset on, so that its
// last byte is the reader's end-of-file byte. Writes the clipped record's
// offset and size and returns its count, whose bytes the caller copies once
// it has read what it must of the record.
int32_t begin_clipped(const PatchField& offset_field) {
    int32_t offset = offset_field.value;
    overflow = true;
    if (offset > program_length) finish_overflow();
    int32_t count = program_length - offset + 1;
    output_stream.write_bytes(offset_field.raw);
    write_big_endian(output_stream, count, 2);
    return count;
}

void normal_record(const PatchField& offset_field, const PatchField& size_field) {
    int32_t offset = offset_field.value;
    int32_t size = size_field.value;
    if (offset + size <= program_length) {
        output_stream.write_bytes(offset_field.raw);
        output_stream.write_bytes(size_field.raw);
        copy_original(offset, size);
        skip_patch_data(size);
        return;
    }
    // The record's data in the IPS patch is not skipped: the walk ends here.
    copy_original(offset, begin_clipped(offset_field));
}

void run_length_record(const PatchField& offset_field) {
    int32_t offset = offset_field.value;
    PatchField run_field = read_field(ips_stream, 2);
    int32_t run_length = run_field.value;
    if (offset + run_length <= program_length) {
        // An empty run changes nothing, and the SPI form has no empty record:
        // it is checked for order like any record but leaves nothing behind.
        if (run_length > 0) {
            output_stream.write_bytes(offset_field.raw);
            output_stream.write_bytes(run_field.raw);
        }
        ips_stream.read_byte();  // the value byte
        copy_original(offset, run_length);
        return;
    }
    int32_t count = begin_clipped(offset_field);
    ips_stream.read_byte();  // the value byte
    copy_original(offset, count);
}

}  // namespace

void walk_records() {
    PatchField header = read_field(ips_stream, 5);
    if (!(header == patch_header)) ips_error_stop();
    output_stream.write_bytes(header.raw);

    for (;;) {
        PatchField offset_field = read_field(ips_stream, 3);
        if (offset_field == patch_marker) break;
        PatchField size_field = read_field(ips_stream, 2);
        if (size_field.value == 0) {
            run_length_record(offset_field);
        } else {
            normal_record(offset_field, size_field);
        }
        if (overflow) finish_overflow();
    }

    output_stream.write_bytes(patch_marker);
    write_length_trailer(output_stream, program_length);
    output_stream.close();
    ips_stream.close();
    program_stream.close();
    console_line("Backup file created...");
    stop_program(0);
}
