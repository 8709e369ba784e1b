// The narrow interface between the services and the operating system.
//
// Everything the programs ask of the platform goes through these calls, and
// each platform implements them in files of its own behind an internal
// header (shared/posix/, shared/win32/), which alone know the system. Every
// call that can fail returns an io_status: 0 for success, otherwise the code
// that the fatal line and the exit status carry. Mapping the platform's own
// error numbers to those codes is the platform's job, in one function
// (posix/calls.cpp, win32/errors.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The outcome of a file or console operation: 0, or the I/O code of its
// failure, 1 to 255.
using io_status = uint8_t;

namespace io {
constexpr io_status ok = 0;
constexpr io_status file_not_found = 2;
constexpr io_status path_not_found = 3;
constexpr io_status too_many_open_files = 4;
constexpr io_status access_denied = 5;
constexpr io_status invalid_handle = 6;
constexpr io_status read_past_end = 100;  // no byte at the position of a one-byte read
constexpr io_status medium_full = 101;    // also: fewer bytes stored than written
// Faults of the device or medium rather than of the file start here.
constexpr io_status write_protected = 150;
constexpr io_status drive_not_ready = 152;
constexpr io_status write_fault = 160;
constexpr io_status read_fault = 161;
constexpr io_status hardware_failure = 162;
}  // namespace io

namespace platform {

// An open file. -1 when closed; the platform decides what the number means.
struct File {
    intptr_t handle = -1;
};

// The owner of an open file, which closes it when the owner goes unless it
// was handed on: the files that a run abandons on its way (after a refusal
// or a failure, or once looked at) are released so, where a close cannot lose
// anything. A file that was written is handed on with release() and closed
// with close_file, whose failure the run must report.
class OwnedFile {
  public:
    constexpr OwnedFile() = default;
    explicit OwnedFile(File file) : file_(file) {}
    OwnedFile(OwnedFile&& other) noexcept : file_(other.release()) {}
    OwnedFile& operator=(OwnedFile&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~OwnedFile() { reset(); }

    File get() const { return file_; }
    bool is_open() const { return file_.handle != -1; }
    // Hands the file on: the owner holds none afterwards.
    File release() {
        File file = file_;
        file_ = File();
        return file;
    }
    // Closes the file held, if any, whatever the platform reports, and holds
    // `file` instead.
    void reset(File file = File());

  private:
    File file_;
};

// What an existing file is opened for.
enum class Access {
    read_only,   // reading: the file is used whatever its write permission
    read_write,  // reading and writing: a file marked read-only is refused
};

// The files that an open takes, and whether it waits on a FIFO.
enum class FileKind {
    stream,        // any file, read from its start on: a FIFO waits for its writer
    any_file,      // any file, none waited on: a FIFO opens at once, and a seek
                   // on it fails
    regular_file,  // only a regular file: anything else (a FIFO, a device) is
                   // refused without waiting on it
};

// Opens `name` as given (no case change, no path processing), except that a
// name whose last component does not exist is looked up without regard to
// letter case where the file system tells case apart: the entry of the same
// directory whose name equals it when both are upper-cased (a to z), the
// first in byte order of names. Where anyone may write the directory and its
// sticky bit is set (as in /tmp), an entry that belongs neither to the caller
// nor to the directory's owner is passed over by that look-up, and under the
// exact name such an entry that is a symbolic link, a FIFO or a device is
// refused with code 5: another user may have planted it. Such a link is
// refused as well where it stands on the way, as a directory of the name or
// of a link's text: every directory is looked at in turn, and the one
// reached is kept open while its entry is looked at and opened. The file opened
// is the entry that was looked at; one put in its place meanwhile is refused.
// A directory is refused (code 5), and so is a file marked read-only (no
// write bit for anyone; on Windows the read-only attribute) when it is to be
// written. Windows file systems ignore letter case themselves and have no
// such shared directories, nor FIFOs to wait on: there the name is opened as
// given.
io_status open_file(const std::string& name, Access access, FileKind kind, File* file);

// What tells an open file from every other and shows whether it changed:
// the file's identity (device and inode; on Windows the volume's serial
// number and the file index), its length and the times of its last change
// of contents and of any change at all, in the platform's own units.
struct FileState {
    uint64_t volume = 0;
    uint64_t index = 0;
    int64_t length = 0;
    int64_t modified = 0;
    int64_t changed = 0;
    // Whether it reads at positions, as a regular file does and a pipe or a
    // device not.
    bool positioned = false;

