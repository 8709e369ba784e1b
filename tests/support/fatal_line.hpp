// The line of a fatal I/O stop, "Runtime error NNN at MMMM:LLLL." and CR LF,
// read back strictly: three decimal digits, then two groups of four
// uppercase hexadecimal digits.
#pragma once

#include <optional>
#include <string>

namespace testing_support {

struct FatalLine {
    int code = 0;
    int module = 0;  // the source module's number
    int line = 0;    // the line in that module
};

namespace detail {

constexpr int module_numbers[] = {
#define KELVORN_MODULE(number, path_end, what) number,
#include "../../shared/modules.def"
#undef KELVORN_MODULE
};

}  // namespace detail

// Whether the line points into the programs' sources: one of their modules,
// a line other than 0.
inline bool points_into_the_sources(const FatalLine& fatal) {
    for (int number : detail::module_numbers) {
        if (number == fatal.module) return fatal.line != 0;
    }
    return false;
}

namespace detail {

inline bool read_digits(const std::string& text, size_t at, int count, int base, int* value) {
    if (at + static_cast<size_t>(count) > text.size()) return false;
    *value = 0;
    for (int i = 0; i < count; i++) {
        char c = text[at + static_cast<size_t>(i)];
        int digit = c >= '0' && c <= '9'                 ? c - '0'
                    : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                         : -1;
        if (digit < 0) return false;
        *value = *value * base + digit;
    }
    return true;
}

}  // namespace detail

// `text` as exactly one fatal line, nothing before or after it.
inline std::optional<FatalLine> parse_fatal_line(const std::string& text) {
    const std::string lead = "Runtime error ", at = " at ", end = ".\r\n";
    // lead, 3 digits, at, 4 hex, ':', 4 hex, end
    if (text.size() != lead.size() + 3 + at.size() + 9 + end.size()) return std::nullopt;
    FatalLine fatal;
    size_t pos = lead.size();
    if (text.compare(0, pos, lead) != 0 || !detail::read_digits(text, pos, 3, 10, &fatal.code)) {
        return std::nullopt;
    }
    pos += 3;
    if (text.compare(pos, at.size(), at) != 0) return std::nullopt;
    pos += at.size();
    if (!detail::read_digits(text, pos, 4, 16, &fatal.module) || text[pos + 4] != ':' ||
        !detail::read_digits(text, pos + 5, 4, 16, &fatal.line) ||
        text.compare(pos + 9, end.size(), end) != 0) {
        return std::nullopt;
    }
    return fatal;
}

}  // namespace testing_support
