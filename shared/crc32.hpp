// CRC-32 as zip, PNG and every ROM tool compute it (reflected, polynomial
// 0xEDB88320, all bits set at the start and inverted at the end), so that
// the sums ips-apply prints can be looked up in ROM lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The CRC-32 of the bytes before `data` (0 for none) carried on over `count`
// more bytes: a file's sum is built block by block.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t count);

// Eight upper-case hexadecimal digits, as the sums are shown.
std::string crc32_text(uint32_t crc);
