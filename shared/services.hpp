// Console, command-line, process and file services shared by the three
// programs.
//
// Opening or creating a file is unguarded: it returns an io_status that the
// caller tests at once. Every other operation here is guarded: a failure ends
// the process through fatal_io_error, so callers never test for one. Guarded
// operations take the caller's source location for the fatal line.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#if __has_include(<source_location>)
#include <source_location>
#endif

#include "platform.hpp"
#include "text.hpp"

#if defined(__cpp_lib_source_location)
using Here = std::source_location;
#else
// Where a guarded operation was called from, for the fatal line. Some
// compilers (clang 14 with libstdc++ 12) lack the builtin that the library's
// source_location needs, and some libraries lack the header; the older file
// and line builtins give the same.
class Here {
  public:
    static constexpr Here current(const char* file = __builtin_FILE(),
                                  unsigned line = __builtin_LINE()) {
        return Here(file, line);
    }
    constexpr const char* file_name() const { return file_; }
    constexpr unsigned line() const { return line_; }

  private:
    constexpr Here(const char* file, unsigned line) : file_(file), line_(line) {}
    const char* file_;
    unsigned line_;
};
#endif

// Block size of the buffered streams: every read and write that they ask of
// a file is one block, at most.
constexpr size_t block_size = 128;

// Size of the console buffer, written out whenever it fills (unless standard
// output is a device). Apart from the files' blocks: the one is how often
// the console is written, the other how a file is read and written.
constexpr size_t console_buffer_size = 128;

// The byte a ByteReader yields at and past the end of its file.
constexpr uint8_t end_of_file_byte = 0x1A;

// ---- console, arguments, process ----

void console_write(const std::string& text, Here here = Here::current());
// A length or a count, never negative, in decimal.
void console_write_number(int64_t value, Here here = Here::current());
void console_end_line(Here here = Here::current());

// A whole console line: the text, then CR LF.
void console_line(const std::string& text, Here here = Here::current());
// The banner's rule, 75 dashes.
void console_rule(Here here = Here::current());

// Must be called first thing in main; also catches the signals that end a
// run from outside (platform::catch_interrupt).
void start_services(int argc, char** argv);
int argument_count();
// From 1; empty past the last. Whole: file names are used as typed, however
// long, and only what the console shows of them is cut (cut_text).
std::string argument(int n);

// What a lone argument asks of a program instead of a run: its version
// (--version), which it prints as one line with no banner so that a script
// can read it, or its help (--help, -h).
enum class Asked { run, version, help };
Asked asked_of_program();

[[noreturn]] void stop_program(int status);
// One console line, then the stop with that status.
[[noreturn]] void line_stop(const std::string& line, int status, Here here = Here::current());
[[noreturn]] void fatal_io_error(io_status code, Here here = Here::current());

// The module number that the fatal line shows for a source file.
int module_number(const char* file_name);

// ---- files ----

// Bytes that a stream hands over at once, in place: they stay valid until
// the next call on that stream.
using Span = std::span<const uint8_t>;

