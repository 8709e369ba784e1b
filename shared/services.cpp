// The services above the platform: buffering, the console and its numbers,
// the arguments and the two stops. Nothing here calls the operating system
// directly.
#include "services.hpp"

#include <atomic>
#include <cstring>

namespace {

int saved_argc = 0;
char** saved_argv = nullptr;

// Console output waits here unless standard output is a device. The handler
// of the ending signals writes it out too, so the main thread changes it only
// while the signals are deferred. Within that, a byte is stored before the
// count that covers it (release), and the handler reads the count before the
// bytes (acquire); a write-out takes the count to 0 before it starts, so that
// no byte goes out twice.
uint8_t console_buffer[console_buffer_size];
std::atomic<size_t> console_filled{0};
static_assert(std::atomic<size_t>::is_always_lock_free);
bool console_direct = false;

// A write that stored fewer bytes than asked found the medium full.
io_status full_if_short(io_status code, size_t stored, size_t count) {
    return code == io::ok && stored < count ? io::medium_full : code;
}

// Writes out the console buffer and returns the I/O code of the attempt. The
// caller has deferred the signals, or is their handler.
io_status write_out_console() {
    size_t count = console_filled.exchange(0, std::memory_order_acquire);
    if (count == 0) return io::ok;
    size_t stored = 0;
    io_status code = platform::console_write(console_buffer, count, &stored);
    return full_if_short(code, stored, count);
}

io_status flush_console() {
    platform::defer_signals();
    io_status code = write_out_console();
    platform::allow_signals();
    return code;
}

// Closing counts as done whatever the platform says; a failure still stops.
void close_guarded(platform::File& file, const Here& here) {
    io_status code = platform::close_file(file);
    file.handle = -1;
    if (code != io::ok) fatal_io_error(code, here);
}

void close_guarded(platform::OwnedFile& file, const Here& here) {
    io_status code = platform::close_file(file.release());
    if (code != io::ok) fatal_io_error(code, here);
}

platform::FileState state_of(platform::File file, const Here& here) {
    platform::FileState state;
    io_status code = platform::file_state(file, &state);
    if (code != io::ok) fatal_io_error(code, here);
    return state;
}

// ---- the new file of the output ----

// The output whose new file is not in place yet: what every ending but a
// completion removes, an interrupt's included. It is set to an output only
// while that output's new name is complete, and cleared before the name
// changes.
std::atomic<const platform::Output*> pending_output{nullptr};
static_assert(std::atomic<const platform::Output*>::is_always_lock_free);

// Clears the pending output if it is this one.
void forget_pending(const platform::Output* output) {
    const platform::Output* expected = output;
    if (expected != nullptr) pending_output.compare_exchange_strong(expected, nullptr);
}

// A hidden name beside the target that starts with the target's own name
// and ends in 64 random bits, 16 hex digits, drawn afresh for each try: no
// other process can plant files ahead under the names a run will want. The
// target's part is kept short enough for the longest names file systems take.
std::string hidden_name(const std::string& target) {
    static const char digits[] = "0123456789abcdef";
    std::string name(1, '.');
    name.append(target, 0, 200);
    name.append(".kelvorn-");
    uint64_t bits = platform::random_bits();
    for (int shift = 60; shift >= 0; shift -= 4) name += digits[(bits >> shift) & 0xF];
    return name;
}

// Tries before a run gives up as on any failed create: a name that is taken
// try after try says that something other than chance is at work.
constexpr int most_tries = 16;

// Creates the new file under a hidden name that is free. It is pending only
// once the exclusive create has made it ours: a name that was taken holds
// another's file, which no ending may remove. The signals wait from the
// create to the registration, so that none falls between.
io_status create_new_file(platform::Output& output, platform::OwnedFile* file) {
    for (int attempt = 1;; attempt++) {
        std::string name = hidden_name(platform::target_name(output));
        bool taken = false;
        platform::defer_signals();
        io_status code = platform::create_new_file(&output, name, file, &taken);
        if (code == io::ok) pending_output.store(&output);
        platform::allow_signals();
        if (code == io::ok || !taken || attempt == most_tries) return code;
    }
}

// Reads until `count` bytes are in or the file ends.
io_status read_full(platform::File file, uint8_t* data, size_t count, size_t* got) {
    *got = 0;
    while (*got < count) {
        size_t received = 0;
        io_status code = platform::read_block(file, data + *got, count - *got, &received);
        if (code != io::ok) return code;
        if (received == 0) break;
        *got += received;
    }
    return io::ok;
}

// The two files compared in pieces far larger than a block: an SPI patch may
// hold megabytes, and the comparison is no stream of the programs.
constexpr size_t compare_piece = 16384;
uint8_t old_piece[compare_piece];
uint8_t new_piece[compare_piece];

// Whether the old file may go for the new one: it is empty, or it holds the
// same bytes. Each is read once at most, the new one from its start.
io_status empty_or_same(platform::File old, platform::File replacement, bool* result) {
    platform::FileState old_state, new_state;
    io_status code = platform::file_state(old, &old_state);
    if (code == io::ok) code = platform::file_state(replacement, &new_state);
    if (code != io::ok || old_state.length == 0 || old_state.length != new_state.length) {
        *result = old_state.length == 0;
        return code;
    }
    code = platform::seek(replacement, 0);
    *result = true;
    while (code == io::ok && *result) {
        size_t got_old = 0, got_new = 0;
        code = read_full(old, old_piece, compare_piece, &got_old);
        if (code == io::ok) code = read_full(replacement, new_piece, compare_piece, &got_new);
        if (code != io::ok || (got_old == 0 && got_new == 0)) break;
        *result = got_old == got_new && memcmp(old_piece, new_piece, got_old) == 0;
    }
    return code;
}

// What the handler of the ending signals does before the process ends: a
// failure changes nothing.
void clean_up_on_interrupt() {
    write_out_console();
    remove_pending_output();
}

void console_put(const uint8_t* data, size_t count, const Here& here) {
    if (console_direct) {
        size_t stored = 0;
        // A device that takes fewer bytes than offered is not a failure.
        io_status code = platform::console_write(data, count, &stored);
        if (code != io::ok) fatal_io_error(code, here);
        return;
    }
    // A failed write-out stops at once; the bytes after it are not stored.
    io_status code = io::ok;
    platform::defer_signals();
    for (size_t i = 0; i < count && code == io::ok; i++) {
        size_t filled = console_filled.load(std::memory_order_relaxed);
        console_buffer[filled] = data[i];
        console_filled.store(filled + 1, std::memory_order_release);
        if (filled + 1 == console_buffer_size) code = write_out_console();
    }
    platform::allow_signals();
    if (code != io::ok) fatal_io_error(code, here);
}

// Source modules as the fatal line numbers them. A location names the
// module that made the failing call and the line in it.
struct Module {
    const char* path_end;
    int number;
};
constexpr Module modules[] = {
#define KELVORN_MODULE(number, path_end, what) {path_end, number},
#include "modules.def"
#undef KELVORN_MODULE
};

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Compilers that name files with backslashes still match the module paths.
bool ends_with(const char* text, const char* end) {
    size_t n = strlen(text), m = strlen(end);
    if (n < m) return false;
    const char* tail = text + n - m;
    for (size_t i = 0; i < m; i++) {
        bool same = tail[i] == end[i] || (is_separator(tail[i]) && is_separator(end[i]));
        if (!same) return false;
    }
    return n == m || is_separator(tail[-1]);
}

void append_hex4(std::string& out, unsigned value) {
    static const char digits[] = "0123456789ABCDEF";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}

// ---- a file of the run's own beside the output ----

// The side file that the stops remove, as pending_output is the output's.
std::atomic<const platform::SideFile*> pending_side{nullptr};
static_assert(std::atomic<const platform::SideFile*>::is_always_lock_free);

// The ending of a stop or a signal: the side file goes unless the output's
// new file has been renamed into place, for then the side file is what the
// run promised to leave. Only does what a signal handler may.
void remove_side_file_unless_placed() {
    const platform::SideFile* side = pending_side.exchange(nullptr);
    const platform::Output* output = pending_output.load();
    if (side != nullptr && (output == nullptr || platform::new_file_pending(*output))) {
        platform::remove_side_file(*side);
    }
}

}  // namespace

