#include "undo.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "crc32.hpp"
#include "patch_format.hpp"
#include "small_copy.hpp"

namespace {

// The two files are read, and the undo written, in blocks of this size.
constexpr size_t block = 65536;

// Equal bytes between two differences, up to a record head's worth, go into
// one record with both: a second record would cost its head.
constexpr size_t joined_gap = record_head_width;

// The highest offset that a record's 3-byte field holds.
constexpr int64_t highest_start = largest_length;

// The undo being written, and the record being gathered: `held` bytes of the
// target from `start` on, of which the first `kept` end with a byte that the
// result lacks; the rest are equal bytes held in case the next difference
// joins the record.
}  // namespace

struct Undo {
    platform::File file;
    io_status code = io::ok;
    uint8_t out[block];
    size_t filled = 0;
    int64_t written = 0;

    bool open = false;
    bool any = false;  // whether a record was begun
    bool out_of_reach = false;
    int64_t start = 0;
    size_t held = 0;
    size_t kept = 0;
    uint8_t data[largest_record];
    uint8_t before = 0;  // the target's byte in front of the next block
};

namespace {

void write_out(Undo& u) {
    if (u.code != io::ok || u.filled == 0) return;
    size_t stored = 0;
    u.code = platform::write_block(u.file, u.out, u.filled, &stored);
    if (u.code == io::ok && stored < u.filled) u.code = io::medium_full;
    u.written += static_cast<int64_t>(stored);
    u.filled = 0;
}

void put_across(Undo& u, const uint8_t* bytes, size_t count);

// A piece of the undo; a block that it fills is written out.
inline void put(Undo& u, const uint8_t* bytes, size_t count) {
    if (count < block - u.filled) {
        copy_small(u.out + u.filled, bytes, count);
        u.filled += count;
        return;
    }
    put_across(u, bytes, count);
}

void put_across(Undo& u, const uint8_t* bytes, size_t count) {
    while (count > 0 && u.code == io::ok) {
        size_t step = std::min(count, block - u.filled);
        memcpy(u.out + u.filled, bytes, step);
        u.filled += step;
        bytes += step;
        count -= step;
        if (u.filled == block) write_out(u);
    }
}

void put_big_endian(Undo& u, int64_t value, int width) {
    uint8_t bytes[4];
    for (int k = 0; k < width; k++) bytes[k] = static_cast<uint8_t>(value >> (8 * (width - 1 - k)));
    put(u, bytes, static_cast<size_t>(width));
}

void end_record(Undo& u) {
    if (!u.open) return;
    u.open = false;
    if (u.kept == 0) {
        u.held = 0;
        return;
    }
    put_big_endian(u, u.start, offset_width);
    put_big_endian(u, static_cast<int64_t>(u.kept), size_width);
    put(u, u.data, u.kept);
    u.held = u.kept = 0;
}

// Past the highest start, a difference is reached only by a record that
// starts at or below it, and the one that starts at it reaches furthest: a
// record begins there, holding equal bytes until a difference joins it.
void begin_at_highest_start(Undo& u) {
    end_record(u);
    u.open = true;
    u.start = highest_start;
    u.held = u.kept = 0;
}

// Whether the record being gathered can take the byte at `at` next.
bool next_in_record(const Undo& u, int64_t at) {
    return u.open && at == u.start + static_cast<int64_t>(u.held) &&
           u.held < static_cast<size_t>(largest_record);
}

// A record that may reach past the highest start holds every equal byte it
// can: a difference out there is reached by this record or by none.
bool reaches_past_highest_start(const Undo& u) {
    return u.start + largest_record > highest_start + 1;
}

// `count` bytes of the target from `at` on that the result holds too.
void hold_equal(Undo& u, int64_t at, const uint8_t* bytes, size_t count) {
    if (!next_in_record(u, at)) return;
    size_t room = static_cast<size_t>(largest_record) - u.held;
    size_t gap = u.held - u.kept;
    size_t wanted = reaches_past_highest_start(u) ? room : gap < joined_gap ? joined_gap - gap : 0;
    size_t step = std::min({count, room, wanted});
    copy_small(u.data + u.held, bytes, step);
    u.held += step;
}

// The target's byte at `at`, which the result lacks; `before` is the
// target's byte in front of it. No record starts where its offset field
// would read as the marker: one starts a byte in front instead, taking that
// byte from the record before if it ends there.
void restore(Undo& u, int64_t at, uint8_t byte, uint8_t before) {
    if (next_in_record(u, at)) {
        size_t gap = u.held - u.kept;
        if (gap <= joined_gap || at > highest_start) {
            u.data[u.held++] = byte;
            u.kept = u.held;
            u.any = true;
            return;
        }
    }
    int64_t start = at == marker_offset ? at - 1 : at;
    if (start < at && u.open && u.start + static_cast<int64_t>(u.kept) == at) u.kept--;
    end_record(u);
    if (start > highest_start) {
        u.out_of_reach = true;
        return;
    }
    u.open = true;
    u.any = true;
    u.start = start;
    u.held = 0;
    if (start < at) u.data[u.held++] = before;
    u.data[u.held++] = byte;
    u.kept = u.held;
}

// A run of `count` bytes of the target that the result lacks: the record
// takes as many as it has room for at once.
void restore_run(Undo& u, int64_t at, const uint8_t* bytes, size_t count, uint8_t before) {
    while (count > 0 && !u.out_of_reach) {
        restore(u, at, bytes[0], before);
        if (u.out_of_reach) return;
        size_t step = std::min(count - 1, static_cast<size_t>(largest_record) - u.held);
        copy_small(u.data + u.held, bytes + 1, step);
        u.held += step;
        u.kept = u.held;
        before = bytes[step];
        at += static_cast<int64_t>(step + 1);
        bytes += step + 1;
        count -= step + 1;
    }
}

// How many of the first `count` bytes of `a` and `b` are equal, or differ.
size_t equal_prefix(const uint8_t* a, const uint8_t* b, size_t count) {
    size_t i = 0;
    for (uint64_t x, y; i + 8 <= count; i += 8) {
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y) break;
    }
    while (i < count && a[i] == b[i]) i++;
    return i;
}

