// The programs among odd names, missing rights, interrupts and unusual
// standard outputs: every run must end through one of the programs' own
// stops, and no file may change that the run was not meant to change.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "launch.hpp"
#include "scenarios.hpp"
#include "temp_dir.hpp"

namespace fault {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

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
    int status;
    std::string spi;  // the SPI patch's name when it must exist afterwards
};

std::string long_name(size_t n, const std::string& end) {
    return std::string(n - end.size(), 'n') + end;
}

void usual_files(const TempDir& d) {
    d.write("game.bin", program);
    d.write("hack.ips", patch);
}

const std::string program_refused = "Error reading program file...\r\n";
const std::string output_refused = "Error writing output file...\r\n";

TEST(Names, KelvornEndsThroughItsOwnStops) {
    const std::string name255 = long_name(255, ".bin");
    const std::string spi255 = long_name(255, ".spi");
    const NameCase cases[] = {
        {"empty program name", usual_files, {"", "hack.ips", "out.spi"}, program_refused, 1, ""},
        {"empty IPS name",
         usual_files,
         {"game.bin", "", "out.spi"},
         "Error reading IPS file...\r\n",
         1,
         ""},
        {"empty output name", usual_files, {"game.bin", "hack.ips", ""}, output_refused, 1, ""},
        {"255 characters",
         [&](const TempDir& d) {
             usual_files(d);
             d.write(name255, program);
         },
         {name255, "hack.ips"},
         created,
         0,
         "hack.spi"},
        // Used whole: too long for the system, and never the file that its
        // first 255 characters name.
        {"300 characters",
         [&](const TempDir& d) {
             usual_files(d);
             d.write(name255, program);
         },
         {name255 + std::string(45, 'x'), "hack.ips"},
         program_refused,
         1,
         ""},
        // The hidden new file beside it takes a shorter part of the name.
        {"output of 255 characters",
         usual_files,
         {"game.bin", "hack.ips", spi255},
         created,
         0,
         spi255},
        {"output of 259 characters beside a file named by its first 255",
         [&](const TempDir& d) {
             usual_files(d);
             d.write(spi255, "another file");
         },
         {"game.bin", "hack.ips", spi255 + "abcd"},
         output_refused,
         1,
         ""},
        {"blanks",
         [](const TempDir& d) {
             d.write("my game.bin", program);
             d.write("my hack.ips", patch);
         },
         {"my game.bin", "my hack.ips"},
         created,
         0,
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
         0,
         "h\xe4"
         "ck.spi"},
        {"program file is a directory",
         [](const TempDir& d) {
             usual_files(d);
             mkdir(d.at("dir").c_str(), 0755);
         },
         {"dir", "hack.ips"},
         program_refused,
         1,
         ""},
        {"IPS patch is a directory",
         [](const TempDir& d) {
             usual_files(d);
             mkdir(d.at("dir").c_str(), 0755);
         },
         {"game.bin", "dir", "out.spi"},
         "Error reading IPS file...\r\n",
         1,
         ""},
        {"output is a directory",
         [](const TempDir& d) {
             usual_files(d);
             mkdir(d.at("dir").c_str(), 0755);
         },
         {"game.bin", "hack.ips", "dir"},
         output_refused,
         1,
         ""},
        // Nobody writes or reads the FIFOs: refused at once, not waited on.
        {"program file is a FIFO",
         [](const TempDir& d) {
             usual_files(d);
             mkfifo(d.at("fifo").c_str(), 0644);
         },
         {"fifo", "hack.ips", "out.spi"},
         program_refused,
         1,
         ""},
        {"output is a FIFO without a reader",
         [](const TempDir& d) {
             usual_files(d);
             mkfifo(d.at("fifo").c_str(), 0644);
         },
         {"game.bin", "hack.ips", "fifo"},
         output_refused,
         1,
         ""},
        // A device measures 0 bytes; restoring that length would empty the
        // real file.
        {"program file is /dev/null",
         usual_files,
         {"/dev/null", "hack.ips"},
         program_refused,
         1,
         ""},
        {"IPS patch is /dev/null",
         usual_files,
         {"game.bin", "/dev/null", "out.spi"},
         header_error,
         1,
         ""},
        {"output is /dev/null", usual_files, {"game.bin", "hack.ips", "/dev/null"}, created, 0, ""},
        {"program file is a dangling link",
         [](const TempDir& d) {
             usual_files(d);
             symlink("gone", d.at("link").c_str());
         },
         {"link", "hack.ips"},
         program_refused,
         1,
         ""},
        // The link's target must not be created through it.
        {"output is a dangling link",
         [](const TempDir& d) {
             usual_files(d);
             symlink("gone", d.at("link").c_str());
         },
         {"game.bin", "hack.ips", "link"},
         output_refused,
         1,
         ""},
        {"output in a directory that does not exist",
         usual_files,
         {"game.bin", "hack.ips", "none/out.spi"},
         output_refused,
         1,
         ""},
    };
    for (const NameCase& c : cases) {
        TempDir dir;
        c.setup(dir);
        auto before = dir.files();
        Outcome got = run_in(dir, "kelvorn", c.args);
        EXPECT_FALSE(got.timed_out) << c.label;
        EXPECT_EQ(got.status, c.status) << c.label;
        EXPECT_TRUE(ends_with(got.out, c.ending)) << c.label << ": " << got.out;
        auto after = dir.files();
        if (!c.spi.empty()) {
            EXPECT_EQ(after.count(c.spi), 1u) << c.label;
            after.erase(c.spi);
        }
        // No other file, and no hidden new one either.
        EXPECT_EQ(after, before) << c.label << ": a file changed or appeared";
        EXPECT_FALSE(dir.exists("gone")) << c.label;
    }
}

