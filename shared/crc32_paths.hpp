// The two ways crc32_update can take, each callable on its own so that the
// tests can hold both to the same sums whichever this machine would choose.
// Internal: the programs call crc32_update alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crc32_paths {

// Sixteen bytes a step through tables of remainders; runs anywhere.
uint32_t by_tables(uint32_t crc, const uint8_t* data, size_t count);

// Whether this build and this processor can fold with carry-less
// multiplication (x86-64 with PCLMULQDQ and SSE4.1).
bool folding_here();

// 64 bytes a step by carry-less multiplication, the tables taking the bytes
// before the first 16-byte boundary, the last few, and inputs too short to
// fold. Only where folding_here(); a build that cannot fold takes the
// tables here.
uint32_t by_folding(uint32_t crc, const uint8_t* data, size_t count);

}  // namespace crc32_paths
