// Fails every I/O operation of every ending of both programs in turn, with
// each class of error, and checks what the run printed and left on disk.
//
// A reference run without faults records every call the injector sees. Call
// N of an operation in a broken run is call N of the reference, since the
// runs are identical up to it, so the trace tells what the break must leave:
// how many bytes of the SPI patch were stored, whether the program file's
// length had been set, and whether the call belonged to an open.
//
// FAULT_SWEEP=full adds larger files (many more blocks), more error numbers
// and a terminal as standard output for every operation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "launch.hpp"
#include "scenarios.hpp"
#include "temp_dir.hpp"

namespace fault {
namespace {

using testing_support::TempDir;

bool full_sweep() {
    const char* mode = getenv("FAULT_SWEEP");
    return mode != nullptr && std::string(mode) == "full";
}

struct ErrorClass {
    std::string name;
    std::string mode;  // "fail", "short" or "interrupt"
    int error = 0;
};

std::vector<ErrorClass> error_classes() {
    std::vector<ErrorClass> classes = {
        {"EIO", "fail", EIO},          {"ENOSPC", "fail", ENOSPC}, {"EACCES", "fail", EACCES},
        {"EBADF", "fail", EBADF},      {"short", "short", 0},      {"EINTR", "fail", EINTR},
        {"interrupt", "interrupt", 0},
    };
    if (full_sweep()) {
        std::vector<ErrorClass> more = {
            {"ENOENT", "fail", ENOENT}, {"ENOTDIR", "fail", ENOTDIR},
            {"EMFILE", "fail", EMFILE}, {"EPERM", "fail", EPERM},
            {"EDQUOT", "fail", EDQUOT}, {"EFBIG", "fail", EFBIG},
            {"EROFS", "fail", EROFS},   {"ENXIO", "fail", ENXIO},
            {"E2BIG", "fail", E2BIG},   {"EHWPOISON", "fail", EHWPOISON},
        };
        classes.insert(classes.end(), more.begin(), more.end());
    }
    return classes;
}

bool applies(const ErrorClass& c, const std::string& op) {
    if (c.mode == "short") return op == "write" || op == "console";
    // Only calls that can really be interrupted are retried.
    if (c.mode == "fail" && c.error == EINTR) return op != "lseek" && op != "fstat";
    return true;
}

// The code the fatal line must carry for a broken call.
int expected_code(const std::string& op, const ErrorClass& c) {
    if (c.mode == "short") return 101;
    switch (c.error) {
        case ENOENT:
            return 2;
        case ENOTDIR:
            return 3;
        case EMFILE:
            return 4;
        case EACCES:
        case EPERM:
            return 5;
        case EBADF:
            return 6;
        case E2BIG:
            return E2BIG;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return 101;
        case EROFS:
            return 150;
        case ENXIO:
            return 152;
        case EIO:
            if (op == "read") return 161;
            if (op == "lseek" || op == "fstat") return 162;
            return 160;
        default:
            return 162;
    }
}

struct Result {
    Outcome outcome;
    Files after;
    std::string report;  // the injector's "fired ..." line, if it fired
};

Result run_once(const Scenario& s, Console console,
                const std::vector<std::pair<std::string, std::string>>& env,
                long long size_limit = -1) {
    TempDir dir;
    for (const auto& [name, bytes] : s.files) dir.write(name, bytes);
    Launch launch;
    launch.program = s.program;
    launch.args = s.args;
    launch.cwd = dir.path();
    launch.env = env;
    launch.env.push_back({"LD_PRELOAD", shim_path()});
    launch.console = console;
    launch.file_size_limit = size_limit;
    Result r;
    r.outcome = run(launch);
    r.after = dir.files();
    for (const auto& [key, value] : env) {
        if (key == "FAULT_REPORT") r.report = testing_support::read_file(value);
    }
    return r;
}

struct Reference {
    Result result;
    std::vector<Call> trace;
};

Reference reference_run(const Scenario& s, Console console) {
    TempDir side;
    Reference ref;
    ref.result = run_once(s, console, {{"FAULT_TRACE", side.at("trace")}});
    ref.trace = read_trace(side.at("trace"));
    return ref;
}

bool is_prefix(const std::string& part, const std::string& whole) {
    return whole.compare(0, part.size(), part) == 0;
}

// Whether call t is part of an open: the open itself, the check of what it
// opened, and the cut of an existing output.
bool part_of_open(const std::vector<Call>& trace, size_t t) {
    const Call& c = trace[t];
    if (c.op == "open") return true;
    if (c.op != "fstat" && c.op != "ftruncate") return false;
    for (size_t j = t; j-- > 0;) {
        const Call& before = trace[j];
        if (before.fd != c.fd) continue;
        if (before.op == "open") return true;
        if (c.op == "ftruncate" && before.op == "fstat") continue;
        return false;
    }
    return false;
}

std::string open_message(const Scenario& s, const std::string& path) {
    if (s.program == "kelvorn") {
        if (path == s.program_file) return "Error reading program file...\r\n";
        if (path == s.patch_file) return "Error reading IPS file...\r\n";
        return "Error writing output file...\r\n";
    }
    if (path == s.program_file) return "\r\nError opening program file...\r\n";
    return "\r\nError opening SPI patch file...\r\n";
}

// Everything up to and including the display of the names.
std::string names_shown(const Scenario& s, const std::string& out) {
    if (s.program == "kelvorn") {
        size_t at = out.find("     Output filename : ");
        return out.substr(0, out.find("\r\n\r\n", at) + 4);
    }
    size_t at = out.find("   SPI file : ");
    return out.substr(0, out.find("\r\n", at) + 2);
}

// What the files must hold after a run broken at call t.
Files expected_files(const Scenario& s, const Reference& ref, size_t t, long short_stored) {
    Files files = s.files;
    const std::vector<Call>& trace = ref.trace;
    if (s.program == "drasket") {
        for (size_t i = 0; i < t; i++) {
            if (trace[i].op == "ftruncate" && trace[i].result == 0) {
                files[s.program_file] = ref.result.after.at(s.program_file);
            }
        }
        return files;
    }
    int out_fd = -1;
    bool created = false, cut = false;
    size_t stored = 0;
    for (size_t i = 0; i < t; i++) {
        const Call& c = trace[i];
        if (c.op == "open" && c.path == s.output_file && c.result >= 0) {
            created = true;
            out_fd = c.fd;
        } else if (c.fd == out_fd && c.op == "ftruncate" && c.result == 0) {
            cut = true;
        } else if (c.fd == out_fd && c.op == "write" && c.result > 0) {
            stored += static_cast<size_t>(c.result);
        } else if (c.fd == out_fd && c.op == "close") {
            out_fd = -1;
        }
    }
    if (short_stored > 0 && trace[t].op == "write" && trace[t].fd == out_fd) {
        stored += static_cast<size_t>(short_stored);
    }
    bool existed = s.files.count(s.output_file) > 0;
    if (created && (!existed || cut)) {
        files[s.output_file] = ref.result.after.at(s.output_file).substr(0, stored);
    }
    return files;
}

std::string describe(const Files& files) {
    std::string text;
    for (const auto& [name, bytes] : files) text += name + ":" + std::to_string(bytes.size()) + " ";
    return text;
}

// Checks one broken run; returns what is wrong, or "" when all is well.
std::string check(const Scenario& s, const Reference& ref, size_t t, const ErrorClass& c,
                  bool buffered, const Result& got) {
    const Call& call = ref.trace[t];
    const Outcome& out = got.outcome;
    if (out.timed_out) return "the run hung";
    long short_stored = 0;
    if (c.mode == "short") {
        std::string op, fd;
        std::istringstream(got.report) >> op >> op >> fd >> short_stored;
    }
    Files want = expected_files(s, ref, t, short_stored);
    bool transparent =
        (c.mode == "fail" && c.error == EINTR) || (call.op == "fstat" && call.fd == 1);
    // The last call of a run is the write-out of the console buffer at its
    // stop, whose failure is ignored: the status stands.
    bool last_write_out = buffered && call.op == "console" && t + 1 == ref.trace.size() &&
                          ref.result.outcome.status == 0;
    if (c.mode == "interrupt") {
        if (out.status != 255) return "interrupt: status " + std::to_string(out.status);
        if (!is_prefix(out.out, ref.result.outcome.out)) return "interrupt: output not a prefix";
    } else if (last_write_out && c.error != EINTR) {
        if (out.status != 0) return "failed last write-out: status " + std::to_string(out.status);
        if (!is_prefix(out.out, ref.result.outcome.out)) return "last write-out: output differs";
        want = ref.result.after;
    } else if (transparent) {
        if (out.out != ref.result.outcome.out || out.status != ref.result.outcome.status) {
            return "not the same as without the fault: status " + std::to_string(out.status);
        }
        want = ref.result.after;
    } else if (part_of_open(ref.trace, t)) {
        std::string expected = names_shown(s, ref.result.outcome.out) + open_message(s, call.path);
        if (out.status != 0 || out.out != expected) {
            return "open of " + call.path + ": status " + std::to_string(out.status) +
                   ", output ends " + out.out.substr(out.out.size() > 60 ? out.out.size() - 60 : 0);
        }
    } else {
        size_t at = out.out.rfind("Runtime error ");
        if (at == std::string::npos && c.mode == "short" && call.op == "console") {
            // The full medium takes the fatal line no more than the rest.
            if (out.status != 101) return "full console: status " + std::to_string(out.status);
            if (!is_prefix(out.out, ref.result.outcome.out)) return "full console: output differs";
            at = out.out.size();
        } else if (at == std::string::npos) {
            return "no fatal line; status " + std::to_string(out.status);
        }
        std::string before = out.out.substr(0, at), line = out.out.substr(at);
        int want_code = expected_code(call.op, c);
        int code = line.empty() ? want_code : fatal_code(line);
        if (code != want_code || out.status != want_code) {
            return "fatal line '" + line.substr(0, line.size() > 2 ? line.size() - 2 : 0) +
                   "' status " + std::to_string(out.status) + ", expected code " +
                   std::to_string(want_code);
        }
        if (!is_prefix(before, ref.result.outcome.out))
            return "output before the fatal line differs";
    }
    if (got.after != want) {
        return "files: " + describe(got.after) + "expected " + describe(want) +
               (got.after == want ? "" : "(contents differ)");
    }
    return "";
}

struct Tally {
    int runs = 0, faults = 0, defects = 0;
};

void sweep(const Scenario& s, Console console, const std::vector<std::string>& ops, Tally& tally) {
    Reference ref = reference_run(s, console);
    ASSERT_FALSE(ref.trace.empty()) << "the injector saw no call; is it preloaded?";
    tally.runs++;
    TempDir side;
    for (const std::string& op : ops) {
        std::vector<size_t> calls;  // indexes of this operation's calls in the trace
        for (size_t i = 0; i < ref.trace.size(); i++) {
            if (ref.trace[i].op == op) calls.push_back(i);
        }
        for (const ErrorClass& c : error_classes()) {
            if (!applies(c, op)) continue;
            for (long n = 1;; n++) {
                std::string report = side.at("report");
                unlink(report.c_str());
                Result got = run_once(s, console,
                                      {{"FAULT_OP", op},
                                       {"FAULT_NTH", std::to_string(n)},
                                       {"FAULT_ERRNO", std::to_string(c.error)},
                                       {"FAULT_MODE", c.mode},
                                       {"FAULT_REPORT", report}});
                tally.runs++;
                std::string context = s.name + ": " + op + " #" + std::to_string(n) + " " + c.name;
                if (got.report.empty()) {
                    // Past the last call: the run must be the reference run.
                    if (static_cast<size_t>(n - 1) != calls.size() ||
                        got.outcome.out != ref.result.outcome.out ||
                        got.outcome.status != ref.result.outcome.status ||
                        got.after != ref.result.after) {
                        tally.defects++;
                        ADD_FAILURE() << context << ": the fault was not made, yet the run differs"
                                      << " or the trace counted " << calls.size() << " calls";
                    }
                    break;
                }
                tally.faults++;
                if (static_cast<size_t>(n) > calls.size()) {
                    tally.defects++;
                    ADD_FAILURE() << context << ": more calls than in the reference run";
                    break;
                }
                std::string problem =
                    check(s, ref, calls[n - 1], c, console != Console::terminal, got);
                if (!problem.empty()) {
                    tally.defects++;
                    ADD_FAILURE() << context << ": " << problem;
                }
            }
        }
    }
}

const std::vector<std::string> all_ops = {"open",  "read",      "write", "lseek",
                                          "fstat", "ftruncate", "close", "console"};

void print(const char* what, const Tally& t) {
    std::cout << what << ": " << t.runs << " runs, " << t.faults << " operations failed, "
              << t.defects << " defects" << std::endl;
}

class Sweep : public ::testing::TestWithParam<std::string> {};

TEST_P(Sweep, EveryOperationOfEveryEnding) {
    bool large = full_sweep();
    std::vector<Scenario> scenarios =
        GetParam() == "kelvorn" ? kelvorn_scenarios(large) : drasket_scenarios(large);
    if (large) {
        // The small files as well: their call counts differ.
        auto small = GetParam() == "kelvorn" ? kelvorn_scenarios(false) : drasket_scenarios(false);
        scenarios.insert(scenarios.end(), small.begin(), small.end());
    }
    Tally tally;
    for (const Scenario& s : scenarios) {
        sweep(s, Console::pipe, all_ops, tally);
        // Straight to a terminal every console write is a call of its own.
        sweep(s, Console::terminal, large ? all_ops : std::vector<std::string>{"console"}, tally);
    }
    print(GetParam() == "kelvorn" ? "kelvorn sweep" : "drasket sweep", tally);
    EXPECT_EQ(tally.defects, 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, Sweep, ::testing::Values("kelvorn", "drasket"));

// A medium that fills up at any byte: a file size limit makes the write
// that crosses it come back short and the next one fail with EFBIG.
TEST(FullMedium, KelvornStopsWithCode101AndKeepsWhatFitted) {
    Scenario s = kelvorn_scenarios(false)[0];
    Reference ref = reference_run(s, Console::pipe);
    const std::string& spi = ref.result.after.at(s.output_file);
    ASSERT_GT(spi.size(), 3 * 128u);
    Tally tally;
    for (size_t limit = 0; limit <= spi.size(); limit++) {
        Result got = run_once(s, Console::pipe, {}, static_cast<long long>(limit));
        tally.runs++;
        Files want = s.files;
        want[s.output_file] = spi.substr(0, limit);
        if (limit == spi.size()) {
            EXPECT_EQ(got.outcome.out, ref.result.outcome.out);
            EXPECT_EQ(got.outcome.status, 0);
        } else {
            tally.faults++;
            size_t at = got.outcome.out.rfind("Runtime error ");
            std::string line = at == std::string::npos ? "" : got.outcome.out.substr(at);
            bool ok = fatal_code(line) == 101 && got.outcome.status == 101 && got.after == want;
            if (!ok) tally.defects++;
            EXPECT_TRUE(ok) << "limit " << limit << ": status " << got.outcome.status << ", "
                            << describe(got.after);
        }
    }
    print("size limit sweep", tally);
}

TEST(FullMedium, DrasketCannotLengthenPastTheLimitAndLeavesTheFileAlone) {
    for (const Scenario& s : drasket_scenarios(false)) {
        Reference ref = reference_run(s, Console::pipe);
        size_t before = s.files.at(s.program_file).size();
        size_t after = ref.result.after.at(s.program_file).size();
        // A limit just below the larger of the two lengths.
        long long limit = static_cast<long long>(std::max(before, after)) - 1;
        Result got = run_once(s, Console::pipe, {}, limit);
        if (after > before) {
            EXPECT_EQ(got.outcome.status, 101) << s.name;
            EXPECT_EQ(got.after, s.files) << s.name;
        } else {
            // Cutting a file and leaving it alone are not limited.
            EXPECT_EQ(got.outcome.status, 0) << s.name;
            EXPECT_EQ(got.after, ref.result.after) << s.name;
        }
    }
}

}  // namespace
}  // namespace fault
