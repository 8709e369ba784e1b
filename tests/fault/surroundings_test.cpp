// The programs among odd names, missing rights and unusual standard outputs:
// every run must end through one of the programs' own stops with its whole
// output, and no file may change that the run was not meant to change. What
// the black-box tables in tests/cli can set up (directories, missing
// directories, blanks, long names, read-only files as the user running the
// tests) is left to them.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "console_text.hpp"
#include "launch.hpp"
#include "open_watch.hpp"
#include "random.hpp"
#include "scenarios.hpp"
#include "settings.hpp"
#include "temp_dir.hpp"
#include "waiting_run.hpp"

namespace fault {
namespace {

using namespace testing_support;

const std::string program = Random(7).bytes(1000);
const std::string patch = "PATCH" + rec(10, "abc") + rle(100, 20, 'r') + "EOF";
// What kelvorn makes of the two.
const std::string backup = spi({rec(10, program.substr(10, 3)), rec(100, program.substr(100, 20))},
                               static_cast<uint32_t>(program.size()));

RunResult run_in(const TempDir& dir, const std::string& which, const std::vector<std::string>& args,
                 bool as_nobody = false) {
    Launch launch;
    launch.program = which;
    launch.args = args;
    launch.cwd = dir.path();
    launch.as_nobody = as_nobody;
    launch.timeout_ms = 10000;
    return run(launch);
}

// Names of ASCII letters as the programs show them: kelvorn upper-cased,
// with the output's name made from the IPS patch's when it is not given;
// ips-apply as typed, the target being the output when none is given.
std::string shown(const std::string& which, std::vector<std::string> args) {
    if (which == "drasket") return drasket_names(args[0], args[1]);
    if (which == "ips-apply") return ips_apply_names(args[0], args[1], args.back());
    if (args.size() == 2) args.push_back(args[1].substr(0, args[1].rfind(".ips")) + ".spi");
    for (std::string& name : args) {
        for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return kelvorn_names(args[0], args[1], args[2]);
}

struct NameCase {
    std::string label;
    std::function<void(const TempDir&)> setup;
    std::vector<std::string> args;
    std::string out;  // the whole output
    int status;
    std::string spi;  // the SPI patch's name when it must exist afterwards
    // The setup makes the device "null" for the run, which it must leave a
    // device; the row is skipped where no device can be made.
    bool device = false;
};

std::string long_name(size_t n, const std::string& end) {
    return std::string(n - end.size(), 'n') + end;
}

void usual_files(const TempDir& d) {
    d.write("game.bin", program);
    d.write("hack.ips", patch);
}

// Only what the black-box tables cannot set up or do not show. kelvorn
// upper-cases ASCII letters only, so bytes above 0x7F are shown as they are.
TEST(Names, KelvornEndsThroughItsOwnStops) {
    const std::string name255 = long_name(255, ".bin");
    const std::string spi255 = long_name(255, ".spi");
    const NameCase cases[] = {
        {"empty IPS name",
         usual_files,
         {"game.bin", "", "out.spi"},
         shown("kelvorn", {"game.bin", "", "out.spi"}) + kelvorn_ips_refused(),
         1,
         ""},
        {"empty output name",
         usual_files,
         {"game.bin", "hack.ips", ""},
         shown("kelvorn", {"game.bin", "hack.ips", ""}) + kelvorn_output_refused(),
         1,
         ""},
        {"255 characters",
         [&](const TempDir& d) {
             usual_files(d);
             d.write(name255, program);
         },
         {name255, "hack.ips"},
         shown("kelvorn", {name255, "hack.ips"}) + kelvorn_created(),
         0,
         "hack.spi"},
        // The hidden new file beside it takes a shorter part of the name.
        {"output of 255 characters",
         usual_files,
         {"game.bin", "hack.ips", spi255},
         shown("kelvorn", {"game.bin", "hack.ips", spi255}) + kelvorn_created(),
         0,
         spi255},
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
         kelvorn_names("\xe9T\xe9.BIN",
                       "H\xe4"
                       "CK.IPS",
                       "H\xe4"
                       "CK.SPI") +
             kelvorn_created(),
         0,
         "h\xe4"
         "ck.spi"},
        // Nobody writes or reads the FIFOs: refused at once, not waited on.
        {"program file is a FIFO",
         [](const TempDir& d) {
             usual_files(d);
             mkfifo(d.at("fifo").c_str(), 0644);
         },
         {"fifo", "hack.ips", "out.spi"},
         shown("kelvorn", {"fifo", "hack.ips", "out.spi"}) + kelvorn_program_refused(),
         1,
         ""},
        {"output is a FIFO without a reader",
         [](const TempDir& d) {
             usual_files(d);
             mkfifo(d.at("fifo").c_str(), 0644);
         },
         {"game.bin", "hack.ips", "fifo"},
         shown("kelvorn", {"game.bin", "hack.ips", "fifo"}) + kelvorn_output_refused(),
         1,
         ""},
        {"IPS patch is a device",
         [](const TempDir& d) {
             usual_files(d);
             make_device(d.at("null"), Device::null);
         },
         {"game.bin", "null", "out.spi"},
         shown("kelvorn", {"game.bin", "null", "out.spi"}) + kelvorn_ips_error(),
         1,
         "",
         true},
        {"program file is a dangling link",
         [](const TempDir& d) {
             usual_files(d);
             symlink("gone", d.at("link").c_str());
         },
         {"link", "hack.ips"},
         shown("kelvorn", {"link", "hack.ips"}) + kelvorn_program_refused(),
         1,
         ""},
    };
    for (const NameCase& c : cases) {
        TempDir dir;
        c.setup(dir);
        if (c.device && !is_device(dir.at("null"), Device::null)) {
            std::cout << "skipped \"" << c.label << "\": " << device_skip_note << std::endl;
            continue;
        }
        auto before = dir.files();
        RunResult got = run_in(dir, "kelvorn", c.args);
        EXPECT_FALSE(got.timed_out) << c.label;
        EXPECT_EQ(got.status, c.status) << c.label;
        EXPECT_EQ(got.out, c.out) << c.label;
        auto after = dir.files();
        if (!c.spi.empty()) {
            EXPECT_EQ(after[c.spi], backup) << c.label;
            after.erase(c.spi);
        }
        // No other file, and no hidden new one either.
        EXPECT_EQ(after, before) << c.label << ": a file changed or appeared";
        EXPECT_FALSE(dir.exists("gone")) << c.label;
        if (c.device) {
            EXPECT_TRUE(is_device(dir.at("null"), Device::null)) << c.label;
        }
    }
}

// A program file given through a pipe, as a shell's <(zcat game.bin.gz)
// gives it: the pipe has no length to restore, so both programs refuse it
// without reading from it; nor has it bytes that ips-apply could put back
// under its name.
TEST(Names, ProgramFileThroughAPipeIsRefusedUnread) {
    struct Case {
        std::string which;
        std::vector<std::string> before, rest;  // the arguments around the pipe's name
        std::string ending;
    };
    const Case cases[] = {
        {"kelvorn", {}, {"hack.ips", "out.spi"}, kelvorn_program_refused()},
        {"drasket", {}, {"game.spi"}, drasket_program_refused()},
        {"ips-apply", {"hack.ips"}, {"out.bin"}, ips_apply_target_refused()},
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
        std::vector<std::string> args = c.before;
        args.push_back("/dev/fd/" + std::to_string(fds[0]));
        args.insert(args.end(), c.rest.begin(), c.rest.end());
        RunResult got = run_in(dir, c.which, args);
        close(fds[1]);
        std::string left(program.size() + 1, '\0');
        ssize_t n = read(fds[0], left.data(), left.size());
        close(fds[0]);
        EXPECT_FALSE(got.timed_out) << c.which;
        EXPECT_EQ(got.status, 1) << c.which;
        EXPECT_EQ(got.out, shown(c.which, args) + c.ending) << c.which;
        EXPECT_EQ(n, static_cast<ssize_t>(program.size())) << c.which << ": the pipe was read";
        EXPECT_EQ(dir.files(), before) << c.which;
    }
}

// An IPS patch given by a name of /dev/fd or /dev/stdin, as a shell's
// <(unzip -p hack.zip) or a redirection gives it: the system's link names a
// pipe, which has no name of its own, or the file itself. Both are read.
TEST(Names, IpsPatchThroughAStandardNameOfADescriptorIsRead) {
    for (bool through_pipe : {true, false}) {
        TempDir dir;
        usual_files(dir);
        Launch launch;
        launch.program = "kelvorn";
        launch.cwd = dir.path();
        launch.timeout_ms = 10000;
        int fds[2] = {-1, -1};
        if (through_pipe) {
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            // The reading end goes to the program under its own number.
            fcntl(fds[0], F_SETFD, 0);
            ASSERT_EQ(write(fds[1], patch.data(), patch.size()),
                      static_cast<ssize_t>(patch.size()));
            close(fds[1]);
            launch.args = {"game.bin", "/dev/fd/" + std::to_string(fds[0]), "out.spi"};
        } else {
            launch.input = dir.at("hack.ips");
            launch.args = {"game.bin", "/dev/stdin", "out.spi"};
        }
        RunResult got = run(launch);
        if (fds[0] >= 0) close(fds[0]);
        EXPECT_EQ(got.status, 0) << launch.args[1];
        EXPECT_EQ(got.out, shown("kelvorn", launch.args) + kelvorn_created()) << launch.args[1];
        EXPECT_EQ(dir.read("out.spi"), backup) << launch.args[1];
    }
}

// Everything a FIFO holds until its last writer has gone, or until nothing
// has come for two seconds: a writer that hangs must not hang the test.
std::string read_to_the_end(int fd) {
    std::string received;
    char chunk[4096];
    for (;;) {
        struct pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 2000) != 1) return received;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) return received;
        received.append(chunk, static_cast<size_t>(n));
    }
}

