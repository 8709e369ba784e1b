// The tests' settings from the environment (how many cases, which seed,
// which command runs a program), read the same way by every test.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace testing_support {

// The value of `name`; "" when it is not set.
inline std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// `name` as a decimal number; `fallback` when it is not set or empty. Any
// other value stops the test program: a mistyped count or seed must not
// run the default without a word.
inline uint64_t number_setting(const char* name, uint64_t fallback) {
    std::string text = setting(name);
    if (text.empty()) return fallback;
    char* end = nullptr;
    errno = 0;
    uint64_t value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || text[0] < '0' || text[0] > '9') {
        std::fprintf(stderr, "%s=%s is not a decimal number\n", name, text.c_str());
        std::abort();
    }
    return value;
}

}  // namespace testing_support
