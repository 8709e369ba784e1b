// A plain IPS applier, for the tests only: applying patches is not the
// programs' job, but the round trip needs it.
#pragma once

#include <string>

namespace testing_support {

// Applies `patch` to `target` the way common IPS appliers do: records are
// applied in the order they come, a record that writes past the end extends
// the target (a gap is filled with zero bytes), and reading stops at the
// "EOF" marker; nothing after it is looked at, so an SPI patch's length
// trailer is ignored. Returns false, leaving `target` as far as it got, for
// a patch without the header or one that ends before its marker.
bool apply_ips(const std::string& patch, std::string& target);

}  // namespace testing_support
