// drasket: sets a restored program file back to the length stored at the end
// of its SPI patch. The "EOF" marker and the three-byte length trailer are
// found in the patch's last six bytes; then the whole patch is read from its
// start, and a length is set only when the file is an SPI patch and the
// program file holds every byte that its records write below the stored
// length: bytes cut off a file that the patch does not belong to would be in
// no patch. Names are used as typed. Every refusal ends with exit status 1
// and leaves both files as they were.
#include <algorithm>
#include <cstring>
#include <string>

#include "patch_format.hpp"
#include "services.hpp"

namespace {

RecordFile program_file;
RecordFile spi_file;
// The SPI patch once more, read from its start in blocks.
ByteReader patch;

int64_t patch_length = 0;
int64_t program_length = 0;
int32_t stored_length = 0;
// Only a change of length needs the program file to hold the patch; while
// it does so far, the records' bytes are compared with it.
bool checking = false;
bool held = true;

void print_banner() {
    console_end_line();
    console_line(std::string(75, '-'));
    console_line(" DRASKET");
    console_line(std::string(75, '-'));
    console_end_line();
}

[[noreturn]] void usage_stop() {
    console_line("      Command Syntax :");
    console_end_line();
    console_line("          DRASKET programname spifile");
    console_end_line();
    console_line(" This utility fixes the file lengths of files restored with an SPI patch. The");
    console_line(" file length of the original program file is stored at the end of the SPI file");
    console_line(" by KELVORN.");
    stop_program(1);
}

[[noreturn]] void message_stop(const std::string& line) {
    console_end_line();
    console_line(line);
    stop_program(1);
}

void print_length(const std::string& label, int64_t length) {
    console_write(label);
    console_write_number(length);
    console_end_line();
}

// How many of `count` bytes written from `offset` on are compared: those
// below the stored length, which the cut keeps or the padding covers.
int64_t compared(int64_t offset, int64_t count) {
    if (!checking || !held) return 0;
    return std::clamp<int64_t>(stored_length - offset, 0, count);
}

// Whether the program file holds `count` bytes from `at` on: those of
// `bytes`, or where it is null (a run) that many of `value`. A byte at or
// past its end is not held.
bool holds(PositionedReader& program, int64_t at, int64_t count, const uint8_t* bytes,
           uint8_t value = 0) {
    while (count > 0) {
        Span original = program.read_at(at, static_cast<size_t>(count));
        if (original.size() == 0) return false;
        if (bytes != nullptr) {
            if (memcmp(original.data(), bytes, original.size()) != 0) return false;
            bytes += original.size();
        } else if (std::any_of(original.begin(), original.end(),
                               [&](uint8_t b) { return b != value; })) {
            return false;
        }
        at += static_cast<int64_t>(original.size());
        count -= static_cast<int64_t>(original.size());
    }
    return true;
}

// Takes a normal record's data from the patch, comparing what is compared.
void take_data(PositionedReader& program, int32_t offset, int32_t size) {
    int64_t at = offset, left = size;
    for (int64_t count = compared(offset, size); count > 0 && held;) {
        Span data = patch.read_span(static_cast<size_t>(count));
        held = holds(program, at, static_cast<int64_t>(data.size()), data.data());
        at += static_cast<int64_t>(data.size());
        count -= static_cast<int64_t>(data.size());
        left -= static_cast<int64_t>(data.size());
    }
    patch.skip_bytes(left);
}

// Reads the patch from its start: "PATCH", then records of either form up to
// a marker that exactly three bytes follow, the last of the file. Whether the
// file has that form; a record that runs into the marker that the last six
// bytes hold, or a marker with more or fewer bytes after it, make it some
// other file. The records' bytes are compared on the way.
bool read_spi_form(PositionedReader& program) {
    if (read_field(patch, static_cast<uint8_t>(patch_header.size())) != patch_header) return false;
    // The marker found in the last six bytes lies behind the header, which
    // holds no "E": the first record starts at or before it.
    const int64_t marker_at = patch_length - 6;
    int64_t at = static_cast<int64_t>(patch_header.size());
    for (;;) {
        int32_t offset = read_big_endian(patch, offset_width);
        if (offset == marker_offset) return read_trailing_length(patch) >= 0;
        int32_t size = read_big_endian(patch, size_width);
        // Checked before the record's bytes are taken, so that no record
        // reads on past the end of the file.
        at += record_head_width + (size == 0 ? run_length_width + 1 : size);
        if (at > marker_at) return false;
        if (size == 0) {
            int32_t run_length = read_big_endian(patch, run_length_width);
            uint8_t value = patch.read_byte();
            if (held) held = holds(program, offset, compared(offset, run_length), nullptr, value);
        } else {
            take_data(program, offset, size);
        }
    }
}

// Every check has passed: the length is set and sent on to the medium, and
// both files are closed before the console tells of it. From the change of
// length on, the run goes to its end whatever signal comes.
[[noreturn]] void set_length_stop() {
    platform::hold_signals();
    program_file.seek(stored_length);
    program_file.truncate_here();
    program_file.sync();
    spi_file.close();
    program_file.close();
    console_line("Program file successfully truncated...");
    stop_program(0);
}

}  // namespace

int main(int argc, char** argv) {
    start_services(argc, argv);
    print_banner();
    if (argument_count() != 2) usage_stop();
    std::string program_name = argument(1);
    std::string spi_name = argument(2);
    console_line("    Program : " + cut_text(program_name));
    console_line("   SPI file : " + cut_text(spi_name));

    // Only a regular file has a length to set; a FIFO is not waited on.
    if (program_file.open(program_name, Access::read_write, FileKind::regular_file) != io::ok) {
        message_stop("Error opening program file...");
    }
    // Only read: a patch kept read-only will do. Not waited on either.
    if (spi_file.open(spi_name, Access::read_only) != io::ok) {
        message_stop("Error opening SPI patch file...");
    }
    // Setting the length would pad or cut the SPI patch itself.
    if (platform::same_file(program_name, spi_name)) {
        message_stop("Program and SPI file are the same..");
    }

    // A patch shorter than six bytes puts the position before its start; the
    // seek takes it, and the first read fails.
    patch_length = spi_file.size();
    spi_file.seek(patch_length - 6);
    PatchField marker = read_field(spi_file, offset_width);
    if (marker != patch_marker) {
        message_stop("The file " + cut_text(spi_name) + " is not an SPI patch file...");
    }
    stored_length = read_field(spi_file, length_trailer_width).value;

    // Opened only now: a FIFO, which has no length, has stopped above.
    if (patch.open(spi_name) != io::ok) message_stop("Error opening SPI patch file...");
    program_length = program_file.size();
    checking = program_length != stored_length;
    PositionedReader program(program_file);
    bool spi_form = read_spi_form(program);
    patch.close();
    if (!spi_form) {
        message_stop("The file " + cut_text(spi_name) + " is not an SPI patch file...");
    }

    console_end_line();
    print_length("   Length of program file : ", program_length);
    print_length("  Length of original file : ", stored_length);
    console_end_line();

    if (!checking) {
        console_line("The original and modified program files are the same size.");
        stop_program(0);
    }
    if (!held) {
        console_line("Program file does not hold this SPI patch.. Length not changed.");
        stop_program(1);
    }
    set_length_stop();
}
