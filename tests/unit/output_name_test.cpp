// kelvorn's output name when none is given, and the IPS patch's name that
// goes with it: as shown (upper-cased) and as typed, which opens the files.
#include <gtest/gtest.h>

#include <string>

#include "backup.hpp"

namespace {

TEST(OutputName, CutAtTheFirstIpsOrAppendedKeepingTheCaseTyped) {
    struct Case {
        std::string typed;
        RunNames names;  // ips_name, output_name, ips_path, output_path
    };
    const Case cases[] = {
        {"hack.ips", {"HACK.IPS", "HACK.SPI", "hack.ips", "hack.spi"}},
        {"HACK.IPS", {"HACK.IPS", "HACK.SPI", "HACK.IPS", "HACK.SPI"}},
        // Only ".ips" itself in lower case gives ".spi"; the rest keeps its case.
        {"Hack.ips", {"HACK.IPS", "HACK.SPI", "Hack.ips", "Hack.spi"}},
        {"hack.Ips", {"HACK.IPS", "HACK.SPI", "hack.Ips", "hack.SPI"}},
        // Cut at the first ".IPS", wherever it stands: the rest is dropped.
        {"hack.ips.bak", {"HACK.IPS.BAK", "HACK.SPI", "hack.ips.bak", "hack.spi"}},
        {"a.IPS.ips", {"A.IPS.IPS", "A.SPI", "a.IPS.ips", "a.SPI"}},
        {"old.ips/hack.ips", {"OLD.IPS/HACK.IPS", "OLD.SPI", "old.ips/hack.ips", "old.spi"}},
        {"hackips", {"HACKIPS.IPS", "HACKIPS.SPI", "hackips.ips", "hackips.spi"}},
        // No ".IPS": appended to the patch's name too, in lower case unless
        // the name holds an upper-case letter.
        {"hack", {"HACK.IPS", "HACK.SPI", "hack.ips", "hack.spi"}},
        {"hAck", {"HACK.IPS", "HACK.SPI", "hAck.IPS", "hAck.SPI"}},
        // The letters' bounds: Z is one, the characters next to them are not.
        {"hackZ", {"HACKZ.IPS", "HACKZ.SPI", "hackZ.IPS", "hackZ.SPI"}},
        {"hack[@", {"HACK[@.IPS", "HACK[@.SPI", "hack[@.ips", "hack[@.spi"}},
        {"hack.ipx", {"HACK.IPX.IPS", "HACK.IPX.SPI", "hack.ipx.ips", "hack.ipx.spi"}},
        {"dir/x.SP", {"DIR/X.SP.IPS", "DIR/X.SP.SPI", "dir/x.SP.IPS", "dir/x.SP.SPI"}},
        {"123", {"123.IPS", "123.SPI", "123.ips", "123.spi"}},
        {".ips", {".IPS", ".SPI", ".ips", ".spi"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        RunNames names = derive_output_name(c.typed);
        EXPECT_EQ(names.ips_name, c.names.ips_name);
        EXPECT_EQ(names.output_name, c.names.output_name);
        EXPECT_EQ(names.ips_path, c.names.ips_path);
        EXPECT_EQ(names.output_path, c.names.output_path);
    }
}

}  // namespace