// A FIFO or a device cannot be replaced: the SPI patch is written to it
// directly, and nothing else appears beside it. A patch larger than the pipe
// holds waits in its writes for a reader that comes late, and gets to it
// whole.
TEST(Names, OutputFifoWithAReaderGetsTheSpiPatchDirectly) {
    const std::string large = Random(8).bytes(140000);
    const std::string p(65535, 'p'), q(65535, 'q');
    struct Case {
        std::string label, program, patch, spi;
        bool read_late;  // only once kelvorn waits for the reader; else after the run
    };
    const Case cases[] = {
        {"read after the run", program, patch, backup, false},
        {"larger than the pipe, read late", large, ips({rec(0, p), rec(65535, q)}),
         spi({rec(0, large.substr(0, 65535)), rec(65535, large.substr(65535, 65535))},
             static_cast<uint32_t>(large.size())),
         true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("game.bin", c.program);
        dir.write("hack.ips", c.patch);
        mkfifo(dir.at("fifo").c_str(), 0644);
        int reader = open(dir.at("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        // A pipe of one page, so that the patch outgrows it whatever the
        // page size and the system's default.
        fcntl(reader, F_SETPIPE_SZ, 4096);
        auto before = dir.files();
        Launch launch;
        launch.program = "kelvorn";
        launch.args = {"game.bin", "hack.ips", "fifo"};
        launch.cwd = dir.path();
        launch.timeout_ms = 10000;
        Child child(launch);
        std::string received;
        if (c.read_late) {
            EXPECT_TRUE(wait_until_blocked(child.pid(), [] { return true; })) << c.label;
            received = read_to_the_end(reader);
        }
        RunResult got = child.finish();
        if (!c.read_late) received = read_to_the_end(reader);
        close(reader);
        EXPECT_EQ(got.status, 0) << c.label;
        EXPECT_EQ(got.out, shown("kelvorn", launch.args) + kelvorn_created()) << c.label;
        EXPECT_EQ(received.size(), c.spi.size()) << c.label;
        EXPECT_TRUE(received == c.spi) << c.label;
        EXPECT_EQ(dir.files(), before) << c.label;
        struct stat st;
        EXPECT_TRUE(lstat(dir.at("fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << c.label;
    }
}

// A link as the output: the file it points to (empty, so that it may go) is
// replaced, in its own directory, and the link stays as it is.
TEST(Names, OutputLinkReplacesTheFileItPointsTo) {
    TempDir dir;
    usual_files(dir);
    mkdir(dir.at("sub").c_str(), 0755);
    write_file(dir.at("sub/real.spi"), "");
    symlink("sub/real.spi", dir.at("hack.spi").c_str());
    auto before = dir.files();
    RunResult got = run_in(dir, "kelvorn", {"game.bin", "hack.ips"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, shown("kelvorn", {"game.bin", "hack.ips"}) + kelvorn_created());
    char target[64] = {};
    EXPECT_GT(readlink(dir.at("hack.spi").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "sub/real.spi");
    EXPECT_EQ(read_file(dir.at("sub/real.spi")), backup);
    EXPECT_EQ(dir.files(), before);
    DIR* sub = opendir(dir.at("sub").c_str());
    ASSERT_NE(sub, nullptr);
    std::vector<std::string> entries;
    while (struct dirent* e = readdir(sub)) entries.push_back(e->d_name);
    closedir(sub);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{".", "..", "real.spi"}));
}

// An output name of the longest length that paths may have, almost, as new
// and over an empty file: the new file beside it has a longer name, which is
// why it is made and renamed relative to its directory. The test reaches the
// file relative to its directory too: with the test's own directory in front
// the path would be too long.
TEST(Names, OutputNameNearThePathLimitCompletes) {
    TempDir dir;
    usual_files(dir);
    std::string directories;
    while (directories.size() + 250 < PATH_MAX - 10) {
        directories += std::string(200, 'd') + "/";
        ASSERT_EQ(mkdir(dir.at(directories).c_str(), 0755), 0) << directories.size();
    }
    const std::string last(PATH_MAX - 10 - directories.size(), 'f');
    const std::string name = directories + last;
    int inner = open(dir.at(directories).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(inner, 0);
    for (bool older : {false, true}) {
        if (older) {
            int fd = openat(inner, last.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            close(fd);
        }
        RunResult got = run_in(dir, "kelvorn", {"game.bin", "hack.ips", name});
        EXPECT_EQ(got.status, 0) << older;
        EXPECT_EQ(got.out, shown("kelvorn", {"game.bin", "hack.ips", name.substr(0, 255)}) +
                               kelvorn_created())
            << older;
        int fd = openat(inner, last.c_str(), O_RDONLY | O_CLOEXEC);
        std::string bytes(backup.size() + 1, '\0');
        ssize_t n = fd < 0 ? -1 : read(fd, bytes.data(), bytes.size());
        if (fd >= 0) close(fd);
        EXPECT_EQ(bytes.substr(0, n > 0 ? static_cast<size_t>(n) : 0), backup) << older;
    }
    close(inner);
}

TEST(Names, DrasketEndsThroughItsOwnStops) {
    std::string spi = "PATCHEOF" + std::string("\x00\x00\x64", 3);  // stored length 100
    auto files = [&](const TempDir& d) {
        d.write("game.bin", program);
        d.write("game.spi", spi);
        mkfifo(d.at("fifo").c_str(), 0644);
        symlink("gone", d.at("link").c_str());
        symlink("game.bin", d.at("alias").c_str());
    };
    struct Case {
        std::string label;
        std::vector<std::string> args;
        std::string ending;  // after the names; before the fatal line when there is one
        int status;
        int fatal = 0;  // the fatal line's code, when not 0
    };
    const Case cases[] = {
        {"empty SPI name", {"game.bin", ""}, drasket_spi_refused(), 1},
        {"program file is a dangling link", {"link", "game.spi"}, drasket_program_refused(), 1},
        // It has no length to set, and is not waited on.
        {"program file is a FIFO", {"fifo", "game.spi"}, drasket_program_refused(), 1},
        // Setting the length would pad or cut the SPI patch itself.
        {"SPI patch is a link to the program file", {"game.bin", "alias"}, drasket_same_file(), 1},
        // A FIFO cannot seek: ESPIPE's number, and no wait for a writer.
        {"SPI patch is a FIFO", {"game.bin", "fifo"}, "", 29, 29},
    };
    for (const Case& c : cases) {
        TempDir dir;
        files(dir);
        auto before = dir.files();
        RunResult got = run_in(dir, "drasket", c.args);
        EXPECT_FALSE(got.timed_out) << c.label;
        EXPECT_EQ(got.status, c.status) << c.label;
        std::string want = shown("drasket", c.args) + c.ending;
        if (c.fatal == 0) {
            EXPECT_EQ(got.out, want) << c.label;
        } else {
            EXPECT_EQ(got.out.substr(0, want.size()), want) << c.label;
            EXPECT_EQ(fatal_code(got.out.substr(std::min(want.size(), got.out.size()))), c.fatal)
                << c.label << ": " << got.out;
        }
        EXPECT_EQ(dir.files(), before) << c.label;
        EXPECT_FALSE(dir.exists("gone")) << c.label;
    }
}

// Files that an unprivileged user may not write or read: refused for the
// mark (as root the black-box tables show that) and by the system.
struct RightsCase {
    std::string label;
    std::string which;
    std::vector<std::string> args;
    std::string file;  // whose rights are taken away
    mode_t mode;
    std::string ending;  // after the names
};

const std::string spi_100 = "PATCHEOF" + std::string("\x00\x00\x64", 3);
// drasket's ending with it: it holds no record to check.
const std::string spi_100_truncates = drasket_lengths(1000, 100) + drasket_truncated();

void check_as_nobody(const RightsCase& c) {
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    dir.write("game.bin", program);
    dir.write("hack.ips", patch);
    dir.write("game.spi", spi_100);
    dir.write("old.spi", "old contents");
    for (const auto& [name, bytes] : dir.files()) chmod(dir.at(name).c_str(), 0666);
    chmod(dir.at(c.file).c_str(), c.mode);
    auto before = dir.files();
    RunResult got = run_in(dir, c.which, c.args, true);
    bool created = c.ending == kelvorn_created();
    bool truncated = c.ending == spi_100_truncates;
    EXPECT_EQ(got.status, created || truncated ? 0 : 1) << c.label;
    EXPECT_EQ(got.out, shown(c.which, c.args) + c.ending) << c.label;
    auto after = dir.files();
    if (created) {
        const std::string& output = c.args.back();
        EXPECT_EQ(after[output], backup) << c.label;
        after.erase(output);
        before.erase(output);
    }
    if (truncated) {
        EXPECT_EQ(after["game.bin"], program.substr(0, 100)) << c.label;
        after.erase("game.bin");
        before.erase("game.bin");
    }
    // Also: no hidden new file left behind.
    EXPECT_EQ(after, before) << c.label;
}

const std::vector<RightsCase> read_only_cases = {
    // Inputs are only read.
    {"read-only program file",
     "kelvorn",
     {"game.bin", "hack.ips", "out.spi"},
     "game.bin",
     0444,
     kelvorn_created()},
    {"read-only IPS patch",
     "kelvorn",
     {"game.bin", "hack.ips", "out.spi"},
     "hack.ips",
     0444,
     kelvorn_created()},
    {"read-only existing output",
     "kelvorn",
     {"game.bin", "hack.ips", "old.spi"},
     "old.spi",
     0444,
     kelvorn_output_refused()},
    {"read-only program file",
     "drasket",
     {"game.bin", "game.spi"},
     "game.bin",
     0444,
     drasket_program_refused()},
    {"read-only SPI patch",
     "drasket",
     {"game.bin", "game.spi"},
     "game.spi",
     0444,
     spi_100_truncates},
};

TEST(Rights, ReadOnlyAndForeignFilesAsAnUnprivilegedUser) {
    if (!can_run_as_nobody()) GTEST_SKIP() << "needs root and setpriv";
    for (const RightsCase& c : read_only_cases) check_as_nobody(c);
    // Writable by their owner only: the system refuses nobody, not the mark,
    // where the file is to be written; an input that nobody may read
    // refuses, one that all may read is read.
    const RightsCase foreign[] = {
        {"unreadable program file",
         "kelvorn",
         {"game.bin", "hack.ips", "out.spi"},
         "game.bin",
         0600,
         kelvorn_program_refused()},
        {"program file of another user that all may read",
         "kelvorn",
         {"game.bin", "hack.ips", "out.spi"},
         "game.bin",
         0644,
         kelvorn_created()},
        {"unreadable IPS patch",
         "kelvorn",
         {"game.bin", "hack.ips", "out.spi"},
         "hack.ips",
         0600,
         kelvorn_ips_refused()},
        {"output of another user",
         "kelvorn",
         {"game.bin", "hack.ips", "old.spi"},
         "old.spi",
         0644,
         kelvorn_output_refused()},
        {"program file of another user",
         "drasket",
         {"game.bin", "game.spi"},
         "game.bin",
         0644,
         drasket_program_refused()},
        {"unreadable SPI patch",
         "drasket",
         {"game.bin", "game.spi"},
         "game.spi",
         0600,
         drasket_spi_refused()},
        {"SPI patch of another user that all may read",
         "drasket",
         {"game.bin", "game.spi"},
         "game.spi",
         0644,
         spi_100_truncates},
        {"all files writable: works",
         "kelvorn",
         {"game.bin", "hack.ips", "out.spi"},
         "game.bin",
         0666,
         kelvorn_created()},
        // Writable, but holding something else: never replaced.
        {"existing output of another user, writable by all",
         "kelvorn",
         {"game.bin", "hack.ips", "old.spi"},
         "old.spi",
         0666,
         kelvorn_other_contents()},
    };
    for (const RightsCase& c : foreign) check_as_nobody(c);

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
        RunResult got = run_in(dir, "kelvorn", {"game.bin", "hack.ips"}, true);
        EXPECT_EQ(got.status, 1) << older;
        EXPECT_EQ(got.out, shown("kelvorn", {"game.bin", "hack.ips"}) + kelvorn_output_refused());
        EXPECT_EQ(dir.files(), before) << older;
    }
}

// The new SPI patch takes over the older (empty) one's rights, and its owner
// and group where the user may give them away (root may): both, or the
// group alone of a file the user owns.
TEST(Rights, ReplacedOutputKeepsItsModeAndOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    const std::pair<uid_t, gid_t> owners[] = {{65534, 65534}, {0, 65534}};
    for (const auto& [uid, gid] : owners) {
        TempDir dir;
        usual_files(dir);
        dir.write("hack.spi", "");
        chmod(dir.at("hack.spi").c_str(), 0640);
        ASSERT_EQ(chown(dir.at("hack.spi").c_str(), uid, gid), 0);
        RunResult got = run_in(dir, "kelvorn", {"game.bin", "hack.ips"});
        EXPECT_EQ(got.status, 0) << uid;
        struct stat st;
        ASSERT_EQ(lstat(dir.at("hack.spi").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << uid;
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid) << uid;
        EXPECT_EQ(dir.read("hack.spi").compare(0, 5, "PATCH"), 0) << uid;
    }
}

// Standard input, output and error, kelvorn's three files and the output's
// directory, held open so that the new file is made and renamed relative to
// it, are all the descriptors a backup needs at once: a file left open after
// its use takes the place of the next one. Names with directories in them
// need no more: a name's directory is held only while the name is looked
// up, two at most at once, and all of that comes before the new file.
TEST(Descriptors, KelvornWritesTheBackupWithSevenDescriptors) {
    for (bool whole_names : {false, true}) {
        TempDir dir;
        usual_files(dir);
        std::string in = whole_names ? dir.path() + "/" : "";
        Launch launch;
        launch.program = "kelvorn";
        launch.args = {in + "game.bin", in + "hack.ips"};
        launch.cwd = dir.path();
        launch.open_files_limit = 7;
        launch.timeout_ms = 10000;
        RunResult got = run(launch);
        EXPECT_EQ(got.status, 0) << whole_names;
        EXPECT_EQ(got.out, shown("kelvorn", launch.args) + kelvorn_created()) << whole_names;
        EXPECT_EQ(dir.read("hack.spi"), backup) << whole_names;
    }
}

// A caller may start the programs with standard input, output or error
// closed; the numbers are then free, and the next open would take them: a
// program file opened as standard output would receive the console's lines.
// The programs open the null device there first, for reading only: a closed
// standard output still fails its first write-out, as it always has. Every
// open of the run is read from the injector's trace.
TEST(Descriptors, NoFileOfTheProgramsTakesTheNumberOfAClosedStandardOne) {
    struct Case {
        std::string which;
        std::vector<int> closed;
        Console console;
    };
    const Case cases[] = {
        {"kelvorn", {0}, Console::pipe},      {"kelvorn", {2}, Console::pipe},
        {"kelvorn", {0, 2}, Console::pipe},   {"kelvorn", {0, 2}, Console::closed},
        {"drasket", {0}, Console::pipe},      {"drasket", {0, 2}, Console::pipe},
        {"drasket", {0, 2}, Console::closed},
    };
    auto files = [](const TempDir& d) {
        usual_files(d);
        d.write("game.spi", spi_100);
    };
    for (const Case& c : cases) {
        std::string label = c.which + " with";
        for (int fd : c.closed) label += " " + std::to_string(fd);
        if (c.console == Console::closed) label += " and 1";
        label += " closed";
        Launch launch;
        launch.program = c.which;
        launch.args = c.which == "kelvorn" ? std::vector<std::string>{"game.bin", "hack.ips"}
                                           : std::vector<std::string>{"game.bin", "game.spi"};
        launch.console = c.console;
        launch.timeout_ms = 10000;
        // The same run with every standard descriptor as the launcher sets it.
        TempDir reference;
        files(reference);
        launch.cwd = reference.path();
        RunResult want = run(launch);
        TempDir dir, side;
        files(dir);
        launch.cwd = dir.path();
        launch.closed = c.closed;
        launch.env = {{"LD_PRELOAD", shim_path()}, {"FAULT_TRACE", side.at("trace")}};
        RunResult got = run(launch);
        EXPECT_FALSE(got.timed_out) << label;
        EXPECT_EQ(got.status, want.status) << label;
        EXPECT_EQ(got.out, want.out) << label;
        EXPECT_EQ(dir.files(), reference.files()) << label;
        size_t null_opens = 0;
        for (const Call& call : read_trace(side.at("trace"))) {
            if (call.op != "open" || call.fd < 0 || call.fd > 2) continue;
            EXPECT_EQ(call.path, "/dev/null") << label << ": opened as " << call.fd;
            if (call.path == "/dev/null") null_opens++;
        }
        EXPECT_EQ(null_opens, c.closed.size() + (c.console == Console::closed ? 1 : 0)) << label;
    }
}

// The same seen from outside, while kelvorn holds all its files open: it
// waits for the rest of its IPS patch, a FIFO, with its new file begun.
TEST(Descriptors, ARunHeldWithItsFilesOpenHasTheNullDeviceAsItsClosedStandardOnes) {
    TempDir dir;
    dir.write("game.bin", program);
    WaitingRun held(dir, Wait::at_read, {}, {}, {0, 2});
    ASSERT_TRUE(held.waiting());
    std::string fds = "/proc/" + std::to_string(held.pid()) + "/fd/";
    std::vector<std::string> ours;  // what the run holds of its directory
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        int number = std::stoi(entry.path().filename().string());
        if (number == 0 || number == 2) {
            EXPECT_EQ(target, "/dev/null") << number;
        }
        if (target.rfind(dir.path(), 0) != 0) continue;
        ours.push_back(target.substr(dir.path().size()));
        EXPECT_GT(number, 2) << target;
    }
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours,
              (std::vector<std::string>{"", "/" + hidden_file(dir), "/game.bin", "/hack.ips"}));
    held.complete_patch();
    RunResult got = held.finish();
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, kelvorn_names("GAME.BIN", "HACK.IPS", "HACK.SPI") + kelvorn_created());
    EXPECT_EQ(dir.read("hack.spi"), "PATCH" + rec(0, program.substr(0, 300)) + "EOF" +
                                        be(static_cast<uint32_t>(program.size()), 3));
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
    RunResult got = run(launch);
    EXPECT_EQ(got.status, 0);
    *out = console == Console::file ? read_file(side.at("out.txt")) : got.out;
    std::vector<long> sizes;
    for (const Call& c : read_trace(side.at("trace"))) {
        if (c.op == "console") sizes.push_back(c.result);
    }
    return sizes;
}

// ---- the program file changing under the run ----

// The program file's times, to be set back after a change.
struct Times {
    struct timespec access, modified;
};

Times times_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_atim, st.st_mtim};
}

void set_times(const std::string& path, const Times& t) {
    const struct timespec both[2] = {t.access, t.modified};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), both, 0), 0) << path;
}

