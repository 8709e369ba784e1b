#include "ips_apply.hpp"

#include <cstdint>

namespace testing_support {

namespace {

bool take(const std::string& patch, size_t& at, size_t width, uint32_t* value) {
    if (patch.size() - at < width || at > patch.size()) return false;
    *value = 0;
    for (size_t i = 0; i < width; i++) *value = *value * 256 + static_cast<uint8_t>(patch[at + i]);
    at += width;
    return true;
}

void put(std::string& target, size_t offset, size_t count, const char* bytes, char fill,
         bool repeat) {
    if (target.size() < offset + count) target.resize(offset + count, '\0');
    for (size_t i = 0; i < count; i++) target[offset + i] = repeat ? fill : bytes[i];
}

}  // namespace

bool apply_ips(const std::string& patch, std::string& target, AfterMarker after) {
    if (patch.compare(0, 5, "PATCH") != 0) return false;
    size_t at = 5;
    for (;;) {
        if (patch.compare(at, 3, "EOF") == 0 && patch.size() - at >= 3) {
            at += 3;
            uint32_t length = 0;
            if (after == AfterMarker::cut_to_length && patch.size() - at == 3 &&
                take(patch, at, 3, &length) && target.size() > length) {
                target.resize(length);
            }
            return true;
        }
        uint32_t offset = 0, size = 0;
        if (!take(patch, at, 3, &offset) || !take(patch, at, 2, &size)) return false;
        if (size != 0) {
            if (patch.size() - at < size) return false;
            put(target, offset, size, patch.data() + at, 0, false);
            at += size;
            continue;
        }
        uint32_t run = 0, value = 0;
        if (!take(patch, at, 2, &run) || !take(patch, at, 1, &value)) return false;
        put(target, offset, run, nullptr, static_cast<char>(value), true);
    }
}

}  // namespace testing_support
