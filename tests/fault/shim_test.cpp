// The fault injector itself: every system call the programs make is one it
// can break, and its modes that change a file or wait at a chosen call do
// what they say.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "console_text.hpp"
#include "launch.hpp"
#include "scenarios.hpp"
#include "temp_dir.hpp"

namespace fault {
namespace {

using testing_support::TempDir;

// What the injector breaks each system call as: the group of operations,
// FAULT_OP's names, whose calls it sees as that call. Some system calls are
// made by several functions and some functions make several: the look at a
// descriptor and the look at a name are both newfstatat to the system, and a
// listing's open is an openat, an fstat of its own and, at its close, a close.
const std::map<std::string, std::string>& group_of() {
    static const std::map<std::string, std::string> table = {
        {"open", "open"},
        {"openat", "open"},
        {"openat2", "open"},
        {"read", "read"},
        {"pread64", "read"},
        {"write", "write"},
        {"pwrite64", "write"},
        {"lseek", "lseek"},
        {"fstat", "stat"},
        {"newfstatat", "stat"},
        {"ftruncate", "ftruncate"},
        {"close", "close"},
        {"fsync", "fsync"},
        {"rename", "rename"},
        {"renameat", "rename"},
        {"renameat2", "rename"},
        {"fchmod", "fchmod"},
        {"fchown", "fchown"},
        {"flistxattr", "xattr"},
        {"fgetxattr", "xattr"},
        {"fsetxattr", "xattr"},
        {"fremovexattr", "xattr"},
        {"unlink", "unlink"},
        {"unlinkat", "unlink"},
        {"flock", "flock"},
        {"access", "faccessat"},
        {"faccessat", "faccessat"},
        {"faccessat2", "faccessat"},
        {"readlink", "readlinkat"},
        {"readlinkat", "readlinkat"},
        {"fcntl", "fcntl"},
        {"getdents64", "listing"},
        {"statfs", "statfs"},
        {"fstatfs", "statfs"},
        {"umask", "umask"},
        {"link", "link"},
        {"linkat", "link"},
        {"getrandom", "random"},
        // The terminal's question, isatty's TCGETS, and the file system's
        // sharing of extents, FICLONE (see below).
        {"ioctl", "isatty"},
    };
    return table;
}

// How many of the injector's traced calls fall in `group`. A listing's
// reads come from a buffer that one getdents64 fills, so they are at least
// as many; unlinks are counted but not traced.
long traced_in(const std::vector<Call>& trace, const std::string& group) {
    long n = 0;
    for (const Call& c : trace) {
        bool listing_open = c.op == "opendir" && c.arg1 == 0;
        // A listing of a descriptor already open looks at it and sets its
        // flags twice, and opens nothing.
        bool listing_of_open = c.op == "opendir" && c.arg1 == 3;
        if (group == "open")
            n += c.op == "open" || c.op == "openat2" || listing_open;
        else if (group == "stat")
            n += c.op == "fstat" || c.op == "fstatat" || listing_open || listing_of_open;
        else if (group == "fcntl")
            n += c.op == "fcntl" ? 1 : listing_of_open ? 2 : 0;
        else if (group == "close")
            n += c.op == "close" || (c.op == "opendir" && c.arg1 == 2);
        else if (group == "write")
            n += c.op == "write" || c.op == "console";
        else if (group == "listing")
            n += c.op == "opendir" && c.arg1 == 1;
        else
            n += c.op == group;
    }
    return n;
}

// The calls that touch no file: the process's memory, its signals, its
// identity and its end. Nothing here can lose or spoil what a run writes.
const std::set<std::string>& process_level() {
    static const std::set<std::string> calls = {
        "brk",          "mmap",
        "munmap",       "mprotect",
        "madvise",  // memory
        "rt_sigaction", "rt_sigprocmask",
        "rt_sigreturn", "sigaltstack",  // signals
        "kill",         "tgkill",       // a signal ending the run by itself
        "getpid",       "gettid",
        "geteuid",      "getuid",
        "getegid",  // identity
        "getgid",       "exit_group",
        "exit",                             // the end
        "nanosleep",    "clock_nanosleep",  // waiting
        "futex",
    };
    return calls;
}

struct Traced {
    std::string name;
    std::string line;
};

// The system calls of a strace output file after the line that names
// `mark`; none when the mark is missing.
std::vector<Traced> calls_after(const std::string& path, const std::string& mark, bool* marked) {
    std::vector<Traced> calls;
    *marked = false;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // With -f each line starts with the process id.
        size_t at = line.find_first_not_of("0123456789 ");
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at);
        if (rest.rfind("+++", 0) == 0 || rest.rfind("---", 0) == 0) continue;
        if (!*marked) {
            *marked = rest.find(mark) != std::string::npos;
            continue;
        }
        size_t paren = rest.find('(');
        if (paren == std::string::npos) continue;
        calls.push_back({rest.substr(0, paren), rest});
    }
    return calls;
}

