// An IPS patch read record by record, as IPS appliers read it: for the test
// applier and for every test that reasons about a patch's records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct IpsRecord {
    uint32_t offset = 0;
    uint32_t size = 0;  // the bytes it writes: its data's, or the run length
    bool run = false;
    char value = 0;         // of a run
    std::string_view data;  // of a normal record, inside the patch
};

struct IpsRecords {
    bool header = false;             // it starts with "PATCH"; nothing else is read otherwise
    std::vector<IpsRecord> records;  // the complete records before the marker, in order
    bool marker = false;             // "EOF" came where a record would start, not the end
    std::string_view after_marker;   // what follows the marker
};

// Reads `patch` up to its "EOF" marker or to the end of the last complete
// record; the views point into `patch`.
IpsRecords read_ips(const std::string& patch);

}  // namespace testing_support
