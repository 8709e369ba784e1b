// What the fault tests add to the tests' launcher: the fault injector to
// preload, and many runs at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "process.hpp"

namespace fault {

using testing_support::can_run_as_nobody;
using testing_support::Child;
using testing_support::Console;
using testing_support::Launch;
using testing_support::run;
using testing_support::RunResult;

// Calls job(0) to job(count - 1), a few at a time on as many threads as the
// machine has cores (at most 8), and returns when all are done. The jobs may
// start programs; they must not make test assertions.
void run_all(size_t count, const std::function<void(size_t)>& job);

// The injector's path, built beside the tests; preloaded through
// LD_PRELOAD in a launch's environment.
std::string shim_path();

}  // namespace fault
