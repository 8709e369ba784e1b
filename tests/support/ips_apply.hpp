// A plain IPS applier, for the tests only: applying patches is not the
// programs' job, but the round trip needs it.
#pragma once

#include <string>

namespace testing_support {

// What an applier makes of bytes after the "EOF" marker.
enum class AfterMarker {
    // Exactly three bytes there, and nothing else, are a length that the
    // patched file is cut to when it is longer: what common patchers do, so
    // an SPI patch's own length trailer sets the restored file's length.
    cut_to_length,
    // Nothing after the marker is looked at, as by patchers that know no
    // truncation length: the file keeps whatever length the records give it.
    ignore,
    // As cut_to_length, but only nothing or exactly three bytes may follow
    // the marker: a patch with anything else there is refused, as ips-apply
    // refuses it, since patchers read it in different ways.
    only_a_length,
};

// Applies `patch` to `target` the way IPS appliers do: records are applied in
// the order they come, a record that writes past the end extends the target
// (a gap is filled with zero bytes; a run of no bytes writes nothing and
// extends nothing), reading stops at the "EOF" marker, and what follows it is
// treated as `after` says. Returns false, leaving `target` as far as it got,
// for a patch without the header, one that ends before its marker, or one
// that `after` refuses.
bool apply_ips(const std::string& patch, std::string& target,
               AfterMarker after = AfterMarker::cut_to_length);

}  // namespace testing_support
