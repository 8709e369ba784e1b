// ips-apply: applies an IPS patch, or an SPI patch (which is one), to a file.
//
// The result is made in a new file beside the output's name. A patch that
// reads at positions, as a file does, goes over the new file window by
// window in memory (see window_pass.hpp). A patch through a pipe is read
// once as it comes: the target file is copied into the new file in blocks,
// then each record of the patch is written at its offset. Either way the
// records land in the order they come, so that a later record wins where two
// overlap. A record that starts past the end first lengthens the
// new file with zero bytes; exactly three bytes after the marker are a length
// that the result is cut to when it is longer, as common patchers do, so that
// an SPI patch also sets the original length. The new file replaces the
// output's name only when it is complete, and only where that name holds
// nothing, an empty file, this very result, or the target file itself as it
// was read. Memory stays flat whatever the sizes. Names are used and shown as
// typed. Every refusal ends with exit status 1 and leaves every file as it
// was.
//
// A run that replaces the target itself first writes the undo of this very
// run beside it (see undo.hpp) and claims a name of its own for it, so that
// whatever the patch did, the target can be had back.
//
// Each step of a run returns what ended it, if anything did, and
// outcome_stop alone tells of it and stops.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "crc32.hpp"
#include "messages.hpp"
#include "patch_format.hpp"
#include "program_start.hpp"
#include "services.hpp"
#include "undo.hpp"
#include "window_pass.hpp"

namespace {

// The block of the sums' reads where the patch came through a pipe, as
// large as the undo pass's.
constexpr size_t sum_block = 64 * 1024;

// The memory of a pass in windows: the new file's window (in place, two:
// the undo's target bytes are held beside it, and the undo writes through
// blocks of its own), and the patch's block. Large enough that a call moves
// many bytes and a patch is read again seldom, small enough that a whole
// run with the C++ runtime linked as a shared library stays under 4 MiB.
constexpr size_t window_bytes = 1024 * 1024;
constexpr size_t in_place_window_bytes = 384 * 1024;
constexpr size_t patch_block_bytes = 64 * 1024;

// One run of ips-apply over a patch and a target file.
struct ApplyRun {
    std::string patch_path, target_path, output_path;  // as typed

    UnbufferedFile target;  // only read, from its start to its end, once
    ByteReader patch;
    RecordReader<ByteReader> records{patch};
    ByteWriter output;

    // The target file as its open found it: the change check, and the file
    // that the output's name may hold to be patched in place.
    platform::FileState target_state;
    // The patch as its open found it: a patch read once per window must
    // stay that file.
    platform::FileState patch_state;
    // Whether the output's name held the target file when the run began.
    bool in_place = false;

    int64_t length = 0;    // of the new file so far
    int64_t position = 0;  // where the next byte goes in the new file

    // The undo of an in-place run, and what its pass found.
    platform::SideFile undo;
    UndoPass undo_pass;

    // CRC-32 of the target and of the result, shown at the end: a patch
    // names the file it needs by its CRC-32.
    uint32_t target_crc = 0, result_crc = 0;
};

// How a run ends. Each step returns one, or nothing when the run goes on,
// and outcome_stop tells of it and stops. Fatal I/O errors end the process
// where they happen and are none of these.
enum class ApplyOutcome {
    // At the opens, with nothing created yet.
    too_many_files,  // the system's limit on open files: the file named is not at fault
    target_refused,  // the target cannot be opened, or is no regular file
    patch_refused,   // the patch cannot be opened
    same_as_target,  // both inputs are one file
    output_refused,  // the output cannot be created

    // Once the new file exists, which goes with each of these.
    not_a_file,      // the output is a FIFO or a device, where records have no offsets
    same_as_output,  // the output's name reaches the patch
    not_a_patch,     // no header, and none of the kinds below
    bps_patch,       // the patch is of another kind, told by its header
    ups_patch,
    xdelta_patch,
    ppf_patch,
    swapped,              // no patch, but the target starts as one: the arguments are swapped
    target_is_spi,        // the target is an SPI patch, not a file to patch
    cut_short,            // the patch ends before its marker
    not_a_length,         // the bytes after the marker are not a 3-byte length
    target_changed,       // the target was replaced or written meanwhile
    patch_changed,        // the patch, read again for each window, changed meanwhile
    too_large,            // no undo could give back the target, of 16 MiB or more
    undo_refused,         // the undo cannot be created or named
    undo_too_many_files,  // the same, at the system's limit on open files
    already_applied,      // the result is the target byte for byte: nothing to write

