#include "window_pass.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "crc32.hpp"
#include "patch_format.hpp"
#include "services.hpp"
#include "small_copy.hpp"

namespace {

// ---- the patch, read at positions through one block ----

class PatchBlocks {
  public:
    PatchBlocks(platform::File file, int64_t length, size_t size)
        : file_(file), length_(length), size_(size), block_(new uint8_t[size]) {}

    int64_t length() const { return length_; }
    // Whether the file read shorter than its length: it changed.
    bool changed() const { return changed_; }

    // The bytes held from `at` on, to the block's end: at least `least` of
    // them where the patch has that many, the block read anew from `at` only
    // where it holds fewer. None at the patch's end; fewer where it read
    // shorter than its length.
    Span held_from(int64_t at, size_t least) {
        if (at >= length_) return {};
        bool held = at >= start_ && at < start_ + static_cast<int64_t>(filled_);
        size_t from = held ? static_cast<size_t>(at - start_) : 0;
        if (!held || (filled_ - from < least && start_ + static_cast<int64_t>(filled_) < length_)) {
            load(at);
            from = 0;
        }
        return {block_.get() + from, filled_ - from};
    }

    // Up to `count` bytes from `at` on, at most a block, all from the block.
    Span at(int64_t at, size_t count) {
        Span held = held_from(at, count);
        return held.first(std::min(count, held.size()));
    }

  private:
    void load(int64_t at) {
        size_t wanted =
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size_), length_ - at));
        size_t got = 0;
        io_status code = read_full_at(file_, at, block_.get(), wanted, &got);
        if (code != io::ok) fatal_io_error(code);
        if (got < wanted) changed_ = true;
        start_ = at;
        filled_ = got;
    }

    platform::File file_;
    int64_t length_;
    size_t size_;
    std::unique_ptr<uint8_t[]> block_;
    int64_t start_ = 0;
    size_t filled_ = 0;
    bool changed_ = false;
};

// The longest head: offset, size, run length and value.
constexpr size_t longest_head = record_head_width + run_length_width + 1;

// ---- one window of the new file ----

// The new file's bytes from `base` on, of which records may write the first
// `reach`. A run is held back until the next record, which may cover it
// whole: a patch of runs at one place fills it once, not once a run. What
// records wrote lies within [dirty_from, dirty_to).
struct Window {
    uint8_t* bytes = nullptr;
    int64_t base = 0;
    size_t reach = 0;
    // Where the undo needs the target's bytes kept, the window's bytes are
    // the target's until the first record lands, which copies them here
    // first: a window that no record touches is copied nowhere.
    uint8_t* spare = nullptr;

    bool run_held = false;
    size_t run_from = 0, run_to = 0;
    uint8_t run_value = 0;

    size_t dirty_from = SIZE_MAX, dirty_to = 0;
};

// Where a record's bytes land in the window, if they do.
[[gnu::always_inline]] inline bool land(const Window& w, int64_t offset, int32_t size, size_t* from,
                                        size_t* to) {
    int64_t first = std::max(offset, w.base);
    int64_t end = std::min(offset + size, w.base + static_cast<int64_t>(w.reach));
    if (first >= end) return false;
    *from = static_cast<size_t>(first - w.base);
    *to = static_cast<size_t>(end - w.base);
    return true;
}

[[gnu::always_inline]] inline void fill_held_run(Window& w) {
    if (!w.run_held) return;
    memset(w.bytes + w.run_from, w.run_value, w.run_to - w.run_from);
    w.run_held = false;
}

// Before bytes land at [from, to): the held run is filled first unless they
// cover it whole.
[[gnu::always_inline]] inline void before_landing(Window& w, size_t from, size_t to) {
    if (w.spare != nullptr) {
        memcpy(w.spare, w.bytes, w.reach);
        w.bytes = w.spare;
        w.spare = nullptr;
    }
    if (w.run_held && (from > w.run_from || to < w.run_to)) fill_held_run(w);
    w.run_held = false;
    w.dirty_from = std::min(w.dirty_from, from);
    w.dirty_to = std::max(w.dirty_to, to);
}

[[gnu::always_inline]] inline void land_run(Window& w, size_t from, size_t to, uint8_t value) {
    before_landing(w, from, to);
    w.run_held = true;
    w.run_from = from;
    w.run_to = to;
    w.run_value = value;
}

// False where the patch read shorter than its length.
bool land_data(Window& w, size_t from, size_t to, PatchBlocks& patch, int64_t data_at) {
    before_landing(w, from, to);
    while (from < to) {
        Span bytes = patch.at(data_at, to - from);
        if (bytes.empty()) return false;
        memcpy(w.bytes + from, bytes.data(), bytes.size());
        from += bytes.size();
        data_at += static_cast<int64_t>(bytes.size());
    }
    return true;
}

