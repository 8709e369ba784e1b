// kelvorn's process-wide state: set up by start-up, used by the walker.
#pragma once

#include <cstdint>

#include "services.hpp"

extern int32_t program_length;  // the program file's length before patching
extern int32_t position;        // program-file bytes consumed by the walker
extern bool overflow;           // a record reaches past the program file's end

extern ByteReader program_stream;
extern ByteReader ips_stream;
extern ByteWriter output_stream;

// Writes the SPI patch and ends the process; never returns.
[[noreturn]] void walk_records();
