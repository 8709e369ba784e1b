// The programs among odd names, missing rights, interrupts and unusual
// standard outputs: every run must end through one of the programs' own
// stops, and no file may change that the run was not meant to change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "launch.hpp"
#include "scenarios.hpp"
#include "temp_dir.hpp"

namespace fault {
namespace {

using testing_support::TempDir;

const std::string program = program_bytes(1000, 7);
const std::string patch =
    "PATCH" + testing_support::rec(10, "abc") + testing_support::rle(100, 20, 'r') + "EOF";
const std::string created = "Backup file created...\r\n";
const std::string overflow_end = "the excess code...\r\n\r\n";
const std::string header_error = "***Error in IPS file***  Program halted..\r\n";

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

Outcome run_in(const TempDir& dir, const std::string& which, const std::vector<std::string>& args,
               bool as_nobody = false) {
    Launch launch;
    launch.program = which;
    launch.args = args;
    launch.cwd = dir.path();
    launch.as_nobody = as_nobody;
    launch.timeout_ms = 10000;
    return run(launch);
}

struct NameCase {
    std::string label;
    std::function<void(const TempDir&)> setup;
    std::vector<std::string> args;
    std::string ending;
    std::string spi;  // the SPI patch's name when it must exist afterwards
};

std::string long_name(size_t n, const std::string& end) {
    return std::string(n - end.size(), 'n') + end;
}

void usual_files(const TempDir& d) {
    d.write("game.bin", program);
    d.write("hack.ips", patch);
}

TEST(Names, KelvornEndsThroughItsOwnStops) {
    const std::string name255 = long_name(255, ".bin");
    const NameCase cases[] = {
        {"empty program name",
         usual_files,
         {"", "hack.ips", "out.spi"},
         "Error reading program file...\r\n",
         ""},
        {"empty IPS name",
         usual_files,
         {"game.bin", "", "out.spi"},
         "Error reading IPS file...\r\n",
         ""},
        {"empty output name",
         usual_files,
         {"game.bin", "hack.ips", ""},
         "Error writing output file...\r\n",
         ""},
        {"255 characters",
         [&](const TempDir& d) {
             usual_files(d);
             d.write(name255, program);
         },
         {name255, "hack.ips"},
         created,
         "hack.spi"},
        // Cut to its first 255 characters before any use.
        {"300 characters",
         [&](const TempDir& d) {
             usual_files(d);
             d.write(name255, program);
         },
         {name255 + std::string(45, 'x'), "hack.ips"},
         created,
         "hack.spi"},
        {"blanks",
         [](const TempDir& d) {
             d.write("my game.bin", program);
             d.write("my hack.ips", patch);
         },
         {"my game.bin", "my hack.ips"},
         created,
         "my hack.spi"},
        {"bytes above 0x7F",
         [](const TempDir& d) {
             d.write("\xe9t\xe9.bin", program);
             d.write(
                 "h\xe4"
                 "ck.ips",
                 patch);
         },
         {"\xe9t\xe9.bin",
          "h\xe4"
          "ck.ips"},
         created,
         "h\xe4"
         "ck.spi"},
        {"program file is a directory",
         [](const TempDir& d) {
             usual_files(d);
             mkdir(d.at("dir").c_str(), 0755);
         },
         {"dir", "hack.ips"},
         "Error reading program file...\r\n",
         ""},
        {"IPS patch is a directory",
         [](const TempDir& d) {
             usual_files(d);
             mkdir(d.at("dir").c_str(), 0755);
         },
         {"game.bin", "dir", "out.spi"},
         "Error reading IPS file...\r\n",
         ""},
        {"output is a directory",
         [](const TempDir& d) {
             usual_files(d);
             mkdir(d.at("dir").c_str(), 0755);
         },
         {"game.bin", "hack.ips", "dir"},
         "Error writing output file...\r\n",
         ""},
        // Nobody reads the FIFO: the create must fail at once, not wait.
        {"output is a FIFO without a reader",
         [](const TempDir& d) {
             usual_files(d);
             mkfifo(d.at("fifo").c_str(), 0644);
         },
         {"game.bin", "hack.ips", "fifo"},
         "Error writing output file...\r\n",
         ""},
        {"program file is /dev/null",
         usual_files,
         {"/dev/null", "hack.ips"},
         overflow_end,
         "hack.spi"},
        {"IPS patch is /dev/null",
         usual_files,
         {"game.bin", "/dev/null", "out.spi"},
         header_error,
         "out.spi"},
        {"output is /dev/null", usual_files, {"game.bin", "hack.ips", "/dev/null"}, created, ""},
        {"program file is a dangling link",
         [](const TempDir& d) {
             usual_files(d);
             symlink("gone", d.at("link").c_str());
         },
         {"link", "hack.ips"},
         "Error reading program file...\r\n",
         ""},
        // The link's target must not be created through it.
        {"output is a dangling link",
         [](const TempDir& d) {
             usual_files(d);
             symlink("gone", d.at("link").c_str());
         },
         {"game.bin", "hack.ips", "link"},
         "Error writing output file...\r\n",
         ""},
        {"output in a directory that does not exist",
         usual_files,
         {"game.bin", "hack.ips", "none/out.spi"},
         "Error writing output file...\r\n",
         ""},
    };
    for (const NameCase& c : cases) {
        TempDir dir;
        c.setup(dir);
        auto before = dir.files();
        Outcome got = run_in(dir, "kelvorn", c.args);
        EXPECT_FALSE(got.timed_out) << c.label;
        EXPECT_EQ(got.status, 0) << c.label;
        EXPECT_TRUE(ends_with(got.out, c.ending)) << c.label << ": " << got.out;
        auto after = dir.files();
        if (!c.spi.empty()) {
            EXPECT_EQ(after.count(c.spi), 1u) << c.label;
            after.erase(c.spi);
        }
        EXPECT_EQ(after, before) << c.label << ": a file changed or appeared";
        EXPECT_FALSE(dir.exists("gone")) << c.label;
    }
}

TEST(Names, DrasketEndsThroughItsOwnStops) {
    std::string spi = "PATCHEOF" + std::string("\x00\x00\x64", 3);  // stored length 100
    auto files = [&](const TempDir& d) {
        d.write("game.bin", program);
        d.write("game.spi", spi);
        mkdir(d.at("dir").c_str(), 0755);
        mkfifo(d.at("fifo").c_str(), 0644);
        symlink("gone", d.at("link").c_str());
    };
    struct Case {
        std::string label;
        std::vector<std::string> args;
        std::string ending;
        int status;
    };
    const Case cases[] = {
        {"empty program name", {"", "game.spi"}, "\r\nError opening program file...\r\n", 0},
        {"empty SPI name", {"game.bin", ""}, "\r\nError opening SPI patch file...\r\n", 0},
        {"program file is a directory",
         {"dir", "game.spi"},
         "\r\nError opening program file...\r\n",
         0},
        {"SPI patch is a directory",
         {"game.bin", "dir"},
         "\r\nError opening SPI patch file...\r\n",
         0},
        {"program file is a dangling link",
         {"link", "game.spi"},
         "\r\nError opening program file...\r\n",
         0},
        // A device cannot take a length: a fatal stop with EINVAL's number.
        {"program file is /dev/null", {"/dev/null", "game.spi"}, "", 22},
        // A FIFO cannot seek: ESPIPE's number, and no wait for a writer.
        {"SPI patch is a FIFO", {"game.bin", "fifo"}, "", 29},
    };
    for (const Case& c : cases) {
        TempDir dir;
        files(dir);
        auto before = dir.files();
        Outcome got = run_in(dir, "drasket", c.args);
        EXPECT_FALSE(got.timed_out) << c.label;
        EXPECT_EQ(got.status, c.status) << c.label;
        if (c.status == 0) {
            EXPECT_TRUE(ends_with(got.out, c.ending)) << c.label << ": " << got.out;
        } else {
            size_t at = got.out.rfind("Runtime error ");
            ASSERT_NE(at, std::string::npos) << c.label;
            EXPECT_EQ(fatal_code(got.out.substr(at)), c.status) << c.label;
        }
        EXPECT_EQ(dir.files(), before) << c.label;
        EXPECT_FALSE(dir.exists("gone")) << c.label;
    }
}

// Files that may not be written, for root (where the mark alone refuses
// them) and for an unprivileged user (where the system does).
struct RightsCase {
    std::string label;
    std::string which;
    std::vector<std::string> args;
    std::string file;  // whose rights are taken away
    mode_t mode;
    std::string ending;
};

const std::string spi_100 = "PATCHEOF" + std::string("\x00\x00\x64", 3);

void check_rights(const RightsCase& c, bool as_nobody) {
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    dir.write("game.bin", program);
    dir.write("hack.ips", patch);
    dir.write("game.spi", spi_100);
    dir.write("old.spi", "old contents");
    for (const auto& [name, bytes] : dir.files()) chmod(dir.at(name).c_str(), 0666);
    chmod(dir.at(c.file).c_str(), c.mode);
    auto before = dir.files();
    Outcome got = run_in(dir, c.which, c.args, as_nobody);
    std::string who = as_nobody ? " (as nobody)" : " (as root)";
    EXPECT_EQ(got.status, 0) << c.label << who;
    EXPECT_TRUE(ends_with(got.out, c.ending)) << c.label << who << ": " << got.out;
    auto after = dir.files();
    if (c.ending == created) after.erase("out.spi");
    EXPECT_EQ(after, before) << c.label << who;
}

const std::vector<RightsCase> read_only_cases = {
    {"read-only program file",
     "kelvorn",
     {"game.bin", "hack.ips", "out.spi"},
     "game.bin",
     0444,
     "Error reading program file...\r\n"},
    {"read-only IPS patch",
     "kelvorn",
     {"game.bin", "hack.ips", "out.spi"},
     "hack.ips",
     0444,
     created},
    {"read-only existing output",
     "kelvorn",
     {"game.bin", "hack.ips", "old.spi"},
     "old.spi",
     0444,
     "Error writing output file...\r\n"},
    {"read-only program file",
     "drasket",
     {"game.bin", "game.spi"},
     "game.bin",
     0444,
     "\r\nError opening program file...\r\n"},
    {"read-only SPI patch",
     "drasket",
     {"game.bin", "game.spi"},
     "game.spi",
     0444,
     "\r\nError opening SPI patch file...\r\n"},
};

TEST(Rights, ReadOnlyFilesAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: only root writes where the mark forbids";
    for (const RightsCase& c : read_only_cases) check_rights(c, false);
}

TEST(Rights, ReadOnlyAndForeignFilesAsAnUnprivilegedUser) {
    if (!can_run_as_nobody()) GTEST_SKIP() << "needs root and setpriv";
    for (const RightsCase& c : read_only_cases) check_rights(c, true);
    // Writable by their owner only: the system refuses nobody, not the mark.
    const RightsCase foreign[] = {
        {"program file of another user",
         "kelvorn",
         {"game.bin", "hack.ips", "out.spi"},
         "game.bin",
         0644,
         "Error reading program file...\r\n"},
        {"unreadable IPS patch",
         "kelvorn",
         {"game.bin", "hack.ips", "out.spi"},
         "hack.ips",
         0600,
         "Error reading IPS file...\r\n"},
        {"output of another user",
         "kelvorn",
         {"game.bin", "hack.ips", "old.spi"},
         "old.spi",
         0644,
         "Error writing output file...\r\n"},
        {"program file of another user",
         "drasket",
         {"game.bin", "game.spi"},
         "game.bin",
         0644,
         "\r\nError opening program file...\r\n"},
        {"SPI patch of another user",
         "drasket",
         {"game.bin", "game.spi"},
         "game.spi",
         0644,
         "\r\nError opening SPI patch file...\r\n"},
        {"all files writable: works",
         "kelvorn",
         {"game.bin", "hack.ips", "out.spi"},
         "game.bin",
         0666,
         created},
    };
    for (const RightsCase& c : foreign) check_rights(c, true);

    // An output in a directory that nobody may write to.
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    dir.write("game.bin", program);
    dir.write("hack.ips", patch);
    chmod(dir.at("game.bin").c_str(), 0666);
    chmod(dir.at("hack.ips").c_str(), 0644);
    Outcome got = run_in(dir, "kelvorn", {"game.bin", "hack.ips"}, true);
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(ends_with(got.out, "Error writing output file...\r\n")) << got.out;
    EXPECT_FALSE(dir.exists("hack.spi"));
}

// ---- the keyboard interrupt ----

char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

// Waits until the program sleeps, blocked on its FIFO, and `ready` holds.
bool wait_until_blocked(pid_t pid, const std::function<bool()>& ready) {
    for (int i = 0; i < 1000; i++) {
        if (process_state(pid) == 'S' && ready()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (process_state(pid) == 'S') return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string names_display(const std::string& a, const std::string& b, const std::string& c) {
    return "\r\n" + std::string(75, '-') + "\r\nKELVORN v1.0b\r\n" + std::string(75, '-') +
           "\r\n\r\n    Program filename : " + a + "\r\n        IPS filename : " + b +
           "\r\n     Output filename : " + c + "\r\n\r\n";
}

TEST(Interrupt, WhileWaitingForTheIpsPatchKeepsWholeBlocksAndPrintsNothingMore) {
    TempDir dir;
    dir.write("game.bin", program);
    mkfifo(dir.at("hack.ips").c_str(), 0644);
    Launch launch;
    launch.program = "kelvorn";
    launch.args = {"game.bin", "hack.ips", "hack.spi"};
    launch.cwd = dir.path();
    Child child(launch);
    ASSERT_TRUE(child.started());
    // The writing end opens once kelvorn has opened the reading end.
    int fifo = -1;
    for (int i = 0; i < 2000 && fifo < 0; i++) {
        fifo = open(dir.at("hack.ips").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(fifo, 0);
    // One record of 300 bytes, then nothing: kelvorn waits for the next.
    std::string part = "PATCH" + testing_support::rec(0, std::string(300, 'p'));
    ASSERT_EQ(write(fifo, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    std::string spi = "PATCH" + testing_support::rec(0, program.substr(0, 300));
    bool blocked =
        wait_until_blocked(child.pid(), [&] { return dir.read("hack.spi").size() >= 256; });
    EXPECT_TRUE(blocked);
    kill(child.pid(), SIGINT);
    Outcome got = child.finish();
    close(fifo);
    EXPECT_EQ(got.status, 255);
    EXPECT_EQ(got.out, names_display("GAME.BIN", "HACK.IPS", "HACK.SPI"));
    EXPECT_EQ(dir.read("hack.spi"), spi.substr(0, 256));
    EXPECT_EQ(dir.read("game.bin"), program);
}

TEST(Interrupt, WhileOpeningAProgramFileThatIsAFifoCreatesNothing) {
    TempDir dir;
    mkfifo(dir.at("game.bin").c_str(), 0644);
    dir.write("hack.ips", patch);
    Launch launch;
    launch.program = "kelvorn";
    launch.args = {"game.bin", "hack.ips"};
    launch.cwd = dir.path();
    Child child(launch);
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(wait_until_blocked(child.pid(), [] { return true; }));
    kill(child.pid(), SIGINT);
    Outcome got = child.finish();
    EXPECT_EQ(got.status, 255);
    EXPECT_EQ(got.out, names_display("GAME.BIN", "HACK.IPS", "HACK.SPI"));
    EXPECT_FALSE(dir.exists("hack.spi"));
}

// ---- standard output ----

// The sizes of the console writes of one complete kelvorn run.
std::vector<long> console_writes(Console console, std::string* out) {
    TempDir dir, side;
    dir.write("game.bin", program);
    dir.write("hack.ips", patch);
    Launch launch;
    launch.program = "kelvorn";
    launch.args = {"game.bin", "hack.ips"};
    launch.cwd = dir.path();
    launch.console = console;
    launch.console_file = side.at("out.txt");
    launch.env = {{"LD_PRELOAD", shim_path()}, {"FAULT_TRACE", side.at("trace")}};
    Outcome got = run(launch);
    EXPECT_EQ(got.status, 0);
    *out = console == Console::file ? testing_support::read_file(side.at("out.txt")) : got.out;
    std::vector<long> sizes;
    for (const Call& c : read_trace(side.at("trace"))) {
        if (c.op == "console") sizes.push_back(c.result);
    }
    return sizes;
}

TEST(Console, FilesAndPipesTakeBlocksOf128BytesDevicesEveryWriteAtOnce) {
    std::string to_pipe, to_file, to_terminal, to_null;
    for (Console buffered : {Console::pipe, Console::file}) {
        std::vector<long> sizes =
            console_writes(buffered, buffered == Console::pipe ? &to_pipe : &to_file);
        ASSERT_GE(sizes.size(), 2u);
        for (size_t i = 0; i + 1 < sizes.size(); i++) EXPECT_EQ(sizes[i], 128);
        EXPECT_LE(sizes.back(), 128);
    }
    EXPECT_EQ(to_file, to_pipe);
    EXPECT_TRUE(ends_with(to_pipe, created));
    for (Console device : {Console::terminal, Console::dev_null}) {
        std::vector<long> sizes =
            console_writes(device, device == Console::terminal ? &to_terminal : &to_null);
        // One write per piece of a line: far more, and far smaller, than blocks.
        EXPECT_GT(sizes.size(), 15u);
        for (long size : sizes) EXPECT_LT(size, 100);
    }
    EXPECT_EQ(to_terminal, to_pipe);
}

TEST(Console, OutputThatCannotBeWrittenStopsWithItsCodeBeforeAnyFileIsTouched) {
    struct Case {
        const char* label;
        Console console;
        int status;
    };
    const Case cases[] = {
        {"closed pipe (EPIPE)", Console::closed_pipe, 32},
        {"/dev/full, a device: the first write fails (ENOSPC)", Console::dev_full, 101},
        {"closed descriptor (EBADF)", Console::closed, 6},
    };
    for (const char* which : {"kelvorn", "drasket"}) {
        for (const Case& c : cases) {
            TempDir dir;
            dir.write("game.bin", program);
            dir.write("hack.ips", patch);
            dir.write("game.spi", spi_100);
            auto before = dir.files();
            Launch launch;
            launch.program = which;
            launch.args = std::string(which) == "kelvorn"
                              ? std::vector<std::string>{"game.bin", "hack.ips"}
                              : std::vector<std::string>{"game.bin", "game.spi"};
            launch.cwd = dir.path();
            launch.console = c.console;
            Outcome got = run(launch);
            EXPECT_EQ(got.status, c.status) << which << ", " << c.label;
            EXPECT_EQ(dir.files(), before) << which << ", " << c.label;
        }
    }
}

}  // namespace
}  // namespace fault