bool strace_found() {
    return system("strace -V >/dev/null 2>&1") == 0;
}

struct Path {
    std::string name;
    Scenario scenario;
};

// The programs' main paths, and the look-up's ways through a directory
// part and a link.
std::vector<Path> main_paths() {
    auto pick = [](const std::vector<Scenario>& list, const std::string& name) {
        for (const Scenario& s : list) {
            if (s.name == name) return s;
        }
        ADD_FAILURE() << "no scenario " << name;
        return list.front();
    };
    std::vector<Scenario> kelvorn = kelvorn_scenarios(false);
    std::vector<Scenario> ips_apply = ips_apply_scenarios(false);
    Scenario made = pick(kelvorn, "completion");
    Scenario through = made;
    for (std::string& arg : through.args) arg = "./" + arg;
    Scenario linked = made;
    linked.links["link.bin"] = made.program_file;
    linked.args.at(0) = "link.bin";
    return {
        {"kelvorn making a new SPI patch", made},
        // Its very output is in place before the run: filled in below.
        {"kelvorn replacing an equal SPI patch", made},
        {"kelvorn through the working directory", through},
        {"kelvorn of a program file reached through a link", linked},
        {"ips-apply to an OUTPUT", pick(ips_apply, "to a free name")},
        {"ips-apply in place", pick(ips_apply, "in place")},
        {"ips-apply over an empty file", pick(ips_apply, "over an empty file")},
        {"drasket setting a length", pick(drasket_scenarios(false), "cut")},
        {"drasket lengthening", pick(drasket_scenarios(false), "lengthen")},
    };
}

struct Outcome {
    RunResult outcome;
    Files after;
    std::string report;
};

// Runs the scenario in a fresh directory, with the injector preloaded and
// `env`; under strace into `strace_out` when that is given.
Outcome run_scenario(const Scenario& s, std::vector<std::pair<std::string, std::string>> env,
                     const std::string& strace_out = "") {
    TempDir dir, side;
    for (const auto& [name, bytes] : s.files) dir.write(name, bytes);
    for (const auto& [name, text] : s.links) {
        EXPECT_EQ(symlink(text.c_str(), dir.at(name).c_str()), 0) << name;
    }
    env.push_back({"FAULT_REPORT", side.at("report")});
    Launch launch;
    launch.cwd = dir.path();
    if (strace_out.empty()) {
        launch.program = s.program;
        launch.args = s.args;
        launch.env = env;
        launch.env.push_back({"LD_PRELOAD", shim_path()});
    } else {
        // The settings go to the program alone, not to strace.
        launch.command = {
            "strace", "-f", "-qq", "-o", strace_out, "-E", "LD_PRELOAD=" + shim_path()};
        for (const auto& [key, value] : env) {
            launch.command.push_back("-E");
            launch.command.push_back(key + "=" + value);
        }
        for (const std::string& word : testing_support::program_command(s.program)) {
            launch.command.push_back(word);
        }
        for (const std::string& arg : s.args) launch.command.push_back(arg);
    }
    Outcome r;
    r.outcome = run(launch);
    r.after = dir.files();
    r.report = testing_support::read_file(side.at("report"));
    return r;
}