// A program file given through a pipe, as a shell's <(zcat game.bin.gz)
// gives it: the pipe has no length to restore, so both programs refuse it
// without reading from it.
TEST(Names, ProgramFileThroughAPipeIsRefusedUnread) {
    struct Case {
        std::string which;
        std::vector<std::string> rest;
        std::string ending;
    };
    const Case cases[] = {
        {"kelvorn", {"hack.ips", "out.spi"}, program_refused},
        {"drasket", {"game.spi"}, "\r\nError opening program file...\r\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        usual_files(dir);
        dir.write("game.spi", "PATCHEOF" + std::string("\x00\x00\x64", 3));
        auto before = dir.files();
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        // The reading end goes to the program under its own number.
        fcntl(fds[0], F_SETFD, 0);
        ASSERT_EQ(write(fds[1], program.data(), program.size()),
                  static_cast<ssize_t>(program.size()));
        std::vector<std::string> args = {"/dev/fd/" + std::to_string(fds[0])};
        args.insert(args.end(), c.rest.begin(), c.rest.end());
        Outcome got = run_in(dir, c.which, args);
        close(fds[1]);
        std::string left(program.size() + 1, '\0');
        ssize_t n = read(fds[0], left.data(), left.size());
        close(fds[0]);
        EXPECT_FALSE(got.timed_out) << c.which;
        EXPECT_EQ(got.status, 1) << c.which;
        EXPECT_TRUE(ends_with(got.out, c.ending)) << c.which << ": " << got.out;
        EXPECT_EQ(n, static_cast<ssize_t>(program.size())) << c.which << ": the pipe was read";
        EXPECT_EQ(dir.files(), before) << c.which;
    }
}

// A FIFO or a device cannot be replaced: the SPI patch is written to it
// directly, and nothing else appears beside it.
TEST(Names, OutputFifoWithAReaderGetsTheSpiPatchDirectly) {
    TempDir dir, reference;
    usual_files(dir);
    usual_files(reference);
    ASSERT_EQ(run_in(reference, "kelvorn", {"game.bin", "hack.ips"}).status, 0);
    mkfifo(dir.at("fifo").c_str(), 0644);
    int reader = open(dir.at("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto before = dir.files();
    Outcome got = run_in(dir, "kelvorn", {"game.bin", "hack.ips", "fifo"});
    std::string received(4096, '\0');
    ssize_t n = read(reader, received.data(), received.size());
    close(reader);
    received.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(ends_with(got.out, created)) << got.out;
    EXPECT_EQ(received, reference.read("hack.spi"));
    EXPECT_EQ(dir.files(), before);
    struct stat st;
    EXPECT_TRUE(lstat(dir.at("fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
}

// A link as the output: the file it points to is replaced, in its own
// directory, and the link stays as it is.
TEST(Names, OutputLinkReplacesTheFileItPointsTo) {
    TempDir dir, reference;
    usual_files(dir);
    usual_files(reference);
    ASSERT_EQ(run_in(reference, "kelvorn", {"game.bin", "hack.ips"}).status, 0);
    mkdir(dir.at("sub").c_str(), 0755);
    write_file(dir.at("sub/real.spi"), "an older SPI patch");
    symlink("sub/real.spi", dir.at("hack.spi").c_str());
    auto before = dir.files();
    Outcome got = run_in(dir, "kelvorn", {"game.bin", "hack.ips"});
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(ends_with(got.out, created)) << got.out;
    char target[64] = {};
    EXPECT_GT(readlink(dir.at("hack.spi").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "sub/real.spi");
    EXPECT_EQ(read_file(dir.at("sub/real.spi")), reference.read("hack.spi"));
    EXPECT_EQ(dir.files(), before);
    DIR* sub = opendir(dir.at("sub").c_str());
    ASSERT_NE(sub, nullptr);
    std::vector<std::string> entries;
    while (struct dirent* e = readdir(sub)) entries.push_back(e->d_name);
    closedir(sub);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{".", "..", "real.spi"}));
}

TEST(Names, DrasketEndsThroughItsOwnStops) {
    std::string spi = "PATCHEOF" + std::string("\x00\x00\x64", 3);  // stored length 100
    auto files = [&](const TempDir& d) {
        d.write("game.bin", program);
        d.write("game.spi", spi);
        mkdir(d.at("dir").c_str(), 0755);
        mkfifo(d.at("fifo").c_str(), 0644);
        symlink("gone", d.at("link").c_str());
        symlink("game.bin", d.at("alias").c_str());
    };
    struct Case {
        std::string label;
        std::vector<std::string> args;
        std::string ending;
        int status;
    };
    const std::string not_program = "\r\nError opening program file...\r\n";
    const std::string not_spi = "\r\nError opening SPI patch file...\r\n";
    const Case cases[] = {
        {"empty program name", {"", "game.spi"}, not_program, 1},
        {"empty SPI name", {"game.bin", ""}, not_spi, 1},
        {"program file is a directory", {"dir", "game.spi"}, not_program, 1},
        {"SPI patch is a directory", {"game.bin", "dir"}, not_spi, 1},
        {"program file is a dangling link", {"link", "game.spi"}, not_program, 1},
        // Neither has a length to set, and the FIFO is not waited on.
        {"program file is /dev/null", {"/dev/null", "game.spi"}, not_program, 1},
        {"program file is a FIFO", {"fifo", "game.spi"}, not_program, 1},
        // Setting the length would pad or cut the SPI patch itself.
        {"SPI patch is the program file under another name",
         {"game.bin", "alias"},
         "\r\nProgram and SPI file are the same..\r\n",
         1},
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
        if (!c.ending.empty()) {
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
    EXPECT_EQ(got.status, c.ending == created ? 0 : 1) << c.label << who;
    EXPECT_TRUE(ends_with(got.out, c.ending)) << c.label << who << ": " << got.out;
    auto after = dir.files();
    if (c.ending == created) {
        const std::string& output = c.args.back();
        EXPECT_EQ(after[output].compare(0, 5, "PATCH"), 0) << c.label << who;
        after.erase(output);
        before.erase(output);
    }
    // Also: no hidden new file left behind.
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
        // Its replacement belongs to nobody, in a directory open to all.
        {"existing output of another user, writable by all",
         "kelvorn",
         {"game.bin", "hack.ips", "old.spi"},
         "old.spi",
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
    // Refused with no output yet, and with one that nobody may write but not
    // replace: its new file could not be created beside it.
    for (bool older : {false, true}) {
        if (older) {
            dir.write("hack.spi", "an older SPI patch");
            chmod(dir.at("hack.spi").c_str(), 0666);
        }
        auto before = dir.files();
        Outcome got = run_in(dir, "kelvorn", {"game.bin", "hack.ips"}, true);
        EXPECT_EQ(got.status, 1) << older;
        EXPECT_TRUE(ends_with(got.out, output_refused)) << got.out;
        EXPECT_EQ(dir.files(), before) << older;
    }
}

// The new SPI patch takes over the older one's rights, and its owner where
// the user may give it away (root may).
TEST(Rights, ReplacedOutputKeepsItsModeAndOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    TempDir dir;
    usual_files(dir);
    dir.write("hack.spi", "an older SPI patch");
    chmod(dir.at("hack.spi").c_str(), 0640);
    ASSERT_EQ(chown(dir.at("hack.spi").c_str(), 65534, 65534), 0);
    Outcome got = run_in(dir, "kelvorn", {"game.bin", "hack.ips"});
    EXPECT_EQ(got.status, 0);
    struct stat st;
    ASSERT_EQ(lstat(dir.at("hack.spi").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(dir.read("hack.spi").compare(0, 5, "PATCH"), 0);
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

// The hidden new file that kelvorn writes the SPI patch into, or "".
std::string hidden_file(const TempDir& dir) {
    for (const auto& [name, bytes] : dir.files()) {
        if (name.rfind(".hack.spi.kelvorn-", 0) == 0) return name;
    }
    return "";
}

// kelvorn reading its IPS patch from a FIFO: the test writes the patch's
// first record and then holds the rest back, so that kelvorn waits for it
// with part of the SPI patch written.
class WaitingRun {
  public:
    WaitingRun(const TempDir& dir, bool interrupt_ignored) : dir_(dir) {
        mkfifo(dir.at("hack.ips").c_str(), 0644);
        Launch launch;
        launch.program = "kelvorn";
        launch.args = {"game.bin", "hack.ips", "hack.spi"};
        launch.cwd = dir.path();
        launch.interrupt_ignored = interrupt_ignored;
        child_ = std::make_unique<Child>(launch);
        // The writing end opens once kelvorn has opened the reading end.
        for (int i = 0; i < 2000 && fifo_ < 0; i++) {
            fifo_ = open(dir.at("hack.ips").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fifo_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~WaitingRun() {
        if (fifo_ >= 0) close(fifo_);
    }

    // One record of 300 bytes, then nothing: true once kelvorn waits for the
    // next with two blocks of its new file written.
    bool wait_with_blocks_written() {
        if (fifo_ < 0 || !child_->started()) return false;
        std::string part = "PATCH" + testing_support::rec(0, std::string(300, 'p'));
        if (write(fifo_, part.data(), part.size()) != static_cast<ssize_t>(part.size())) {
            return false;
        }
        return wait_until_blocked(child_->pid(), [&] {
            std::string name = hidden_file(dir_);
            return !name.empty() && dir_.read(name).size() >= 256;
        });
    }
    // A program that has gone already must fail the test, not end it.
    void send(const std::string& bytes) {
        signal(SIGPIPE, SIG_IGN);
        ssize_t n = write(fifo_, bytes.data(), bytes.size());
        (void)n;
        close(fifo_);
        fifo_ = -1;
    }
    Child& child() { return *child_; }

  private:
    const TempDir& dir_;
    std::unique_ptr<Child> child_;
    int fifo_ = -1;
};

// The SPI patch of the waiting run once its IPS patch has ended.
const std::string waiting_spi = "PATCH" + testing_support::rec(0, program.substr(0, 300)) + "EOF" +
                                testing_support::be(static_cast<uint32_t>(program.size()), 3);

TEST(Interrupt, WhileWaitingForTheIpsPatchLeavesTheOutputNameAsItWas) {
    for (bool older : {false, true}) {
        TempDir dir;
        dir.write("game.bin", program);
        if (older) dir.write("hack.spi", "an older SPI patch");
        auto before = dir.files();
        WaitingRun run(dir, false);
        EXPECT_TRUE(run.wait_with_blocks_written()) << older;
        kill(run.child().pid(), SIGINT);
        Outcome got = run.child().finish();
        EXPECT_EQ(got.status, 255) << older;
        EXPECT_EQ(got.out, names_display("GAME.BIN", "HACK.IPS", "HACK.SPI")) << older;
        // The new file is gone: the directory holds what it held.
        EXPECT_EQ(dir.files(), before) << older;
    }
}

// Started as a background job is, with the key ignored: it stays ignored,
// and the run completes.
TEST(Interrupt, IgnoredByTheCallerStaysIgnored) {
    TempDir dir;
    dir.write("game.bin", program);
    dir.write("hack.spi", "an older SPI patch");
    WaitingRun run(dir, true);
    ASSERT_TRUE(run.wait_with_blocks_written());
    kill(run.child().pid(), SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(process_state(run.child().pid()), 'S');
    run.send("EOF");
    Outcome got = run.child().finish();
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, names_display("GAME.BIN", "HACK.IPS", "HACK.SPI") + created);
    EXPECT_EQ(dir.read("hack.spi"), waiting_spi);
    EXPECT_EQ(hidden_file(dir), "");
}

TEST(Interrupt, WhileOpeningAnIpsPatchThatIsAFifoCreatesNothing) {
    TempDir dir;
    dir.write("game.bin", program);
    mkfifo(dir.at("hack.ips").c_str(), 0644);
    auto before = dir.files();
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
    EXPECT_EQ(dir.files(), before);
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