// What the passes over the records find besides the windows' bytes: how far
// they lengthen the file, the length that follows the marker, and whether
// the records that write anything come in ascending order of offset, as
// most patches have them. Then a window's pass starts at the first record
// that reaches it and ends at the first that starts beyond it.
struct Extent {
    int64_t end = 0;        // the end of the record that reaches furthest
    int32_t cut = -1;       // the length after the marker; -1 for none
    bool ascending = true;  // found by the first pass
    int64_t resume = -1;    // where the next window's records begin, if ascending
};

// Notes a record that writes something, at `position` in the patch: how far
// it reaches, whether the records still come in ascending order, and
// whether it is the first that reaches the next window.
struct Notes {
    int64_t end;
    bool ascending;
    int64_t resume;
    int64_t last_offset;
    int64_t next_base;  // the next window's first byte

    [[gnu::always_inline]] void note(int64_t position, int32_t offset, int32_t size) {
        end = std::max(end, static_cast<int64_t>(offset) + size);
        if (offset < last_offset) ascending = false;
        last_offset = offset;
        if (resume < 0 && offset + size > next_base) resume = position;
    }
};

// Why the loop over the heads in a block stopped.
enum class BlockEnd {
    head_across,  // the next head is not whole in the block: the block is read on
    data_across,  // a record's data that lands runs past the block
    marker,       // the records end
    past_window,  // records in ascending order start past the window
    cut_short,    // a field, or a record's data, runs past the patch's end
};

// Every record of the patch, in the order they come, onto the window. The
// first pass also finds the extent and the trailer; a later one ends at
// the marker, which the first found, or, for records in ascending order,
// at the first record that starts past the window, having begun at the
// first that reaches it. A later pass that finds the patch cut short finds
// it changed. Heads are read in place from the patch's block, which is read
// on from a head that it does not hold whole, with what the loop changes
// kept in locals: the window's bytes are written through a byte pointer,
// through which any field in memory might be written too. Data across the
// block's end goes through land_data, which reads on.
PassOutcome scan(PatchBlocks& patch, Window& w, Extent* extent, bool first, size_t size) {
    const bool skip_ahead = !first && extent->ascending;
    int64_t at = skip_ahead && extent->resume >= 0 ? extent->resume : header_width;
    Notes notes{extent->end, extent->ascending, -1, 0, w.base + static_cast<int64_t>(size)};
    const int64_t window_end = w.base + static_cast<int64_t>(size);
    const int64_t reach_end = w.base + static_cast<int64_t>(w.reach);
    auto cut_short = [&] {
        return first && !patch.changed() ? PassOutcome::cut_short : PassOutcome::patch_changed;
    };
    auto stop_past_window = [&](int64_t position) {
        if (notes.resume < 0) notes.resume = position;
        fill_held_run(w);
        extent->end = notes.end;
        extent->resume = notes.resume;
        return PassOutcome::made;
    };
    for (;;) {
        Span block = patch.held_from(at, longest_head);
        const uint8_t* const start = block.data();
        const uint8_t* p = start;
        const uint8_t* const end = start + block.size();
        // Where the block ends the patch, a field it does not hold whole is
        // cut short; elsewhere the block is read on from that field.
        const bool last_block =
            at + static_cast<int64_t>(block.size()) >= patch.length() || patch.changed();
        BlockEnd why = BlockEnd::head_across;
        int64_t position = at;
        size_t from = 0, to = 0;  // of data across the block's end
        int64_t data_at = 0;
        Window lw = w;
        Notes ln = notes;
        for (;;) {
            // Negative where skipped data runs past the block.
            const ptrdiff_t left = end - p;
            if (left < static_cast<ptrdiff_t>(longest_head) && !last_block) break;
            position = at + (p - start);
            if (left < static_cast<ptrdiff_t>(offset_width)) {
                why = BlockEnd::cut_short;
                break;
            }
            int32_t offset = p[0] << 16 | p[1] << 8 | p[2];
            if (offset == marker_offset) {
                why = BlockEnd::marker;
                break;
            }
            int32_t count =
                left < static_cast<ptrdiff_t>(record_head_width) ? -1 : p[3] << 8 | p[4];
            const bool run = count == 0;
            if (count < 0 || (run && left < static_cast<ptrdiff_t>(longest_head))) {
                why = BlockEnd::cut_short;
                break;
            }
            const uint8_t* data = p + record_head_width;
            if (run) {
                count = p[5] << 8 | p[6];
                p += longest_head;
                // A run of no bytes writes nothing, and lengthens nothing.
                if (count == 0) continue;
            } else {
                if (position + record_head_width + count > patch.length()) {
                    why = BlockEnd::cut_short;
                    break;
                }
                p = data + count;
            }
            if (skip_ahead && offset >= window_end) {
                why = BlockEnd::past_window;
                break;
            }
            ln.note(position, offset, count);
            if (offset >= reach_end || offset + count <= lw.base) continue;
            land(lw, offset, count, &from, &to);
            if (run) {
                land_run(lw, from, to, data[2]);
                continue;
            }
            const uint8_t* first_byte = data + (lw.base + static_cast<int64_t>(from) - offset);
            if (first_byte + (to - from) <= end) {
                before_landing(lw, from, to);
                copy_small(lw.bytes + from, first_byte, to - from);
                continue;
            }
            why = BlockEnd::data_across;
            data_at = position + record_head_width + (first_byte - data);
            break;
        }
        w = lw;
        notes = ln;
        if (why == BlockEnd::cut_short) return cut_short();
        if (why == BlockEnd::past_window) return stop_past_window(position);
        if (why == BlockEnd::marker) {
            if (notes.resume < 0) notes.resume = position;
            at = position + offset_width;
            break;
        }
        // A record's data may run past the block: p is then past its end,
        // where the next head starts.
        at += p - start;
        if (why == BlockEnd::data_across && !land_data(w, from, to, patch, data_at)) {
            return PassOutcome::patch_changed;
        }
    }
    fill_held_run(w);
    extent->end = notes.end;
    extent->resume = notes.resume;
    if (!first) return PassOutcome::made;
    extent->ascending = notes.ascending;
    int64_t rest = patch.length() - at;
    if (rest == 0) return PassOutcome::made;
    if (rest != length_trailer_width) return PassOutcome::not_a_length;
    Span bytes = patch.at(at, length_trailer_width);
    if (bytes.size() < length_trailer_width) return PassOutcome::patch_changed;
    extent->cut = big_endian_value(bytes.data(), length_trailer_width);
    return PassOutcome::made;
}

