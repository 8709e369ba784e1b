#include "ips_apply.hpp"

#include <cstdint>

#include "ips_records.hpp"
#include "patch_format.hpp"

namespace testing_support {

bool apply_ips(const std::string& patch, std::string& target, AfterMarker after) {
    IpsRecords read = read_ips(patch);
    if (!read.header) return false;
    for (const IpsRecord& r : read.records) {
        // A run of no bytes writes nothing, and extends nothing.
        if (r.size == 0) continue;
        // A record past the end extends the target; a gap is filled with zero bytes.
        if (target.size() < size_t{r.offset} + r.size)
            target.resize(size_t{r.offset} + r.size, '\0');
        if (r.run) {
            target.replace(r.offset, r.size, r.size, r.value);
        } else {
            target.replace(r.offset, r.size, r.data);
        }
    }
    if (!read.marker) return false;
    bool a_length = read.after_marker.size() == length_trailer_width;
    if (after == AfterMarker::only_a_length && !a_length && !read.after_marker.empty())
        return false;
    if (after != AfterMarker::ignore && a_length) {
        auto length = static_cast<size_t>(big_endian_value(
            reinterpret_cast<const uint8_t*>(read.after_marker.data()), length_trailer_width));
        if (target.size() > length) target.resize(length);
    }
    return true;
}

}  // namespace testing_support