// The streams move spans as well as bytes, and a span asks the file for exactly
// the blocks that the same bytes one at a time would ask for, at the same
// moments. A span that a reader hands over never goes past the block it starts
// in; one given to a writer may cross blocks, and each block it fills is
// written out before the next byte is taken, as one byte at a time would.
class ByteReader {
  public:
    io_status open(const std::string& name);
    uint8_t read_byte(Here here = Here::current()) {
        if (next_ < filled_) return buffer_[next_++];
        return refill(here);
    }
    // The next bytes, as many as read_byte would yield from the block held,
    // at most `most` (at least 1): a block is read only when none is held.
    // At the end the span is the one end-of-file byte, and the next call asks
    // the file again, as read_byte does.
    [[gnu::always_inline]] Span read_span(size_t most, Here here = Here::current()) {
        if (next_ == filled_ && !load_block(here)) {
            ran_out_ = true;
            return {&end_of_file_span, 1};
        }
        size_t count = most < filled_ - next_ ? most : filled_ - next_;
        const uint8_t* bytes = buffer_ + next_;
        next_ += count;
        return {bytes, count};
    }
    // Drops `count` bytes, as so many read_byte calls would: past the end,
    // each byte asks the file again.
    [[gnu::always_inline]] void skip_bytes(int64_t count, Here here = Here::current()) {
        for (;;) {
            int64_t held = static_cast<int64_t>(buffered());
            if (count <= held) {
                next_ += count;
                return;
            }
            count -= held;
            next_ = filled_;
            if (!load_block(here)) {
                ran_out_ = true;
                count--;
            }
        }
    }
    // How many bytes read_byte yields before it asks the file again.
    size_t buffered() const { return filled_ - next_; }
    // Those bytes, left in place: a caller that takes them takes them with
    // read_span or skip_bytes.
    Span buffered_span() const { return {buffer_ + next_, filled_ - next_}; }
    // Whether the file has no byte left. read_byte cannot tell: past the end
    // it yields the same byte as a 0x1A in the file. The block read to find
    // out is the one the next read_byte would make, and what read_byte
    // yields stays the same.
    bool at_end(Here here = Here::current()) { return next_ == filled_ && !load_block(here); }
    // Whether a read since the open has yielded the end-of-file byte from
    // past the end of the file, not from inside it. Set where a block is
    // asked for, so that reading a byte in the block held costs nothing more.
    bool ran_out() const { return ran_out_; }
    // The file's identity and the marks of a change (platform::FileState).
    platform::FileState state(Here here = Here::current());
    void close(Here here = Here::current());
    // For a look at its first bytes, apart from what has been read.
    platform::File file() const { return file_; }

  private:
    // Reads the next block into the buffer; false when the file has no byte
    // left. Inline, so that a stream's caller returns from the platform's
    // read straight into its own loop: each frame more that the call comes
    // back through costs more than the frame's own work.
    [[gnu::always_inline]] bool load_block(Here here) {
        io_status code = platform::read_block(file_, buffer_, block_size, &filled_);
        next_ = 0;
        if (code != io::ok) fatal_io_error(code, here);
        return filled_ != 0;
    }
    uint8_t refill(Here here);

    static constexpr uint8_t end_of_file_span = end_of_file_byte;
    platform::File file_;
    uint8_t buffer_[block_size];
    size_t filled_ = 0;
    size_t next_ = 0;
    bool ran_out_ = false;
};

// Writes a new file that replaces its name only at commit: a regular file of
// that name (or a link's target) stays as it was until then, and the new file
// is removed if the process ends before. A FIFO or a device is written
// directly. See platform::open_output.
class UnbufferedFile;

// How a commit ended.
enum class Commit {
    done,     // the new file is in place (a FIFO or a device: written and closed)
    refused,  // the name holds, or came to hold, a file that is not to be replaced
    no_turn,  // another program kept the turn at the name past its bound
};

class ByteWriter {
  public:
    ByteWriter() = default;
    // A writer that goes leaves no pending new file to the stops: its name
    // would be gone with it.
    ~ByteWriter();
    ByteWriter(const ByteWriter&) = delete;
    ByteWriter& operator=(const ByteWriter&) = delete;