io_status read_full_at(platform::File file, int64_t position, uint8_t* data, size_t count,
                       size_t* got) {
    *got = 0;
    while (*got < count) {
        size_t received = 0;
        io_status code = platform::read_block_at(file, static_cast<uint64_t>(position) + *got,
                                                 data + *got, count - *got, &received);
        if (code != io::ok) return code;
        if (received == 0) break;
        *got += received;
    }
    return io::ok;
}

// ---- console, arguments, process ----

void start_services(int argc, char** argv) {
    saved_argc = argc;
    saved_argv = argv;
    // The signals are caught first, so that none ends the run before its
    // console buffer is written out. An abort only removes the new file: it
    // is never deferred, so the console buffer may be in mid-change then.
    platform::catch_interrupt(clean_up_on_interrupt, remove_pending_output);
    console_direct = platform::console_is_device();
    // After the console's kind is known: a closed standard output stays
    // buffered, and its first write-out fails where it always has.
    io_status code = platform::fill_standard_descriptors();
    if (code != io::ok) fatal_io_error(code);
}

void console_write(const std::string& text, Here here) {
    console_put(reinterpret_cast<const uint8_t*>(text.data()), text.size(), here);
}

void console_write_number(int64_t value, Here here) {
    console_write(std::to_string(value), here);
}

