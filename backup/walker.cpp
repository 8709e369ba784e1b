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

// What an IPS record writes over the bytes that copy_original copies.
struct Overwrite {
    enum class Kind { not_compared, data, run } kind;
    uint8_t value = 0;  // of a run
};

// Whether a run of the program file's bytes equals what a run-length record
// writes over it.
bool all_equal(const uint8_t* original, size_t count, uint8_t value) {
    for (size_t i = 0; i < count; i++) {
        if (original[i] != value) return false;
    }
    return true;
}

// Copies `count` bytes, 1 or more, without a call for the few that most
// records of a real patch hold: a call of memcpy costs more than the rest
// of such a record's work. Moves of fixed sizes that overlap cover any
// count up to 16.
inline void copy_bytes(uint8_t* to, const uint8_t* from, size_t count) {
    if (count > 16) {
        memcpy(to, from, count);
    } else if (count >= 8) {
        memcpy(to, from, 8);
        memcpy(to + count - 8, from + count - 8, 8);
    } else if (count >= 4) {
        memcpy(to, from, 4);
        memcpy(to + count - 4, from + count - 4, 4);
    } else {
        to[0] = from[0];
        to[count / 2] = from[count / 2];
        to[count - 1] = from[count - 1];
    }
}

// Where a run of short records stands (Walk::take_short_records): in the
// patch's block, the program file's block and the SPI records gathered.
struct ShortRecords {
    const uint8_t* head;  // the next record's
    const uint8_t* patch_end;
    const uint8_t* from;  // the program file's next byte
    const uint8_t* program_end;
    uint8_t* to;  // where the next SPI record goes
    uint8_t* room_end;
    int32_t position;  // the program file's byte at `from`
    int32_t length;    // the program file's
    bool holds;        // as Walk's holds_patch_
};

template <bool comparing>
[[gnu::always_inline]] inline bool take_in_blocks(ShortRecords& run);

// One walk over the IPS patch. A step that returns false has met a refusal,
// kept in `refusal_` for the walk to return: nothing is read or written
// after it.
class Walk {
  public:
    explicit Walk(BackupRun& run) : run_(run), records_(run.ips_stream) {}
    BackupOutcome walk();

  private:
    bool refuse(BackupOutcome why) {
        refusal_ = why;
        return false;
    }
    // Past its end the patch reads as 0x1A bytes, which would make up a
    // record that is not there: a patch cut short, such as an unfinished
    // download, is refused wherever it ends before its marker. Asked after
    // every field and every piece of data.
    bool whole(const PatchRecord& record) {
        return record.kind != PatchRecord::Kind::cut_short || refuse(BackupOutcome::cut_short);
    }
    bool not_cut_short() { return !records_.cut_short() || refuse(BackupOutcome::cut_short); }

    // The rules that every record meets, whichever path backs it up.

    // The offset alone decides the order: position never passes the program
    // file's end in the walk, so a record before it is one that every kind and
    // size of record takes to the order test.
    bool in_order(int32_t offset) const { return offset >= run_.position; }
    // Whether the bytes a record writes lie within the program file.
    bool within_program(int32_t offset, int32_t count) const {
        return offset + count <= run_.program_length;
    }

    [[gnu::always_inline]] inline void take_record(int32_t offset, int32_t count);
    void compare_data(const uint8_t* written, Span original);
    bool copy_original(int32_t offset, int32_t count, Overwrite with);
    bool copy_under_data(int32_t count);
    void take_short_records();
    bool skip_patch_data(int32_t n);
    bool clip_record(int32_t offset);
    bool normal_record(const PatchRecord& record);
    bool run_length_record(const PatchRecord& record);
    bool check_rest_of_patch();
    bool restore_tail(int32_t from);
    BackupOutcome complete_patch();

    BackupRun& run_;
    RecordReader<ByteReader> records_;
    // Whether every byte that the IPS patch writes so far equals the program
    // file's byte under it, and whether it writes any byte at all: an IPS
    // patch that is already applied would give an SPI patch that restores
    // nothing.
    bool holds_patch_ = true;
    bool writes_any_ = false;
    BackupOutcome refusal_ = BackupOutcome::not_ips;
};