    io_status create(const std::string& name);
    void write_bytes(const std::string& bytes, Here here = Here::current());
    // Writes `count` bytes; each block they fill is written out before the
    // next byte goes into the buffer.
    [[gnu::always_inline]] void write_span(const uint8_t* bytes, size_t count,
                                           Here here = Here::current()) {
        if (count < room()) {
            memcpy(buffer_ + filled_, bytes, count);
            filled_ += count;
            return;
        }
        size_t step = room();
        memcpy(buffer_ + filled_, bytes, step);
        filled_ = block_size;
        write_full_block(here);
        count -= step;
        if (count == 0) return;
        // Most spans that cross a block end in the next one.
        if (count < block_size) {
            memcpy(buffer_, bytes + step, count);
            filled_ = count;
            return;
        }
        write_across(bytes + step, count, here);
    }
    // How many bytes the buffer takes before the block is written out.
    size_t room() const { return block_size - filled_; }
    // Writes what `source` holds from its position to its end, as read_block
    // and write_span calls in turn would, with each block read straight into
    // the buffer: a whole file is copied at the cost of its system calls.
    // Returns how many bytes were copied.
    int64_t write_rest_of(UnbufferedFile& source, Here here = Here::current());
    // Writes out the buffer and moves the new file's position, so that the
    // next bytes land there: a patch's records go to their offsets, in any
    // order. The blocks from there on are written at their positions, with
    // no seek of their own. A FIFO or a device has no positions
    // (writes_directly).
    void seek(int64_t position, Here here = Here::current());
    // Writes out the buffer and makes the position the new file's length:
    // cuts it there, or lengthens it with zero bytes.
    void set_length_here(Here here = Here::current());
    // Whether the output is a FIFO or a device, written as it comes.
    bool writes_directly() const { return file_.is_open() && !output_; }
    // Whether the output's name holds a regular file now, looked at as commit
    // looks at it, and that file's state: so that a run can tell an input
    // under the output's name by its identity.
    bool holds_file(platform::FileState* state, Here here = Here::current());
    // Writes out the buffer and puts the file in place under its name, flushed
    // to the disk, unless the name holds a file that is neither empty nor
    // byte for byte the new one, or one that changes before the rename: then
    // the new file is removed, the name keeps what it holds, and the result
    // says why. A FIFO or a device is closed.
    Commit commit(Here here = Here::current());
    // For a file patched in place: the name held `source`, the file that the
    // new one was made from, and it is replaced without a comparison as long
    // as it is still that file (identity, length and times as `source` has
    // them). A name that holds nothing any more is refused, as the source is
    // gone; another file there is compared as commit compares it.
    Commit commit_over(const platform::FileState& source, Here here = Here::current());
    // Writes out the buffer and hands over the new file, so that what it
    // holds can be read at positions before the commit; nothing more is
    // written to it.
    platform::File complete_file(Here here = Here::current());
    // Where an output that replaces its name stands: its directory and the
    // name replaced there.
    const platform::Output& output() const { return *output_; }
    // Drops the buffer, closes the file without writing it out and
    // removes the new file, so that the name keeps what it held; a FIFO or a
    // device is only closed. Nothing here can fail the run: a refusal that
    // calls it stays a refusal.
    void discard();

  private:
    // Writes out the full buffer. Inline, as ByteReader::load_block is, so
    // that a writer's caller returns from the platform's write straight into
    // its own loop. The bytes of a block are gone from the buffer before it
    // is written, so a failed block is not kept.
    [[gnu::always_inline]] void write_full_block(Here here) {
        if (at_ >= 0) return write_out(here);
        filled_ = 0;
        size_t stored = 0;
        io_status code = platform::write_block(file_.get(), buffer_, block_size, &stored);
        if (code == io::ok && stored < block_size) code = io::medium_full;
        if (code != io::ok) fatal_io_error(code, here);
    }
    void write_across(const uint8_t* bytes, size_t count, Here here);
    io_status write_buffer();
    void write_out(Here here);
    void seek_to_buffer_start(Here here);
    [[noreturn]] void close_and_stop(io_status code, Here here);
    struct Found;
    io_status look_at_name(Found* found, platform::File* old);
    io_status set_rights_for(const Found& found, platform::File old);
    io_status compare_with(const platform::FileState* source, platform::File old, Found* found);
    Commit rename_in_turn(const Found& found, Here here);
    Commit commit_after(const platform::FileState* source, Here here);

    // Where the new file goes, while the output replaces its name; none for
    // a FIFO or a device.
    platform::OutputOwner output_;
    // What is written: the new file, or the FIFO or device itself.
    platform::OwnedFile file_;
    uint8_t buffer_[block_size];
    size_t filled_ = 0;
    // Where the buffer's first byte goes once seek has named a position; -1
    // while the bytes follow on at the file position.
    int64_t at_ = -1;
};

// Reads `count` bytes from `position` on, leaving the file position to the
// platform, until all are in or the file ends: `*got` says how many came.
io_status read_full_at(platform::File file, int64_t position, uint8_t* data, size_t count,
                       size_t* got);

// Removes the new file of the output being written, if there is one that was
// not put in place yet. Only does what a signal handler may do: the cleanup
// of the signals that end a run calls it, as every stop does.
void remove_pending_output();