// The worst changes: game.bin's byte 600 becomes '!', its length and times
// kept, in the file itself or in a new one renamed over it.
void rewrite_in_place(const TempDir& d) {
    Times before = times_of(d.at("game.bin"));
    int fd = open(d.at("game.bin").c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(pwrite(fd, "!", 1, 600), 1);
    close(fd);
    set_times(d.at("game.bin"), before);
}

void replace_keeping_times(const TempDir& d, const std::string& changed) {
    Times before = times_of(d.at("game.bin"));
    d.write("game.new", changed);
    set_times(d.at("game.new"), before);
    EXPECT_EQ(rename(d.at("game.new").c_str(), d.at("game.bin").c_str()), 0);
}

// kelvorn waits for the rest of its IPS patch while something else happens
// to the program file; it must refuse to call what it read a backup. The
// worst case keeps the length and sets the modification time back: only the
// change time tells.
TEST(ProgramFile, ChangedWhileTheBackupIsMadeIsRefused) {
    const std::string changed = program.substr(0, 600) + "!" + program.substr(601);
    struct Case {
        std::string label;
        std::function<void(const TempDir&)> change;
        std::string now;   // what the program file holds afterwards
        std::string rest;  // of the IPS patch, sent after the change
        bool refused;
        std::string path = "game.bin";  // the program file as kelvorn is given it
    };
    const Case cases[] = {
        {"rewritten in place, length and modification time kept", rewrite_in_place, changed, "EOF",
         true},
        {"replaced under its name by a file of the same length and times",
         [&](const TempDir& d) { replace_keeping_times(d, changed); }, changed, "EOF", true},
        {"lengthened", [&](const TempDir& d) { d.write("game.bin", program + "more"); },
         program + "more", "EOF", true},
        // The second pass for the tail would read the new file.
        {"replaced under its name, and a tail to read again",
         [&](const TempDir& d) {
             d.write("game.new", program);
             EXPECT_EQ(rename(d.at("game.new").c_str(), d.at("game.bin").c_str()), 0);
         },
         program, "EOF" + be(500, 3), true},
        // Reading it changes nothing that counts, its access time aside.
        {"only read, with a tail to read again", [&](const TempDir& d) { d.read("game.bin"); },
         program, "EOF" + be(500, 3), false},
        // The file itself is left alone, its change time too: only the second
        // open, through the directory now in the other's place, meets another
        // file.
        {"its directory swapped for another holding a file of the same name and length, and a "
         "tail to read again",
         [&](const TempDir& d) {
             EXPECT_EQ(mkdir(d.at("other").c_str(), 0755), 0);
             d.write("other/game.bin", changed);
             EXPECT_EQ(rename(d.at("d").c_str(), d.at("d.old").c_str()), 0);
             EXPECT_EQ(rename(d.at("other").c_str(), d.at("d").c_str()), 0);
         },
         changed, "EOF" + be(500, 3), true, "d/game.bin"},
    };
    int n = 0;
    for (const Case& c : cases) {
        bool older = n++ % 2 == 0;
        TempDir dir;
        if (c.path.find('/') != std::string::npos) {
            ASSERT_EQ(mkdir(dir.at(c.path.substr(0, c.path.find('/'))).c_str(), 0755), 0);
        }
        dir.write(c.path, program);
        // Empty, so that only the change of the program file keeps it.
        if (older) dir.write("hack.spi", "");
        auto want = dir.files();
        if (want.count(c.path) > 0) want[c.path] = c.now;
        WaitingRun run(dir, Wait::at_read, {}, {.program = c.path});
        ASSERT_TRUE(run.waiting()) << c.label;
        c.change(dir);
        run.complete_patch(c.rest);
        RunResult got = run.finish();
        EXPECT_EQ(dir.read(c.path), c.now) << c.label;
        const std::string names = shown("kelvorn", {c.path, "hack.ips", "hack.spi"});
        if (c.refused) {
            EXPECT_EQ(got.status, 1) << c.label;
            EXPECT_EQ(got.out, names + kelvorn_program_changed()) << c.label;
        } else {
            EXPECT_EQ(got.status, 0) << c.label;
            EXPECT_EQ(got.out, names + kelvorn_created()) << c.label;
            want["hack.spi"] = "PATCH" + rec(0, program.substr(0, 300)) +
                               rec(500, program.substr(500)) + "EOF" +
                               be(static_cast<uint32_t>(program.size()), 3);
        }
        // Nothing else, and no hidden new file either.
        EXPECT_EQ(dir.files(), want) << c.label;
    }
}

// ips-apply reads its patch from a FIFO that the test feeds: the target has
// been copied into the new file when the run waits for the records, and the
// test changes the target then. Applied to what it read, the patch would
// lose the change, or give a result of a file that is gone: the run refuses
// and writes nothing, in place or to another name.
TEST(TargetFile, ChangedWhileIpsApplyRunsIsRefused) {
    const std::string changed = program.substr(0, 600) + "!" + program.substr(601);
    struct Case {
        std::string label;
        std::function<void(const TempDir&)> change;
        std::string now;     // what the target holds afterwards
        std::string output;  // the third argument
        bool refused;
    };
    const Case cases[] = {
        {"rewritten in place, length and modification time kept", rewrite_in_place, changed,
         "game.bin", true},
        {"rewritten, to another name", [&](const TempDir& d) { d.write("game.bin", changed); },
         changed, "out.bin", true},
        // The file read is unchanged; the name holds another one.
        {"replaced under its name by a file of the same length and times",
         [&](const TempDir& d) { replace_keeping_times(d, changed); }, changed, "game.bin", true},
        {"only read", [&](const TempDir& d) { d.read("game.bin"); }, program, "game.bin", false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("game.bin", program);
        ASSERT_EQ(mkfifo(dir.at("hack.ips").c_str(), 0644), 0);
        Launch launch;
        launch.program = "ips-apply";
        launch.args = {"hack.ips", "game.bin", c.output};
        launch.cwd = dir.path();
        launch.timeout_ms = 10000;
        Child child(launch);
        int fifo = -1;
        for (int i = 0; i < 2000 && fifo < 0 && child.started(); i++) {
            fifo = open(dir.at("hack.ips").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fifo < 0) usleep(5000);
        }
        ASSERT_GE(fifo, 0) << c.label;
        const std::string first = "PATCH" + rec(10, "abc");
        ASSERT_EQ(write(fifo, first.data(), first.size()), static_cast<ssize_t>(first.size()));
        // Waiting for more of the patch, with the target's copy in blocks.
        bool waiting = wait_until_blocked(child.pid(), [&] {
            for (const auto& [name, bytes] : dir.files()) {
                if (is_hidden_name(name, c.output) && bytes.size() >= 896) return true;
            }
            return false;
        });
        EXPECT_TRUE(waiting) << c.label;
        c.change(dir);
        signal(SIGPIPE, SIG_IGN);
        EXPECT_EQ(write(fifo, "EOF", 3), 3);
        close(fifo);
        RunResult got = child.finish();
        std::string names = ips_apply_names("hack.ips", "game.bin", c.output);
        // The FIFO is no file of the directory's.
        std::map<std::string, std::string> want = {{"game.bin", c.now}};
        if (c.refused) {
            EXPECT_EQ(got.status, 1) << c.label;
            EXPECT_EQ(got.out, names + ips_apply_target_changed()) << c.label;
        } else {
            std::string patched = program.substr(0, 10) + "abc" + program.substr(13);
            EXPECT_EQ(got.status, 0) << c.label;
            EXPECT_EQ(got.out,
                      names + ips_apply_undone("hack.ips", "game.bin.undo.spi", program, patched))
                << c.label;
            want[c.output] = patched;
            want["game.bin.undo.spi"] =
                spi({rec(10, program.substr(10, 3))}, static_cast<uint32_t>(program.size()));
        }
        // Nothing else, and no hidden new file either.
        std::map<std::string, std::string> after = dir.files();
        EXPECT_TRUE(after == want) << c.label << ": " << after.size() << " files, game.bin "
                                   << (after["game.bin"] == c.now ? "as expected" : "differs");
    }
}

// ips-apply on hack.ips and game.bin into `output`, in `dir`, with the
// injector preloaded and `env`.
RunResult ips_apply_with_shim(const TempDir& dir, const std::string& output,
                              const std::vector<std::pair<std::string, std::string>>& env) {
    Launch launch;
    launch.program = "ips-apply";
    launch.args = {"hack.ips", "game.bin", output};
    launch.cwd = dir.path();
    launch.env = {{"LD_PRELOAD", shim_path()}};
    launch.env.insert(launch.env.end(), env.begin(), env.end());
    return run(launch);
}

// A patch longer than the block it is read through is read again for
// each window of the new file: rewritten in place between two of those
// reads, with its length and modification time kept, it would give each
// window the records of another patch. The run refuses and writes nothing.
TEST(PatchFile, RewrittenBetweenTwoWindowsIsRefused) {
    const std::string target = Random(9).bytes(1200 * 1024);
    auto patch_of = [](char fill) {
        std::string records;
        // Last to first, so that each window's pass reads the whole patch.
        for (uint32_t i = 150; i-- > 0;) records += rec(i * 8000, std::string(2000, fill));
        return "PATCH" + records + "EOF";
    };
    const std::string patch = patch_of('a'), rewritten = patch_of('b');
    // The header's read, then the first pass's three blocks: the fifth read
    // is the second window's first.
    for (const std::string output : {"game.bin", "out.bin"}) {
        TempDir dir, side;
        dir.write("game.bin", target);
        dir.write("hack.ips", patch);
        dir.write("rewritten.ips", rewritten);
        RunResult got = ips_apply_with_shim(dir, output,
                                            {{"FAULT_OP", "read"},
                                             {"FAULT_NTH", "5"},
                                             {"FAULT_PATH", "hack.ips"},
                                             {"FAULT_MODE", "change"},
                                             {"FAULT_CHANGE", "rewrite"},
                                             {"FAULT_CHANGE_FILE", dir.at("hack.ips")},
                                             {"FAULT_CHANGE_COPY", dir.at("rewritten.ips")},
                                             {"FAULT_REPORT", side.at("report")}});
        EXPECT_NE(testing_support::read_file(side.at("report")), "") << output << ": never changed";
        EXPECT_EQ(got.status, 1) << output;
        EXPECT_EQ(got.out, ips_apply_names("hack.ips", "game.bin", output) +
                               testing_support::ips_apply_patch_changed())
            << output;
        std::map<std::string, std::string> want = {
            {"game.bin", target}, {"hack.ips", rewritten}, {"rewritten.ips", rewritten}};
        EXPECT_TRUE(dir.files() == want) << output << ": " << dir.files().size() << " files";
    }
}

// The system answers "no data from here on" (ENXIO) for a hole that runs
// to the end of a file; an answer of that kind that was wrong would have
// the target's bytes taken for zeros. It stands only where the look for a
// hole finds one right there: here, the target's bytes are all kept.
TEST(TargetFile, AWrongAnswerOfNoDataLosesNoByte) {
    const std::string patch = "PATCH" + rec(10, "abc") + "EOF";
    const std::string patched = program.substr(0, 10) + "abc" + program.substr(13);
    for (const std::string output : {"game.bin", "out.bin"}) {
        TempDir dir, side;
        dir.write("game.bin", program);
        dir.write("hack.ips", patch);
        RunResult got = ips_apply_with_shim(dir, output,
                                            {{"FAULT_OP", "lseek"},
                                             {"FAULT_NTH", "1"},
                                             {"FAULT_ERRNO", std::to_string(ENXIO)},
                                             {"FAULT_REPORT", side.at("report")}});
        EXPECT_NE(testing_support::read_file(side.at("report")), "") << output << ": no lseek";
        EXPECT_EQ(got.status, 0) << output;
        EXPECT_EQ(dir.read(output), patched) << output;
    }
}

// ---- the SPI patch changing under drasket ----

// An SPI patch that lets drasket cut the program file to 600 bytes.
const std::string cut_spi = spi({rec(10, program.substr(10, 3))}, 600);

// drasket on game.bin and fix.spi, with the injector preloaded and `env`.
RunResult drasket_with_shim(const TempDir& dir,
                            const std::vector<std::pair<std::string, std::string>>& env) {
    Launch launch;
    launch.program = "drasket";
    launch.args = {"game.bin", "fix.spi"};
    launch.cwd = dir.path();
    launch.timeout_ms = 10000;
    launch.env = {{"LD_PRELOAD", shim_path()}};
    launch.env.insert(launch.env.end(), env.begin(), env.end());
    return run(launch);
}

// Which fstat of fix.spi, from 1, is the last before the ftruncate in a
// traced run: drasket's last look at the patch. 0 when there is none, or
// when the patch is read after it, so that a rewrite there would be read.
long last_look_at_the_patch(const std::vector<Call>& trace) {
    long looks = 0, last = 0;
    bool read_after = false;
    for (const Call& call : trace) {
        if (call.op == "ftruncate") return read_after ? 0 : last;
        if (call.path != "fix.spi") continue;
        if (call.op == "fstat") {
            last = ++looks;
            read_after = false;
        }
        if (call.op == "read") read_after = true;
    }
    return 0;
}

// Another process writes the SPI patch over in place (the same file, its
// modification time set back) while drasket runs: after its open, before
// anything is read, or after all of it is read and checked, at drasket's
// last look before the change of length. Whatever it read, it refuses to
// set a length by a patch that is not the one it opened, and leaves the
// program file as it was.
TEST(SpiPatch, RewrittenInPlaceDuringDrasketsRunIsRefusedWithTheLengthKept) {
    TempDir reference, side;
    reference.write("game.bin", program);
    reference.write("fix.spi", cut_spi);
    RunResult cut = drasket_with_shim(reference, {{"FAULT_TRACE", side.at("trace")}});
    ASSERT_EQ(cut.status, 0);
    ASSERT_EQ(cut.out, shown("drasket", {"game.bin", "fix.spi"}) + drasket_lengths(1000, 600) +
                           drasket_truncated());
    long last_look = last_look_at_the_patch(read_trace(side.at("trace")));
    ASSERT_GT(last_look, 0) << "no look at the SPI patch after its last read and before the cut";

    struct Case {
        std::string label;
        std::string op;
        long nth;
        std::string copy;  // the patch's bytes from the rewrite on
        uint32_t stored;   // the length shown
    };
    const Case cases[] = {
        {"at the last look, to bytes the file does not hold, of the same length", "fstat",
         last_look, spi({rec(10, "xyz")}, 600), 600},
        {"at the last look, to a longer patch that the file holds", "fstat", last_look,
         spi({rec(10, program.substr(10, 3)), rec(20, program.substr(20, 5))}, 600), 600},
        // All that is read is one version, which the file holds; it is not
        // the patch as it was opened.
        {"before the first read, to another length, of the same size", "read", 1,
         spi({rec(10, program.substr(10, 3))}, 700), 700},
    };
    for (const Case& c : cases) {
        TempDir dir, aside;
        dir.write("game.bin", program);
        dir.write("fix.spi", cut_spi);
        aside.write("copy", c.copy);
        RunResult got = drasket_with_shim(dir, {{"FAULT_OP", c.op},
                                                {"FAULT_NTH", std::to_string(c.nth)},
                                                {"FAULT_PATH", "fix.spi"},
                                                {"FAULT_MODE", "change"},
                                                {"FAULT_CHANGE", "rewrite"},
                                                {"FAULT_CHANGE_FILE", dir.at("fix.spi")},
                                                {"FAULT_CHANGE_COPY", aside.at("copy")},
                                                {"FAULT_REPORT", aside.at("report")}});
        ASSERT_TRUE(aside.exists("report")) << c.label << ": the rewrite was not made";
        EXPECT_EQ(got.status, 1) << c.label;
        EXPECT_EQ(got.out, shown("drasket", {"game.bin", "fix.spi"}) +
                               drasket_lengths(1000, c.stored) + drasket_spi_changed())
            << c.label;
        Files want = {{"game.bin", program}, {"fix.spi", c.copy}};
        EXPECT_EQ(dir.files(), want) << c.label;
    }
}

// Writes `a` and `b` by turns over the file `path`, in place, until it is
// killed. Only calls that a child of a forked process may make.
[[noreturn]] void rewrite_by_turns(const std::string& path, const std::string& a,
                                   const std::string& b) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    for (unsigned turn = 0; fd >= 0; turn++) {
        const std::string& bytes = turn % 2 == 0 ? a : b;
        if (pwrite(fd, bytes.data(), bytes.size(), 0) < 0) break;
    }
    _exit(1);
}

// The same as a natural race, under FAULT_SWEEP=full: another process
// rewrites the SPI patch in place, by turns, between two versions that
// differ in one byte of the stored length and one byte of the record.
// Neither allows a cut: the first stores the program file's own length, the
// second a byte that the file does not hold; the first's record with the
// second's stored length would. Every run ends as one of the two versions
// ends, or refuses the changed patch; none changes the program file.
TEST(SpiPatch, RewrittenInPlaceByTurnsBetweenTwoVersionsNeverChangesTheLength) {
    if (testing_support::setting("FAULT_SWEEP") != "full") {
        GTEST_SKIP() << "a natural race of some hundreds of runs: FAULT_SWEEP=full";
    }
    const std::string same_length = spi({rec(10, program.substr(10, 3))}, 1000);
    std::string other_byte = program.substr(10, 3);
    other_byte[2] ^= 1;
    const std::string not_held = spi({rec(10, other_byte)}, 768);
    ASSERT_EQ(same_length.size(), not_held.size());
    const std::string names = shown("drasket", {"game.bin", "fix.spi"});
    const std::string first_ends = names + drasket_lengths(1000, 1000) + drasket_same_size();
    const std::string second_ends = names + drasket_lengths(1000, 768) + drasket_not_held();
    const std::string refused = names + drasket_lengths(1000, 768) + drasket_spi_changed();

    TempDir dir;
    dir.write("game.bin", program);
    dir.write("fix.spi", same_length);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) rewrite_by_turns(dir.at("fix.spi"), not_held, same_length);
    constexpr int runs = 300;
    int first = 0, second = 0, changed = 0, other = 0, length_changed = 0;
    for (int i = 0; i < runs; i++) {
        RunResult got = run_in(dir, "drasket", {"game.bin", "fix.spi"});
        if (got.status == 0 && got.out == first_ends) {
            first++;
        } else if (got.status == 1 && got.out == second_ends) {
            second++;
        } else if (got.status == 1 && got.out == refused) {
            changed++;
        } else {
            other++;
            ADD_FAILURE() << "run " << i << " ended with status " << got.status << ":\n" << got.out;
        }
        if (dir.read("game.bin") != program) {
            length_changed++;
            dir.write("game.bin", program);
        }
    }
    kill(writer, SIGKILL);
    int wait_status = 0;
    testing_support::wait_for(writer, &wait_status);
    std::cout << "runs " << runs << ", refused as changed " << changed << ", other outcomes "
              << first + second + other << " (the first version's ending " << first
              << ", the second's " << second << ", neither " << other << "), program file changed "
              << length_changed << std::endl;
    EXPECT_EQ(other, 0);
    EXPECT_EQ(length_changed, 0);
}