void console_end_line(Here here) {
    console_write("\r\n", here);
}

void console_line(const std::string& text, Here here) {
    console_write(text, here);
    console_end_line(here);
}

void console_rule(Here here) {
    console_line(std::string(75, '-'), here);
}

Asked asked_of_program() {
    if (argument_count() != 1) return Asked::run;
    std::string only = argument(1);
    if (only == "--version") return Asked::version;
    if (only == "--help" || only == "-h") return Asked::help;
    return Asked::run;
}

int argument_count() {
    return saved_argc > 0 ? saved_argc - 1 : 0;
}

std::string argument(int n) {
    if (n < 1 || n > argument_count()) return "";
    return saved_argv[n];
}

void remove_pending_output() {
    remove_side_file_unless_placed();
    const platform::Output* output = pending_output.exchange(nullptr);
    if (output != nullptr) platform::remove_new_file(*output);
}

void stop_program(int status) {
    flush_console();  // a failure here changes nothing: the status stands
    // From here the run ends with its own status, whatever arrives.
    platform::defer_signals();
    remove_pending_output();
    platform::exit_process(status);
}

void line_stop(const std::string& line, int status, Here here) {
    console_line(line, here);
    stop_program(status);
}

int module_number(const char* file_name) {
    for (const Module& m : modules) {
        if (ends_with(file_name, m.path_end)) return m.number;
    }
    return 0;
}

void fatal_io_error(io_status code, Here here) {
    flush_console();
    std::string line = "Runtime error ";
    line += static_cast<char>('0' + code / 100);
    line += static_cast<char>('0' + code / 10 % 10);
    line += static_cast<char>('0' + code % 10);
    line += " at ";
    append_hex4(line, static_cast<unsigned>(module_number(here.file_name())));
    line += ':';
    append_hex4(line, here.line() & 0xFFFF);
    line += ".\r\n";
    size_t stored = 0;
    platform::console_write(reinterpret_cast<const uint8_t*>(line.data()), line.size(), &stored);
    // Deferred until the exit, as stop_program defers them.
    platform::defer_signals();
    remove_pending_output();
    platform::exit_process(code);
}

// ---- ByteReader ----

io_status ByteReader::open(const std::string& name) {
    filled_ = next_ = 0;
    ran_out_ = false;
    return platform::open_file(name, Access::read_only, FileKind::stream, &file_);
}

uint8_t ByteReader::refill(Here here) {
    if (at_end(here)) {
        ran_out_ = true;
        return end_of_file_byte;
    }
    return buffer_[next_++];
}

platform::FileState ByteReader::state(Here here) {
    return state_of(file_, here);
}