// ---- the target, read window by window ----

// Reads the target at ascending positions, and tells holes, where the
// system can, so that a window in one is not read.
struct TargetReader {
    platform::File file;
    int64_t length = 0;
    // The next data from where the holes were last looked for, and the hole
    // after it: none known yet, so the first read looks.
    int64_t data = 0;
    int64_t hole = 0;

    // `count` bytes from `at` on into `into`; false where the target reads
    // shorter. `*in_hole` where they all lie in a hole, zeros unread.
    bool read(int64_t at, size_t count, uint8_t* into, bool* in_hole) {
        // Past the target's end, the lengthened file reads as a hole does.
        *in_hole = count == 0;
        if (count == 0) return true;
        if (at >= hole) {
            platform::find_data(file, at, length, &data, &hole);
        }
        if (at + static_cast<int64_t>(count) <= data) {
            memset(into, 0, count);
            *in_hole = true;
            return true;
        }
        size_t got = 0;
        io_status code = read_full_at(file, at, into, count, &got);
        if (code != io::ok) fatal_io_error(code);
        return got == count;
    }
};

size_t bytes_from(int64_t at, int64_t length, size_t most) {
    return at < length
               ? static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(most), length - at))
               : 0;
}

void write_at(platform::File file, int64_t at, const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    size_t stored = 0;
    io_status code =
        platform::write_block_at(file, static_cast<uint64_t>(at), bytes, count, &stored);
    if (code == io::ok && stored < count) code = io::medium_full;
    if (code != io::ok) fatal_io_error(code);
}

}  // namespace

// What a pass keeps from its first window to the rest: the buffers, the
// result's window and the target's where an undo compares the two (without
// one, the target's bytes are summed before the records land on them), the
// patch's block, and the first window's bytes, not written yet.
struct PassState {
    std::unique_ptr<uint8_t[]> result_buffer, target_buffer;
    uint8_t* result = nullptr;
    uint8_t* target = nullptr;
    PatchBlocks patch;
    TargetReader reader;
    Window first;
    Extent extent;
    size_t first_target_count = 0;
    bool first_in_hole = false;

    PassState(const WindowPass& pass, bool keeps_target)
        : result_buffer(new uint8_t[pass.window]),
          target_buffer(keeps_target ? new uint8_t[pass.window] : nullptr),
          result(result_buffer.get()),
          target(keeps_target ? target_buffer.get() : result),
          patch(pass.patch, pass.patch_length, pass.patch_block),
          reader{pass.target, pass.target_length} {}
};

void PassStateDelete::operator()(PassState* state) const {
    delete state;
}