// Every system call of a program's own, from its start to its end, is one
// that the injector breaks, or one of the few that touch no file. A call
// added to the programs without its interposer fails here, by name; the
// injector's own trace of the run holds as many calls of each kind.
TEST(Coverage, EverySystemCallOfTheProgramsIsOneTheInjectorBreaks) {
    if (!strace_found()) GTEST_SKIP() << "strace is not installed";
    const std::string mark = "/fault-shim-start-of-the-program";
    std::vector<Path> paths = main_paths();
    {
        Outcome first = run_scenario(paths[0].scenario, {});
        ASSERT_EQ(first.outcome.status, 0);
        Scenario& over = paths[1].scenario;
        over.files[over.output_file] = first.after.at(over.output_file);
    }
    for (const Path& path : paths) {
        TempDir side;
        Outcome traced = run_scenario(path.scenario, {{"FAULT_MARK", mark}}, side.at("strace"));
        // The same run again with the injector's own trace, whose writes would
        // be in strace's.
        Outcome plain = run_scenario(path.scenario, {{"FAULT_TRACE", side.at("trace")}});
        EXPECT_EQ(traced.outcome.status, plain.outcome.status) << path.name;
        bool marked = false;
        std::vector<Traced> calls = calls_after(side.at("strace"), mark, &marked);
        ASSERT_TRUE(marked) << path.name << ": the injector's mark is not in the trace";
        ASSERT_FALSE(calls.empty()) << path.name;
        std::map<std::string, long> made;  // by group
        std::set<std::string> missing;
        for (const Traced& call : calls) {
            auto group = group_of().find(call.name);
            bool terminal_question = call.line.find("TCGETS") != std::string::npos;
            bool clone = call.line.find("FICLONE") != std::string::npos;
            if (call.name == "ioctl" && clone) {
                made["ioctl"]++;
            } else if (group != group_of().end() && (call.name != "ioctl" || terminal_question)) {
                made[group->second]++;
            } else if (process_level().count(call.name) == 0) {
                missing.insert(call.line);
            }
        }
        for (const std::string& line : missing) {
            ADD_FAILURE() << path.name
                          << ": a system call that the injector cannot break: " << line;
        }
        // And the injector saw each of them: as many of each group as the
        // system did, so that the table above names what really covers them.
        std::vector<Call> trace = read_trace(side.at("trace"));
        for (const auto& [group, count] : made) {
            if (group == "unlink") continue;
            long seen = traced_in(trace, group);
            if (group == "listing") {
                EXPECT_GE(seen, count) << path.name << ": the listing's reads";
                continue;
            }
            EXPECT_EQ(seen, count) << path.name << ": " << group << " calls the injector saw";
        }
    }
}

struct FileState {
    bool exists = false, link = false;
    ino_t inode = 0;
    mode_t mode = 0;
    std::string bytes, text;  // the contents; a link's text
};

FileState state_of(const std::string& path) {
    FileState f;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    f.link = S_ISLNK(st.st_mode);
    f.inode = st.st_ino;
    f.mode = st.st_mode & 07777;
    if (!f.link) f.bytes = testing_support::read_file(path);
    char text[512];
    ssize_t n = f.link ? readlink(path.c_str(), text, sizeof text) : -1;
    if (n > 0) f.text.assign(text, static_cast<size_t>(n));
    return f;
}

// Each change, made to a file beside the run at the run's first open, seen
// by that file's state afterwards; the run itself goes on untouched.
TEST(Modes, EachChangeLeavesTheFileAsItSays) {
    struct Row {
        const char* change;
        const char* mode;  // FAULT_CHANGE_MODE
        // What the file is afterwards, given its state before and the copy's path.
        std::function<void(const FileState& before, const FileState& after, const std::string&)>
            check;
    };
    const std::string original = "the original bytes", copy = "copied";
    const Row rows[] = {
        {"append", "",
         [&](const FileState& before, const FileState& after, const std::string&) {
             EXPECT_EQ(after.inode, before.inode);
             EXPECT_EQ(after.bytes, original + "changed");
         }},
        {"rewrite", "",
         [&](const FileState& before, const FileState& after, const std::string&) {
             EXPECT_EQ(after.inode, before.inode);
             EXPECT_EQ(after.bytes, copy);  // shorter: the length is the copy's
         }},
        {"remove", "",
         [&](const FileState&, const FileState& after, const std::string&) {
             EXPECT_FALSE(after.exists);
         }},
        {"replace", "",
         [&](const FileState& before, const FileState& after, const std::string&) {
             EXPECT_NE(after.inode, before.inode);
             EXPECT_FALSE(after.link);
             EXPECT_EQ(after.bytes, copy);
         }},
        {"link", "",
         [&](const FileState&, const FileState& after, const std::string& copy_path) {
             EXPECT_TRUE(after.link);
             EXPECT_EQ(after.text, copy_path);
         }},
        {"chmod", "640",
         [&](const FileState& before, const FileState& after, const std::string&) {
             EXPECT_EQ(after.inode, before.inode);
             EXPECT_EQ(after.mode, 0640u);
             EXPECT_EQ(after.bytes, original);
         }},
    };
    const Scenario s = kelvorn_scenarios(false).at(0);
    Outcome plain = run_scenario(s, {});
    for (const Row& row : rows) {
        TempDir side;
        side.write("file", original);
        side.write("copy", copy);
        chmod(side.at("file").c_str(), 0600);
        FileState before = state_of(side.at("file"));
        Outcome got = run_scenario(s, {{"FAULT_OP", "open"},
                                       {"FAULT_NTH", "1"},
                                       {"FAULT_MODE", "change"},
                                       {"FAULT_CHANGE", row.change},
                                       {"FAULT_CHANGE_FILE", side.at("file")},
                                       {"FAULT_CHANGE_COPY", side.at("copy")},
                                       {"FAULT_CHANGE_MODE", row.mode}});
        SCOPED_TRACE(row.change);
        EXPECT_EQ(got.report.rfind("fired open", 0), 0u) << got.report;
        row.check(before, state_of(side.at("file")), side.at("copy"));
        EXPECT_EQ(got.outcome.out, plain.outcome.out);
        EXPECT_EQ(got.after, plain.after);
        // Nothing is left beside it but what the change leaves.
        EXPECT_FALSE(state_of(side.at("file.fault-change")).exists);
    }
}