void ByteReader::close(Here here) {
    close_guarded(file_, here);
}

// ---- ByteWriter ----

// An open file that it leaves behind is closed, as an abandoned one. The
// output is forgotten while the signals wait, so that a handler on a thread
// of its own (Windows) never holds one that is freed meanwhile.
ByteWriter::~ByteWriter() {
    platform::defer_signals();
    forget_pending(output_.get());
    platform::allow_signals();
}

io_status ByteWriter::create(const std::string& name) {
    filled_ = 0;
    at_ = -1;
    platform::defer_signals();
    forget_pending(output_.get());
    platform::allow_signals();
    output_.reset();
    file_.reset();
    io_status code = platform::open_output(name, &output_, &file_);
    if (code == io::ok && output_) code = create_new_file(*output_, &file_);
    if (code != io::ok) output_.reset();
    return code;
}

void ByteWriter::write_bytes(const std::string& bytes, Here here) {
    write_span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), here);
}

// What a span holds past the block that it filled: a full block is written
// out at once, before the next byte comes.
void ByteWriter::write_across(const uint8_t* bytes, size_t count, Here here) {
    while (count > 0) {
        size_t step = count < room() ? count : room();
        memcpy(buffer_ + filled_, bytes, step);
        filled_ += step;
        bytes += step;
        count -= step;
        if (filled_ == block_size) write_full_block(here);
    }
}

int64_t ByteWriter::write_rest_of(UnbufferedFile& source, Here here) {
    seek_to_buffer_start(here);
    int64_t copied = 0;
    io_status code =
        platform::copy_blocks(source.file_, file_.get(), buffer_, block_size, &filled_, &copied);
    if (code != io::ok) fatal_io_error(code, here);
    return copied;
}

// The bytes of a block are gone from the buffer before it is written, so a
// failed block is not kept.
io_status ByteWriter::write_buffer() {
    size_t count = filled_;
    filled_ = 0;
    if (count == 0) return io::ok;
    size_t stored = 0;
    io_status code = io::ok;
    if (at_ < 0) {
        code = platform::write_block(file_.get(), buffer_, count, &stored);
    } else {
        code = platform::write_block_at(file_.get(), static_cast<uint64_t>(at_), buffer_, count,
                                        &stored);
        at_ += static_cast<int64_t>(stored);
    }
    return full_if_short(code, stored, count);
}

void ByteWriter::write_out(Here here) {
    io_status code = write_buffer();
    if (code != io::ok) fatal_io_error(code, here);
}

// A failed step stops the run; the new file is closed first, and whatever
// its close says, the failure of the step is the one reported.
void ByteWriter::close_and_stop(io_status code, Here here) {
    file_.reset();
    fatal_io_error(code, here);
}

void ByteWriter::seek(int64_t position, Here here) {
    write_out(here);
    at_ = position;
}

// Makes the file position the one the buffer's first byte goes to, for the
// calls that work at the file position.
void ByteWriter::seek_to_buffer_start(Here here) {
    if (at_ < 0) return;
    io_status code = platform::seek(file_.get(), static_cast<uint64_t>(at_));
    if (code != io::ok) fatal_io_error(code, here);
    at_ = -1;
}

void ByteWriter::set_length_here(Here here) {
    write_out(here);
    seek_to_buffer_start(here);
    io_status code = platform::set_length_here(file_.get());
    if (code != io::ok) fatal_io_error(code, here);
}

bool ByteWriter::holds_file(platform::FileState* state, Here here) {
    if (!output_) return false;
    platform::NameHolds holding = platform::NameHolds::nothing;
    platform::File old;
    io_status code = platform::open_under_name(*output_, &holding, &old);
    if (code != io::ok) fatal_io_error(code, here);
    if (holding != platform::NameHolds::regular_file) return false;
    code = platform::file_state(old, state);
    io_status closed = platform::close_file(old);
    if (code == io::ok) code = closed;
    if (code != io::ok) fatal_io_error(code, here);
    return true;
}