// ---- the flush before the last look ----

// A program with the injector preloaded and `env`, in `dir`.
RunResult with_shim(const TempDir& dir, const std::string& which,
                    const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env) {
    Launch launch;
    launch.program = which;
    launch.args = args;
    launch.cwd = dir.path();
    launch.timeout_ms = 10000;
    launch.env = {{"LD_PRELOAD", shim_path()}};
    launch.env.insert(launch.env.end(), env.begin(), env.end());
    return run(launch);
}

// Which fsync of a traced run, from 1, flushes the hidden new file of
// `output`; 0 when none does.
long flush_of_new_file(const std::vector<Call>& trace, const std::string& output) {
    long flushes = 0;
    for (const Call& call : trace) {
        if (call.op != "fsync") continue;
        flushes++;
        if (call.path.rfind("." + output + ".kelvorn-", 0) == 0) return flushes;
    }
    return 0;
}

// Runs `which` on the reference directory, as the faulty run will go, and
// gives the number of the fsync that flushes the new file of `output`.
long reference_flush(const TempDir& reference, const std::string& which,
                     const std::vector<std::string>& args, const std::string& output,
                     const TempDir& aside) {
    RunResult first = with_shim(reference, which, args, {{"FAULT_TRACE", aside.at("trace")}});
    EXPECT_EQ(first.status, 0) << which << ": the reference run";
    return flush_of_new_file(read_trace(aside.at("trace")), output);
}

