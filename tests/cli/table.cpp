#include "table.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "fatal_line.hpp"
#include "ips_apply.hpp"
#include "ips_records.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace cli {

namespace {

// Console output with its line ends and other control bytes made visible,
// one console line per text line, so that a difference is easy to read.
std::string visible(const std::string& bytes) {
    std::string text;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n\n";
        } else if (b < 0x20 || b >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text;
}

// Describes how two files differ without printing megabytes of either.
std::string difference(const std::string& actual, const std::string& expected) {
    if (actual.size() <= 256 && expected.size() <= 256) {
        return "holds \"" + visible(actual) + "\"\n  expected \"" + visible(expected) + "\"";
    }
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) at++;
    return "has " + std::to_string(actual.size()) + " bytes, expected " +
           std::to_string(expected.size()) + "; first difference at offset " + std::to_string(at);
}

// Every regular file in the row's directory and below it, by its path from
// there: a run leaves nothing in a row's own directories either.
std::map<std::string, std::string> files_below(const testing_support::TempDir& dir) {
    std::map<std::string, std::string> files;
    std::error_code failed;
    for (std::filesystem::recursive_directory_iterator it(dir.path(), failed), end;
         !failed && it != end; it.increment(failed)) {
        if (!it->is_symlink(failed) && it->is_regular_file(failed)) {
            std::string name = it->path().string().substr(dir.path().size() + 1);
            files[name] = dir.read(name);
        }
    }
    EXPECT_FALSE(failed) << "cannot list " << dir.path() << ": " << failed.message();
    return files;
}

bool set_up(const testing_support::TempDir& dir, const Setup& s) {
    std::string path = dir.at(s.name);
    switch (s.kind) {
        case Setup::Kind::file:
            dir.write(s.name, s.bytes);
            return chmod(path.c_str(), s.mode) == 0;
        case Setup::Kind::sparse:
            dir.write(s.name, "");
            return truncate(path.c_str(), s.size) == 0;
        case Setup::Kind::directory:
            return mkdir(path.c_str(), s.mode) == 0;
        case Setup::Kind::symlink:
            return symlink(s.bytes.c_str(), path.c_str()) == 0;
        case Setup::Kind::hard_link:
            return link(dir.at(s.bytes).c_str(), path.c_str()) == 0;
        case Setup::Kind::device:
            return testing_support::make_device(path, s.device);
        case Setup::Kind::fifo:
            return mkfifo(path.c_str(), s.mode) == 0;
    }
    return false;
}

// An undo as undo_of describes it; `bytes` is what the file holds.
void check_undo(const Outcome& o, const std::string& bytes) {
    testing_support::IpsRecords read = testing_support::read_ips(bytes);
    ASSERT_TRUE(read.header && read.marker) << o.name << " is no patch";
    size_t held = 0;
    for (const testing_support::IpsRecord& r : read.records) held += r.size;
    EXPECT_LE(held, o.undoes->size()) << o.name << " holds more than the target";
    if (o.undoes->size() <= 0xFFFFFF) {
        EXPECT_EQ(read.after_marker.size(), 3u) << o.name << " has no length after its marker";
    }
    std::string restored = o.result;
    EXPECT_TRUE(testing_support::apply_ips(bytes, restored)) << o.name;
    EXPECT_TRUE(restored == *o.undoes) << o.name << " gives " << restored.size()
                                       << " bytes back, not the target's " << o.undoes->size();
}

void check_output(const Case& c, const std::string& out) {
    if (c.fatal == 0) {
        EXPECT_EQ(visible(out), visible(c.out));
        return;
    }
    // The location depends on the line the failing call sits on; its form
    // and a known module number are what the user can rely on.
    ASSERT_GE(out.size(), c.out.size()) << visible(out);
    EXPECT_EQ(visible(out.substr(0, c.out.size())), visible(c.out));
    std::string tail = out.substr(c.out.size());
    std::optional<testing_support::FatalLine> fatal = testing_support::parse_fatal_line(tail);
    ASSERT_TRUE(fatal.has_value()) << "fatal line: " << visible(tail);
    EXPECT_EQ(fatal->code, c.fatal);
    EXPECT_TRUE(testing_support::points_into_the_sources(*fatal))
        << "the failing call's place is unknown: " << visible(tail);
}

