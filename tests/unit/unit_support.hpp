// Helpers for the unit tests: a temporary directory per test, whole-file
// reads and writes, and a forked child for everything that ends the process.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "patch_bytes.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace unit {

// Exit status of a child whose body returned instead of stopping the process.
constexpr int body_returned = 253;

// How the child ended; neither exited nor killed when it could not be run.
struct ChildResult : testing_support::ProcessEnd {
    std::string output;  // what reached the child's standard output file, if one was given

    bool exited_with(int code) const { return exited && status == code; }
};

std::ostream& operator<<(std::ostream& out, const ChildResult& result);

// Runs `body` in a forked child whose standard output is `stdout_fd` (left as
// it is when -1) and waits for it. Nothing the child does reaches the test
// process: its stops, its console buffer, its signal handlers.
ChildResult run_child(const std::function<void()>& body, int stdout_fd = -1);

// Runs `body` in a child whose standard output goes to a fresh file at
// `path`, and returns what the file holds afterwards.
ChildResult run_child_to_file(const std::string& path, const std::function<void()>& body);

using testing_support::read_file;
using testing_support::write_file;
long long size_of(const std::string& path);  // -1 when it cannot be found

// How many descriptors this process has open: a file closed, or an open
// that failed, leaves the count as it was.
int open_descriptors();

// The exact fatal line for `code` raised from the line `line` of a test file
// (a module without a number).
std::string fatal_line(int code, unsigned line);

using testing_support::pattern;

// A test that works in a scratch directory of its own, removed afterwards.
class InScratchDir : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

  private:
    std::unique_ptr<testing_support::TempDir> scratch_;
    std::string dir_;
};

}  // namespace unit