// The new file's flush takes its time (milliseconds, more on a busy disk):
// a write to the target or to the output made meanwhile must not be lost
// under the new file. The change is made at that flush, in place, with the
// modification time set back; the last look before the rename sees it.
TEST(Flush, AFileWrittenWhileTheNewFileIsFlushedIsNotReplaced) {
    const std::string patch = "PATCH" + rec(10, "abc") + "EOF";
    const std::string changed = program.substr(0, 600) + "!" + program.substr(601);
    struct Case {
        std::string label, which;
        std::vector<std::string> args;
        std::string output;   // the name whose new file is flushed
        std::string before;   // what the output holds before the run, if anything
        std::string written;  // what the other program writes there
        std::string out;      // the console
    };
    const Case cases[] = {
        {"ips-apply in place",
         "ips-apply",
         {"hack.ips", "game.bin"},
         "game.bin",
         "",
         changed,
         shown("ips-apply", {"hack.ips", "game.bin", "game.bin"}) + ips_apply_target_changed()},
        {"kelvorn over an empty output",
         "kelvorn",
         {"game.bin", "hack.ips", "out.spi"},
         "out.spi",
         "",
         "other contents",
         shown("kelvorn", {"game.bin", "hack.ips", "out.spi"}) + kelvorn_other_contents()},
    };
    for (const Case& c : cases) {
        TempDir reference, dir, aside;
        for (TempDir* d : {&reference, &dir}) {
            d->write("game.bin", program);
            d->write("hack.ips", patch);
            if (c.output != "game.bin") d->write(c.output, c.before);
        }
        long flush = reference_flush(reference, c.which, c.args, c.output, aside);
        ASSERT_GT(flush, 0) << c.label << ": no flush of the new file";
        aside.write("copy", c.written);
        RunResult got = with_shim(dir, c.which, c.args,
                                  {{"FAULT_OP", "fsync"},
                                   {"FAULT_NTH", std::to_string(flush)},
                                   {"FAULT_MODE", "change"},
                                   {"FAULT_CHANGE", "rewrite"},
                                   {"FAULT_CHANGE_FILE", dir.at(c.output)},
                                   {"FAULT_CHANGE_COPY", aside.at("copy")},
                                   {"FAULT_REPORT", aside.at("report")}});
        ASSERT_TRUE(aside.exists("report")) << c.label << ": the write was not made";
        EXPECT_EQ(got.out, c.out) << c.label;
        EXPECT_EQ(got.status, 1) << c.label;
        Files want = {{"game.bin", program}, {"hack.ips", patch}};
        want[c.output] = c.written;
        EXPECT_EQ(dir.files(), want) << c.label << ": the write kept, no hidden file left";
    }
}

