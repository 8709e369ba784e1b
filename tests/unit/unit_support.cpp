/*
 * Forks a child for code that may end the process and hands back its decoded wait status, plus its
 * output read back from a file when asked. A failed fork or wait yields a default ChildResult,
 * which prints as "not run". The rest supports assertions on files, descriptors and fatal lines,
 * and keeps a scratch directory alive from SetUp to TearDown.
 */
#include "unit_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace unit {

std::ostream& operator<<(std::ostream& out, const ChildResult& result) {
    if (result.exited) {
        out << "exit status " << result.status;
    } else if (result.killed) {
        out << "killed by signal " << result.signal;
    } else {
        out << "not run";
    }
    return out << ", output \"" << result.output << "\"";
}

ChildResult run_child(const std::function<void()>& body, int stdout_fd) {
    fflush(nullptr);  // nothing of the test process's own stdio may be written twice
    pid_t pid = fork();
    if (pid == -1) return ChildResult{};
    if (pid == 0) {
        if (stdout_fd != -1 && dup2(stdout_fd, STDOUT_FILENO) == -1) _exit(252);
        body();
        // _exit skips exit handlers and the stdio flush, so text the body leaves in a stdio buffer
        // is lost.
        _exit(body_returned);
    }
    int status = 0;
    if (!testing_support::wait_for(pid, &status)) return ChildResult{};
    return ChildResult{testing_support::decode_wait_status(status), {}};
}

ChildResult run_child_to_file(const std::string& path, const std::function<void()>& body) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) return ChildResult{};
    ChildResult result = run_child(body, fd);
    close(fd);
    result.output = read_file(path);
    return result;
}

int open_descriptors() {
    int count = 0;
    // The iterator's own descriptor is listed too, on each call alike, so compare two counts.
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        count++;
    }
    return count;
}

long long size_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return st.st_size;
}

std::string fatal_line(int code, unsigned line) {
    char text[64];
    // Only the low 16 bits of the line are kept: 65537 prints as 0001.
    snprintf(text, sizeof text, "Runtime error %03d at 0000:%04X.\r\n", code, line & 0xFFFF);
    return text;
}

void InScratchDir::SetUp() {
    scratch_ = std::make_unique<testing_support::TempDir>();
    dir_ = scratch_->path();
}

void InScratchDir::TearDown() {
    scratch_.reset();
}

}  // namespace unit