// What the output's name holds before the turn, and so what the new file
// may do there: take a free name, replace a file, or nothing at all.
struct ByteWriter::Found {
    platform::NameHolds holds = platform::NameHolds::nothing;
    bool replaceable = false;      // whether the new file may take the name
    platform::FileState replaced;  // of the file found, when it is a regular one

    bool existing() const { return holds != platform::NameHolds::nothing; }
    bool regular() const { return holds == platform::NameHolds::regular_file; }
};

// What the name holds: nothing, a regular file (opened as `old`, with its
// state), or something else, which no new file replaces.
io_status ByteWriter::look_at_name(Found* found, platform::File* old) {
    io_status code = platform::open_under_name(*output_, &found->holds, old);
    if (code != io::ok || !found->regular()) return code;
    return platform::file_state(*old, &found->replaced);
}

// The new file takes over the owner, group, attributes and rights of the
// file it is to replace; under a free name it gets a new file's rights.
io_status ByteWriter::set_rights_for(const Found& found, platform::File old) {
    if (found.regular()) return platform::copy_owner_and_rights(old, file_.get());
    return found.existing() ? io::ok : platform::set_new_file_rights(file_.get());
}

// Whether the new file may take the name. A free name takes it, unless the
// new file was made from the file that the name held: that file is gone,
// and the result would stand where nothing is to be replaced. The source,
// unchanged, needs no comparison; any other file must be empty or the new
// one byte for byte.
io_status ByteWriter::compare_with(const platform::FileState* source, platform::File old,
                                   Found* found) {
    found->replaceable = false;
    if (!found->existing()) {
        found->replaceable = source == nullptr;
        return io::ok;
    }
    if (!found->regular()) return io::ok;
    if (source != nullptr && found->replaced == *source) {
        found->replaceable = true;
        return io::ok;
    }
    return empty_or_same(old, file_.get(), &found->replaceable);
}

// Within the turn, the last look and the rename and nothing else. From the
// rename on, the run goes to its ending lines whatever signal comes
// (rename_if_unchanged holds them back).
Commit ByteWriter::rename_in_turn(const Found& found, Here here) {
    bool given = false;
    io_status code = platform::lock_for_rename(output_.get(), &given);
    if (code != io::ok) fatal_io_error(code, here);
    if (!given) return Commit::no_turn;
    bool changed = false;
    code = platform::rename_if_unchanged(*output_, found.existing() ? &found.replaced : nullptr,
                                         &changed);
    if (code != io::ok) fatal_io_error(code, here);
    if (!changed) forget_pending(output_.get());
    platform::unlock_after_rename(output_.get());
    return changed ? Commit::refused : Commit::done;
}

Commit ByteWriter::commit(Here here) {
    return commit_after(nullptr, here);
}

Commit ByteWriter::commit_over(const platform::FileState& source, Here here) {
    return commit_after(&source, here);
}

// What the name holds is judged at the first look: a change found at the
// last look is the file patched in place changed or gone, which is refused
// at once, or another file under the name, which is looked at and compared
// again in its turn, as one found at the first look is. A name that keeps
// changing so is someone else's to settle.
constexpr int most_rounds = 10;

// The steps of a commit, in order: the new file complete; the name looked
// at and the new file given its rights; the new file flushed with them, so
// that the flush, which takes its time, lies before the last look and not
// between it and the rename; any comparison; then, in the turn, the last
// look and the rename.
Commit ByteWriter::commit_after(const platform::FileState* source, Here here) {
    io_status code = write_buffer();
    if (code != io::ok) close_and_stop(code, here);
    if (!output_) {
        close_guarded(file_, here);
        return Commit::done;
    }
    for (int round = 1;; round++) {
        Found found;
        platform::File old;
        code = look_at_name(&found, &old);
        if (code == io::ok) code = set_rights_for(found, old);
        if (code == io::ok) code = platform::sync_file(file_.get());
        if (code == io::ok) code = compare_with(source, old, &found);
        if (found.regular()) {
            io_status closed = platform::close_file(old);
            if (code == io::ok) code = closed;
        }
        if (code != io::ok) close_and_stop(code, here);
        if (!found.replaceable) {
            discard();
            return Commit::refused;
        }
        close_guarded(file_, here);
        Commit result = rename_in_turn(found, here);
        bool was_source = source != nullptr && found.regular() && found.replaced == *source;
        if (result != Commit::refused || was_source || round == most_rounds) {
            if (result != Commit::done) discard();
            forget_pending(output_.get());
            // A discarded output is gone; one put in place keeps its names.
            if (output_) platform::close_output(output_.get());
            return result;
        }
        code = platform::reopen_new_file(*output_, &file_);
        if (code != io::ok) fatal_io_error(code, here);
    }
}