// A target patched in place and removed while the run flushes what it
// wrote (its undo, or its new file) is gone: the run refuses, and the name
// stays free. Putting the result there would bring a file back that someone
// removed, with rights of the run's choosing.
TEST(Flush, ATargetRemovedAtAnyFlushIsNotBroughtBack) {
    const std::string patch = "PATCH" + rec(10, "abc") + "EOF";
    const std::vector<std::string> args = {"hack.ips", "game.bin"};
    TempDir reference, aside;
    reference.write("game.bin", program);
    reference.write("hack.ips", patch);
    ASSERT_EQ(with_shim(reference, "ips-apply", args, {{"FAULT_TRACE", aside.at("trace")}}).status,
              0);
    long flushes = 0;
    for (const Call& call : read_trace(aside.at("trace"))) {
        if (call.op == "rename" && call.path == "game.bin") break;
        if (call.op == "fsync") flushes++;
    }
    ASSERT_GE(flushes, 2) << "the undo's flush and the new file's";
    for (long n = 1; n <= flushes; n++) {
        TempDir dir, side;
        dir.write("game.bin", program);
        dir.write("hack.ips", patch);
        RunResult got = with_shim(dir, "ips-apply", args,
                                  {{"FAULT_OP", "fsync"},
                                   {"FAULT_NTH", std::to_string(n)},
                                   {"FAULT_MODE", "change"},
                                   {"FAULT_CHANGE", "remove"},
                                   {"FAULT_CHANGE_FILE", dir.at("game.bin")},
                                   {"FAULT_REPORT", side.at("report")}});
        ASSERT_TRUE(side.exists("report")) << "flush " << n << ": the target was not removed";
        EXPECT_EQ(got.out, shown("ips-apply", {"hack.ips", "game.bin", "game.bin"}) +
                               ips_apply_target_changed())
            << "flush " << n;
        EXPECT_EQ(got.status, 1) << "flush " << n;
        EXPECT_EQ(dir.files(), (Files{{"hack.ips", patch}}))
            << "flush " << n << ": the name left free, no undo and no hidden file";
    }
}

// The target patched in place taken from under its name while the new file
// is flushed, after it was compared: removed, or replaced by another file,
// one of other contents, an empty one or a copy of the very result. Each is
// a change to the file that the run read, refused as such whatever the
// newcomer holds: nothing comes to the name left free, a newcomer stays,
// and the undo goes with the new file. kelvorn's output removed so leaves a
// name that is free at the second look, which takes it as any free name.
TEST(Flush, ATargetRemovedOrReplacedWhileTheNewFileIsFlushedIsRefusedAsChanged) {
    const std::string patch = "PATCH" + rec(10, "abc") + "EOF";
    const std::string patched = program.substr(0, 10) + "abc" + program.substr(13);
    const std::string backup_of_patch =
        spi({rec(10, program.substr(10, 3))}, static_cast<uint32_t>(program.size()));
    const std::string in_place_refused =
        shown("ips-apply", {"hack.ips", "game.bin", "game.bin"}) + ips_apply_target_changed();
    struct Case {
        std::string label, which;
        std::vector<std::string> args;
        std::string output;  // the name whose new file is flushed
        std::string change;  // what happens to that name at the flush
        std::string copy;    // what a replacement holds
        std::string out;
        int status;
        Files want;  // the files afterwards
    };
    const Case cases[] = {
        {"ips-apply in place, target removed",
         "ips-apply",
         {"hack.ips", "game.bin"},
         "game.bin",
         "remove",
         "",
         in_place_refused,
         1,
         {{"hack.ips", patch}}},
        {"ips-apply in place, target replaced by other contents",
         "ips-apply",
         {"hack.ips", "game.bin"},
         "game.bin",
         "replace",
         "other contents",
         in_place_refused,
         1,
         {{"hack.ips", patch}, {"game.bin", "other contents"}}},
        // An empty file or the result would be replaced if they had been
        // there from the start; here they stand for a target that is gone.
        {"ips-apply in place, target replaced by an empty file",
         "ips-apply",
         {"hack.ips", "game.bin"},
         "game.bin",
         "replace",
         "",
         in_place_refused,
         1,
         {{"hack.ips", patch}, {"game.bin", ""}}},
        {"ips-apply in place, target replaced by a copy of the result",
         "ips-apply",
         {"hack.ips", "game.bin"},
         "game.bin",
         "replace",
         patched,
         in_place_refused,
         1,
         {{"hack.ips", patch}, {"game.bin", patched}}},
        {"kelvorn over an empty output, output removed",
         "kelvorn",
         {"game.bin", "hack.ips", "out.spi"},
         "out.spi",
         "remove",
         "",
         shown("kelvorn", {"game.bin", "hack.ips", "out.spi"}) + kelvorn_created(),
         0,
         {{"game.bin", program}, {"hack.ips", patch}, {"out.spi", backup_of_patch}}},
    };
    for (const Case& c : cases) {
        TempDir reference, dir, aside;
        for (TempDir* d : {&reference, &dir}) {
            d->write("game.bin", program);
            d->write("hack.ips", patch);
            if (c.output != "game.bin") d->write(c.output, "");
        }
        long flush = reference_flush(reference, c.which, c.args, c.output, aside);
        ASSERT_GT(flush, 0) << c.label << ": no flush of the new file";
        aside.write("copy", c.copy);
        RunResult got = with_shim(dir, c.which, c.args,
                                  {{"FAULT_OP", "fsync"},
                                   {"FAULT_NTH", std::to_string(flush)},
                                   {"FAULT_MODE", "change"},
                                   {"FAULT_CHANGE", c.change},
                                   {"FAULT_CHANGE_FILE", dir.at(c.output)},
                                   {"FAULT_CHANGE_COPY", aside.at("copy")},
                                   {"FAULT_REPORT", aside.at("report")}});
        ASSERT_TRUE(aside.exists("report")) << c.label << ": the change was not made";
        EXPECT_EQ(got.out, c.out) << c.label;
        EXPECT_EQ(got.status, c.status) << c.label;
        EXPECT_EQ(dir.files(), c.want) << c.label << ": no undo or hidden file left";
    }
}

