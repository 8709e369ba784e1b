// kelvorn's process-wide state: set up by start-up, used by the walker.
#pragma once

#include <cstdint>
#include <string>

#include "patch_format.hpp"
#include "services.hpp"

// One run of kelvorn over a program file and an IPS patch.
struct BackupRun {
    std::string program_path;    // the program file's name as typed, for a second pass
    int32_t program_length = 0;  // the program file's length before patching
    int32_t position = 0;        // program-file bytes consumed by the walker
    bool overflow = false;       // a record reaches past the program file's end
    // The program file as its first open found it.
    platform::FileState program_state;

    ByteReader program_stream;
    ByteReader ips_stream;
    RecordReader<ByteReader> records{ips_stream};
    ByteWriter output_stream;
};

extern BackupRun backup;

// Stops the run unless `now`, the program file's state as another open of it
// or a later look finds it, is what its first open found: the file was
// replaced, or written while it was read, and the SPI patch would not hold
// its bytes.
void check_program_unchanged(const platform::FileState& now);

// Writes the SPI patch and ends the process; never returns.
[[noreturn]] void walk_records();