// The change is made just before the chosen call: the program file removed
// after kelvorn looked at it and before its open, which then finds nothing.
TEST(Modes, TheChangeComesJustBeforeTheChosenCall) {
    const Scenario s = kelvorn_scenarios(false).at(0);
    TempDir dir;
    for (const auto& [name, bytes] : s.files) dir.write(name, bytes);
    Launch launch;
    launch.program = s.program;
    launch.args = s.args;
    launch.cwd = dir.path();
    launch.env = {{"LD_PRELOAD", shim_path()},
                  {"FAULT_OP", "open"},
                  {"FAULT_NTH", "1"},
                  {"FAULT_PATH", s.program_file},
                  {"FAULT_MODE", "change"},
                  {"FAULT_CHANGE", "remove"},
                  {"FAULT_CHANGE_FILE", dir.at(s.program_file)}};
    RunResult got = run(launch);
    EXPECT_EQ(got.status, 1);
    const std::string refused = testing_support::kelvorn_program_refused();
    EXPECT_EQ(got.out.substr(got.out.size() - std::min(got.out.size(), refused.size())), refused);
    EXPECT_FALSE(dir.exists(s.program_file));
    EXPECT_FALSE(dir.exists(s.output_file));
}

// "short-zero": the chosen write stores half of its bytes and the next one
// to that file, which the programs make for the rest, stores nothing. Seen
// in the trace of kelvorn's blocks of the SPI patch, a call at a time.
TEST(Modes, AShortWriteIsFollowedByOneThatStoresNothing) {
    const Scenario s = kelvorn_scenarios(false).at(0);
    TempDir side;
    Outcome got = run_scenario(s, {{"FAULT_OP", "write"},
                                   {"FAULT_NTH", "2"},
                                   {"FAULT_MODE", "short-zero"},
                                   {"FAULT_TRACE", side.at("trace")}});
    EXPECT_EQ(got.report.rfind("fired write", 0), 0u) << got.report;
    std::vector<Call> writes;
    for (const Call& call : read_trace(side.at("trace"))) {
        if (call.op == "write") writes.push_back(call);
    }
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes[0].result, writes[0].arg1) << "the first write is whole";
    EXPECT_EQ(writes[1].result, writes[1].arg1 / 2);
    EXPECT_EQ(writes[2].fd, writes[1].fd);
    EXPECT_EQ(writes[2].arg1, writes[1].arg1 - writes[1].result) << "the rest is offered";
    EXPECT_EQ(writes[2].result, 0);
    EXPECT_EQ(writes[2].error, 0) << "no failure, only nothing stored";
}

// A delay holds the chosen call back that long, and changes nothing else.
TEST(Modes, ADelayHoldsTheCallBack) {
    const Scenario s = kelvorn_scenarios(false).at(0);
    Outcome plain = run_scenario(s, {});
    auto start = std::chrono::steady_clock::now();
    Outcome got = run_scenario(s, {{"FAULT_OP", "fsync"},
                                   {"FAULT_NTH", "1"},
                                   {"FAULT_MODE", "delay"},
                                   {"FAULT_DELAY_MS", "300"}});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_EQ(got.report.rfind("fired fsync", 0), 0u) << got.report;
    EXPECT_EQ(got.outcome.out, plain.outcome.out);
    EXPECT_EQ(got.outcome.status, 0);
    EXPECT_EQ(got.after, plain.after);
}

}  // namespace
}  // namespace fault
