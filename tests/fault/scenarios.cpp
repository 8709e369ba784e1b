#include "scenarios.hpp"

#include <cstring>
#include <fstream>
#include <sstream>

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

std::string program_bytes(size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; i++) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

namespace {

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

Scenario drasket_case(const std::string& name, const std::string& program, uint32_t stored_length) {
    Scenario s;
    s.name = name;
    s.program = "drasket";
    s.program_file = "game.bin";
    s.patch_file = "game.spi";
    s.files = {{"game.bin", program}, {"game.spi", "PATCH" + trailer(stored_length)}};
    s.args = {"game.bin", "game.spi"};
    return s;
}

}  // namespace

std::vector<Scenario> kelvorn_scenarios(bool large) {
    // Enough records that the SPI patch spans several blocks and the
    // program file several reads.
    size_t scale = large ? 8 : 1;
    std::string program = program_bytes(700 * scale, 1);
    std::string records =
        testing_support::rec(10, std::string(100 * scale, 'x')) +
        testing_support::rle(static_cast<uint32_t>(200 * scale), static_cast<uint16_t>(150 * scale),
                             'r') +
        testing_support::rec(static_cast<uint32_t>(400 * scale), std::string(200 * scale, 'y'));
    std::vector<Scenario> list;
    list.push_back(kelvorn_case("completion", program, "PATCH" + records + "EOF"));
    list.push_back(kelvorn_case("overflow", program,
                                "PATCH" + records +
                                    testing_support::rec(static_cast<uint32_t>(650 * scale),
                                                         std::string(100 * scale, 'z')) +
                                    "EOF"));
    list.push_back(kelvorn_case("header", program, "PATCX" + records + "EOF"));
    list.push_back(
        kelvorn_case("order", program, "PATCH" + records + testing_support::rec(300, "o") + "EOF"));
    // The create cuts an existing output, which takes more calls than a new one.
    Scenario existing = kelvorn_case("existing output", program, "PATCH" + records + "EOF");
    existing.files["hack.spi"] = std::string(1000, 'k');
    list.push_back(existing);
    return list;
}

std::vector<Scenario> drasket_scenarios(bool large) {
    size_t scale = large ? 100 : 1;
    return {
        drasket_case("cut", program_bytes(5000 * scale, 2), static_cast<uint32_t>(4096 * scale)),
        drasket_case("lengthen", program_bytes(100 * scale, 3), static_cast<uint32_t>(300 * scale)),
        drasket_case("same size", program_bytes(777, 4), 777),
    };
}

int fatal_code(const std::string& text) {
    // "Runtime error " NNN " at " MMMM ":" LLLL "." CR LF
    const std::string head = "Runtime error ";
    if (text.size() != head.size() + 19 || text.compare(0, head.size(), head) != 0) return -1;
    std::string rest = text.substr(head.size());
    auto digits = [&](size_t from, size_t n, const char* allowed) {
        for (size_t i = from; i < from + n; i++) {
            if (strchr(allowed, rest[i]) == nullptr || rest[i] == '\0') return false;
        }
        return true;
    };
    if (!digits(0, 3, "0123456789") || rest.compare(3, 7, " at 000") != 0 ||
        !digits(10, 1, "12345") || rest[11] != ':' || !digits(12, 4, "0123456789ABCDEF") ||
        rest.compare(16, 3, ".\r\n") != 0 || rest.compare(12, 4, "0000") == 0) {
        return -1;
    }
    return std::stoi(rest.substr(0, 3));
}

}  // namespace fault