// Writes `bytes` into the file `path` in place at `offset` after `delay_us`,
// then tells through `report` whether the name still led to the file written
// once the write was done: a write that the run must keep, or refuse over.
[[noreturn]] void write_once_after(const std::string& path, long offset, const std::string& bytes,
                                   unsigned delay_us, int report) {
    usleep(delay_us);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat written, named;
    bool kept =
        fd >= 0 &&
        pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size()) &&
        fstat(fd, &written) == 0 && stat(path.c_str(), &named) == 0 &&
        written.st_ino == named.st_ino && written.st_dev == named.st_dev;
    char byte = kept ? '1' : '0';
    _exit(write(report, &byte, 1) == 1 ? 0 : 1);
}

// The same as a natural race, under FAULT_SWEEP=full: ips-apply patches a
// 4 MiB target in place while another program writes into it once, at a
// moment drawn at random over the run's length. A write that landed in the
// target before it was replaced is in the result, or the run refused.
TEST(Flush, AWriteDuringTheRunIsNeverLostUnderTheResult) {
    if (testing_support::setting("FAULT_SWEEP") != "full") {
        GTEST_SKIP() << "a natural race of some hundreds of runs: FAULT_SWEEP=full";
    }
    const std::string target = Random(11).bytes(4 << 20);
    const std::string patch = "PATCH" + rec(10, "abc") + "EOF";
    const std::string written = "WRITTEN BY ANOTHER PROGRAM";
    constexpr long written_at = 2 << 20;
    TempDir dir;
    constexpr int runs = 300;
    int applied = 0, refused = 0, other = 0, lost = 0, landed = 0;
    Random delays(12);
    for (int i = 0; i < runs; i++) {
        for (const auto& [name, bytes] : dir.files()) std::remove(dir.at(name).c_str());
        dir.write("game.bin", target);
        dir.write("hack.ips", patch);
        // Drawn here: the writer's draw would be lost with it.
        auto delay_us = static_cast<unsigned>(delays.between(0, 60000));
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            write_once_after(dir.at("game.bin"), written_at, written, delay_us, report[1]);
        }
        close(report[1]);
        RunResult got = run_in(dir, "ips-apply", {"hack.ips", "game.bin"});
        char kept = '0';
        if (read(report[0], &kept, 1) != 1) kept = '0';
        close(report[0]);
        int wait_status = 0;
        testing_support::wait_for(writer, &wait_status);
        std::string now = dir.read("game.bin");
        bool holds_write = now.compare(written_at, written.size(), written) == 0;
        landed += kept == '1';
        if (got.status == 0 && got.out.find("Patch applied...") != std::string::npos) {
            applied++;
            if (kept == '1' && !holds_write) lost++;
        } else if (got.status == 1 &&
                   got.out.find("Target file changed during the run..") != std::string::npos) {
            refused++;
            EXPECT_TRUE(holds_write || kept == '0') << "run " << i << ": refused, write gone";
        } else {
            other++;
            ADD_FAILURE() << "run " << i << " ended with status " << got.status << ":\n" << got.out;
        }
    }
    std::cout << "runs " << runs << ", writes still under the name when done " << landed
              << ", applied " << applied << ", refused as changed " << refused << ", other "
              << other << ", writes lost " << lost << std::endl;
    EXPECT_EQ(other, 0);
    EXPECT_EQ(lost, 0);
}

// kelvorn measures the program file, then opens it again to read it: a file
// rewritten between the two opens is refused as changed at once, before the
// IPS patch is read, whatever that patch would have made of the run.
TEST(ProgramFile, RewrittenBetweenItsTwoOpensIsRefusedAtOnce) {
    TempDir dir, aside;
    dir.write("game.bin", program);
    dir.write("hack.ips", "not a patch");
    const std::string changed = program.substr(0, 600) + "!" + program.substr(601);
    aside.write("copy", changed);
    RunResult got = with_shim(dir, "kelvorn", {"game.bin", "hack.ips", "out.spi"},
                              {{"FAULT_OP", "open"},
                               {"FAULT_NTH", "2"},
                               {"FAULT_PATH", "game.bin"},
                               {"FAULT_MODE", "change"},
                               {"FAULT_CHANGE", "rewrite"},
                               {"FAULT_CHANGE_FILE", dir.at("game.bin")},
                               {"FAULT_CHANGE_COPY", aside.at("copy")},
                               {"FAULT_REPORT", aside.at("report")}});
    ASSERT_TRUE(aside.exists("report")) << "the rewrite was not made";
    EXPECT_EQ(got.out,
              shown("kelvorn", {"game.bin", "hack.ips", "out.spi"}) + kelvorn_program_changed());
    EXPECT_EQ(got.status, 1);
    Files want = {{"game.bin", changed}, {"hack.ips", "not a patch"}};
    EXPECT_EQ(dir.files(), want);
}

// A file that a program has looked at turns into a symbolic link to another
// file just before its open. The open follows no link: the program refuses
// that file as one it cannot open, every file stays as it was, and the file
// the link leads to is never opened, let alone read into a result.
TEST(Opens, AnEntryTurnedIntoALinkJustBeforeItsOpenIsRefusedUnopened) {
    const std::string patch = "PATCH" + rec(10, "abc") + "EOF";
    const std::string fix = spi({rec(10, program.substr(10, 3))}, 600);
    const std::vector<std::string> backup_args = {"game.bin", "hack.ips", "out.spi"};
    const std::vector<std::string> apply_args = {"hack.ips", "game.bin"};
    const std::vector<std::string> drasket_args = {"game.bin", "fix.spi"};
    struct Case {
        std::string label, which;
        std::vector<std::string> args;
        std::string entry;  // the file turned into a link
        int open;           // at which of its opens, from 1
        std::string out;
    };
    const Case cases[] = {
        {"kelvorn's program file, at its measure", "kelvorn", backup_args, "game.bin", 1,
         shown("kelvorn", backup_args) + kelvorn_program_refused()},
        {"kelvorn's program file, at its open for reading", "kelvorn", backup_args, "game.bin", 2,
         shown("kelvorn", backup_args) + kelvorn_program_refused()},
        {"kelvorn's IPS patch", "kelvorn", backup_args, "hack.ips", 1,
         shown("kelvorn", backup_args) + kelvorn_ips_refused()},
        {"ips-apply's target", "ips-apply", apply_args, "game.bin", 1,
         shown("ips-apply", {"hack.ips", "game.bin", "game.bin"}) + ips_apply_target_refused()},
        {"ips-apply's patch", "ips-apply", apply_args, "hack.ips", 1,
         shown("ips-apply", {"hack.ips", "game.bin", "game.bin"}) + ips_apply_patch_refused()},
        {"drasket's program file", "drasket", drasket_args, "game.bin", 1,
         shown("drasket", drasket_args) + drasket_program_refused()},
        {"drasket's SPI patch", "drasket", drasket_args, "fix.spi", 1,
         shown("drasket", drasket_args) + drasket_spi_refused()},
    };
    // What the link leads to: a file of the same kind, which a program
    // that followed the link would take for the one it looked at.
    const std::map<std::string, std::string> elsewhere = {
        {"game.bin", Random(21).bytes(1000)},
        {"hack.ips", "PATCH" + rec(20, "xyz") + "EOF"},
        {"fix.spi", spi({rec(10, program.substr(10, 3))}, 700)}};
    for (const Case& c : cases) {
        TempDir dir, aside;
        dir.write("game.bin", program);
        dir.write(c.which == "drasket" ? "fix.spi" : "hack.ips",
                  c.which == "drasket" ? fix : patch);
        aside.write("elsewhere", elsewhere.at(c.entry));
        Files want = dir.files();
        want.erase(c.entry);
        OpenWatch watch(aside.at("elsewhere"));
        RunResult got = with_shim(dir, c.which, c.args,
                                  {{"FAULT_OP", "open"},
                                   {"FAULT_NTH", std::to_string(c.open)},
                                   {"FAULT_PATH", c.entry},
                                   {"FAULT_MODE", "change"},
                                   {"FAULT_CHANGE", "link"},
                                   {"FAULT_CHANGE_FILE", dir.at(c.entry)},
                                   {"FAULT_CHANGE_COPY", aside.at("elsewhere")},
                                   {"FAULT_REPORT", aside.at("report")}});
        ASSERT_TRUE(aside.exists("report")) << c.label << ": the link was not made";
        EXPECT_EQ(got.out, c.out) << c.label;
        EXPECT_EQ(got.status, 1) << c.label;
        if (watch.watching()) {
            EXPECT_FALSE(watch.touched()) << c.label << ": the linked file was opened";
        } else {
            std::cout << "\"" << c.label << "\": no inotify here, the opens are not watched"
                      << std::endl;
        }
        EXPECT_EQ(std::filesystem::read_symlink(dir.at(c.entry)).string(), aside.at("elsewhere"))
            << c.label;
        EXPECT_EQ(aside.read("elsewhere"), elsewhere.at(c.entry)) << c.label;
        EXPECT_EQ(dir.files(), want) << c.label << ": a file changed or appeared";
    }
}