// Moves the program file on to a record that the walk has found in order:
// the bytes between records are read and dropped, never sought over.
void Walk::take_record(int32_t offset, int32_t count) {
    run_.program_stream.skip_bytes(offset - run_.position);
    run_.position = offset + count;
    if (count > 0) writes_any_ = true;
}

// Compares a record's data with the program file's bytes under it, until
// one differs.
void Walk::compare_data(const uint8_t* written, Span original) {
    if (holds_patch_) holds_patch_ = memcmp(written, original.data(), original.size()) == 0;
}

// Copies `count` program-file bytes from `offset` on, which the walk has
// found to be in order. A record's data bytes are read alongside (in
// copy_under_data), to be compared with what they overwrite until one
// differs; after that the patch is not applied, and they are only read.
//
// The bytes move in spans, each within one block of every stream involved, so
// that the blocks are read and written in the order that one byte at a time
// would give: for each byte the program file's block is read, then the SPI
// block written out, then the patch's block read. A span that starts where the
// patch needs a new block is one byte long, so that its block is read after
// the SPI block that this byte fills.
bool Walk::copy_original(int32_t offset, int32_t count, Overwrite with) {
    take_record(offset, count);
    if (with.kind == Overwrite::Kind::data) return copy_under_data(count);
    while (count > 0) {
        Span original =
            run_.program_stream.read_span(std::min<size_t>(count, run_.output_stream.room()));
        run_.output_stream.write_span(original.data(), original.size());
        if (with.kind == Overwrite::Kind::run && holds_patch_) {
            holds_patch_ = all_equal(original.data(), original.size(), with.value);
        }
        count -= static_cast<int32_t>(original.size());
    }
    return true;
}

// copy_original's loop under a record's data, the longest of a patch's: a
// loop of its own, with nothing in it for the other kinds.
bool Walk::copy_under_data(int32_t count) {
    ByteReader& program = run_.program_stream;
    ByteReader& patch = run_.ips_stream;
    ByteWriter& spi = run_.output_stream;
    while (count > 0) {
        size_t most = std::min<size_t>(count, spi.room());
        size_t held = patch.buffered();
        if (held < most) most = held == 0 ? 1 : held;
        Span original = program.read_span(most);
        spi.write_span(original.data(), original.size());
        Span written = patch.read_span(original.size());
        if (!not_cut_short()) return false;
        compare_data(written.data(), original);
        count -= static_cast<int32_t>(original.size());
    }
    return true;
}

// Most records of a real patch are short. One whose head and data lie whole
// in the patch's block and whose SPI record fits in the SPI block without
// filling it asks for no block but perhaps the program file's next one: it
// is backed up exactly as normal_record would back it up, but in memory
// alone, with that block read where one byte at a time would read it. Takes
// every such record in a row, gathering their SPI records to hand to the
// writer at once, and stops before any other: the marker, a run-length
// record, one near the end of the patch's block or the SPI block, one past
// the end or out of order.
void Walk::take_short_records() {
    ByteReader& program = run_.program_stream;
    Span patch = run_.ips_stream.buffered_span();
    Span held = program.buffered_span();
    const uint8_t* program_start = held.data();
    // The records' bytes may be copied 16 at a time, past what a record holds.
    uint8_t spi[block_size + 16];
    ShortRecords run{
        patch.data(), patch.data() + patch.size(),     held.data(),   held.data() + held.size(),
        spi,          spi + run_.output_stream.room(), run_.position, run_.program_length,
        holds_patch_};
    while (run.holds ? take_in_blocks<true>(run) : take_in_blocks<false>(run)) {
        // The record at the head crosses into the program file's next block:
        // read here, where the loop goes on, so that the read returns
        // straight into it. The patch's block stays as it is.
        auto [offset, size] = record_head(run.head);
        program.skip_bytes(run.from - program_start + (offset - run.position));
        memcpy(run.to, run.head, record_head_width);
        uint8_t* to = run.to + record_head_width;
        const uint8_t* written = run.head + record_head_width;
        for (size_t left = static_cast<size_t>(size); left > 0;) {
            Span original = program.read_span(left);
            copy_bytes(to, original.data(), original.size());
            if (run.holds) run.holds = memcmp(written, original.data(), original.size()) == 0;
            to += original.size();
            written += original.size();
            left -= original.size();
        }
        run.to = to;
        run.head = written;
        run.position = offset + size;
        held = program.buffered_span();
        program_start = run.from = held.data();
        run.program_end = held.data() + held.size();
    }
    if (run.to == spi) return;
    run_.ips_stream.skip_bytes(run.head - patch.data());
    program.skip_bytes(run.from - program_start);
    run_.output_stream.write_span(spi, static_cast<size_t>(run.to - spi));
    run_.position = run.position;
    holds_patch_ = run.holds;
    writes_any_ = true;
}

