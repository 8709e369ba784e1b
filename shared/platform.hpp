// The narrow interface between the services and the operating system.
//
// Everything the programs ask of the platform goes through these calls, and
// each platform implements them in one file of its own (platform_posix.cpp).
// Every call that can fail returns an I/O code: 0 for success, otherwise the
// code that the fatal line and the exit status carry. The mapping of the
// platform's own error numbers to those codes is the platform file's job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// An open file. -1 when closed; the platform decides what the number means.
struct File {
    intptr_t handle = -1;
};

enum class Access {
    read_only,   // an existing file, for reading
    read_write,  // an existing file, for reading and writing
    create,      // a new file, or an existing one cut to length 0, for writing
};

// Opens `name` as given (no case change, no path processing), except that a
// name whose last component does not exist is looked up without regard to
// letter case where the file system tells case apart.
uint8_t open_file(const std::string& name, Access access, File* file);

// Reads up to `count` bytes; `*received` is 0 at the end of the file.
uint8_t read_block(File file, uint8_t* data, size_t count, size_t* received);

// Writes `count` bytes at the file position; `*stored` tells how many went to
// the medium (fewer than asked when it is full).
uint8_t write_block(File file, const uint8_t* data, size_t count, size_t* stored);

// Sets the position, counted in bytes from the start of the file.
uint8_t seek(File file, uint64_t position);

// The length of the file in bytes; the position does not move.
uint8_t file_length(File file, int64_t* length);

// Makes the current position the file's length: cuts or lengthens (zeros).
uint8_t set_length_here(File file);

uint8_t close_file(File file);

// Whether the two names (looked up as open_file looks them up) both exist and
// are the same file. False when either cannot be found.
bool same_file(const std::string& a, const std::string& b);

// Standard output: whether it is a terminal or another character device, and
// an unbuffered write to it, telling how many bytes were taken.
bool console_is_device();
uint8_t console_write(const uint8_t* data, size_t count, size_t* stored);

// Arranges for `on_interrupt` to run when the user presses the interrupt key.
// It must only make console writes; the process then ends with status 255.
void catch_interrupt(void (*on_interrupt)());

[[noreturn]] void exit_process(int status);

}  // namespace platform