// ---- a file of the run's own beside the output ----

// A file that a run makes beside its output and keeps once the output is in
// place (ips-apply's undo). Until then it goes with every ending that leaves
// the output's name as it was: a refusal removes it with remove_side_file,
// and a fatal stop or an ending signal removes it while the output's new file
// has not been put in place. Removed only while its name still holds it.
// One at a time.

// Creates the side file in the output's directory under a hidden name made
// from `name`, as the output's new file is, exclusively and for its owner
// alone, and puts it on the removal list.
io_status create_side_file(const ByteWriter& beside, const std::string& name,
                           platform::SideFile* side);
// Gives the closed side file `name`, flushing the directory, unless the name
// is taken in any letter case: then `*taken`, and nothing changes.
io_status claim_side_file(platform::SideFile* side, const std::string& name, bool* taken);
// Removes the side file and takes it off the list; does nothing when there
// is none. Nothing here can fail the run.
void remove_side_file();
// Takes the side file off the list, for good: the output is in place.
void keep_side_file();

// What UnbufferedFile::open opens a file for, and which files it takes.
using Access = platform::Access;
using FileKind = platform::FileKind;

// Byte-granular random access; no buffer, every call goes to the platform.
class UnbufferedFile {
  public:
    // An unbuffered file never waits at the open: FileKind::any_file opens a FIFO
    // at once, and FileKind::regular_file refuses it.
    io_status open(const std::string& name, Access access, FileKind kind = FileKind::any_file);
    int64_t size(Here here = Here::current());
    void seek(int64_t position, Here here = Here::current());
    uint8_t read_byte(Here here = Here::current());
    // As ByteReader::state.
    platform::FileState state(Here here = Here::current());
    // Up to `count` bytes from the current position in one read; fewer only
    // at the end of the file, none past it.
    size_t read_block(uint8_t* bytes, size_t count, Here here = Here::current());
    void truncate_here(Here here = Here::current());
    // Flushes what was written to the file to the disk.
    void sync(Here here = Here::current());
    void close(Here here = Here::current());

  private:
    friend class ByteWriter;  // write_rest_of reads it block by block
    platform::File file_;

  public:
    // The open file itself, for reads at positions that leave the file
    // position alone.
    platform::File file() const { return file_; }
};

// Reads a UnbufferedFile at positions in any order through one block of its own,
// aligned to the block size: bytes in the block held cost no call, and any
// other position one read of the block that holds it, with a seek only when
// the file is not there already. Records of a patch that come in ascending
// order read the file once, front to back. Nothing else may read or seek the
// file while it is in use.
class PositionedReader {
  public:
    explicit PositionedReader(UnbufferedFile& file) : file_(file) {}
    // The bytes from `position` (0 or more) on, at most `most`, all from the
    // block that holds it; none at or past the end of the file. Inline, block
    // read and all, as a stream's block is (ByteReader::load_block).
    [[gnu::always_inline]] Span read_at(int64_t position, size_t most,
                                        Here here = Here::current()) {
        int64_t block = position & ~static_cast<int64_t>(block_size - 1);
        if (block != start_) load(block, here);
        size_t from = static_cast<size_t>(position - start_);
        if (from >= filled_) return {buffer_, size_t{0}};
        size_t count = filled_ - from < most ? filled_ - from : most;
        return {buffer_ + from, count};
    }

  private:
    static_assert((block_size & (block_size - 1)) == 0, "blocks are found by a mask");
    void load(int64_t block, Here here) {
        if (file_at_ != block) file_.seek(block, here);
        // A regular file gives a whole block unless it ends in it.
        io_status code = platform::read_block(file_.file(), buffer_, block_size, &filled_);
        if (code != io::ok) fatal_io_error(code, here);
        start_ = block;
        file_at_ = block + static_cast<int64_t>(filled_);
    }

    UnbufferedFile& file_;
    uint8_t buffer_[block_size];
    int64_t start_ = -1;    // the file position of buffer_[0]; -1 before the first block
    size_t filled_ = 0;     // bytes held from start_ on: the file ends where fewer
    int64_t file_at_ = -1;  // where the file's position is; -1 when unknown
};
