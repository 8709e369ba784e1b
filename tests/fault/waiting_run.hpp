// kelvorn held in the middle of a run: it reads its IPS patch from a FIFO
// that the test feeds, so that the test can act (send a signal, change the
// program file) while kelvorn waits, and then let it finish.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launch.hpp"
#include "temp_dir.hpp"

namespace fault {

// The state letter of /proc/PID/stat: 'S' while it sleeps.
char process_state(pid_t pid);

// Waits until the program sleeps, blocked on its FIFO, and `ready` holds.
bool wait_until_blocked(pid_t pid, const std::function<bool()>& ready);

// The hidden new file that kelvorn writes hack.spi's SPI patch into, or "".
std::string hidden_file(const testing_support::TempDir& dir);

// Where kelvorn waits for the IPS patch that it reads from a FIFO: at the
// open, before its output exists, or at a read, with part of its new file
// written.
enum class Wait { at_open, at_read };

// The patch's first record, which the test writes before kelvorn waits at a
// read: 300 bytes at offset 0.
extern const std::string waiting_first_part;

// `kelvorn game.bin hack.ips hack.spi` in `dir`, with hack.ips a FIFO; the
// signals `ignored` and the standard descriptors `closed` (see Launch) as
// the caller left them.
class WaitingRun {
  public:
    WaitingRun(const testing_support::TempDir& dir, Wait wait, const std::vector<int>& ignored,
               const std::vector<int>& closed = {});
    ~WaitingRun();

    bool waiting() const { return waiting_; }
    pid_t pid() const { return child_->pid(); }
    // The rest of the patch, ending with `end`. A program that has gone
    // already must fail the test, not end it.
    void complete_patch(const std::string& end = "EOF");
    RunResult finish() { return child_->finish(); }

  private:
    bool wait_at_open();
    bool wait_at_read();
    bool open_writer();

    const testing_support::TempDir& dir_;
    std::unique_ptr<Child> child_;
    int fifo_ = -1;
    bool wrote_first_ = false;
    bool waiting_ = false;
};

}  // namespace fault
