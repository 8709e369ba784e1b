// One row of a black-box table: the files a program finds, its arguments,
// everything it must print, its exit status and the files it leaves.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace cli {

// One entry of the scratch directory before the run.
struct Setup {
    enum class Kind { file, sparse, directory, symlink, hard_link, device, fifo };
    Kind kind = Kind::file;
    std::string name;   // may lie in a directory set up by an earlier entry
    std::string bytes;  // the contents, or the target of a link
    int64_t size = 0;   // of a sparse file
    mode_t mode = 0644;
    testing_support::Device device = testing_support::Device::null;
};

inline Setup file(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    return {Setup::Kind::file, name, bytes, 0, mode};
}
// A file of `size` zero bytes that takes no room on disk.
inline Setup sparse(const std::string& name, int64_t size) {
    return {Setup::Kind::sparse, name, "", size, 0644};
}
inline Setup directory(const std::string& name) {
    return {Setup::Kind::directory, name, "", 0, 0755};
}
inline Setup symlink_to(const std::string& name, const std::string& target) {
    return {Setup::Kind::symlink, name, target, 0, 0};
}
inline Setup hard_link(const std::string& name, const std::string& target) {
    return {Setup::Kind::hard_link, name, target, 0, 0};
}
inline Setup fifo(const std::string& name) {
    return {Setup::Kind::fifo, name, "", 0, 0644};
}
// A device made for the row in its own directory, never one of the machine's:
// the row is skipped where none can be made. It must still be that device
// afterwards.
inline Setup device(const std::string& name,
                    testing_support::Device which = testing_support::Device::null) {
    return {Setup::Kind::device, name, "", 0, 0, which};
}

// The sixteen spellings of "game.bin" whose first four letters each may be of
// either case, as files: "GAME.bin", the first of them in byte order of
// names, holds `first`, and every other `rest`. It is made neither first nor
// last, so that neither the order of making nor most orders of listing a
// directory put it first.
inline std::vector<Setup> game_bin_spellings(const std::string& first, const std::string& rest) {
    std::vector<Setup> files;
    for (unsigned i = 0; i < 16; i++) {
        unsigned upper = (i + 8) % 16;  // a bit for each letter written upper-case
        std::string name = "game.bin";
        for (unsigned letter = 0; letter < 4; letter++) {
            if ((upper >> letter & 1) != 0) name[letter] = static_cast<char>(name[letter] - 0x20);
        }
        files.push_back(file(name, name == "GAME.bin" ? first : rest));
    }
    return files;
}

// A file afterwards: its bytes, or that it does not exist. Every other file
// of the directory and below it must be as it was set up, and no file may
// be added.
struct Outcome {
    std::string name;
    std::optional<std::string> bytes;
    // For an undo: the target it must give back, applied to `result`.
    std::optional<std::string> undoes;
    std::string result = {};
};

inline Outcome gives(const std::string& name, const std::string& bytes) {
    return {name, bytes, std::nullopt};
}
inline Outcome absent(const std::string& name) {
    return {name, std::nullopt, std::nullopt};
}
// An SPI patch that, applied to `result` by a patcher that cuts to the
// length after the marker, gives `target` back byte for byte; that drasket
// takes as one (a marker and exactly three bytes after it, below 16 MiB);
// and that holds no more than the target's bytes and the records' heads.
inline Outcome undo_of(const std::string& name, const std::string& target,
                       const std::string& result) {
    return {name, std::nullopt, target, result};
}

struct Case {
    std::string name;  // the test's name: letters and digits
    std::vector<Setup> files = {};
    std::vector<std::string> args = {};
    std::string out = {};  // the whole standard output, or all of it before the fatal line
    int status = 0;
    std::vector<Outcome> after = {};
    int fatal = 0;  // when not 0, `out` is followed by the fatal line of this code
    // RLIMIT_FSIZE of the run in bytes; -1 for none.
    long long file_size_limit = -1;
    // RLIMIT_NOFILE of the run; -1 for none.
    int open_files_limit = -1;
};

// Only the name, so that a failing row does not print a dump of bytes.
inline void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// The rows that every program's options share: --help and -h alone show
// `help` and succeed, --version alone prints `version`; the options in
// another case or spelling are the usage refusal. `files` are the directory's.
std::vector<Case> option_rows(const std::string& help, const std::string& version,
                              const std::vector<Setup>& files);

// The rows of `lists`, one list after another.
std::vector<Case> joined(std::initializer_list<std::vector<Case>> lists);

// A row's name as its test's name, for INSTANTIATE_TEST_SUITE_P.
inline std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// Runs `which` ("kelvorn", "drasket" or "ips-apply") on the row and checks
// everything it promises, reporting each difference as a test failure.
void run_case(const std::string& which, const Case& c);

}  // namespace cli