namespace {

// One window's target bytes, summed, and the result's start from them:
// past the target's end the file is lengthened with zeros. False where the
// target reads shorter.
bool start_window(WindowPass& pass, int64_t base, size_t reach, Window* w, size_t* target_count,
                  bool* in_hole) {
    PassState& st = *pass.state;
    *target_count = bytes_from(base, pass.target_length, pass.window);
    if (!st.reader.read(base, *target_count, st.target, in_hole)) return false;
    pass.target_crc = crc32_update(pass.target_crc, st.target, *target_count);
    if (*target_count < reach) memset(st.target + *target_count, 0, reach - *target_count);
    *w = Window{st.target, base, reach};
    if (st.target != st.result) w->spare = st.result;
    return true;
}

// Both files' bytes of a window to the undo: outside what records wrote they
// are alike, and only the bytes a record being gathered takes are looked at.
// Past the result's end, the target's bytes are ones the run cut off.
void hand_to_undo(UndoWriter& undo, const Window& w, const uint8_t* target, size_t target_count,
                  size_t result_count) {
    size_t both = std::min(target_count, result_count);
    size_t from = std::min(w.dirty_from, both);
    size_t to = std::clamp(w.dirty_to, from, both);
    undo.same(w.base, target, from);
    undo.compare(w.base + static_cast<int64_t>(from), target + from, to - from, w.bytes + from,
                 to - from);
    undo.same(w.base + static_cast<int64_t>(to), target + to, both - to);
    if (target_count > both) {
        undo.compare(w.base + static_cast<int64_t>(both), target + both, target_count - both,
                     w.bytes + both, 0);
    }
}

// The window's result bytes summed, handed to the undo, and written from
// the window, where the sums put them in the cache: where the new file
// shares the target's extents, only what records changed. A window that no
// record touched in a hole of the target stays a hole.
bool end_window(WindowPass& pass, const Window& w, size_t target_count, bool in_hole) {
    PassState& st = *pass.state;
    const uint8_t* result = w.bytes;
    size_t result_count = bytes_from(w.base, pass.result_length, pass.window);
    pass.result_crc = crc32_update(pass.result_crc, result, result_count);
    bool clean = w.dirty_from >= w.dirty_to;
    if (pass.undo) {
        hand_to_undo(*pass.undo, w, st.target, target_count, result_count);
        if (pass.undo->out_of_reach()) return false;
    }
    if (pass.holds_target) {
        size_t to = std::min(w.dirty_to, result_count);
        if (w.dirty_from < to) {
            write_at(pass.result, w.base + static_cast<int64_t>(w.dirty_from),
                     result + w.dirty_from, to - w.dirty_from);
        }
    } else if (clean && in_hole) {
        return true;
    } else {
        write_at(pass.result, w.base, result, result_count);
    }
    return true;
}

}  // namespace

PassOutcome check_patch(WindowPass& pass, bool keeps_target) {
    pass.state.reset(new PassState(pass, keeps_target));
    PassState& st = *pass.state;
    // The records' reach in the first window is all of it until the
    // result's length is known.
    if (!start_window(pass, 0, pass.window, &st.first, &st.first_target_count, &st.first_in_hole)) {
        return PassOutcome::target_changed;
    }
    Extent& extent = st.extent;
    PassOutcome scanned = scan(st.patch, st.first, &extent, true, pass.window);
    if (scanned != PassOutcome::made) return scanned;
    int64_t length = std::max(pass.target_length, extent.end);
    if (extent.cut >= 0 && length > extent.cut) length = extent.cut;
    pass.result_length = length;
    return PassOutcome::made;
}

PassOutcome make_result(WindowPass& pass) {
    PassState& st = *pass.state;
    if (pass.share_extents && !pass.holds_target) {
        io_status code = platform::share_extents(pass.target, pass.result, &pass.holds_target);
        if (code != io::ok) fatal_io_error(code);
    }
    if (!end_window(pass, st.first, st.first_target_count, st.first_in_hole)) {
        return PassOutcome::out_of_reach;
    }
    const int64_t size = static_cast<int64_t>(pass.window);
    int64_t end = std::max(pass.target_length, pass.result_length);
    for (int64_t base = size; base < end; base += size) {
        Window w;
        size_t target_count = 0;
        bool in_hole = false;
        if (!start_window(pass, base, bytes_from(base, pass.result_length, pass.window), &w,
                          &target_count, &in_hole)) {
            return PassOutcome::target_changed;
        }
        PassOutcome scanned = scan(st.patch, w, &st.extent, false, pass.window);
        if (scanned != PassOutcome::made) return scanned;
        if (!end_window(pass, w, target_count, in_hole)) return PassOutcome::out_of_reach;
    }
    io_status code = platform::set_length(pass.result, pass.result_length);
    if (code != io::ok) fatal_io_error(code);
    return st.patch.changed() ? PassOutcome::patch_changed : PassOutcome::made;
}