// The new file goes before it is forgotten, so that an interrupt in between
// removes it at worst once more.
void ByteWriter::discard() {
    filled_ = 0;
    at_ = -1;
    file_.reset();
    if (!output_) return;
    platform::remove_new_file(*output_);
    platform::defer_signals();
    forget_pending(output_.get());
    platform::allow_signals();
    output_.reset();
}

// ---- UnbufferedFile ----

io_status UnbufferedFile::open(const std::string& name, Access access, FileKind kind) {
    // An unbuffered file is sought, which a FIFO cannot be: it never waits for one.
    if (kind == FileKind::stream) kind = FileKind::any_file;
    return platform::open_file(name, access, kind, &file_);
}

int64_t UnbufferedFile::size(Here here) {
    return state_of(file_, here).length;
}

void UnbufferedFile::seek(int64_t position, Here here) {
    io_status code = platform::seek(file_, static_cast<uint64_t>(position));
    if (code != io::ok) fatal_io_error(code, here);
}

uint8_t UnbufferedFile::read_byte(Here here) {
    uint8_t byte = 0;
    size_t received = 0;
    io_status code = platform::read_block(file_, &byte, 1, &received);
    if (code == io::ok && received == 0) code = io::read_past_end;
    if (code != io::ok) fatal_io_error(code, here);
    return byte;
}

platform::FileState UnbufferedFile::state(Here here) {
    return state_of(file_, here);
}

size_t UnbufferedFile::read_block(uint8_t* bytes, size_t count, Here here) {
    size_t received = 0;
    io_status code = platform::read_block(file_, bytes, count, &received);
    if (code != io::ok) fatal_io_error(code, here);
    return received;
}

void UnbufferedFile::sync(Here here) {
    io_status code = platform::sync_file(file_);
    if (code != io::ok) fatal_io_error(code, here);
}

void UnbufferedFile::truncate_here(Here here) {
    io_status code = platform::set_length_here(file_);
    if (code != io::ok) fatal_io_error(code, here);
}

void UnbufferedFile::close(Here here) {
    close_guarded(file_, here);
}

// ---- a file of the run's own beside the output ----

// Hidden names as the output's new file has them, tried in the same way; the
// signals wait from the create to the registration, so that none falls
// between.
io_status create_side_file(const ByteWriter& beside, const std::string& name,
                           platform::SideFile* side) {
    io_status code = platform::keep_place(beside.output(), side);
    for (int attempt = 1; code == io::ok; attempt++) {
        side->name = hidden_name(name);
        bool taken = false;
        platform::defer_signals();
        code = platform::create_side_file(side, &taken);
        if (code == io::ok) pending_side.store(side);
        platform::allow_signals();
        if (code == io::ok) return code;
        if (!taken || attempt == most_tries) break;
        code = io::ok;
    }
    platform::release_place(side);
    return code;
}

// The name changes while the signals wait, so that a handler removes the
// file under the name it has.
io_status claim_side_file(platform::SideFile* side, const std::string& name, bool* taken) {
    platform::defer_signals();
    io_status code = platform::claim_name(side, name, taken);
    platform::allow_signals();
    return code;
}

void remove_side_file() {
    platform::defer_signals();
    const platform::SideFile* side = pending_side.exchange(nullptr);
    if (side != nullptr) platform::remove_side_file(*side);
    platform::allow_signals();
}

void keep_side_file() {
    pending_side.store(nullptr);
}

// ---- ByteWriter: the new file read before the commit ----

platform::File ByteWriter::complete_file(Here here) {
    write_out(here);
    return file_.get();
}