// Takes the short records that need no block at all; returns whether it
// stopped at a short record that needs the program file's next block. No
// block is read or written here, so that nothing in the loop waits for the
// system, and its state stays in registers: it is kept in locals for that,
// since a byte that its copies store might be any other, as far as the
// compiler knows, and fields would be loaded again after each. The
// comparison of the records' data is left out once the patch is found not
// to be applied.
template <bool comparing>
bool take_in_blocks(ShortRecords& run) {
    // The patch's records and the SPI records move on together, by the same
    // count: one measure of the room left serves both.
    const uint8_t* const heads = run.head;
    uint8_t* const spi = run.to;
    const ptrdiff_t room = std::min(run.patch_end - heads, run.room_end - spi - 1);
    // The program file's bytes are found by their positions in it.
    const uint8_t* const held = run.from;
    const int32_t held_from = run.position;
    const int32_t held_end = held_from + static_cast<int32_t>(run.program_end - held);
    const int32_t end_limit = std::min(held_end, run.length);
    int32_t position = run.position;
    bool holds = comparing;
    bool across = false;
    ptrdiff_t at = 0;
    while (room - at > record_head_width) {
        const uint8_t* head = heads + at;
        auto [offset, size] = record_head(head);
        ptrdiff_t record = record_head_width + size;
        // Out of order, a run-length record, the marker, or past the room:
        // no short record. Past the program file's end, neither.
        if (offset < position || size == 0 || offset == marker_offset || record > room - at) break;
        int32_t end = offset + size;
        if (end > end_limit) {
            across = end <= run.length;
            break;
        }
        uint8_t* to = spi + at;
        const uint8_t* original = held + (offset - held_from);
        // The SPI record's head is the IPS record's: the same offset and size.
        memcpy(to, head, record_head_width);
        if (size <= 16 && offset <= held_end - 16) {
            memcpy(to + record_head_width, original, 16);
        } else {
            copy_bytes(to + record_head_width, original, static_cast<size_t>(size));
        }
        if (comparing && holds) {
            holds = memcmp(head + record_head_width, original, static_cast<size_t>(size)) == 0;
        }
        at += record;
        position = end;
    }
    run.head = heads + at;
    run.to = spi + at;
    run.from = held + (position - held_from);
    run.position = position;
    run.holds = holds;
    return across;
}

// A record's data, dropped; all of it must be there.
bool Walk::skip_patch_data(int32_t n) {
    return records_.skip_data(n) || refuse(BackupOutcome::cut_short);
}

// A record that reaches past the end of the program file. One that starts
// beyond the end leaves nothing; one that starts within it is clipped to one
// more than the bytes left from its offset on, so that its last byte is the
// reader's end-of-file byte.
bool Walk::clip_record(int32_t offset) {
    run_.overflow = true;
    if (offset > run_.program_length) return true;
    int32_t count = run_.program_length - offset + 1;
    write_record_head(run_.output_stream, offset, count);
    return copy_original(offset, count, {Overwrite::Kind::not_compared});
}

bool Walk::normal_record(const PatchRecord& record) {
    int32_t offset = record.offset, size = record.size;
    if (within_program(offset, size)) {
        write_record_head(run_.output_stream, offset, size);
        return copy_original(offset, size, {Overwrite::Kind::data});
    }
    return clip_record(offset) && skip_patch_data(size);
}

bool Walk::run_length_record(const PatchRecord& record) {
    int32_t offset = record.offset, run_length = record.size;
    if (within_program(offset, run_length)) {
        // An empty run changes nothing, and the SPI form has no empty record:
        // it is checked for order like any record but leaves nothing behind.
        if (run_length > 0) {
            write_record_head(run_.output_stream, offset, run_length);
        }
        return copy_original(offset, run_length, {Overwrite::Kind::run, record.value});
    }
    return clip_record(offset);
}

