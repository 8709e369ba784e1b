/*
 * Starts a child program whose patch argument is a FIFO and holds it asleep until the test lets it
 * go on. The constructor makes the FIFO, launches the child and polls /proc until it sleeps at the
 * chosen point; complete_patch then sends what is still missing and closes the writing end.
 * Between these steps, fifo_ tells whether a writer is open and wrote_first_ whether the first
 * record has gone out.
 */
#include "waiting_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "patch_bytes.hpp"
#include "scenarios.hpp"

namespace fault {

using testing_support::TempDir;

const std::string waiting_first_part = "PATCH" + testing_support::rec(0, std::string(300, 'p'));

char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold ')', so the last one counts: "42 (a) b) S 1"
    // gives 'S', two characters after it.
    size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

bool wait_until_blocked(pid_t pid, const std::function<bool()>& ready) {
    for (int i = 0; i < 1000; i++) {
        if (process_state(pid) == 'S' && ready()) {
            // A process also sleeps briefly for other reasons; a second look 30 ms later sorts
            // most of those out.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (process_state(pid) == 'S') return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string hidden_file(const TempDir& dir) {
    for (const auto& [name, bytes] : dir.files()) {
        if (is_hidden_name(name, "hack.spi")) return name;
    }
    return "";
}

WaitingRun::WaitingRun(const TempDir& dir, Wait wait, const std::vector<int>& ignored,
                       const WaitingNames& names, const std::vector<int>& closed)
    : dir_(dir) {
    mkfifo(dir.at("hack.ips").c_str(), 0644);
    Launch launch;
    launch.program = "kelvorn";
    launch.args = {names.program, "hack.ips", names.output};
    launch.cwd = dir.path();
    launch.ignored_signals = ignored;
    launch.closed = closed;
    launch.timeout_ms = 10000;
    child_ = std::make_unique<Child>(launch);
    waiting_ = child_->started() && (wait == Wait::at_open ? wait_at_open() : wait_at_read());
}

WaitingRun::~WaitingRun() {
    if (fifo_ >= 0) close(fifo_);
}

void WaitingRun::complete_patch(const std::string& end) {
    // After a wait at the open there is no writer yet, and opening one is what releases the child.
    if (fifo_ < 0) open_writer();
    // Stays in force for the whole test process; a write without a reader then returns -1 instead
    // of killing it.
    signal(SIGPIPE, SIG_IGN);
    std::string rest = (wrote_first_ ? "" : waiting_first_part) + end;
    ssize_t n = write(fifo_, rest.data(), rest.size());
    (void)n;
    close(fifo_);
    fifo_ = -1;
}

bool WaitingRun::wait_at_open() {
    return wait_until_blocked(child_->pid(), [] { return true; });
}

bool WaitingRun::move_to_read() {
    // A second call finds wrote_first_ set and turns waiting_ false.
    waiting_ = waiting_ && !wrote_first_ && wait_at_read();
    return waiting_;
}

// The writing end opens once kelvorn has opened the reading end. Until then
// kelvorn has made no file, so the new file is the hidden one that is not
// there yet.
bool WaitingRun::wait_at_read() {
    const auto before = dir_.files();
    if (!open_writer()) return false;
    wrote_first_ = write(fifo_, waiting_first_part.data(), waiting_first_part.size()) ==
                   static_cast<ssize_t>(waiting_first_part.size());
    return wrote_first_ && wait_until_blocked(child_->pid(), [&] {
               for (const auto& [name, bytes] : dir_.files()) {
                   if (name[0] == '.' && before.count(name) == 0 && bytes.size() >= 256) {
                       return true;
                   }
               }
               return false;
           });
}

bool WaitingRun::open_writer() {
    for (int i = 0; i < 2000 && fifo_ < 0; i++) {
        // With O_NONBLOCK, the open fails at once while there is no reader, hence up to 2000 tries
        // 5 ms apart, about 10 s. O_CLOEXEC keeps the writer out of programs started later, which
        // would otherwise hold back the end of file.
        fifo_ = open(dir_.at("hack.ips").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fifo_ >= 0;
}

}  // namespace fault
