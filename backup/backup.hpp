// kelvorn's process-wide state: set up by start-up, used by the walker.
#pragma once

#include <cstdint>
#include <string>

#include "services.hpp"

// One run of kelvorn over a program file and an IPS patch.
struct BackupRun {
    std::string program_path;    // the program file's name as typed, for a second pass
    int32_t program_length = 0;  // the program file's length before patching
    int32_t position = 0;        // program-file bytes consumed by the walker
    bool overflow = false;       // a record reaches past the program file's end

    ByteReader program_stream;
    ByteReader ips_stream;
    ByteWriter output_stream;
};

extern BackupRun backup;

// Writes the SPI patch and ends the process; never returns.
[[noreturn]] void walk_records();
