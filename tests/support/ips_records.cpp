/*
 * Splits an IPS patch into its records in one forward pass, ending at the marker or at the first
 * field that is cut short. In a cut patch the marker flag is not set, and the complete records
 * before the cut are still returned.
 */
#include "ips_records.hpp"

#include "patch_format.hpp"

namespace testing_support {

namespace {

// A big-endian number of `width` bytes at `at`, if the patch holds them.
bool take(const std::string& patch, size_t& at, uint8_t width, uint32_t* value) {
    // The position is checked first because the unsigned subtraction would wrap if it were past
    // the end.
    if (at > patch.size() || patch.size() - at < width) return false;
    *value = static_cast<uint32_t>(
        big_endian_value(reinterpret_cast<const uint8_t*>(patch.data() + at), width));
    at += width;
    return true;
}

}  // namespace

IpsRecords read_ips(const std::string& patch) {
    IpsRecords read;
    read.header = patch.compare(0, patch_header.size(), patch_header) == 0;
    if (!read.header) return read;
    size_t at = patch_header.size();
    for (;;) {
        if (patch.size() - at >= offset_width &&
            patch.compare(at, offset_width, patch_marker) == 0) {
            read.marker = true;
            read.after_marker = std::string_view(patch).substr(at + offset_width);
            return read;
        }
        IpsRecord record;
        uint32_t size = 0;
        if (!take(patch, at, offset_width, &record.offset) || !take(patch, at, size_width, &size))
            return read;
        // Size 0 announces a run, a length and one byte to repeat: 00 00 10, 00 00, 00 05, 41 puts
        // five 'A's at offset 16.
        if (size != 0) {
            if (patch.size() - at < size) return read;
            record.size = size;
            record.data = std::string_view(patch).substr(at, size);
            at += size;
        } else {
            uint32_t value = 0;
            if (!take(patch, at, run_length_width, &record.size) || !take(patch, at, 1, &value))
                return read;
            record.run = true;
            record.value = static_cast<char>(value);
        }
        read.records.push_back(record);
    }
}

}  // namespace testing_support