    bool operator==(const FileState&) const = default;
    // Whether both are one file, whatever names reached it. A pipe or a
    // device that the platform knows no identity of (index 0) is no file.
    bool same_file_as(const FileState& other) const {
        return index != 0 && index == other.index && volume == other.volume;
    }
};

// The state of an open file.
io_status file_state(File file, FileState* state);

// An output while it is written, where its name holds a regular file or
// nothing yet: a new file in the same directory that replaces the name only
// when put in place, while the file that was there stays as it is until
// then. Each platform keeps there what it needs (the directory, the names in
// it, the turn) in its own terms, and nothing but its own files reads it.
// Names are in the platform's own form (on Windows UTF-8).
struct Output;
// Releases what the output keeps (close_output) and frees it.
struct OutputDelete {
    void operator()(Output* output) const;
};
using OutputOwner = std::unique_ptr<Output, OutputDelete>;

// Finds what the output's name reaches, looked up as open_file looks names
// up. A symbolic link is followed: the file it points to is the one replaced
// (a link that leads nowhere is refused). A regular file, or nothing, gives
// `*output`, whose new file is not made yet (create_new_file). Anything else
// that can be written (a FIFO, a device) is opened directly, without waiting
// for a reader, as `*direct`, and `*output` stays empty. A directory, a file
// marked read-only, a file that may not be written, another user's file in a
// shared directory (see open_file), or (on POSIX) a directory that cannot be
// opened to be flushed is refused. Nothing is created here.
io_status open_output(const std::string& name, OutputOwner* output, OwnedFile* direct);

// The name in the output's directory that the new file replaces.
const std::string& target_name(const Output& output);

// Creates `new_name` in the output's directory, exclusively, for reading and
// writing by its owner alone: nobody else may read or open it while it is
// written (set_new_file_rights, copy_owner_and_rights give it its final rights). `*taken` tells
// a failure because that name exists already. On success `*file` is it, and
// it is the output's new file.
io_status create_new_file(Output* output, const std::string& new_name, OwnedFile* file,
                          bool* taken);

// Opens the new file again, after it was closed to be put in place and a
// file came to the free name that it must be compared with: for reading,
// and for writing where the platform's flush needs it.
io_status reopen_new_file(const Output& output, OwnedFile* file);

// Removes the new file of the output by its name, open or not. On POSIX it
// only does what a signal handler may do, so that an interrupt can call it;
// the Windows console handler runs on a thread of its own.
void remove_new_file(const Output& output);

// Takes this run's turn at the output's name: runs of the programs that put
// a file in place under one name make their last look and their rename one
// after the other, from lock_for_rename to unlock_after_rename or close_output, so that
// no two of them decide on what the name holds at once. Nobody can make a
// run wait for long: the turn is tried again without blocking, and when the
// tries of the whole run have waited turn_wait_ms in all, `*given` is false
// and the run goes without it. A wait says nothing; nothing is left behind
// when the process ends. Where the file system keeps no locks, runs go
// without turns and `*given` is true.
constexpr uint32_t turn_wait_ms = 5000;
io_status lock_for_rename(Output* output, bool* given);

// Gives the turn back and keeps the rest of the output as it is.
void unlock_after_rename(Output* output);

// What the output's target name holds just before the new file replaces it.
enum class NameHolds {
    nothing,       // no entry
    regular_file,  // a file that may be compared and replaced
    other,         // a link, a FIFO, a directory, another user's file in a
                   // shared directory or the like: not to be replaced
};

// Looks at what the output's target name holds, through the directory kept
// open since open_output, without following a link or waiting on a FIFO.
// A regular file is opened for reading into `*old`, for the caller to close;
// for anything else nothing is left open.
io_status open_under_name(const Output& output, NameHolds* holding, File* old);

// Gives the new file what the replaced one had, as far as this process may:
// the owner and group (the group alone when the owner cannot be kept), the
// extended attributes, access control lists among them, and the rights. A
// copy that fails leaves the new file with less of it, never with more
// rights than the old one granted, and is no failure; only not learning what
// the old file has is. Where the platform's replacing rename carries all of
// this over itself, does nothing.
io_status copy_owner_and_rights(File old, File replacement);

// Gives a new file that takes a free name the rights that any new file gets
// (0666 less the umask on POSIX). Where the platform sets no such rights,
// does nothing.
io_status set_new_file_rights(File replacement);

// The last look and the rename, made within the turn: renames the closed
// new file over the target name and flushes the directory, so that the name
// holds either what it held or the whole new file. `replaced` is the state
// (FileState) of the file that open_under_name found and the caller compared,
// or null when the name held nothing. The entry under the name must still
// be that very file, with its length and times as they were and, in a shared
// directory, owned as open_under_name requires; a name that held nothing must
// still hold nothing. Otherwise `*changed` is set and nothing is renamed.
// The turn keeps only these programs' runs out of the few calls between the
// look and the rename: where the system has a rename that refuses to
// replace, a name that held nothing is renamed to with it, and otherwise
// with the plain rename, which replaces what another program put there in
// that gap. A rename that another program's open handle delays is retried
// for a short while where the platform has such locks.
io_status rename_if_unchanged(const Output& output, const FileState* replaced, bool* changed);

// Releases what open_output and lock_for_rename keep in the output: the directory,
// the turn. The output's names stay as they are.
void close_output(Output* output);

// 64 bits drawn afresh from the system's random source at each call, which
// make the new file's name one that nobody can guess ahead of the run. Where
// no such source can be had (a sandbox that refuses it, no device for it),
// the time, the process, a count of the calls and an address mixed instead:
// names that still differ from run to run and from call to call, although
// one who knows the time could guess them.
uint64_t random_bits();

// The mixer of random_bits' fallback on both platforms (the finaliser of
// splitmix64): every bit of the result depends on every bit of `x`.
inline uint64_t mix_bits(uint64_t x) {
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

// Reads up to `count` bytes; `*received` is 0 at the end of the file.
// Inline on POSIX (posix/blocks.hpp), as write_block is.
io_status read_block(File file, uint8_t* data, size_t count, size_t* received);

// Reads up to `count` bytes at `position`, leaving the file position alone
// where the platform can (on Windows it moves); `*received` is 0 at or past
// the end.
io_status read_block_at(File file, uint64_t position, uint8_t* data, size_t count,
                        size_t* received);

// Writes `count` bytes at the file position; `*stored` tells how many went to
// the medium (fewer than asked when it is full).
io_status write_block(File file, const uint8_t* data, size_t count, size_t* stored);

// As write_block, at `position` instead of the file position, so that
// records that go to many places cost no seek each; where the file position
// is afterwards is the platform's.
io_status write_block_at(File file, uint64_t position, const uint8_t* data, size_t count,
                         size_t* stored);

// Copies `from`, from its position to its end, onto `to` through `block` of
// `size` bytes, as read_block and write_block calls in turn would: each read
// asks for the room left in the block, and a full block is written at once.
// `*held` counts the bytes in the block, on the way in and on the way out,
// when fewer than `size` are left unwritten; a block that fails to be
// written is not kept. `*copied` counts the bytes read. Fewer bytes stored
// than written is medium_full. One loop, so that as little runs between two
// system calls as in a plain copy.
io_status copy_blocks(File from, File to, uint8_t* block, size_t size, size_t* held,
                      int64_t* copied);

// Makes `to`, a new empty file, share all of `from`'s extents, where the
// file system has such sharing (FICLONE on btrfs and XFS): `to` then holds
// `from`'s bytes and `*shared` is set, and no byte is written. Elsewhere, or
// where it is refused for these files, `*shared` stays false and nothing
// changes. A failure of the medium is returned.
io_status share_extents(File from, File to, bool* shared);

// The stretch of data at or after `position` in a file of `length` bytes:
// `*data` is where it starts (`length` where none follows) and `*hole` the
// first byte of the hole after it. Where the system cannot tell holes, the
// whole file is data.
void find_data(File file, int64_t position, int64_t length, int64_t* data, int64_t* hole);

// Sets the file's length: cuts it, or lengthens it with zeros.
io_status set_length(File file, int64_t length);

// Sets the position, counted in bytes from the start of the file.
io_status seek(File file, uint64_t position);

// Makes the current position the file's length: cuts or lengthens (zeros).
io_status set_length_here(File file);

// Flushes what was written to the file, and what the system knows of it,
// to the disk.
io_status sync_file(File file);

// Releases the file. It is closed even when the platform reports a failure.
io_status close_file(File file);

// Whether standard output is a terminal or another character device.
bool console_is_device();

// An unbuffered write to standard output; `*stored` tells how many bytes
// were taken.
io_status console_write(const uint8_t* data, size_t count, size_t* stored);

// Opens each of standard input, output and error that the caller left
// closed on the null device, so that no file of the programs can take its
// number: a program file opened as standard output would receive the
// console's lines. They are opened for reading only, so that a write to
// standard output still fails as it would with none (invalid handle).
// Called at the start, before any file is opened and once the console's
// kind is known. Windows hands out no such numbers: there it does nothing.
io_status fill_standard_descriptors();

// Arranges for `on_interrupt` to run when the run is told to end from
// outside: on POSIX systems by every signal that can be caught and whose
// default action ends the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1,
// SIGALRM, SIGXCPU, the real-time ones and the like), each unless the caller
// had set it to be ignored; on Windows by Ctrl+C, Ctrl+Break or the closing
// of the console. It may only do what a signal handler may. It never runs
// while the main thread is between defer_signals and the allow_signals that
// closes the outermost pair: on POSIX a signal that comes then is taken up
// by that allow_signals, and on Windows the handler's thread waits for it.
// Removing the pending new output is its part. It runs once, to its end,
// whatever arrives meanwhile. Afterwards the process ends: by the signal
// that came first on POSIX, so that the caller sees it (a shell loop
// stops), with status 255 on Windows. A closed pipe and a file size limit become failed
// writes instead of signals; the signals of the program's own faults
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP) keep their default.
//
// `on_abort` runs instead when the process aborts (SIGABRT, which abort()
// raises on the main thread itself), and the process then ends by SIGABRT.
// It is a callback of its own because an abort is never deferred: it may
// come in the middle of a change to the console buffer, or from a heap that
// is no longer sound, so writing out the console there could send out half
// a change or worse. Removing the pending new output reads only what is
// whole at every moment, and is all that it does. Nothing ends it halfway,
// as nothing ends on_interrupt halfway.
void catch_interrupt(void (*on_interrupt)(), void (*on_abort)());

// The handler of catch_interrupt waits between these two: the main thread
// calls them around every change to what the handler reads (the console
// buffer, the pending new output), since on Windows the handler runs on a
// thread of its own. Pairs may nest. A defer_signals that no allow_signals
// closes defers them until the process ends: a run makes one where it starts
// the change that completes it (the rename of the new file over its name,
// the change of a program file's length), so that from there on it ends with
// its own lines and status, not half told. An abort is never deferred: the
// run cannot go on to its end after one.
void defer_signals();
void allow_signals();

// Ends the process with `status` at once; the signals of catch_interrupt are
// deferred from here. On Windows, a run alone in a console window made for
// it, with its input and output there, first waits for a key, so that the
// window does not close before it is read. Files still open are released by
// the system; removing a new output that was not put in place is the
// caller's part.
[[noreturn]] void exit_process(int status);

// ---- a file of the run's own beside the output ----

// The directory of an output's names, in the platform's own terms, held
// apart from the output.
struct OutputDirectory;
struct OutputDirectoryDelete {
    void operator()(OutputDirectory* place) const;
};

// A file that a run makes in an output's directory next to the new file, to
// stay there once the run is done (ips-apply's undo): its own hold on the
// directory, which outlives the output's, its name there, and its identity,
// which tells it from whatever else may come under that name.
struct SideFile {
    File file;                                                      // open while it is written
    std::unique_ptr<OutputDirectory, OutputDirectoryDelete> place;  // the directory (keep_place)
    std::string name;  // in the directory: a hidden name, then the claimed one
    FileState identity;
};

// Takes a hold of its own on the output's directory for `side`, and
// releases it.
io_status keep_place(const Output& output, SideFile* side);
void release_place(SideFile* side);

// Creates side->name in side's directory as create_new_file creates the
// output's new file: exclusively, for its owner alone. `*taken` tells a
// failure because the name exists already. On success side->file is it, and
// side->identity is known.
io_status create_side_file(SideFile* side, bool* taken);

// Gives the closed side file the name `name` in its directory, and flushes
// the directory, unless the directory holds an entry of that name in any
// letter case, of whatever kind (a link, a FIFO): then `*taken` is set and
// nothing changes. The rename never replaces an entry that comes meanwhile.
io_status claim_name(SideFile* side, const std::string& name, bool* taken);

// Removes the side file under its current name if that entry is still the
// file made, whether open or not. On POSIX it only does what a signal
// handler may.
void remove_side_file(const SideFile& side);

// Whether the output's new file is still under its own name: it has not
// been put in place. On POSIX it only does what a signal handler may.
bool new_file_pending(const Output& output);

// How to show the directory of `side` to the user: `typed`, the directory
// part of the name the user gave ("" for none), when it is that directory,
// else the path the system knows for it.
std::string directory_shown(const SideFile& side, const std::string& typed);

}  // namespace platform

// On POSIX, the reads and writes of a block are inline: posix/calls.hpp
// brings them (posix/blocks.hpp) after the wrappers that they call.
#ifndef _WIN32
#include "posix/calls.hpp"
#endif
