// kelvorn's output name when none is given. It makes no call that can fail,
// so it stops nowhere and has no module number.
#include "backup.hpp"

namespace {

bool has_upper_case(const std::string& text) {
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') return true;
    }
    return false;
}

}  // namespace

RunNames derive_output_name(const std::string& ips_path) {
    RunNames names;
    names.ips_path = ips_path;
    names.ips_name = upper_case(ips_path);
    size_t found = names.ips_name.find(".IPS");
    if (found != std::string::npos) {
        names.output_name = names.ips_name.substr(0, found) + ".SPI";
        bool lower = ips_path.compare(found, 4, ".ips") == 0;
        names.output_path = ips_path.substr(0, found) + (lower ? ".spi" : ".SPI");
        return names;
    }
    names.output_name = names.ips_name + ".SPI";
    names.ips_name += ".IPS";
    bool lower = !has_upper_case(ips_path);
    names.output_path = ips_path + (lower ? ".spi" : ".SPI");
    names.ips_path = ips_path + (lower ? ".ips" : ".IPS");
    return names;
}
