// The console, the two stops, the fatal line, arguments and the small text
// services. Everything that writes to standard output runs in a child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fatal_line.hpp"
#include "services.hpp"
#include "unit_support.hpp"

namespace {

using namespace std::string_literals;
using unit::pattern;

class Console : public unit::InScratchDir {};

TEST_F(Console, FatalLineCarriesTheCodeInThreeDigitsAndExitsWithIt) {
    for (int code : {2, 5, 42, 100, 101, 255}) {
        SCOPED_TRACE(testing::Message() << "code " << code);
        Here here = Here::current();
        unit::ChildResult result = unit::run_child_to_file(path("out"), [&] {
            start_services(0, nullptr);
            console_line("first");
            console_write("sec");
            console_write("ond");
            console_end_line();
            fatal_io_error(static_cast<io_status>(code), here);
        });
        EXPECT_TRUE(result.exited_with(code)) << result;
        EXPECT_EQ(result.output, "first\r\nsecond\r\n" + unit::fatal_line(code, here.line()));
    }
}

// The black-box tests read fatal lines back with this parser; it must take
// the exact form and nothing near it.
TEST(FatalLineParser, TakesOnlyTheExactForm) {
    const std::pair<std::string, std::optional<testing_support::FatalLine>> cases[] = {
        {"Runtime error 002 at 0004:00CE.\r\n", testing_support::FatalLine{2, 4, 0xCE}},
        {"Runtime error 162 at 0001:FFFF.\r\n", testing_support::FatalLine{162, 1, 0xFFFF}},
        {"Runtime error 02 at 0004:00CE.\r\n", std::nullopt},
        {"Runtime error 002 at 0004:00ce.\r\n", std::nullopt},
        {"Runtime error 002 at 004:00CE.\r\n", std::nullopt},
        {"Runtime error 002 at 0004:00CE.\n", std::nullopt},
        {"Runtime error 002 at 0004:00CE.\r\nmore", std::nullopt},
        {"runtime error 002 at 0004:00CE.\r\n", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        std::optional<testing_support::FatalLine> got = testing_support::parse_fatal_line(text);
        ASSERT_EQ(got.has_value(), want.has_value()) << text;
        if (!got) continue;
        EXPECT_EQ(got->code, want->code) << text;
        EXPECT_EQ(got->module, want->module) << text;
        EXPECT_EQ(got->line, want->line) << text;
    }
}

// Output to a file waits in a 128-byte buffer: a process killed outright has
// left only the whole blocks behind, and a stop writes out the rest.
TEST_F(Console, OutputToAFileGoesOutInWholeBlocks) {
    struct Case {
        size_t written, kept;
    };
    const Case cases[] = {
        {0, 0}, {1, 0}, {127, 0}, {128, 128}, {129, 128}, {300, 256}, {384, 384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.written << " bytes");
        std::string data = pattern(c.written);  // bytes of any value pass unchanged
        for (bool killed : {true, false}) {
            unit::ChildResult result = unit::run_child_to_file(path("out"), [&] {
                start_services(0, nullptr);
                for (size_t at = 0; at < data.size(); at += 50) console_write(data.substr(at, 50));
                if (killed) raise(SIGKILL);
                stop_program(7);
            });
            if (killed) {
                EXPECT_TRUE(result.killed && result.signal == SIGKILL) << result;
                EXPECT_EQ(result.output, data.substr(0, c.kept));
            } else {
                EXPECT_TRUE(result.exited_with(7)) << result;
                EXPECT_EQ(result.output, data);
            }
        }
    }
}

TEST_F(Console, OutputToATerminalGoesOutAtOnce) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master == -1) GTEST_SKIP() << "no pseudo-terminal";
    const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    int slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY) : -1;
    if (slave == -1) {
        close(master);
        GTEST_SKIP() << "no pseudo-terminal";
    }
    unit::ChildResult result = unit::run_child(
        [] {
            start_services(0, nullptr);
            console_write("hello");
            raise(SIGKILL);
        },
        slave);
    std::string got;
    struct pollfd ready = {master, POLLIN, 0};
    while (got.size() < 5 && poll(&ready, 1, 2000) == 1) {
        char buffer[64];
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    close(slave);
    close(master);
    EXPECT_TRUE(result.killed) << result;
    EXPECT_EQ(got, "hello");
}

TEST_F(Console, WriteToAFullDeviceFailsAtTheWrite) {
    int full = open("/dev/full", O_WRONLY);
    if (full == -1) GTEST_SKIP() << "no /dev/full";
    // A character device takes every write at once, so the first one fails.
    unit::ChildResult result = unit::run_child(
        [] {
            start_services(0, nullptr);
            console_write("x");
            stop_program(0);
        },
        full);
    close(full);
    EXPECT_TRUE(result.exited_with(101)) << result;
}

TEST_F(Console, ClosedPipeIsAFailedWriteNotASignal) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    unit::ChildResult result = unit::run_child(
        [] {
            start_services(0, nullptr);
            console_write(std::string(console_buffer_size, 'x'));
            stop_program(0);
        },
        ends[1]);
    close(ends[1]);
    EXPECT_TRUE(result.exited_with(EPIPE)) << result;
}

