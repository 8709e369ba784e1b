// Forced into the instrumented build only (-include). afl-clang-fast runs on
// clang 14, which lacks the builtin that libstdc++'s std::source_location
// needs, so its <source_location> declares nothing there. This stand-in gives
// the programs the same call-site file and line through older builtins.
#pragma once

#include <source_location>

#if !defined(__cpp_lib_source_location)
namespace std {
struct source_location {
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             unsigned line = __builtin_LINE()) noexcept {
        source_location here;
        here.file_ = file;
        here.line_ = line;
        return here;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr unsigned column() const noexcept { return 0; }
    constexpr const char* function_name() const noexcept { return ""; }

  private:
    const char* file_ = "";
    unsigned line_ = 0;
};
}  // namespace std
#endif
