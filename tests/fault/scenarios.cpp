#include "scenarios.hpp"

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "fatal_line.hpp"
#include "ips_apply.hpp"
#include "random.hpp"

namespace fault {

std::vector<Call> read_trace(const std::string& path) {
    std::vector<Call> calls;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Call call;
        words >> call.op >> call.fd >> call.result >> call.error >> call.arg1 >> call.arg2;
        std::getline(words >> std::ws, call.path);
        calls.push_back(call);
    }
    return calls;
}

bool is_hidden_name(const std::string& name, const std::string& part) {
    const std::string start = "." + part + ".kelvorn-";
    if (name.size() != start.size() + 16 || name.compare(0, start.size(), start) != 0) {
        return false;
    }
    return name.find_first_not_of("0123456789abcdef", start.size()) == std::string::npos;
}

std::string hidden_name_of(const std::string& part, uint64_t bits) {
    char digits[17];
    snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(bits));
    return "." + part + ".kelvorn-" + digits;
}

namespace {

// A program file that no record of the scenarios mistakes for its own bytes.
std::string program_bytes(size_t length, uint64_t seed) {
    return testing_support::Random(seed).bytes(length);
}

std::string trailer(uint32_t length) {
    return "EOF" + testing_support::be(length, 3);
}

Scenario kelvorn_case(const std::string& name, const std::string& program, const std::string& ips) {
    Scenario s;
    s.name = name;
    s.program = "kelvorn";
    s.program_file = "game.bin";
    s.patch_file = "hack.ips";
    s.output_file = "hack.spi";
    s.files = {{"game.bin", program}, {"hack.ips", ips}};
    s.args = {"game.bin", "hack.ips", "hack.spi"};
    return s;
}

Scenario drasket_case(const std::string& name, const std::string& program,
                      const std::string& records, uint32_t stored_length) {
    Scenario s;
    s.name = name;
    s.program = "drasket";
    s.program_file = "game.bin";
    s.patch_file = "game.spi";
    s.files = {{"game.bin", program}, {"game.spi", "PATCH" + records + trailer(stored_length)}};
    s.args = {"game.bin", "game.spi"};
    return s;
}

Scenario ips_apply_case(const std::string& name, const std::string& target,
                        const std::string& patch, const std::string& output = "game.bin") {
    Scenario s;
    s.name = name;
    s.program = "ips-apply";
    s.program_file = "game.bin";
    s.patch_file = "hack.ips";
    s.output_file = output;
    s.files = {{"game.bin", target}, {"hack.ips", patch}};
    s.args = {"hack.ips", "game.bin", output};
    return s;
}

}  // namespace

std::vector<Scenario> kelvorn_scenarios(bool large) {
    using testing_support::be;
    using testing_support::rec;
    using testing_support::rle;
    // Enough records that the SPI patch spans several blocks and the
    // program file several reads.
    uint32_t scale = large ? 8 : 1;
    uint32_t length = 700 * scale;
    std::string program = program_bytes(length, 1);
    std::string records = rec(10, std::string(100 * scale, 'x')) +
                          rle(200 * scale, static_cast<uint16_t>(150 * scale), 'r') +
                          rec(400 * scale, std::string(200 * scale, 'y'));
    // The records' bytes already in place: the patch has been applied.
    std::string patched = program;
    patched.replace(10, 100 * scale, std::string(100 * scale, 'x'));
    patched.replace(200 * scale, 150 * scale, std::string(150 * scale, 'r'));
    patched.replace(400 * scale, 200 * scale, std::string(200 * scale, 'y'));
    // Clipped at the end, then records past the end in any order, which
    // are only read.
    std::string past_end = rec(650 * scale, std::string(100 * scale, 'z')) +
                           rec(length + 300, std::string(200, 'w')) + rle(length, 50, 'v');

    std::vector<Scenario> list = {
        kelvorn_case("completion", program, "PATCH" + records + "EOF"),
        kelvorn_case("overflow", program, "PATCH" + records + past_end + "EOF"),
        // The tail from 500 on comes back from a second pass over the file.
        kelvorn_case("truncation", program, "PATCH" + records + "EOF" + be(500 * scale, 3)),
        kelvorn_case("header", program, "PATCX" + records + "EOF"),
        kelvorn_case("order", program, "PATCH" + records + rec(300, "o") + "EOF"),
        kelvorn_case("order after overflow", program,
                     "PATCH" + records + past_end + rec(300, "o") + "EOF"),
        kelvorn_case("already applied", patched, "PATCH" + records + "EOF"),
        // Ends inside a record's data, as an unfinished download may.
        kelvorn_case("cut short", program,
                     "PATCH" + records + rec(620 * scale, "abcdef").substr(0, 8)),
    };
    // Each again over an older SPI patch of the output's name, which every
    // ending must leave as it was, and over an empty file, which only a
    // completion replaces.
    size_t count = list.size();
    for (size_t i = 0; i < count; i++) {
        Scenario over = list[i];
        over.name += " over an older SPI patch";
        over.files[over.output_file] =
            "PATCH" + rec(20, program.substr(20, 300)) + "EOF" + be(length, 3);
        list.push_back(over);
        over = list[i];
        over.name += " over an empty file";
        over.files[over.output_file] = "";
        list.push_back(over);
    }
    return list;
}