    // At the commit.
    no_turn,       // another program kept the turn at the output's name
    output_taken,  // the output's name came to hold a file that is not to be replaced
    applied,       // the result is in place
};

// Where an open or create fails on the system's limit on open files, the
// file named is not at fault.
ApplyOutcome open_refusal(io_status code, ApplyOutcome refusal) {
    return code == io::too_many_open_files ? ApplyOutcome::too_many_files : refusal;
}

// A create or a claim of the undo's name that fails: the target stays.
ApplyOutcome undo_refusal(io_status code) {
    return code == io::too_many_open_files ? ApplyOutcome::undo_too_many_files
                                           : ApplyOutcome::undo_refused;
}

// Only a regular file is patched: a pipe or a device has no bytes to copy
// that could be put back under its name. Both inputs are only read, so a
// target kept read-only will do for another output. The two inputs are told
// apart, and from the output, by their identity, whatever names reach them.
std::optional<ApplyOutcome> open_files(ApplyRun& run) {
    io_status code = run.target.open(run.target_path, Access::read_only, FileKind::regular_file);
    if (code != io::ok) return open_refusal(code, ApplyOutcome::target_refused);
    run.target_state = run.target.state();
    code = run.patch.open(run.patch_path);
    if (code != io::ok) return open_refusal(code, ApplyOutcome::patch_refused);
    run.patch_state = run.patch.state();
    const platform::FileState& patch_state = run.patch_state;
    if (patch_state.same_file_as(run.target_state)) return ApplyOutcome::same_as_target;
    code = run.output.create(run.output_path);
    if (code != io::ok) return open_refusal(code, ApplyOutcome::output_refused);
    // The records go to their offsets in the new file; a FIFO or a device
    // has none.
    if (run.output.writes_directly()) return ApplyOutcome::not_a_file;
    platform::FileState held;
    if (run.output.holds_file(&held)) {
        if (held.same_file_as(patch_state)) return ApplyOutcome::same_as_output;
        run.in_place = held.same_file_as(run.target_state);
    }
    return std::nullopt;
}

// Up to `count` bytes of a file at `position`, apart from what its reader
// has read; fewer where it is shorter.
std::string bytes_at(platform::File file, uint64_t position, size_t count) {
    uint8_t bytes[16];
    size_t received = 0;
    io_status code = platform::read_block_at(file, position, bytes, count, &received);
    if (code != io::ok) fatal_io_error(code);
    return std::string(reinterpret_cast<const char*>(bytes), received);
}

// A patch file with no IPS header: what a user may have given instead,
// told by the first bytes, so that the refusal can say what to do. Only
// looked at on the way to a refusal.
ApplyOutcome not_a_patch(ApplyRun& run) {
    std::string head = bytes_at(run.patch.file(), 0, 5);
    if (head.starts_with("BPS1")) return ApplyOutcome::bps_patch;
    if (head.starts_with("UPS1")) return ApplyOutcome::ups_patch;
    if (head.starts_with("\xD6\xC3\xC4")) return ApplyOutcome::xdelta_patch;
    if (head.starts_with("PPF")) return ApplyOutcome::ppf_patch;
    if (bytes_at(run.target.file(), 0, 5).starts_with("PATCH")) return ApplyOutcome::swapped;
    return ApplyOutcome::not_a_patch;
}

// A target that starts as a patch and ends with the marker and a 3-byte
// length is an SPI patch, such as kelvorn's backup given in place of the file
// to patch. Looked at once the copy has read the target, where a positioned
// read cannot move the copy's place.
bool target_is_spi(ApplyRun& run) {
    int64_t length = run.target_state.length;
    if (length < 11) return false;
    if (!bytes_at(run.target.file(), 0, 5).starts_with("PATCH")) return false;
    return bytes_at(run.target.file(), static_cast<uint64_t>(length - 6), 3).starts_with("EOF");
}

// The target file's bytes, block by block, are the new file's first bytes.
void copy_target(ApplyRun& run) {
    run.length = run.output.write_rest_of(run.target);
    run.position = run.length;
}

// Takes the new file to a record's offset. Where the record starts past the
// end, the new file is first lengthened with zero bytes up to it.
void move_to(ApplyRun& run, int32_t offset) {
    if (offset != run.position) run.output.seek(offset);
    run.position = offset;
    if (run.position > run.length) {
        run.output.set_length_here();
        run.length = run.position;
    }
}

void wrote(ApplyRun& run, size_t count) {
    run.position += static_cast<int64_t>(count);
    run.length = std::max(run.length, run.position);
}

// A normal record's data, from the patch to the new file; false when not
// all of it is there.
bool write_data(ApplyRun& run, int32_t offset, int32_t size) {
    move_to(run, offset);
    while (size > 0) {
        Span data = run.patch.read_span(static_cast<size_t>(size));
        if (run.records.cut_short()) return false;
        run.output.write_span(data.data(), data.size());
        wrote(run, data.size());
        size -= static_cast<int32_t>(data.size());
    }
    return true;
}

// A run of no bytes writes nothing, and lengthens nothing either.
void write_run(ApplyRun& run, int32_t offset, int32_t count, uint8_t value) {
    if (count == 0) return;
    move_to(run, offset);
    uint8_t bytes[block_size];
    memset(bytes, value, sizeof bytes);
    while (count > 0) {
        size_t step = std::min<size_t>(static_cast<size_t>(count), block_size);
        run.output.write_span(bytes, step);
        wrote(run, step);
        count -= static_cast<int32_t>(step);
    }
}

// Reads the patch's records up to its marker and applies each as it comes.
// Past its end the patch reads as 0x1A bytes, which would make up a record
// that is not there: a patch cut short, such as an unfinished download, is
// refused wherever it ends before its marker. Asked after every record's
// fields and every piece of data.
std::optional<ApplyOutcome> apply_records(ApplyRun& run) {
    for (;;) {
        PatchRecord record = run.records.read_record();
        if (run.records.cut_short()) return ApplyOutcome::cut_short;
        if (record.kind == PatchRecord::Kind::marker) return std::nullopt;
        if (record.kind == PatchRecord::Kind::run) {
            write_run(run, record.offset, record.size, record.value);
        } else if (!write_data(run, record.offset, record.size)) {
            return ApplyOutcome::cut_short;
        }
    }
}

// After the marker comes nothing, or exactly three bytes: the length that
// common patchers cut the result to when it is longer. Anything else makes
// the patch one that patchers read in different ways.
std::optional<ApplyOutcome> cut_to_trailing_length(ApplyRun& run) {
    if (run.patch.at_end()) return std::nullopt;
    int32_t cut = run.records.read_trailing_length();
    if (cut < 0) return ApplyOutcome::not_a_length;
    if (run.length <= cut) return std::nullopt;
    run.output.seek(cut);
    run.output.set_length_here();
    run.length = cut;
    return std::nullopt;
}

// The undo's name: the replaced file's, with ".undo.spi" added, or
// ".undo-2.spi", ".undo-3.spi" and so on where that is taken, so that the
// highest number is the latest run's.
std::string undo_name(const std::string& replaced, int number) {
    if (number == 1) return replaced + ".undo.spi";
    return replaced + ".undo-" + std::to_string(number) + ".spi";
}

// The first free name is claimed: no undo is ever replaced.
std::optional<ApplyOutcome> claim_undo_name(ApplyRun& run) {
    const std::string& replaced = platform::target_name(run.output.output());
    for (int number = 1; number <= 9999; number++) {
        bool taken = false;
        io_status code = claim_side_file(&run.undo, undo_name(replaced, number), &taken);
        if (code != io::ok) return undo_refusal(code);
        if (!taken) return std::nullopt;
    }
    return undo_refusal(io::access_denied);
}

// Before the target is replaced, its undo is complete under its own name,
// with the target's rights, flushed with its directory. A result that is
// the target byte for byte replaces nothing and needs no undo. The undo of
// a target of 16 MiB or more has no length trailer, and its records start
// below 16 MiB.
std::optional<ApplyOutcome> create_undo(ApplyRun& run) {
    io_status code = create_side_file(
        run.output, platform::target_name(run.output.output()) + ".undo.spi", &run.undo);
    if (code != io::ok) return undo_refusal(code);
    return std::nullopt;
}

// The complete undo gets the target's rights, is flushed, and takes its name.
std::optional<ApplyOutcome> keep_undo(ApplyRun& run) {
    if (run.undo_pass.outcome == UndoOutcome::out_of_reach) return ApplyOutcome::too_large;
    if (run.undo_pass.outcome == UndoOutcome::same) return ApplyOutcome::already_applied;
    io_status code = platform::copy_owner_and_rights(run.target.file(), run.undo.file);
    if (code == io::ok) code = platform::sync_file(run.undo.file);
    io_status closed = platform::close_file(run.undo.file);
    run.undo.file.handle = -1;
    if (code != io::ok || closed != io::ok) fatal_io_error(code != io::ok ? code : closed);
    return claim_undo_name(run);
}

std::optional<ApplyOutcome> write_the_undo(ApplyRun& run) {
    if (!undo_keeps_length(run.target_state.length, run.length)) return ApplyOutcome::too_large;
    platform::File result = run.output.complete_file();
    if (std::optional<ApplyOutcome> refused = create_undo(run)) return *refused;
    io_status code = write_undo(run.target.file(), run.target_state.length, result, run.length,
                                run.undo.file, &run.undo_pass);
    if (code != io::ok) fatal_io_error(code);
    return keep_undo(run);
}

// CRC-32 of a file's first `length` bytes, read at positions in blocks of
// the undo's size.
uint32_t crc_of(platform::File file, int64_t length, uint8_t* block) {
    uint32_t crc = 0;
    for (int64_t at = 0; at < length;) {
        size_t count = static_cast<size_t>(std::min<int64_t>(length - at, sum_block));
        size_t received = 0;
        io_status code =
            platform::read_block_at(file, static_cast<uint64_t>(at), block, count, &received);
        if (code == io::ok && received == 0) code = io::read_past_end;
        if (code != io::ok) fatal_io_error(code);
        crc = crc32_update(crc, block, received);
        at += static_cast<int64_t>(received);
    }
    return crc;
}

// A run into another file makes no undo pass, which sums both files in
// place: here both are read once more for their sums alone.
void sum_both(ApplyRun& run) {
    auto block = std::make_unique<uint8_t[]>(sum_block);
    platform::File result = run.output.complete_file();
    run.target_crc = crc_of(run.target.file(), run.target_state.length, block.get());
    run.result_crc = crc_of(result, run.length, block.get());
}

// The end of every run that has its result: both inputs are let go and the
// new file takes the output's name.
ApplyOutcome put_in_place(ApplyRun& run) {
    run.patch.close();
    run.target.close();
    Commit committed =
        run.in_place ? run.output.commit_over(run.target_state) : run.output.commit();
    if (committed == Commit::no_turn) return ApplyOutcome::no_turn;
    if (committed == Commit::refused) return ApplyOutcome::output_taken;
    return ApplyOutcome::applied;
}

// The result is put in place before the console tells of it. Bytes that
// another program wrote to the target meanwhile would be in neither the
// result nor, once replaced, the file.
// The sums are taken before that look, so that it covers their reads too.
ApplyOutcome commit_result(ApplyRun& run) {
    if (!run.in_place) sum_both(run);
    if (run.target.state() != run.target_state) return ApplyOutcome::target_changed;
    if (run.in_place) {
        if (std::optional<ApplyOutcome> refused = write_the_undo(run)) return *refused;
        run.target_crc = run.undo_pass.target_crc;
        run.result_crc = run.undo_pass.result_crc;
    }
    return put_in_place(run);
}

// What ends a pass in windows, as a run tells it.
std::optional<ApplyOutcome> pass_refusal(PassOutcome outcome) {
    switch (outcome) {
        case PassOutcome::made:
            return std::nullopt;
        case PassOutcome::cut_short:
            return ApplyOutcome::cut_short;
        case PassOutcome::not_a_length:
            return ApplyOutcome::not_a_length;
        case PassOutcome::patch_changed:
            return ApplyOutcome::patch_changed;
        case PassOutcome::target_changed:
            return ApplyOutcome::target_changed;
        case PassOutcome::out_of_reach:
            return ApplyOutcome::too_large;
    }
    return std::nullopt;
}

// A patch that reads at positions: the result is made window by window, its
// sums and the undo as it goes. The patch is checked whole before the undo
// is made, and the undo before anything is written. Both inputs must be the
// files they were at their opens.
ApplyOutcome apply_in_windows(ApplyRun& run) {
    if (!bytes_at(run.patch.file(), 0, header_width).starts_with(header_text)) {
        return not_a_patch(run);
    }
    if (target_is_spi(run)) return ApplyOutcome::target_is_spi;
    WindowPass pass;
    pass.target = run.target.file();
    pass.target_length = run.target_state.length;
    pass.patch = run.patch.file();
    pass.patch_length = run.patch_state.length;
    pass.result = run.output.complete_file();
    pass.window = run.in_place ? in_place_window_bytes : window_bytes;
    pass.patch_block = patch_block_bytes;
    if (std::optional<ApplyOutcome> refused = pass_refusal(check_patch(pass, run.in_place))) {
        return *refused;
    }
    run.length = pass.result_length;
    std::unique_ptr<UndoWriter> undo;
    if (run.in_place) {
        if (!undo_keeps_length(run.target_state.length, run.length)) return ApplyOutcome::too_large;
        if (std::optional<ApplyOutcome> refused = create_undo(run)) return *refused;
        undo = std::make_unique<UndoWriter>(run.undo.file);
        pass.undo = undo.get();
    }
    if (std::optional<ApplyOutcome> refused = pass_refusal(make_result(pass))) return *refused;
    run.target_crc = pass.target_crc;
    run.result_crc = pass.result_crc;
    if (run.target.state() != run.target_state) return ApplyOutcome::target_changed;
    if (run.patch.state() != run.patch_state) return ApplyOutcome::patch_changed;
    if (run.in_place) {
        io_status code = undo->finish(run.target_state.length, run.length, &run.undo_pass);
        if (code != io::ok) fatal_io_error(code);
        if (std::optional<ApplyOutcome> refused = keep_undo(run)) return *refused;
    }
    return put_in_place(run);
}

// The run once its names are shown, step by step up to the first that ends
// it.
ApplyOutcome apply(ApplyRun& run) {
    if (std::optional<ApplyOutcome> refused = open_files(run)) return *refused;
    if (run.patch_state.positioned) return apply_in_windows(run);
    if (!run.records.read_header()) return not_a_patch(run);
    copy_target(run);
    if (target_is_spi(run)) return ApplyOutcome::target_is_spi;
    if (std::optional<ApplyOutcome> refused = apply_records(run)) return *refused;
    if (std::optional<ApplyOutcome> refused = cut_to_trailing_length(run)) return *refused;
    return commit_result(run);
}

// The directory part of a name as typed, up to its last separator.
std::string directory_part(const std::string& name) {
#ifdef _WIN32
    size_t cut = name.find_last_of("\\/:");
#else
    size_t cut = name.rfind('/');
#endif
    return cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
}

// The sums of both files, by which a user tells whether the target was the
// file the patch is for.
void show_sums(const ApplyRun& run) {
    console_line("  Target CRC32 : " + crc32_text(run.target_crc));
    console_line("  Result CRC32 : " + crc32_text(run.result_crc));
}

// Where the way back is.
void show_undo(const ApplyRun& run) {
    std::string shown =
        platform::directory_shown(run.undo, directory_part(run.output_path)) + run.undo.name;
    console_line("  Undo of " + cut_text(run.patch_path) + " written to " + cut_text(shown));
}

// Drops the new file unwritten, so that the output's name keeps what it
// held, and the undo with it.
void drop_new_files(ApplyRun& run) {
    remove_side_file();
    run.output.discard();
}

[[noreturn]] void refusal_stop(ApplyRun& run, const std::string& line) {
    drop_new_files(run);
    message_stop(line);
}

[[noreturn]] void refusal_stop(ApplyRun& run, Message message) {
    refusal_stop(run, text_of(message));
}

// A refusal that names the patch file.
[[noreturn]] void patch_kind_stop(ApplyRun& run, Message message) {
    refusal_stop(run, text_naming(message, cut_text(run.patch_path)));
}

// Tells how the run ended and stops. A refusal at the opens has created
// nothing; every later one drops the new files, and a commit that did not
// put the result in place leaves only the undo to remove. The files that
// were only read are left to the system, which releases them at the exit.
[[noreturn]] void outcome_stop(ApplyRun& run, ApplyOutcome outcome) {
    switch (outcome) {
        case ApplyOutcome::too_many_files:
            message_stop(text_of(Message::ips_apply_too_many_files));
        case ApplyOutcome::target_refused:
            message_stop(text_of(Message::ips_apply_target_refused));
        case ApplyOutcome::patch_refused:
            message_stop(text_of(Message::ips_apply_patch_refused));
        case ApplyOutcome::same_as_target:
            message_stop(text_of(Message::ips_apply_same_as_target));
        case ApplyOutcome::output_refused:
            message_stop(text_of(Message::ips_apply_output_refused));
        case ApplyOutcome::not_a_file:
            refusal_stop(run, Message::ips_apply_output_refused);
        case ApplyOutcome::same_as_output:
            refusal_stop(run, Message::ips_apply_same_as_output);
        case ApplyOutcome::target_changed:
            refusal_stop(run, Message::ips_apply_target_changed);
        case ApplyOutcome::patch_changed:
            refusal_stop(run, Message::ips_apply_patch_changed);
        case ApplyOutcome::too_large:
            console_line(text_of(Message::ips_apply_too_large));
            refusal_stop(run, Message::ips_apply_give_output);
        case ApplyOutcome::undo_refused:
            refusal_stop(run, Message::ips_apply_undo_refused);
        case ApplyOutcome::undo_too_many_files:
            refusal_stop(run, Message::ips_apply_too_many_files);
        case ApplyOutcome::already_applied:
            drop_new_files(run);
            line_stop(text_of(Message::ips_apply_already_applied), 0);
        case ApplyOutcome::no_turn:
            remove_side_file();
            message_stop(text_of(Message::ips_apply_no_turn));
        case ApplyOutcome::output_taken:
            remove_side_file();
            message_stop(text_of(run.in_place ? Message::ips_apply_target_changed
                                              : Message::ips_apply_other_contents));
        case ApplyOutcome::applied:
            keep_side_file();
            console_line(text_of(Message::ips_apply_done));
            show_sums(run);
            if (run.in_place) show_undo(run);
            stop_program(0);
        case ApplyOutcome::bps_patch:
            patch_kind_stop(run, Message::ips_apply_bps_patch);
        case ApplyOutcome::ups_patch:
            patch_kind_stop(run, Message::ips_apply_ups_patch);
        case ApplyOutcome::xdelta_patch:
            patch_kind_stop(run, Message::ips_apply_xdelta_patch);
        case ApplyOutcome::ppf_patch:
            patch_kind_stop(run, Message::ips_apply_ppf_patch);
        case ApplyOutcome::swapped:
            console_line(text_naming(Message::ips_apply_swapped, cut_text(run.patch_path),
                                     cut_text(run.target_path)));
            refusal_stop(run, Message::ips_apply_swapped_order);
        case ApplyOutcome::target_is_spi:
            console_line(text_naming(Message::ips_apply_target_is_spi, cut_text(run.target_path)));
            refusal_stop(run, Message::ips_apply_target_is_spi_order);
        case ApplyOutcome::cut_short:
            console_line(text_of(Message::ips_apply_cut_short));
            break;
        case ApplyOutcome::not_a_length:
            console_line(text_of(Message::ips_apply_not_a_length));
            break;
        case ApplyOutcome::not_a_patch:
            break;
    }
    // The patch itself is at fault.
    console_end_line();
    refusal_stop(run, Message::ips_apply_patch_error);
}

// Whether a name reaches a file: one that cannot be opened for any other
// reason than its absence does, and is refused as typed.
bool reaches_a_file(const std::string& name) {
    platform::File file;
    io_status code = platform::open_file(name, Access::read_only, FileKind::any_file, &file);
    if (code == io::ok) static_cast<void>(platform::close_file(file));
    return code != io::file_not_found && code != io::path_not_found;
}

bool ends_with_ips(const std::string& name) {
    if (name.size() < 4) return false;
    std::string end = name.substr(name.size() - 4);
    for (char& c : end) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return end == ".ips";
}

// kelvorn adds ".ips" to a patch's name; ips-apply only where the name as
// typed reaches no file and the name with ".ips" does, so that any other
// name (hack.spi, a patch kept without an ending) is used as typed.
std::string patch_name(const std::string& typed) {
    if (typed.empty() || ends_with_ips(typed) || reaches_a_file(typed)) return typed;
    std::string with_ips = typed + ".ips";
    return reaches_a_file(with_ips) ? with_ips : typed;
}

}  // namespace

int main(int argc, char** argv) {
    start_program(Program::ips_apply, argc, argv);
    ApplyRun run;
    run.patch_path = patch_name(argument(1));
    run.target_path = argument(2);
    run.output_path = argument_count() == 3 ? argument(3) : run.target_path;
    show_names({run.patch_path, run.target_path, run.output_path});
    outcome_stop(run, apply(run));
}