// Each signal that ends a run from outside writes out the console buffer and
// ends the process by itself, so that a caller sees what ended it. Deferred
// until the exit, it waits, and the run ends through its own stop.
TEST_F(Console, EndingSignalWritesOutTheBufferAndEndsTheProcessByItself) {
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        for (bool deferred : {false, true}) {
            SCOPED_TRACE(testing::Message() << "signal " << s << (deferred ? ", deferred" : ""));
            unit::ChildResult result = unit::run_child_to_file(path("out"), [&] {
                // No core dump of SIGQUIT anywhere, also where a crash
                // collector takes them.
                struct rlimit no_core = {1, 1};
                setrlimit(RLIMIT_CORE, &no_core);
                signal(s, SIG_DFL);
                start_services(0, nullptr);
                console_line("working");
                console_write("abc");
                if (deferred) platform::defer_signals();
                raise(s);
                console_write("def");
                stop_program(0);
            });
            if (deferred) {
                EXPECT_TRUE(result.exited_with(0)) << result;
                EXPECT_EQ(result.output, "working\r\nabcdef");
            } else {
                EXPECT_TRUE(result.killed && result.signal == s) << result;
                EXPECT_EQ(result.output, "working\r\nabc");
            }
        }
    }
}

TEST_F(Console, NumbersInDecimal) {
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "0"},
        {7, "7"},
        {10, "10"},
        {16777215, "16777215"},
        {INT32_MAX + int64_t{1}, "2147483648"},
        {INT64_MAX, "9223372036854775807"},
    };
    std::string expected;
    for (const auto& [value, text] : cases) expected += text + "|";
    unit::ChildResult result = unit::run_child_to_file(path("out"), [&] {
        start_services(0, nullptr);
        for (const auto& entry : cases) {
            console_write_number(entry.first);
            console_write("|");
        }
        stop_program(0);
    });
    EXPECT_TRUE(result.exited_with(0)) << result;
    EXPECT_EQ(result.output, expected);
}

TEST(UpperCase, ChangesOnlyTheLettersAToZ) {
    const std::pair<std::string, std::string> cases[] = {
        {"Program", "PROGRAM"},
        {"", ""},
        {"az", "AZ"},
        {"`{@[", "`{@["},  // the neighbours of both letter ranges
        {"0123456789.-_ /\\", "0123456789.-_ /\\"},
        {"\x80\xE9\xFF\xE1", "\x80\xE9\xFF\xE1"},
        {"a\0b"s, "A\0B"s},
        {std::string(255, 'q'), std::string(255, 'Q')},
    };
    for (const auto& [text, upper] : cases) EXPECT_EQ(upper_case(text), upper) << text;
}

// What a child sees of `words` as its command line: the count, then
// arguments -1 to 6, each on a line. start_services runs in the child, so the
// test process keeps its own interrupt handling.
class Arguments : public unit::InScratchDir {
  protected:
    std::string seen(std::vector<std::string> words, int argc) {
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        unit::ChildResult result = unit::run_child_to_file(path("out"), [&] {
            start_services(argc, argc == 0 ? nullptr : argv.data());
            std::string text = std::to_string(argument_count()) + "\n";
            for (int n = -1; n <= 6; n++) text += argument(n) + "\n";
            _exit(write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
        });
        EXPECT_TRUE(result.exited_with(0)) << result;
        return result.output;
    }
};

// File names are used whole, however long; only the console cuts them.
TEST_F(Arguments, AreTakenAsHandedOverWhole) {
    const std::string long_one(300, 'L');
    const std::vector<std::string> words = {"prog", "a", "", "Super Game (USA).sfc", long_one};
    EXPECT_EQ(seen(words, 5), "4\n\n\na\n\nSuper Game (USA).sfc\n" + long_one + "\n\n\n");
    EXPECT_EQ(seen(words, 1), "0\n\n\n\n\n\n\n\n\n");
    EXPECT_EQ(seen({}, 0), "0\n\n\n\n\n\n\n\n\n");
}

// The one list of modules, included as the services include it.
struct Module {
    int number;
    const char* path_end;
};
constexpr Module modules[] = {
#define KELVORN_MODULE(number, path_end, what) {number, path_end},
#include "modules.def"
#undef KELVORN_MODULE
};

// Every module is found by its path however the compiler spelled the part
// before it, and only by the whole of it.
TEST(ModuleNumber, NamesEachSourceModuleByItsPath) {
    for (const Module& m : modules) {
        const std::string path = m.path_end;
        SCOPED_TRACE(path);
        // 0 is the number of no module.
        EXPECT_NE(m.number, 0);
        std::string backslashed = path;
        std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
        const std::string found[] = {
            path,
            "/work/main/" + path,
            "../" + path,
            "./" + path,  // as -ffile-prefix-map=SOURCE_DIR=. leaves it
            "C:\\src\\" + backslashed,
            "C:\\src\\" + path,
        };
        for (const std::string& file : found) {
            EXPECT_EQ(module_number(file.c_str()), m.number) << file;
        }
        // A directory whose name ends in the module's, and the header beside it.
        const std::string not_found[] = {
            "/src/un" + path,
            "C:\\src\\un" + backslashed,
            "/src/" + path.substr(0, path.rfind('.')) + ".hpp",
        };
        for (const std::string& file : not_found) {
            EXPECT_EQ(module_number(file.c_str()), 0) << file;
        }
        // Its name alone, where its path has a directory, could be any file
        // of that name.
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            EXPECT_EQ(module_number(path.substr(slash + 1).c_str()), 0);
        }
    }
    EXPECT_EQ(module_number("/src/tests/unit/console_test.cpp"), 0);
    EXPECT_EQ(module_number(""), 0);
}

}  // namespace