std::vector<Scenario> drasket_scenarios(bool large) {
    using testing_support::rec;
    using testing_support::rle;
    uint32_t scale = large ? 100 : 1;
    // The SPI patch's records span several blocks of the patch and of the
    // program file, which holds them (a run of it included), and come in
    // any order; the last one reaches past the stored length.
    uint32_t length = 5000 * scale, stored = 4096 * scale;
    std::string program = program_bytes(length, 2);
    program.replace(1000, 200, 200, 'r');
    auto own = [&](uint32_t at, uint32_t count) { return rec(at, program.substr(at, count)); };
    std::string records = own(3000 * scale, 400) + own(10, 300) + rle(1000, 200, 'r') +
                          own(2000 * scale, 129) + own(stored - 100, 300);
    std::string short_program = program.substr(0, 100 * scale);
    // One byte that differs, in the last record, so that the others are
    // compared first.
    std::string spoilt = program;
    spoilt[stored - 50] ^= 0x55;
    std::vector<Scenario> list = {
        drasket_case("cut", program, records, stored),
        drasket_case("lengthen", short_program, own(5, 90 * scale), 300 * scale),
        drasket_case("same size", program_bytes(777, 4), rec(10, "not held"), 777),
        drasket_case("not held", spoilt, records, stored),
        // Read to its end before it is refused: a marker, then more.
        drasket_case("not an SPI patch", program, records + trailer(stored), stored),
    };
    // The program file given as its own SPI patch is refused untouched.
    Scenario same = drasket_case("same file", program_bytes(300, 5) + trailer(100), "", 0);
    same.files.erase(same.patch_file);
    same.patch_file = same.program_file;
    same.args = {"game.bin", "game.bin"};
    list.push_back(same);
    return list;
}

std::vector<Scenario> ips_apply_scenarios(bool large) {
    using testing_support::be;
    using testing_support::rec;
    using testing_support::rle;
    uint32_t scale = large ? 8 : 1;
    uint32_t length = 700 * scale;
    std::string target = program_bytes(length, 3);
    // Out of order and overlapping, of both kinds, each spanning blocks of
    // the patch and of the new file; one more lengthens the file with zeros
    // before its run.
    std::string records = rec(400 * scale, std::string(200 * scale, 'y')) +
                          rec(10, std::string(100 * scale, 'x')) +
                          rle(200 * scale, static_cast<uint16_t>(150 * scale), 'r') +
                          rec(450 * scale, "overlap") + rle(length + 300, 40, 'z');
    std::string patch = "PATCH" + records + "EOF";
    std::string result = target;
    testing_support::apply_ips(patch, result);
    std::vector<Scenario> list = {
        ips_apply_case("in place", target, patch),
        // The result is cut within the target's own bytes.
        ips_apply_case("truncation", target, "PATCH" + records + "EOF" + be(500 * scale, 3)),
        ips_apply_case("to a free name", target, patch, "out.bin"),
        ips_apply_case("header", target, "PATCX" + records + "EOF"),
        // Ends inside a record's data, as an unfinished download may.
        ips_apply_case("cut short", target, "PATCH" + records + rec(620, "abcdef").substr(0, 8)),
        ips_apply_case("no length after the marker", target, patch + be(500, 4)),
    };
    // To another name that holds an empty file or the very result, which a
    // completion replaces, or other contents, which it refuses to replace.
    const std::pair<const char*, std::string> held[] = {{"over an empty file", ""},
                                                        {"over the same result", result},
                                                        {"over other contents", "notes"}};
    for (const auto& [name, bytes] : held) {
        Scenario over = ips_apply_case(name, target, patch, "out.bin");
        over.files["out.bin"] = bytes;
        list.push_back(over);
    }
    return list;
}

int fatal_code(const std::string& text) {
    std::optional<testing_support::FatalLine> fatal = testing_support::parse_fatal_line(text);
    if (!fatal || !testing_support::points_into_the_sources(*fatal)) return -1;
    return fatal->code;
}

}  // namespace fault
