// drasket: sets a restored program file back to the length stored at the end
// of its SPI patch. The "EOF" marker and the three-byte length trailer are
// found in the patch's last six bytes; then the whole patch is read from its
// start, through the same open, and a length is set only when the file is an
// SPI patch and the program file holds every byte that its records write,
// at any offset: bytes cut off a file that the patch does not belong to
// would be in no patch. The SPI patch must be the same file, unchanged, from
// its open to the change of length. Names are used as typed. Every refusal
// ends with exit status 1 and leaves both files as they were.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "messages.hpp"
#include "patch_format.hpp"
#include "program_start.hpp"
#include "services.hpp"

namespace {

// One run over a program file and its SPI patch.
struct RestoreRun {
    std::string program_name, spi_name;  // as typed
    UnbufferedFile program_file;
    // Only read, and opened once: the marker, the stored length and the
    // records all come from the file that was measured.
    UnbufferedFile spi_file;
    // The SPI patch's identity and marks of change right after its open:
    // a length is set only by the file that was checked, as it was then.
    platform::FileState spi_state;

    int64_t patch_length = 0;
    int64_t program_length = 0;
    int32_t stored_length = 0;
    // Only a change of length needs the program file to hold the patch;
    // while it does so far, the records' bytes are compared with it.
    bool lengths_differ = false;
    bool program_matches = true;

    // Whether the records' bytes are still to be compared with the program
    // file.
    bool comparing() const { return lengths_differ && program_matches; }
};

// How a run ends. Each step returns one, or nothing when the run goes on,
// and outcome_stop tells of it and stops. Fatal I/O errors end the process
// where they happen and are none of these.
enum class RestoreOutcome {
    // At the opens.
    program_refused,  // the program file cannot be opened for writing, or is no regular file
    spi_refused,      // the SPI patch cannot be opened
    same_file,        // both names reach one file

    // What the check of the SPI patch against the program file found.
    not_spi,      // the file is no SPI patch
    same_length,  // the program file has the stored length already
    not_held,     // a byte that the records write differs, or is missing
    set_length,   // the program file holds the patch: its length is to be set