// The run against the row: its console, status and files. `expected` is
// what the directory held before the run.
void check_run(const Case& c, const testing_support::TempDir& dir,
               std::map<std::string, std::string> expected,
               const testing_support::RunResult& result) {
    check_output(c, result.out);
    EXPECT_EQ(result.status, c.status);

    std::map<std::string, std::string> actual = files_below(dir);
    for (const Outcome& o : c.after) {
        if (o.undoes) {
            auto found = actual.find(o.name);
            if (found == actual.end()) {
                ADD_FAILURE() << o.name << " is missing";
            } else {
                check_undo(o, found->second);
                expected[o.name] = found->second;
            }
        } else if (o.bytes) {
            expected[o.name] = *o.bytes;
        } else {
            expected.erase(o.name);
            EXPECT_FALSE(dir.exists(o.name)) << o.name << " must not exist";
        }
    }
    for (const auto& [name, bytes] : expected) {
        auto found = actual.find(name);
        if (found == actual.end()) {
            ADD_FAILURE() << name << " is missing";
        } else if (found->second != bytes) {
            ADD_FAILURE() << name << " " << difference(found->second, bytes);
        }
    }
    for (const auto& [name, bytes] : actual) {
        if (expected.count(name) == 0) ADD_FAILURE() << name << " was created";
    }
    for (const Setup& s : c.files) {
        if (s.kind != Setup::Kind::device) continue;
        EXPECT_TRUE(testing_support::is_device(dir.at(s.name), s.device))
            << s.name << " is no longer the device made for the test";
    }
}

}  // namespace

void run_case(const std::string& which, const Case& c) {
    // A run whose exit status the emulator lost is made again from a new
    // set-up, twice at most; the last run made is the one checked.
    for (int attempt = 0;; attempt++) {
        testing_support::TempDir dir;
        for (const Setup& s : c.files) {
            bool made = set_up(dir, s);
            if (!made && s.kind == Setup::Kind::device)
                GTEST_SKIP() << testing_support::device_skip_note;
            ASSERT_TRUE(made) << "cannot set up " << s.name;
        }
        // What the directory must hold afterwards, unless the row says otherwise.
        std::map<std::string, std::string> expected = files_below(dir);
        testing_support::RunResult result = testing_support::run_program(
            which, c.args, dir.path(), c.file_size_limit, c.open_files_limit);
        if (!result.status_lost || attempt == 2) {
            check_run(c, dir, std::move(expected), result);
            return;
        }
    }
}

std::vector<Case> joined(std::initializer_list<std::vector<Case>> lists) {
    std::vector<Case> all;
    for (const std::vector<Case>& list : lists) all.insert(all.end(), list.begin(), list.end());
    return all;
}

std::vector<Case> option_rows(const std::string& help, const std::string& version,
                              const std::vector<Setup>& files) {
    auto row = [&](const std::string& name, const std::string& arg, const std::string& out,
                   int status) {
        return Case{.name = name, .files = files, .args = {arg}, .out = out, .status = status};
    };
    return {
        row("HelpShowsUsageAndSucceeds", "--help", help, 0),
        row("ShortHelpShowsUsageAndSucceeds", "-h", help, 0),
        row("VersionIsOneLineWithoutBanner", "--version", version, 0),
        row("HelpInOtherCaseIsUsageRefusal", "--Help", help, 1),
        row("ShortHelpInUpperCaseIsUsageRefusal", "-H", help, 1),
        row("VersionMisspeltIsUsageRefusal", "-version", help, 1),
    };
}

}  // namespace cli
