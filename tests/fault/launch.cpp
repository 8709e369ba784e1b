#include "launch.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace fault {

std::string shim_path() {
    return FAULT_SHIM_PATH;
}

// The launcher opens every descriptor close-on-exec, so a program started
// on one thread never holds another's pipe open.
void run_all(size_t count, const std::function<void(size_t)>& job) {
    // The cores this process may use, which a CI runner may limit.
    cpu_set_t cores;
    size_t usable = sched_getaffinity(0, sizeof cores, &cores) == 0
                        ? static_cast<size_t>(CPU_COUNT(&cores))
                        : std::thread::hardware_concurrency();
    size_t threads = std::clamp<size_t>(usable, 1, 8);
    threads = std::min(threads, count);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < count; i = next++) job(i);
    };
    std::vector<std::thread> pool;
    for (size_t i = 1; i < threads; i++) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
}

}  // namespace fault
