// The services above the platform: buffering, the console, numbers, names
// and the two stops. Nothing here calls the operating system directly.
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
uint8_t console_buffer[block_size];
std::atomic<size_t> console_held{0};
static_assert(std::atomic<size_t>::is_always_lock_free);
bool console_direct = false;

// A write that stored fewer bytes than asked found the medium full.
io_status full_if_short(io_status code, size_t stored, size_t count) {
    return code == io::ok && stored < count ? io::medium_full : code;
}

// Writes out the console buffer and returns the I/O code of the attempt. The
// caller has deferred the signals, or is their handler.
io_status write_out_console() {
    size_t count = console_held.exchange(0, std::memory_order_acquire);
    if (count == 0) return io::ok;
    size_t stored = 0;
    io_status code = platform::console_write(console_buffer, count, &stored);
    return full_if_short(code, stored, count);
}

// What the handler of the ending signals writes: a failure changes nothing.
void flush_console_on_interrupt() {
    write_out_console();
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

platform::FileState state_of(platform::File file, const Here& here) {
    platform::FileState state;
    io_status code = platform::file_state(file, &state);
    if (code != io::ok) fatal_io_error(code, here);
    return state;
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
        size_t held = console_held.load(std::memory_order_relaxed);
        console_buffer[held] = data[i];
        console_held.store(held + 1, std::memory_order_release);
        if (held + 1 == block_size) code = write_out_console();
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

}  // namespace

// ---- console, arguments, process ----

void start_services(int argc, char** argv) {
    saved_argc = argc;
    saved_argv = argv;
    // The signals are caught first, so that none ends the run before its
    // console buffer is written out.
    platform::catch_interrupt(flush_console_on_interrupt);
    console_direct = platform::console_is_device();
}

void console_write(const std::string& text, Here here) {
    console_put(reinterpret_cast<const uint8_t*>(text.data()), text.size(), here);
}

void console_write_number(int64_t value, Here here) {
    char digits[24];
    size_t n = 0;
    // Work on the negative side so that the lowest value needs no special case.
    int64_t rest = value < 0 ? value : -value;
    do {
        digits[n++] = static_cast<char>('0' - rest % 10);
        rest /= 10;
    } while (rest != 0);
    std::string text = value < 0 ? "-" : "";
    while (n > 0) text += digits[--n];
    console_write(text, here);
}

void console_end_line(Here here) {
    console_write("\r\n", here);
}

void console_line(const std::string& text, Here here) {
    console_write(text, here);
    console_end_line(here);
}

std::string upper_case(const std::string& text) {
    std::string result = text;
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    }
    return result;
}

int argument_count() {
    return saved_argc > 0 ? saved_argc - 1 : 0;
}

std::string cut_text(std::string text) {
    if (text.size() > max_text) text.resize(max_text);
    return text;
}

std::string argument(int n) {
    if (n < 1 || n > argument_count()) return "";
    return saved_argv[n];
}

void stop_program(int status) {
    flush_console();  // a failure here changes nothing: the status stands
    platform::exit_process(status);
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
    platform::exit_process(code);
}

// ---- ByteReader ----

io_status ByteReader::open(const std::string& name) {
    filled_ = next_ = 0;
    ran_out_ = false;
    return platform::open_file(name, platform::Access::read_only, &file_);
}

// Nothing is remembered of the end: the next call asks the file again.
bool ByteReader::at_end(Here here) {
    if (next_ < filled_) return false;
    size_t received = 0;
    io_status code = platform::read_block(file_, buffer_, block_size, &received);
    if (code != io::ok) fatal_io_error(code, here);
    filled_ = received;
    next_ = 0;
    return filled_ == 0;
}

// The span that reaches beyond the block held, block by block.
void ByteReader::skip_across(int64_t count, Here here) {
    while (count > 0) {
        size_t most = count < static_cast<int64_t>(block_size) ? count : block_size;
        count -= read_span(most, here).count;
    }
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

io_status ByteWriter::create(const std::string& name) {
    held_ = 0;
    return platform::create_output(name, &file_, &replacing_);
}

void ByteWriter::write_bytes(const std::string& bytes, Here here) {
    write_span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), here);
}

