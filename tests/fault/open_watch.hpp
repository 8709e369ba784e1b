// A watch on one file that tells whether any process opened or read it
// since the watch began: what a test shows of a file that a program must
// not reach, beyond what the file holds afterwards.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <string>

namespace fault {

class OpenWatch {
  public:
    explicit OpenWatch(const std::string& path)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          watching_(fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS) >= 0) {}
    ~OpenWatch() {
        if (fd_ >= 0) close(fd_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // False where the system gives no watch (no inotify, or none left).
    bool watching() const { return watching_; }
    bool touched() const {
        alignas(struct inotify_event) char events[4096];
        return read(fd_, events, sizeof events) > 0;
    }

  private:
    int fd_;
    bool watching_;
};

}  // namespace fault
