// drasket: sets a restored program file back to the length stored at the end
// of its SPI patch. The "EOF" marker and the three-byte length trailer are
// found in the patch's last six bytes; then the whole patch is read from its
// start, through the same open, and a length is set only when the file is an
// SPI patch and the program file holds every byte that its records write,
// at any offset: bytes cut off a file that the patch does not belong to
// would be in no patch. Names are used as typed. Every refusal ends with exit
// status 1 and leaves both files as they were.
#include <algorithm>
#include <cstring>
#include <string>

#include "patch_format.hpp"
#include "services.hpp"

namespace {

RecordFile program_file;
// Only read, and opened once: the marker, the stored length and the records
// all come from the file that was measured.
RecordFile spi_file;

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

[[noreturn]] void usage_stop(int status) {
    console_line("      Command Syntax :");
    console_end_line();
    console_line("          DRASKET programname spifile");
    console_end_line();
    console_line(" This utility fixes the file lengths of files restored with an SPI patch. The");
    console_line(" file length of the original program file is stored at the end of the SPI file");
    console_line(" by KELVORN.");
    stop_program(status);
}

// One line and no banner, so that a script can read the version off it.
[[noreturn]] void version_stop() {
    console_line("drasket " KELVORN_VERSION);
    stop_program(0);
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

[[noreturn]] void not_spi_stop(const std::string& spi_name) {
    message_stop("The file " + cut_text(spi_name) + " is not an SPI patch file...");
}

// Whether the records' bytes are still to be compared with the program file.
bool comparing() {
    return checking && held;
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

// The SPI patch from its start on, read in blocks through its one open.
// The form's checks keep every read below the length measured; a byte that
// is missing all the same went with a file cut short during the run.
class PatchStream {
  public:
    explicit PatchStream(RecordFile& file) : reader_(file) {}
    // The next bytes, at least one and at most `most`.
    Span take(size_t most) {
        Span bytes = reader_.read_at(at_, most);
        if (bytes.empty()) fatal_io_error(io::read_past_end);
        at_ += static_cast<int64_t>(bytes.size());
        return bytes;
    }
    // The unsigned big-endian value of the next `width` bytes.
    int32_t big_endian(uint8_t width) {
        int32_t value = 0;
        for (int i = 0; i < width; i++) value = value * 256 + take(1)[0];
        return value;
    }
    // Bytes that nothing compares are passed over without being read.
    void skip(int64_t count) { at_ += count; }
    int64_t at() const { return at_; }

  private:
    PositionedReader reader_;
    int64_t at_ = 0;
};

// Takes a normal record's data from the patch, comparing it while the
// program file holds the patch so far.
void take_data(PatchStream& patch, PositionedReader& program, int32_t offset, int32_t size) {
    int64_t at = offset, left = size;
    while (left > 0 && comparing()) {
        Span data = patch.take(static_cast<size_t>(left));
        held = holds(program, at, static_cast<int64_t>(data.size()), data.data());
        at += static_cast<int64_t>(data.size());
        left -= static_cast<int64_t>(data.size());
    }
    patch.skip(left);
}

// Reads the patch from its start: "PATCH", then records of either form up to
// a marker that exactly three bytes follow, the last of the file. Whether the
// file has that form; a record that runs into the marker that the last six
// bytes hold, or a marker with more bytes after it, make it some other file.
// The records' bytes are compared on the way.
bool read_spi_form(PatchStream& patch, PositionedReader& program) {
    for (char c : patch_header) {
        if (patch.take(1)[0] != static_cast<uint8_t>(c)) return false;
    }
    // The marker found in the last six bytes lies behind the header, which
    // holds no "E": the first record starts at or before it.
    const int64_t marker_at = patch_length - 6;
    for (;;) {
        int32_t offset = patch.big_endian(offset_width);
        if (offset == marker_offset) return patch.at() == marker_at + offset_width;
        int32_t size = patch.big_endian(size_width);
        // Checked before the record's bytes are taken, so that no record
        // reads on past the end of the file.
        if (patch.at() + (size == 0 ? run_length_width + 1 : size) > marker_at) return false;
        if (size == 0) {
            int32_t run_length = patch.big_endian(run_length_width);
            uint8_t value = patch.take(1)[0];
            if (comparing()) held = holds(program, offset, run_length, nullptr, value);
        } else {
            take_data(patch, program, offset, size);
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
    const std::string only = argument_count() == 1 ? argument(1) : "";
    if (only == "--version") version_stop();
    print_banner();
    if (only == "--help" || only == "-h") usage_stop(0);
    if (argument_count() != 2) usage_stop(1);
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

    // A FIFO, which cannot be sought, stops at the seek, before anything is
    // read from it; a file shorter than the marker and the trailer is none.
    patch_length = spi_file.size();
    spi_file.seek(std::max<int64_t>(patch_length - 6, 0));
    if (patch_length < 6) not_spi_stop(spi_name);
    PatchField marker = read_field(spi_file, offset_width);
    if (marker != patch_marker) not_spi_stop(spi_name);
    stored_length = read_field(spi_file, length_trailer_width).value;

    program_length = program_file.size();
    checking = program_length != stored_length;
    PositionedReader program(program_file);
    PatchStream patch(spi_file);
    if (!read_spi_form(patch, program)) not_spi_stop(spi_name);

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