// After the record that reaches past the end, the rest of the patch is read
// and checked up to its marker, so that no later record reaching back into
// the program file goes without its backup. Records at or past the end may
// come in any order.
bool Walk::check_rest_of_patch() {
    for (;;) {
        PatchRecord record = records_.read_offset();
        if (!whole(record)) return false;
        if (record.kind == PatchRecord::Kind::marker) return true;
        if (record.offset < run_.program_length) return refuse(BackupOutcome::out_of_order);
        records_.read_rest(record);
        if (!whole(record)) return false;
        if (record.kind == PatchRecord::Kind::normal && !skip_patch_data(record.size)) {
            return false;
        }
    }
}

// The patched file is cut to `from` bytes: the SPI patch puts back every byte
// from there to the end, read in a second forward pass over the program file.
// Records overlapping earlier ones hold the same original bytes. None may
// start at the offset that reads as the marker; one byte more in front of it
// avoids that.
bool Walk::restore_tail(int32_t from) {
    ByteReader tail;
    io_status code = tail.open(run_.program_path);
    if (code != io::ok) fatal_io_error(code);
    if (!program_unchanged(run_, tail.state())) return refuse(BackupOutcome::program_changed);
    int32_t at = record_start(from);
    tail.skip_bytes(at);
    while (at < run_.program_length) {
        int32_t count = record_size_up_to(at, run_.program_length);
        write_record_head(run_.output_stream, at, count);
        at += count;
        // In spans within one block of each file, as in copy_original.
        while (count > 0) {
            Span original = tail.read_span(std::min<size_t>(count, run_.output_stream.room()));
            run_.output_stream.write_span(original.data(), original.size());
            count -= static_cast<int32_t>(original.size());
        }
    }
    tail.close();
    return true;
}

// At the marker: the SPI patch completed and put in place, or a refusal
// found there. The console tells of it only after that.
BackupOutcome Walk::complete_patch() {
    // Exactly three bytes after the marker, and nothing else, are the length
    // that common patchers cut the patched file to.
    int32_t truncation = records_.read_trailing_length();
    bool cuts = truncation >= 0 && truncation < run_.program_length;
    if (cuts && !restore_tail(truncation)) return refusal_;
    // Bytes that another program wrote meanwhile are no backup, and a patch
    // that seems to be applied may be one that was being applied.
    if (!program_unchanged(run_, run_.program_stream.state())) {
        return BackupOutcome::program_changed;
    }
    if (!run_.overflow && !cuts && writes_any_ && holds_patch_) {
        return BackupOutcome::already_applied;
    }
    run_.output_stream.write_bytes(patch_marker);
    write_length_trailer(run_.output_stream, run_.program_length);
    run_.ips_stream.close();
    run_.program_stream.close();
    Commit committed = run_.output_stream.commit();
    if (committed == Commit::refused) return BackupOutcome::output_taken;
    if (committed == Commit::no_turn) return BackupOutcome::no_turn;
    return run_.overflow ? BackupOutcome::written_past_end : BackupOutcome::written;
}

BackupOutcome Walk::walk() {
    if (!records_.read_header()) return BackupOutcome::not_ips;
    run_.output_stream.write_bytes(patch_header);

    for (;;) {
        take_short_records();
        PatchRecord record = records_.read_offset();
        if (!whole(record)) return refusal_;
        if (record.kind == PatchRecord::Kind::marker) return complete_patch();
        // Judged before the size is read: an offset out of order is the
        // error even where the patch ends behind it.
        if (!in_order(record.offset)) return BackupOutcome::out_of_order;
        records_.read_rest(record);
        if (!whole(record)) return refusal_;
        bool taken = record.kind == PatchRecord::Kind::run ? run_length_record(record)
                                                           : normal_record(record);
        if (!taken) return refusal_;
        if (run_.overflow) return check_rest_of_patch() ? complete_patch() : refusal_;
    }
}

}  // namespace

bool program_unchanged(const BackupRun& run, const platform::FileState& now) {
    return now == run.program_state;
}

BackupOutcome walk_records(BackupRun& run) {
    return Walk(run).walk();
}