size_t different_prefix(const uint8_t* a, const uint8_t* b, size_t count) {
    size_t i = 0;
    while (i < count && a[i] != b[i]) i++;
    return i;
}

// One block of each file from `at` on: `target_count` bytes of the target
// and `result_count` of the result. Past the result's end every byte of the
// target is one that the run cut off.
void compare(Undo& u, int64_t at, const uint8_t* target, size_t target_count, const uint8_t* result,
             size_t result_count, uint8_t* before) {
    for (size_t i = 0; i < target_count && !u.out_of_reach;) {
        int64_t here = at + static_cast<int64_t>(i);
        if (here == highest_start) begin_at_highest_start(u);
        // A run stops at the highest start, where a record begins.
        bool stops =
            here < highest_start && highest_start < at + static_cast<int64_t>(target_count);
        size_t end = stops ? static_cast<size_t>(highest_start - at) : target_count;
        size_t both = std::min(end, result_count);
        size_t same = i < both ? equal_prefix(target + i, result + i, both - i) : 0;
        if (same > 0) {
            hold_equal(u, at + static_cast<int64_t>(i), target + i, same);
            i += same;
            continue;
        }
        size_t differ = i < both ? different_prefix(target + i, result + i, both - i) : end - i;
        restore_run(u, at + static_cast<int64_t>(i), target + i, differ,
                    i > 0 ? target[i - 1] : *before);
        i += differ;
    }
    if (target_count > 0) *before = target[target_count - 1];
}

// Exactly `count` bytes from `at` on: a file shorter than it was measured
// fails as a read past its end.
io_status read_exactly(platform::File file, int64_t at, uint8_t* into, size_t count) {
    size_t got = 0;
    io_status code = read_full_at(file, at, into, count, &got);
    return code == io::ok && got < count ? io::read_past_end : code;
}

size_t block_from(int64_t at, int64_t length) {
    return at < length ? static_cast<size_t>(std::min<int64_t>(block, length - at)) : 0;
}

}  // namespace

bool undo_keeps_length(int64_t target_length, int64_t result_length) {
    return target_length <= largest_length || target_length == result_length;
}

void UndoDelete::operator()(Undo* undo) const {
    delete undo;
}

// Far too large for the stack of some systems' main threads.
UndoWriter::UndoWriter(platform::File undo) : undo_(new Undo) {
    undo_->file = undo;
    put(*undo_, reinterpret_cast<const uint8_t*>(header_text.data()), header_text.size());
}

void UndoWriter::compare(int64_t at, const uint8_t* target, size_t target_count,
                         const uint8_t* result, size_t result_count) {
    Undo& u = *undo_;
    if (u.code != io::ok || u.out_of_reach) return;
    ::compare(u, at, target, target_count, result, result_count, &u.before);
}

void UndoWriter::same(int64_t at, const uint8_t* bytes, size_t count) {
    Undo& u = *undo_;
    if (u.code != io::ok || u.out_of_reach || count == 0) return;
    u.before = bytes[count - 1];
    while (count > 0) {
        if (at == highest_start) begin_at_highest_start(u);
        // A record begins at the highest start.
        bool stops = at < highest_start && highest_start < at + static_cast<int64_t>(count);
        size_t step = stops ? static_cast<size_t>(highest_start - at) : count;
        hold_equal(u, at, bytes, step);
        at += static_cast<int64_t>(step);
        bytes += step;
        count -= step;
    }
}

bool UndoWriter::out_of_reach() const {
    return undo_->out_of_reach;
}

io_status UndoWriter::finish(int64_t target_length, int64_t result_length, UndoPass* pass) {
    Undo& u = *undo_;
    if (u.out_of_reach) {
        pass->outcome = UndoOutcome::out_of_reach;
        return u.code;
    }
    end_record(u);
    put(u, reinterpret_cast<const uint8_t*>(marker_text.data()), marker_text.size());
    if (target_length <= largest_length) put_big_endian(u, target_length, length_trailer_width);
    write_out(u);
    pass->size = u.written;
    pass->outcome =
        !u.any && target_length == result_length ? UndoOutcome::same : UndoOutcome::written;
    return u.code;
}

io_status write_undo(platform::File target, int64_t target_length, platform::File result,
                     int64_t result_length, platform::File undo, UndoPass* pass) {
    *pass = UndoPass();
    UndoWriter writer(undo);
    auto target_block = std::make_unique<uint8_t[]>(block);
    auto result_block = std::make_unique<uint8_t[]>(block);
    int64_t end = std::max(target_length, result_length);
    for (int64_t at = 0; at < end && !writer.out_of_reach(); at += static_cast<int64_t>(block)) {
        size_t target_count = block_from(at, target_length);
        size_t result_count = block_from(at, result_length);
        io_status code = read_exactly(target, at, target_block.get(), target_count);
        if (code == io::ok) code = read_exactly(result, at, result_block.get(), result_count);
        if (code != io::ok) return code;
        pass->target_crc = crc32_update(pass->target_crc, target_block.get(), target_count);
        pass->result_crc = crc32_update(pass->result_crc, result_block.get(), result_count);
        writer.compare(at, target_block.get(), target_count, result_block.get(), result_count);
    }
    return writer.finish(target_length, result_length, pass);
}