    // The last look before the change.
    spi_changed,  // the SPI patch is no longer the file that was checked
};

void print_length(const std::string& label, int64_t length) {
    console_write(label);
    console_write_number(length);
    console_end_line();
}

// Whether the program file holds `count` bytes from `at` on: those of
// `bytes`, or where it is null (a run) that many of `value`. A byte at or
// past its end is not held. Inline in the loop over a record's data, which
// calls it for every block of the patch.
[[gnu::always_inline]] inline bool holds(PositionedReader& program, int64_t at, int64_t count,
                                         const uint8_t* bytes, uint8_t value = 0) {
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

// The SPI patch from its start on, read in blocks through its one open, as
// the record reader's source. The form's checks keep every read below the
// length measured; a byte that is missing all the same went with a file cut
// short during the run, and is fatal rather than the end of the records.
class PatchStream {
  public:
    explicit PatchStream(UnbufferedFile& file) : reader_(file) {}
    // The next bytes, at least one and at most `most`.
    Span read_span(size_t most, Here here = Here::current()) {
        Span bytes = reader_.read_at(at_, most, here);
        if (bytes.empty()) fatal_io_error(io::read_past_end, here);
        at_ += static_cast<int64_t>(bytes.size());
        return bytes;
    }
    bool ran_out() const { return false; }
    // Bytes that nothing compares are passed over without being read.
    void skip(int64_t count) { at_ += count; }
    int64_t at() const { return at_; }

  private:
    PositionedReader reader_;
    int64_t at_ = 0;
};

// The SPI patch's last bytes, read where the file stands, a byte a call, as
// the record reader's source: a few bytes at a known place need no block.
class TailBytes {
  public:
    explicit TailBytes(UnbufferedFile& file) : file_(file) {}
    Span read_span(size_t, Here here = Here::current()) {
        byte_ = file_.read_byte(here);
        return {&byte_, 1};
    }
    bool ran_out() const { return false; }

  private:
    UnbufferedFile& file_;
    uint8_t byte_ = 0;
};

// Takes a normal record's data from the patch, comparing it while the
// program file holds the patch so far.
void take_data(RestoreRun& run, PatchStream& patch, PositionedReader& program, int32_t offset,
               int32_t size) {
    int64_t at = offset, left = size;
    while (left > 0 && run.comparing()) {
        Span data = patch.read_span(static_cast<size_t>(left));
        run.program_matches = holds(program, at, static_cast<int64_t>(data.size()), data.data());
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
bool read_spi_form(RestoreRun& run, PatchStream& patch, PositionedReader& program) {
    RecordReader<PatchStream> records(patch);
    if (!records.read_header()) return false;
    // The marker found in the last six bytes lies behind the header, which
    // holds no "E": the first record starts at or before it.
    const int64_t marker_at = run.patch_length - spi_tail_width;
    for (;;) {
        PatchRecord record = records.read_offset();
        if (record.kind == PatchRecord::Kind::marker) {
            return patch.at() == marker_at + marker_width;
        }
        records.read_size(record);
        bool is_run = record.kind == PatchRecord::Kind::run;
        // Checked before the record's bytes are taken, so that no record
        // reads on past the end of the file.
        if (patch.at() + (is_run ? run_length_width + 1 : record.size) > marker_at) return false;
        if (is_run) {
            records.read_run(record);
            // An empty run writes nothing, so it checks nothing: patchers
            // disagree on what it means, and kelvorn never writes one.
            if (record.size == 0) return false;
            if (run.comparing()) {
                run.program_matches =
                    holds(program, record.offset, record.size, nullptr, record.value);
            }
        } else {
            take_data(run, patch, program, record.offset, record.size);
        }
    }
}

// The SPI patch's last six bytes, then the whole of it from its start,
// against the program file.
RestoreOutcome check_patch(RestoreRun& run) {
    // A FIFO, which cannot be sought, stops at the seek, before anything is
    // read from it; a file shorter than the marker and the trailer is none.
    run.patch_length = run.spi_file.size();
    run.spi_file.seek(std::max<int64_t>(run.patch_length - spi_tail_width, 0));
    if (run.patch_length < spi_tail_width) return RestoreOutcome::not_spi;
    TailBytes tail_bytes(run.spi_file);
    RecordReader<TailBytes> tail(tail_bytes);
    if (tail.read_offset().kind != PatchRecord::Kind::marker) return RestoreOutcome::not_spi;
    run.stored_length = tail.read_length();

    run.program_length = run.program_file.size();
    run.lengths_differ = run.program_length != run.stored_length;
    PositionedReader program(run.program_file);
    PatchStream patch(run.spi_file);
    if (!read_spi_form(run, patch, program)) return RestoreOutcome::not_spi;
    if (!run.lengths_differ) return RestoreOutcome::same_length;
    return run.program_matches ? RestoreOutcome::set_length : RestoreOutcome::not_held;
}

// Whether the SPI patch is the file as it was at its open: another process
// rewriting it in place during the run could have given the stored length
// of one version and the records of another.
bool spi_unchanged(RestoreRun& run) {
    return run.spi_file.state() == run.spi_state;
}

// Every check has passed: the length is set and flushed to the disk, and
// both files are closed before the console tells of it. From the change of
// length on, the run goes to its end whatever signal comes.
void set_length(RestoreRun& run) {
    platform::defer_signals();
    run.program_file.seek(run.stored_length);
    run.program_file.truncate_here();
    run.program_file.sync();
    run.spi_file.close();
    run.program_file.close();
}

// Neither file is waited on where it is a FIFO: only a regular file has a
// length to set, and the SPI patch is only read, so that one kept read-only
// will do.
std::optional<RestoreOutcome> open_files(RestoreRun& run) {
    if (run.program_file.open(run.program_name, Access::read_write, FileKind::regular_file) !=
        io::ok) {
        return RestoreOutcome::program_refused;
    }
    if (run.spi_file.open(run.spi_name, Access::read_only) != io::ok) {
        return RestoreOutcome::spi_refused;
    }
    run.spi_state = run.spi_file.state();
    // Setting the length would pad or cut the SPI patch itself.
    if (run.program_file.state().same_file_as(run.spi_state)) return RestoreOutcome::same_file;
    return std::nullopt;
}

// The run once its names are shown. Both lengths are shown as soon as the
// file is found to be an SPI patch, before the last look at it.
RestoreOutcome restore(RestoreRun& run) {
    if (std::optional<RestoreOutcome> refused = open_files(run)) return *refused;
    RestoreOutcome checked = check_patch(run);
    if (checked == RestoreOutcome::not_spi) return checked;
    console_end_line();
    print_length("   Length of program file : ", run.program_length);
    print_length("  Length of original file : ", run.stored_length);
    console_end_line();
    // The last look before the change: signals still end the run here.
    if (checked == RestoreOutcome::set_length && !spi_unchanged(run)) {
        return RestoreOutcome::spi_changed;
    }
    return checked;
}

// Tells how the run ended and stops; a length to set is set first. Every
// refusal leaves both files as they were.
[[noreturn]] void outcome_stop(RestoreRun& run, RestoreOutcome outcome) {
    switch (outcome) {
        case RestoreOutcome::program_refused:
            message_stop(text_of(Message::drasket_program_refused));
        case RestoreOutcome::spi_refused:
            message_stop(text_of(Message::drasket_spi_refused));
        case RestoreOutcome::same_file:
            message_stop(text_of(Message::drasket_same_file));
        case RestoreOutcome::not_spi:
            message_stop(text_naming(Message::drasket_not_spi, cut_text(run.spi_name)));
        // The others follow the lengths, whose last line is empty.
        case RestoreOutcome::same_length:
            line_stop(text_of(Message::drasket_same_size), 0);
        case RestoreOutcome::set_length:
            set_length(run);
            line_stop(text_of(Message::drasket_truncated), 0);
        case RestoreOutcome::not_held:
            console_line(text_of(Message::drasket_not_held));
            break;
        case RestoreOutcome::spi_changed:
            console_line(text_of(Message::drasket_spi_changed));
            break;
    }
    stop_program(1);
}

}  // namespace

int main(int argc, char** argv) {
    start_program(Program::drasket, argc, argv);
    RestoreRun run;
    run.program_name = argument(1);
    run.spi_name = argument(2);
    show_names({run.program_name, run.spi_name});
    outcome_stop(run, restore(run));
}
