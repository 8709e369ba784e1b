// The narrow interface between the services and the operating system.
//
// Everything the programs ask of the platform goes through these calls, and
// each platform implements them in one file of its own (platform_posix.cpp,
// platform_win32.cpp). Every call that can fail returns an io_status: 0 for
// success, otherwise the code that the fatal line and the exit status carry.
// Mapping the platform's own error numbers to those codes is the platform
// file's job, in one function.
#pragma once

#include <cstddef>
#include <cstdint>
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

enum class Access {
    read_only,           // an existing file, for reading
    read_write,          // an existing file, for reading and writing
    read_write_regular,  // the same, but only a regular file: anything else
                         // (a FIFO, a device) is refused without waiting on it
};

// Opens `name` as given (no case change, no path processing), except that a
// name whose last component does not exist is looked up without regard to
// letter case where the file system tells case apart.
io_status open_file(const std::string& name, Access access, File* file);

// Opens the output of a run, looked up as open_file looks names up. Where
// the name holds a regular file, or nothing yet, a new file is created in
// the same directory under a hidden name of its own and `*replacing` is set:
// the old file stays as it is until put_in_place, and the new one is removed
// whenever the process ends before that, by exit_process or by the keyboard
// interrupt. A symbolic link is followed: the file it points to is the one
// replaced. Anything else that can be written (a FIFO, a device) is opened
// directly, without waiting for a reader. A directory, a file marked
// read-only, or a file or directory that may not be written is refused, and
// nothing is created.
io_status create_output(const std::string& name, File* file, bool* replacing);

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

    bool operator==(const FileState&) const = default;
};

io_status file_state(File file, FileState* state);

// Reads up to `count` bytes; `*received` is 0 at the end of the file.
io_status read_block(File file, uint8_t* data, size_t count, size_t* received);

// Writes `count` bytes at the file position; `*stored` tells how many went to
// the medium (fewer than asked when it is full).
io_status write_block(File file, const uint8_t* data, size_t count, size_t* stored);

// Sets the position, counted in bytes from the start of the file.
io_status seek(File file, uint64_t position);

// The length of the file in bytes; the position does not move.
io_status file_length(File file, int64_t* length);

// Makes the current position the file's length: cuts or lengthens (zeros).
io_status set_length_here(File file);

// Sends what was written to the file on to the medium.
io_status sync_file(File file);

io_status close_file(File file);

// Renames the new file of create_output over its name and flushes the
// directory, so that the name holds either the old file or the whole new one.
io_status put_in_place();

// Removes the new file of create_output now, if there is one; the output's
// name keeps what it held. Its descriptor must be closed first.
void discard_output();

// Whether the two names (looked up as open_file looks them up) both exist and
// are the same file. False when either cannot be found.
bool same_file(const std::string& a, const std::string& b);

// Standard output: whether it is a terminal or another character device, and
// an unbuffered write to it, telling how many bytes were taken.
bool console_is_device();
io_status console_write(const uint8_t* data, size_t count, size_t* stored);

// Arranges for `on_interrupt` to run when the run is told to end from
// outside: on POSIX systems by SIGINT, SIGTERM, SIGHUP or SIGQUIT, each unless
// the caller had set it to be ignored; on Windows by Ctrl+C, Ctrl+Break or
// the closing of the console. It may only do what a signal handler may, and
// runs while the main thread is outside defer_signals and allow_signals.
// Afterwards the new file of create_output is removed and the process ends:
// by that same signal on POSIX, so that the caller sees it (a shell loop
// stops), with status 255 on Windows. A closed pipe and a file size limit
// become failed writes instead of signals.
void catch_interrupt(void (*on_interrupt)());

// The handler of catch_interrupt waits between these two: the main thread
// calls them around every change to what the handler reads (the console
// buffer, the name of the new file), since on Windows the handler runs on a
// thread of its own. Pairs may nest.
void defer_signals();
void allow_signals();

// Holds the signals of catch_interrupt back until the process ends. Called
// where a run starts the change that completes it (the rename of the new
// file over its name, the change of a program file's length): from there on
// the run ends with its own lines and status, not half told.
void hold_signals();

// Ends the process with `status`; the signals of catch_interrupt are held
// from here. A new file of create_output that was not put in place is
// removed first.
[[noreturn]] void exit_process(int status);

}  // namespace platform
