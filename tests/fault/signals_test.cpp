// The signals that end a run from outside: SIGINT (Ctrl+C), SIGTERM, SIGHUP
// and SIGQUIT. Each removes kelvorn's new SPI patch, writes out the console
// buffer and ends the program by that same signal, so that the caller sees
// what ended it; one that the caller set to be ignored stays ignored; and
// once a run has begun the change that completes it, they wait for its end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "console_text.hpp"
#include "launch.hpp"
#include "random.hpp"
#include "scenarios.hpp"
#include "temp_dir.hpp"
#include "waiting_run.hpp"

namespace fault {
namespace {

using namespace testing_support;

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

const std::string program = Random(7).bytes(1000);

std::string signal_name(int s) {
    return s == SIGINT ? "SIGINT" : s == SIGTERM ? "SIGTERM" : s == SIGHUP ? "SIGHUP" : "SIGQUIT";
}

// What kelvorn makes of the patch's first part and its end.
const std::string waiting_spi =
    "PATCH" + rec(0, program.substr(0, 300)) + "EOF" + be(static_cast<uint32_t>(program.size()), 3);

const std::string names_shown = kelvorn_names("GAME.BIN", "HACK.IPS", "HACK.SPI");

TEST(EndingSignal, EndsTheRunByItselfAndLeavesTheOutputNameAsItWas) {
    for (int s : ending_signals) {
        for (Wait wait : {Wait::at_open, Wait::at_read}) {
            for (bool older : {false, true}) {
                std::string label = signal_name(s) +
                                    (wait == Wait::at_open ? " at the open" : " at a read") +
                                    (older ? ", over an older SPI patch" : "");
                TempDir dir;
                dir.write("game.bin", program);
                if (older) dir.write("hack.spi", "an older SPI patch");
                auto before = dir.files();
                WaitingRun run(dir, wait, {});
                EXPECT_TRUE(run.waiting()) << label;
                kill(run.pid(), s);
                RunResult got = run.finish();
                EXPECT_FALSE(got.timed_out) << label;
                EXPECT_EQ(got.signal, s) << label << ": status " << got.status;
                // What was still in the console buffer went out first.
                EXPECT_EQ(got.out, names_shown) << label;
                // The new file is gone: the directory holds what it held.
                EXPECT_EQ(dir.files(), before) << label;
            }
        }
    }
}

// Each signal on its own: one that the caller set to be ignored (SIGINT and
// SIGQUIT in a background job, SIGHUP under nohup) stays ignored, and the
// others still end the run.
TEST(EndingSignal, IgnoredByTheCallerStaysIgnoredTheOthersStillEndTheRun) {
    struct Case {
        std::vector<int> ignored;
        int sent;
        bool ends;
    };
    const Case cases[] = {
        {{SIGINT}, SIGINT, false},   {{SIGTERM}, SIGTERM, false},        {{SIGHUP}, SIGHUP, false},
        {{SIGQUIT}, SIGQUIT, false}, {{SIGINT, SIGQUIT}, SIGTERM, true}, {{SIGHUP}, SIGINT, true},
    };
    for (const Case& c : cases) {
        for (Wait wait : {Wait::at_open, Wait::at_read}) {
            std::string label = signal_name(c.sent) + " with " + signal_name(c.ignored[0]) +
                                " ignored" +
                                (wait == Wait::at_open ? " at the open" : " at a read");
            TempDir dir;
            dir.write("game.bin", program);
            // Empty, so that a run that completes may replace it.
            dir.write("hack.spi", "");
            auto before = dir.files();
            WaitingRun run(dir, wait, c.ignored);
            EXPECT_TRUE(run.waiting()) << label;
            kill(run.pid(), c.sent);
            if (!c.ends) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // A run that the signal ended has no reader for the rest.
                bool still_waiting = process_state(run.pid()) == 'S';
                EXPECT_TRUE(still_waiting) << label;
                if (still_waiting) run.complete_patch();
            }
            RunResult got = run.finish();
            EXPECT_FALSE(got.timed_out) << label;
            if (c.ends) {
                EXPECT_EQ(got.signal, c.sent) << label << ": status " << got.status;
                EXPECT_EQ(got.out, names_shown) << label;
                EXPECT_EQ(dir.files(), before) << label;
                continue;
            }
            EXPECT_EQ(got.status, 0) << label;
            EXPECT_EQ(got.out, names_shown + kelvorn_created()) << label;
            EXPECT_EQ(dir.read("hack.spi"), waiting_spi) << label;
            EXPECT_EQ(hidden_file(dir), "") << label;
        }
    }
}

// The pids of the children of `pid`.
std::vector<pid_t> children_of(pid_t pid) {
    std::string id = std::to_string(pid);
    std::ifstream in("/proc/" + id + "/task/" + id + "/children");
    std::vector<pid_t> list;
    for (pid_t child; in >> child;) list.push_back(child);
    return list;
}

// Ctrl+C at a terminal signals the whole foreground job: the shell and the
// program it waits for. bash ends its loop only when the program died of
// the signal itself; a program that exits with a status of its own, however
// high, is taken to have handled it, and the loop goes on.
TEST(EndingSignal, CtrlCStopsAShellLoopAroundKelvorn) {
    TempDir dir;
    dir.write("game.bin", program);
    mkfifo(dir.at("hack1.ips").c_str(), 0644);
    dir.write("hack2.ips", "PATCH" + rec(0, "abc") + "EOF");
    auto before = dir.files();
    Launch launch;
    launch.command = {"bash", "-c", "for i in 1 2; do \"$@\" game.bin hack$i.ips; echo next; done",
                      "bash"};
    for (const std::string& word : program_command("kelvorn")) launch.command.push_back(word);
    launch.cwd = dir.path();
    launch.own_process_group = true;
    launch.timeout_ms = 10000;
    Child shell(launch);
    ASSERT_TRUE(shell.started());
    // kelvorn, waiting at the open of its first patch, a FIFO.
    pid_t kelvorn = -1;
    for (int i = 0; i < 1000 && kelvorn < 0; i++) {
        std::vector<pid_t> children = children_of(shell.pid());
        if (!children.empty()) kelvorn = children[0];
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(kelvorn, 0);
    EXPECT_TRUE(wait_until_blocked(kelvorn, [] { return true; }));
    kill(-shell.pid(), SIGINT);
    RunResult got = shell.finish();
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.out, kelvorn_names("GAME.BIN", "HACK1.IPS", "HACK1.SPI"));
    EXPECT_EQ(got.out.find("next"), std::string::npos) << "the loop went on";
    EXPECT_EQ(got.signal, SIGINT) << "status " << got.status;
    EXPECT_EQ(dir.files(), before);
}

// ---- the hidden name of another process ----

// The hidden name that a run wants first is taken by another process's file.
// The run takes the next name; a signal at either create ends it without
// removing that file, which is not the run's: only a file that the run's own
// exclusive create made is its to remove.
TEST(EndingSignal, RemovesNoFileThatTheRunDidNotCreate) {
    auto launch_in = [](const TempDir& dir, std::vector<std::pair<std::string, std::string>> env) {
        Launch launch;
        launch.program = "kelvorn";
        launch.args = {"game.bin", "hack.ips", "hack.spi"};
        launch.cwd = dir.path();
        env.push_back({"LD_PRELOAD", shim_path()});
        env.push_back({"FAULT_PLANT", ".hack.spi.kelvorn-"});
        launch.env = env;
        return launch;
    };
    TempDir side;
    std::vector<long> creates;  // the opens that create, counted from 1
    {
        TempDir dir;
        dir.write("game.bin", program);
        dir.write("hack.ips", "PATCH" + rec(0, "abc") + "EOF");
        RunResult got = run(launch_in(dir, {{"FAULT_TRACE", side.at("trace")}}));
        ASSERT_EQ(got.status, 0) << got.out;
        long opens = 0;
        for (const Call& call : read_trace(side.at("trace"))) {
            if (call.op != "open") continue;
            opens++;
            if ((call.arg1 & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) creates.push_back(opens);
        }
    }
    ASSERT_EQ(creates.size(), 2u) << "the taken name, then the next one";
    for (long nth : creates) {
        TempDir dir;
        dir.write("game.bin", program);
        dir.write("hack.ips", "PATCH" + rec(0, "abc") + "EOF");
        RunResult got = run(launch_in(dir, {{"FAULT_OP", "open"},
                                            {"FAULT_NTH", std::to_string(nth)},
                                            {"FAULT_MODE", "interrupt"}}));
        EXPECT_EQ(got.signal, SIGINT) << "at open " << nth << ": status " << got.status;
        Files after = dir.files();
        ASSERT_EQ(after.size(), 3u) << "at open " << nth << ": only the planted file added";
        for (const auto& [name, bytes] : after) {
            if (name == "game.bin" || name == "hack.ips") continue;
            EXPECT_EQ(name.rfind(".hack.spi.kelvorn-", 0), 0u) << name;
            EXPECT_EQ(bytes, "planted") << "at open " << nth;
        }
    }
}

// ---- held back once a run completes ----

struct Outcome {
    RunResult result;
    Files after;
};

// A scenario's run; with `op` given, `signal_number` arrives just before its
// `nth` call, sent by the fault injector.
Outcome run_scenario(const Scenario& s, const std::string& op = "", int nth = 0,
                     int signal_number = 0) {
    TempDir dir;
    for (const auto& [name, bytes] : s.files) dir.write(name, bytes);
    Launch launch;
    launch.program = s.program;
    launch.args = s.args;
    launch.cwd = dir.path();
    if (!op.empty()) {
        launch.env = {{"LD_PRELOAD", shim_path()},
                      {"FAULT_OP", op},
                      {"FAULT_NTH", std::to_string(nth)},
                      {"FAULT_MODE", "interrupt"},
                      {"FAULT_SIGNAL", std::to_string(signal_number)}};
    }
    Outcome o;
    o.result = run(launch);
    o.after = dir.files();
    return o;
}

const Scenario& named(const std::vector<Scenario>& list, const std::string& name) {
    for (const Scenario& s : list) {
        if (s.name == name) return s;
    }
    static const Scenario none;
    ADD_FAILURE() << "no scenario " << name;
    return none;
}

// kelvorn's rename of its complete SPI patch over an empty file, and drasket's
// change of length, are not cut short: a signal that arrives from there on
// waits, and the run ends with its own lines and status 0. Just before that,
// at kelvorn's flush of the new file or drasket's seek in the SPI patch, the
// signal still ends the run and every file stays as it was.
TEST(EndingSignal, HeldBackOnceTheRunBeginsTheChangeThatCompletesIt) {
    const std::vector<Scenario> kelvorn = kelvorn_scenarios(false);
    const std::vector<Scenario> drasket = drasket_scenarios(false);
    struct Case {
        const Scenario& scenario;
        std::string op;
        int nth;
        bool held;
    };
    const Case cases[] = {
        {named(kelvorn, "completion over an empty file"), "fsync", 1, false},
        {named(kelvorn, "completion over an empty file"), "rename", 1, true},
        {named(kelvorn, "overflow"), "rename", 1, true},
        {named(drasket, "cut"), "lseek", 1, false},
        {named(drasket, "cut"), "ftruncate", 1, true},
        {named(drasket, "lengthen"), "ftruncate", 1, true},
    };
    for (const Case& c : cases) {
        Outcome reference = run_scenario(c.scenario);
        ASSERT_EQ(reference.result.status, 0) << c.scenario.name;
        for (int s : ending_signals) {
            std::string label = c.scenario.name + ", " + signal_name(s) + " at " + c.op;
            Outcome got = run_scenario(c.scenario, c.op, c.nth, s);
            if (c.held) {
                EXPECT_EQ(got.result.status, 0) << label;
                EXPECT_EQ(got.result.out, reference.result.out) << label;
                EXPECT_EQ(got.after, reference.after) << label;
            } else {
                EXPECT_EQ(got.result.signal, s) << label << ": status " << got.result.status;
                EXPECT_EQ(reference.result.out.compare(0, got.result.out.size(), got.result.out), 0)
                    << label << ": " << got.result.out;
                EXPECT_EQ(got.after, c.scenario.files) << label;
            }
        }
    }
}

// ---- a second signal while the first one's cleanup runs ----

// The first signal arrives just before kelvorn's first console write once
// its new file exists, where it is deferred and acted on once that write is
// done; the second comes during the cleanup that the first starts, sent by
// the injector just before a call of it: the removal of the new file, or the
// write-out of what the console buffer still holds. The cleanup runs once,
// to its end, and the run ends by the first signal.
TEST(EndingSignal, ASecondOneDuringTheCleanupNeitherRepeatsNorEndsIt) {
    struct Run {
        Files files;
        std::vector<std::string> args;
        long long file_size_limit;
        std::string display;  // the banner and the names, all before the create
        std::string shown;    // what a run that the first signal ends shows
    };
    // The new file cannot grow past 64 bytes: its first block stops the run
    // with the fatal line, after a write-out of the display's rest.
    const Run fatal = {
        {{"game.bin", program}, {"hack.ips", "PATCH" + rec(0, program.substr(0, 300)) + "EOF"}},
        {"game.bin", "hack.ips"},
        64,
        names_shown,
        names_shown};
    // Cut short, so that kelvorn refuses it; the long output name puts the
    // write-out of a console block in the middle of the refusal's last line,
    // whose piece of text goes in whole: the run ends before the line's end.
    const std::string long_name = std::string(50, 'o') + ".spi";
    const std::string long_display =
        kelvorn_names("GAME.BIN", "HACK.IPS", std::string(50, 'O') + ".SPI");
    const std::string refused = long_display + kelvorn_cut_short();
    const Run refusal = {{{"game.bin", program}, {"hack.ips", "PATCH" + rec(0, "abc") + "EO"}},
                         {"game.bin", "hack.ips", long_name},
                         -1,
                         long_display,
                         refused.substr(0, refused.size() - 2)};
    struct Case {
        std::string label;
        const Run& run;
        int first, second;
        std::string second_at;
    };
    const Case cases[] = {
        {"at the fatal stop's write-out, then at the removal", fatal, SIGTERM, SIGHUP, "unlink"},
        {"the same signal twice", fatal, SIGINT, SIGINT, "unlink"},
        {"in the middle of a line, then at the cleanup's write-out", refusal, SIGHUP, SIGTERM,
         "console"},
        {"in the middle of a line, then at the removal", refusal, SIGQUIT, SIGINT, "unlink"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (const auto& [name, bytes] : c.run.files) dir.write(name, bytes);
        // The display's whole blocks of 128 bytes, a pipe's console, went
        // out before the create.
        size_t first_after_create = c.run.display.size() / 128 + 1;
        Launch launch;
        launch.program = "kelvorn";
        launch.args = c.run.args;
        launch.cwd = dir.path();
        launch.file_size_limit = c.run.file_size_limit;
        launch.env = {{"LD_PRELOAD", shim_path()},
                      {"FAULT_OP", "console"},
                      {"FAULT_NTH", std::to_string(first_after_create)},
                      {"FAULT_MODE", "interrupt"},
                      {"FAULT_SIGNAL", std::to_string(c.first)},
                      {"FAULT_THEN_OP", c.second_at},
                      {"FAULT_THEN_SIGNAL", std::to_string(c.second)}};
        RunResult got = run(launch);
        EXPECT_FALSE(got.timed_out) << c.label;
        EXPECT_EQ(got.signal, c.first) << c.label << ": status " << got.status;
        // What the buffer held went out, and nothing twice.
        EXPECT_EQ(got.out, c.run.shown) << c.label;
        // The new file is gone.
        EXPECT_EQ(dir.files(), c.run.files) << c.label;
    }
}

}  // namespace
}  // namespace fault
