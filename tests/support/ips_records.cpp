#include "ips_records.hpp"

namespace testing_support {

namespace {

// A big-endian number of `width` bytes at `at`, if the patch holds them.
bool take(const std::string& patch, size_t& at, size_t width, uint32_t* value) {
    if (at > patch.size() || patch.size() - at < width) return false;
    *value = 0;
    for (size_t i = 0; i < width; i++) *value = *value * 256 + static_cast<uint8_t>(patch[at + i]);
    at += width;
    return true;
}

}  // namespace

IpsRecords read_ips(const std::string& patch) {
    IpsRecords read;
    read.header = patch.compare(0, 5, "PATCH") == 0;
    if (!read.header) return read;
    size_t at = 5;
    for (;;) {
        if (patch.size() - at >= 3 && patch.compare(at, 3, "EOF") == 0) {
            read.marker = true;
            read.after_marker = std::string_view(patch).substr(at + 3);
            return read;
        }
        IpsRecord record;
        uint32_t size = 0;
        if (!take(patch, at, 3, &record.offset) || !take(patch, at, 2, &size)) return read;
        if (size != 0) {
            if (patch.size() - at < size) return read;
            record.size = size;
            record.data = std::string_view(patch).substr(at, size);
            at += size;
        } else {
            uint32_t value = 0;
            if (!take(patch, at, 2, &record.size) || !take(patch, at, 1, &value)) return read;
            record.run = true;
            record.value = static_cast<char>(value);
        }
        read.records.push_back(record);
    }
}

}  // namespace testing_support
