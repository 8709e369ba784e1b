// The signals that end a run from outside: SIGINT (Ctrl+C), SIGTERM, SIGHUP,
// SIGQUIT and every other one that would end the program (SIGUSR1, SIGXCPU,
// the real-time ones...). Each removes kelvorn's new SPI patch, writes out
// the console buffer and ends the program by that same signal, so that the
// caller sees what ended it; one that the caller set to be ignored stays
// ignored; and once a run has begun the change that completes it, they wait
// for its end. SIGABRT only removes the new file, and never waits.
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
    if (s == SIGRTMIN) return "SIGRTMIN";
    if (s == SIGRTMAX) return "SIGRTMAX";
    const std::pair<int, const char*> names[] = {
        {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
        {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}, {SIGXCPU, "SIGXCPU"},
        {SIGPWR, "SIGPWR"},   {SIGABRT, "SIGABRT"}, {SIGSEGV, "SIGSEGV"},
    };
    for (const auto& [number, name] : names) {
        if (number == s) return name;
    }
    return "signal " + std::to_string(s);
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
        {{SIGINT}, SIGINT, false},          {{SIGTERM}, SIGTERM, false},
        {{SIGHUP}, SIGHUP, false},          {{SIGQUIT}, SIGQUIT, false},
        {{SIGINT, SIGQUIT}, SIGTERM, true}, {{SIGHUP}, SIGINT, true},
        {{SIGUSR1}, SIGUSR1, false},        {{SIGXCPU}, SIGXCPU, false},
        {{SIGRTMIN}, SIGRTMIN, false},      {{SIGUSR1}, SIGRTMAX, true},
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

// The hidden name that a run wants first is taken by another process's file:
// the injector's known draws make it one the test knows. The run takes the
// next name; a signal at the first create, or at the draw of the next name
// right after it failed, ends the run without removing that file, which is
// not the run's: only a file that the run's own exclusive create made is
// its to remove.
TEST(EndingSignal, RemovesNoFileThatTheRunDidNotCreate) {
    const std::string planted = hidden_name_of("hack.spi", 0);
    auto launch_in = [](const TempDir& dir, std::vector<std::pair<std::string, std::string>> env) {
        Launch launch;
        launch.program = "kelvorn";
        launch.args = {"game.bin", "hack.ips", "hack.spi"};
        launch.cwd = dir.path();
        env.push_back({"LD_PRELOAD", shim_path()});
        env.push_back({"FAULT_OP", "random"});
        env.push_back({"FAULT_NTH", "1"});
        env.push_back({"FAULT_MODE", "zero"});
        launch.env = env;
        return launch;
    };
    auto fill = [&](const TempDir& dir) {
        dir.write("game.bin", program);
        dir.write("hack.ips", "PATCH" + rec(0, "abc") + "EOF");
        dir.write(planted, "planted");
    };
    {
        TempDir dir, side;
        fill(dir);
        RunResult got = run(launch_in(dir, {{"FAULT_TRACE", side.at("trace")}}));
        ASSERT_EQ(got.status, 0) << got.out;
        std::vector<std::string> creates;
        for (const Call& call : read_trace(side.at("trace"))) {
            if (call.op == "open" && (call.arg1 & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
                creates.push_back(call.path);
            }
        }
        ASSERT_EQ(creates, (std::vector<std::string>{planted, hidden_name_of("hack.spi", 1)}))
            << "the taken name, then the next one";
    }
    // The signal comes just before the first create, or just before the
    // second draw.
    for (const char* at : {"open", "random"}) {
        TempDir dir;
        fill(dir);
        const Files before = dir.files();
        RunResult got = run(
            launch_in(dir, {{"FAULT_THEN_OP", at}, {"FAULT_THEN_SIGNAL", std::to_string(SIGINT)}}));
        EXPECT_EQ(got.signal, SIGINT) << "at " << at << ": status " << got.status;
        EXPECT_EQ(dir.files(), before)
            << "at " << at << ": only the planted file besides the inputs";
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

// ---- the other signals that end a run ----

// Beyond the four that a user sends by hand: a program's own (SIGUSR1, the
// real-time ones), a timer's, the CPU time limit's (SIGXCPU, as `ulimit -t`
// sends it), a power failure's, and SIGABRT. Each that arrives while the new
// SPI patch is written (at its first write) removes it and ends the run by
// itself, the output name as it was. From the rename on (at the directory's
// flush), each but SIGABRT waits for the run's own end; SIGABRT is never held
// back and ends the run even then, with the SPI patch already in place. A
// signal of the program's own fault keeps its default: nothing removes the
// new file, which only a kill outright would leave otherwise.
TEST(EndingSignal, EveryOtherSignalThatEndsARunIsHandledAsCtrlC) {
    const std::vector<Scenario> kelvorn = kelvorn_scenarios(false);
    const Scenario& s = named(kelvorn, "completion over an empty file");
    Outcome reference = run_scenario(s);
    ASSERT_EQ(reference.result.status, 0);
    auto prefix_of_reference = [&](const Outcome& got) {
        return reference.result.out.compare(0, got.result.out.size(), got.result.out) == 0;
    };
    for (int sig : {SIGUSR1, SIGALRM, SIGXCPU, SIGPWR, SIGRTMIN, SIGRTMAX, SIGABRT}) {
        std::string label = signal_name(sig) + " at the new file's first write";
        Outcome got = run_scenario(s, "write", 1, sig);
        EXPECT_EQ(got.result.signal, sig) << label << ": status " << got.result.status;
        EXPECT_TRUE(prefix_of_reference(got)) << label << ": " << got.result.out;
        EXPECT_EQ(got.after, s.files) << label;

        label = signal_name(sig) + " at the directory's flush";
        got = run_scenario(s, "fsync", 2, sig);
        if (sig == SIGABRT) {
            EXPECT_EQ(got.result.signal, sig) << label << ": status " << got.result.status;
            EXPECT_TRUE(prefix_of_reference(got)) << label << ": " << got.result.out;
        } else {
            EXPECT_EQ(got.result.status, 0) << label;
            EXPECT_EQ(got.result.out, reference.result.out) << label;
        }
        EXPECT_EQ(got.after, reference.after) << label;
    }
    Outcome got = run_scenario(s, "write", 1, SIGSEGV);
    EXPECT_EQ(got.result.signal, SIGSEGV) << "status " << got.result.status;
    int hidden = 0;
    for (const auto& [name, bytes] : got.after) hidden += is_hidden_name(name, "hack.spi");
    EXPECT_EQ(hidden, 1) << "SIGSEGV: the new file is left";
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
        {"a real-time one, then SIGABRT at the removal", fatal, SIGRTMIN, SIGABRT, "unlink"},
        {"in the middle of a line, then another real-time one at the cleanup's write-out", refusal,
         SIGRTMAX, SIGRTMIN, "console"},
        {"the CPU time limit, then a timer at the removal", fatal, SIGXCPU, SIGALRM, "unlink"},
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