// ---- the hidden new file ----

// kelvorn writes its SPI patch under a hidden name beside the output's: a
// dot, the output's name (no more than its first 200 characters, so that the
// longest names leave room), ".kelvorn-" and 16 hex digits of random bits,
// drawn afresh while another file has that name. That file is left as it
// was. The injector's known draws (0, 1, 2...) tell the test the names tried;
// the trace shows that each was tried with an exclusive create, in turn.
// After 16 names taken the run refuses as on a failed create, and nothing
// is left.
TEST(NewFile, TakesAHiddenNameOfItsOwnBesideTheOutput) {
    const std::string long_output = std::string(199, 'o') + "p" + std::string(40, 'q');
    struct Case {
        std::string label;
        std::string output;
        std::string part;  // of the output's name, in the hidden one
        int taken;         // hidden names in another file's hands, the first ones tried
    };
    const Case cases[] = {
        {"first name free", "hack.spi", "hack.spi", 0},
        {"first name taken", "hack.spi", "hack.spi", 1},
        {"first two names taken", "hack.spi", "hack.spi", 2},
        {"fifteen names taken", "hack.spi", "hack.spi", 15},
        {"sixteen names taken: refused", "hack.spi", "hack.spi", 16},
        {"output of 240 characters", long_output, std::string(199, 'o') + "p", 0},
        {"output of 240 characters, first name taken", long_output, std::string(199, 'o') + "p", 1},
    };
    const std::string want_spi =
        spi({rec(0, program.substr(0, 3))}, static_cast<uint32_t>(program.size()));
    for (const Case& c : cases) {
        TempDir dir, side;
        dir.write("game.bin", program);
        dir.write("hack.ips", "PATCH" + rec(0, "abc") + "EOF");
        for (int i = 0; i < c.taken; i++) {
            dir.write(hidden_name_of(c.part, i), "another file " + std::to_string(i));
        }
        const auto before = dir.files();
        Launch launch;
        launch.program = "kelvorn";
        launch.args = {"game.bin", "hack.ips", c.output};
        launch.cwd = dir.path();
        launch.env = {{"LD_PRELOAD", shim_path()},
                      {"FAULT_OP", "random"},
                      {"FAULT_NTH", "1"},
                      {"FAULT_MODE", "zero"},
                      {"FAULT_TRACE", side.at("trace")}};
        RunResult got = run(launch);
        std::vector<std::string> tried;
        for (const Call& call : read_trace(side.at("trace"))) {
            if (call.op == "open" && (call.arg1 & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
                tried.push_back(call.path);
            }
        }
        const int tries = c.taken < 16 ? c.taken + 1 : 16;
        ASSERT_EQ(tried.size(), static_cast<size_t>(tries)) << c.label;
        for (int i = 0; i < tries; i++) EXPECT_EQ(tried[i], hidden_name_of(c.part, i)) << c.label;
        const std::string names = shown("kelvorn", {"game.bin", "hack.ips", c.output});
        auto want = before;
        if (c.taken == 16) {
            EXPECT_EQ(got.status, 1) << c.label;
            EXPECT_EQ(got.out, names + kelvorn_output_refused()) << c.label;
        } else {
            EXPECT_EQ(got.status, 0) << c.label;
            EXPECT_EQ(got.out, names + kelvorn_created()) << c.label;
            want[c.output] = want_spi;
        }
        EXPECT_EQ(dir.files(), want) << c.label;
    }
}

// Files planted ahead under every name that a process number could give
// (the next 100 numbers, each alone and with the suffixes -1 to -99) stand
// in no run's way: each completes, and the planted files stay as they were.
TEST(NewFile, FilesPlantedUnderGuessedNamesStandInNoRunsWay) {
    TempDir dir;
    dir.write("game.bin", program);
    dir.write("hack.ips", "PATCH" + rec(0, "abc") + "EOF");
    long last = 0;
    std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
    ASSERT_GT(last, 0);
    for (long pid = last + 1; pid <= last + 100; pid++) {
        const std::string guess = ".hack.spi.kelvorn-" + std::to_string(pid);
        dir.write(guess, "planted");
        for (int i = 1; i <= 99; i++) dir.write(guess + "-" + std::to_string(i), "planted");
    }
    auto want = dir.files();
    want["hack.spi"] = spi({rec(0, program.substr(0, 3))}, static_cast<uint32_t>(program.size()));
    for (int i = 0; i < 8; i++) {
        unlink(dir.at("hack.spi").c_str());
        RunResult got = run_program("kelvorn", {"game.bin", "hack.ips", "hack.spi"}, dir.path());
        EXPECT_EQ(got.status, 0) << "run " << i << ": " << got.out;
        EXPECT_EQ(dir.read("hack.spi"), want["hack.spi"]) << "run " << i;
    }
    EXPECT_TRUE(dir.files() == want) << "a planted file changed, or one was added";
}

// The random bits come from getrandom; where the system lacks it (ENOSYS) or
// a sandbox refuses it (EPERM), from /dev/urandom; where that gives nothing
// either, from the time, the process and a count mixed. Each way the run
// completes under a hidden name of the usual form, and two runs' names
// differ. The last case needs a mount namespace of its own, where
// /dev/urandom is /dev/null.
TEST(NewFile, TakesAHiddenNameWhereTheRandomSourceFails) {
    struct Case {
        std::string label;
        int error;
        bool device;  // whether /dev/urandom gives bits
    };
    const Case cases[] = {
        {"getrandom missing (ENOSYS)", ENOSYS, true},
        {"getrandom refused (EPERM)", EPERM, true},
        {"getrandom refused, /dev/urandom empty", EPERM, false},
    };
    const bool namespaces = system("unshare -rm true >/dev/null 2>&1") == 0;
    const std::string want_spi =
        spi({rec(0, program.substr(0, 3))}, static_cast<uint32_t>(program.size()));
    for (const Case& c : cases) {
        if (!c.device && !namespaces) {
            std::cout << "skipped (no mount namespace): " << c.label << std::endl;
            continue;
        }
        std::string names[2];
        for (std::string& name : names) {
            TempDir dir, side;
            dir.write("game.bin", program);
            dir.write("hack.ips", "PATCH" + rec(0, "abc") + "EOF");
            const std::vector<std::pair<std::string, std::string>> env = {
                {"LD_PRELOAD", shim_path()},
                {"FAULT_OP", "random"},
                {"FAULT_NTH", "1"},
                {"FAULT_ERRNO", std::to_string(c.error)},
                {"FAULT_TRACE", side.at("trace")}};
            Launch launch;
            launch.cwd = dir.path();
            if (c.device) {
                launch.program = "kelvorn";
                launch.args = {"game.bin", "hack.ips", "hack.spi"};
                launch.env = env;
            } else {
                // The injector only in kelvorn, not in the commands around it.
                launch.command = {"unshare",
                                  "-rm",
                                  "sh",
                                  "-c",
                                  "mount --bind /dev/null /dev/urandom && exec \"$@\"",
                                  "sh",
                                  "env"};
                for (const auto& [key, value] : env) launch.command.push_back(key + "=" + value);
                for (const std::string& word : program_command("kelvorn")) {
                    launch.command.push_back(word);
                }
                for (const char* arg : {"game.bin", "hack.ips", "hack.spi"}) {
                    launch.command.push_back(arg);
                }
            }
            RunResult got = run(launch);
            EXPECT_EQ(got.status, 0) << c.label << ": " << got.out;
            EXPECT_EQ(dir.files(), (Files{{"game.bin", dir.read("game.bin")},
                                          {"hack.ips", dir.read("hack.ips")},
                                          {"hack.spi", want_spi}}))
                << c.label;
            bool failed = false, device_read = false;
            for (const Call& call : read_trace(side.at("trace"))) {
                failed |= call.op == "random" && call.result == -1 && call.error == c.error;
                device_read |= call.op == "read" && call.path == "/dev/urandom" && call.result == 8;
                if (call.op == "open" && (call.arg1 & O_EXCL) != 0) name = call.path;
            }
            EXPECT_TRUE(failed) << c.label << ": getrandom was not refused";
            EXPECT_EQ(device_read, c.device) << c.label << ": the bits of /dev/urandom";
            EXPECT_TRUE(is_hidden_name(name, "hack.spi")) << c.label << ": " << name;
        }
        EXPECT_NE(names[0], names[1]) << c.label;
    }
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
    EXPECT_EQ(to_pipe, shown("kelvorn", {"game.bin", "hack.ips"}) + kelvorn_created());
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
    for (const char* which : {"kelvorn", "drasket", "ips-apply"}) {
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
                          : std::string(which) == "drasket"
                              ? std::vector<std::string>{"game.bin", "game.spi"}
                              : std::vector<std::string>{"hack.ips", "game.bin"};
            launch.cwd = dir.path();
            launch.console = c.console;
            RunResult got = run(launch);
            EXPECT_EQ(got.status, c.status) << which << ", " << c.label;
            EXPECT_EQ(dir.files(), before) << which << ", " << c.label;
        }
    }
}

}  // namespace
}  // namespace fault