// A full block is written out at once, before the next byte comes, as
// write_byte does it.
void ByteWriter::write_across(const uint8_t* bytes, size_t count, Here here) {
    while (count > 0) {
        size_t step = count < room() ? count : room();
        memcpy(buffer_ + held_, bytes, step);
        held_ += step;
        bytes += step;
        count -= step;
        if (held_ == block_size) write_out(here);
    }
}

// The bytes of a block are gone from the buffer before it is written, so a
// failed block is not kept.
io_status ByteWriter::write_held() {
    size_t count = held_;
    held_ = 0;
    if (count == 0) return io::ok;
    size_t stored = 0;
    io_status code = platform::write_block(file_, buffer_, count, &stored);
    return full_if_short(code, stored, count);
}

void ByteWriter::write_out(Here here) {
    io_status code = write_held();
    if (code != io::ok) fatal_io_error(code, here);
}

// The file is closed even when what came before failed; that failure wins.
void ByteWriter::close_after(io_status code, Here here) {
    if (code != io::ok) {
        platform::close_file(file_);
        file_.handle = -1;
        fatal_io_error(code, here);
    }
    close_guarded(file_, here);
}

void ByteWriter::close(Here here) {
    close_after(write_held(), here);
}

void ByteWriter::discard() {
    held_ = 0;
    if (file_.handle != -1) platform::close_file(file_);
    file_.handle = -1;
    if (replacing_) platform::discard_output();
}

void ByteWriter::commit(Here here) {
    io_status code = write_held();
    if (code == io::ok && replacing_) code = platform::sync_file(file_);
    close_after(code, here);
    // The SPI patch is complete: the run goes on to its ending lines.
    platform::hold_signals();
    if (!replacing_) return;
    code = platform::put_in_place();
    if (code != io::ok) fatal_io_error(code, here);
}

// ---- RecordFile ----

io_status RecordFile::open(const std::string& name, Accept accept) {
    platform::Access access = accept == Accept::regular_file ? platform::Access::read_write_regular
                                                             : platform::Access::read_write;
    return platform::open_file(name, access, &file_);
}

int64_t RecordFile::size(Here here) {
    int64_t length = 0;
    io_status code = platform::file_length(file_, &length);
    if (code != io::ok) fatal_io_error(code, here);
    return length;
}

void RecordFile::seek(int64_t position, Here here) {
    uint64_t offset = position < 0 ? static_cast<uint32_t>(position) : position;
    io_status code = platform::seek(file_, offset);
    if (code != io::ok) fatal_io_error(code, here);
}

uint8_t RecordFile::read_byte(Here here) {
    uint8_t byte = 0;
    size_t received = 0;
    io_status code = platform::read_block(file_, &byte, 1, &received);
    if (code == io::ok && received == 0) code = io::read_past_end;
    if (code != io::ok) fatal_io_error(code, here);
    return byte;
}

platform::FileState RecordFile::state(Here here) {
    return state_of(file_, here);
}

size_t RecordFile::read_block(uint8_t* bytes, size_t count, Here here) {
    size_t received = 0;
    io_status code = platform::read_block(file_, bytes, count, &received);
    if (code != io::ok) fatal_io_error(code, here);
    return received;
}

void RecordFile::sync(Here here) {
    io_status code = platform::sync_file(file_);
    if (code != io::ok) fatal_io_error(code, here);
}

void RecordFile::truncate_here(Here here) {
    io_status code = platform::set_length_here(file_);
    if (code != io::ok) fatal_io_error(code, here);
}

void RecordFile::close(Here here) {
    close_guarded(file_, here);
}

// ---- PositionedReader ----

Span PositionedReader::read_at(int64_t position, size_t most, Here here) {
    int64_t block = position - position % static_cast<int64_t>(block_size);
    if (!loaded_ || block != start_) {
        if (file_at_ != block) file_.seek(block, here);
        // A regular file gives a whole block unless it ends in it.
        filled_ = file_.read_block(buffer_, block_size, here);
        start_ = block;
        file_at_ = block + static_cast<int64_t>(filled_);
        loaded_ = true;
    }
    size_t from = static_cast<size_t>(position - start_);
    if (from >= filled_) return {buffer_, 0};
    size_t count = filled_ - from < most ? filled_ - from : most;
    return {buffer_ + from, count};
}
