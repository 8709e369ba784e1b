// Whose files the programs use and what a replaced file keeps.
//
// In a directory that everyone may write and whose sticky bit is set, as
// /tmp, another user may plant a symbolic link, a FIFO or a name of another
// letter case where a run will look: the programs pass such entries over, or
// refuse them, whatever the kernel's own protections are set to. The
// planter here is a user and group number that no account has, so that
// nothing on the machine changes; the kernel knows users by number only.
//
// A replaced SPI patch hands on the old file's rights, owner, group and
// extended attributes, its access control list among them, as far as the
// caller may set them; so does a file that ips-apply patches in place.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>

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

const std::string program = Random(11).bytes(600);
const std::string patch = "PATCH" + rec(10, "abc") + "EOF";
const std::string backup = spi({rec(10, program.substr(10, 3))}, 600);

// A number that names no user and no group here: nobody can log in as it,
// yet it owns what it is given.
int unused_id(int from = 64000) {
    for (int id = from; id < 65000; id++) {
        if (getpwuid(static_cast<uid_t>(id)) == nullptr &&
            getgrgid(static_cast<gid_t>(id)) == nullptr) {
            return id;
        }
    }
    return -1;
}

// The bytes of a file as entries() tells them.
std::string held(const std::string& bytes) {
    return bytes.size() <= 64 ? bytes
                              : std::to_string(bytes.size()) + " bytes, digest " +
                                    std::to_string(std::hash<std::string>()(bytes));
}

// Each entry of a directory as the test can tell it: the bytes of a file (a
// digest of a long one), the target of a link, or what else it is; with its
// owner.
std::map<std::string, std::string> entries(const std::string& dir) {
    std::map<std::string, std::string> result;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string path = entry.path().string(), name = entry.path().filename().string();
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        std::string what = "owner " + std::to_string(st.st_uid) + ": ";
        if (S_ISLNK(st.st_mode)) {
            what += "link to " + std::filesystem::read_symlink(entry.path()).string();
        } else if (S_ISFIFO(st.st_mode)) {
            what += "FIFO";
        } else if (S_ISDIR(st.st_mode)) {
            what += "directory";
        } else {
            what += held(read_file(path));
        }
        result[name] = what;
    }
    return result;
}

// ---- shared directories ----

// A scratch directory holding the shared one, "shared" (mode 1777, the
// test's own), and the file that a planter is after, "victim" beside it,
// empty, so that nothing but the rule for shared directories keeps a run
// from replacing it or cutting it.
class SharedDirectory {
  public:
    explicit SharedDirectory(mode_t mode) {
        shared_ = scratch_.at("shared");
        victim_ = scratch_.at("victim");
        mkdir(shared_.c_str(), 0700);
        chmod(shared_.c_str(), mode);
        write_file(victim_, "");
        write_file(at("game.bin"), program);
        write_file(at("hack.ips"), patch);
        write_file(at("game.spi"), "PATCHEOF" + be(100, 3));
    }
    std::string at(const std::string& name) const { return shared_ + "/" + name; }
    const std::string& path() const { return shared_; }
    const std::string& victim() const { return victim_; }

  private:
    TempDir scratch_;
    std::string shared_, victim_;
};

struct Plant {
    std::string label;
    mode_t mode;  // of the shared directory
    // Plants entries as `planter` and gives the names the run takes.
    std::function<void(const SharedDirectory&, uid_t planter)> plant;
    std::string which;
    std::vector<std::string> args;
    std::string ending;   // after the name display
    std::string created;  // the file the run makes, "" for none
};

// A planted entry: made by the test, then given to the planter.
void planted_link(const SharedDirectory& d, const std::string& name, const std::string& target,
                  uid_t planter) {
    ASSERT_EQ(symlink(target.c_str(), d.at(name).c_str()), 0);
    ASSERT_EQ(lchown(d.at(name).c_str(), planter, planter), 0);
}

void planted_fifo(const SharedDirectory& d, const std::string& name, uid_t planter) {
    ASSERT_EQ(mkfifo(d.at(name).c_str(), 0666), 0);
    ASSERT_EQ(chown(d.at(name).c_str(), planter, planter), 0);
}

void planted_file(const SharedDirectory& d, const std::string& name, uid_t planter) {
    write_file(d.at(name), "");
    ASSERT_EQ(chown(d.at(name).c_str(), planter, planter), 0);
    ASSERT_EQ(chmod(d.at(name).c_str(), 0666), 0);
}

std::string names_of(const std::string& which, const std::vector<std::string>& args) {
    if (which == "drasket") return drasket_names(args[0], args[1]);
    std::vector<std::string> shown = args;
    for (std::string& name : shown) {
        for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return kelvorn_names(shown[0], shown[1], shown[2]);
}

std::vector<Plant> plants() {
    const mode_t shared = 01777;
    return {
        {"planted link as the output",
         shared,
         [](const SharedDirectory& d, uid_t p) { planted_link(d, "out.spi", d.victim(), p); },
         "kelvorn",
         {"game.bin", "hack.ips", "out.spi"},
         kelvorn_output_refused(),
         ""},
        // Else the SPI patch would go to the planter's reader.
        {"planted FIFO as the output",
         shared,
         [](const SharedDirectory& d, uid_t p) { planted_fifo(d, "out.spi", p); },
         "kelvorn",
         {"game.bin", "hack.ips", "out.spi"},
         kelvorn_output_refused(),
         ""},
        // Empty, so that it could go; but the new SPI patch would become
        // the planter's, who could then change what it restores.
        {"planted empty file as the output",
         shared,
         [](const SharedDirectory& d, uid_t p) { planted_file(d, "out.spi", p); },
         "kelvorn",
         {"game.bin", "hack.ips", "out.spi"},
         kelvorn_output_refused(),
         ""},
        // Passed over: the output is made under the name as typed.
        {"planted file of another case for the output",
         shared,
         [](const SharedDirectory& d, uid_t p) { planted_file(d, "out.spi", p); },
         "kelvorn",
         {"game.bin", "hack.ips", "OUT.SPI"},
         kelvorn_created(),
         "OUT.SPI"},
        {"planted link of another case for the output",
         shared,
         [](const SharedDirectory& d, uid_t p) { planted_link(d, "out.spi", d.victim(), p); },
         "kelvorn",
         {"game.bin", "hack.ips", "OUT.SPI"},
         kelvorn_created(),
         "OUT.SPI"},
        {"planted link of another case for the IPS patch",
         shared,
         [](const SharedDirectory& d, uid_t p) { planted_link(d, "fix.ips", "hack.ips", p); },
         "kelvorn",
         {"game.bin", "FIX.IPS", "out.spi"},
         kelvorn_ips_refused(),
         ""},
        // drasket would cut the victim to the stored length.
        {"planted link as drasket's program file",
         shared,
         [](const SharedDirectory& d, uid_t p) { planted_link(d, "prog.bin", d.victim(), p); },
         "drasket",
         {"prog.bin", "game.spi"},
         drasket_program_refused(),
         ""},
        {"planted file of another case as drasket's program file",
         shared,
         [](const SharedDirectory& d, uid_t p) { planted_file(d, "prog.bin", p); },
         "drasket",
         {"PROG.BIN", "game.spi"},
         drasket_program_refused(),
         ""},
        // The rule spares what is the caller's own: its link is followed.
        {"the caller's own link as the output",
         shared,
         [](const SharedDirectory& d, uid_t) { planted_link(d, "out.spi", d.victim(), getuid()); },
         "kelvorn",
         {"game.bin", "hack.ips", "out.spi"},
         kelvorn_created(),
         "victim"},
        // Without the sticky bit anyone may change every entry anyway: no
        // entry is anyone's own to protect.
        {"a link of another user in a directory without the sticky bit",
         0777,
         [](const SharedDirectory& d, uid_t p) { planted_link(d, "out.spi", d.victim(), p); },
         "kelvorn",
         {"game.bin", "hack.ips", "out.spi"},
         kelvorn_created(),
         "victim"},
        // Nor is a sticky directory that only its group may write everyone's:
        // the link is the group's business, as in any directory of theirs.
        {"a link of another user in a sticky directory of its group's",
         01770,
         [](const SharedDirectory& d, uid_t p) { planted_link(d, "out.spi", d.victim(), p); },
         "kelvorn",
         {"game.bin", "hack.ips", "out.spi"},
         kelvorn_created(),
         "victim"},
    };
}

TEST(SharedDirectory, PlantedEntriesArePassedOverOrRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give entries to another user";
    int planter = unused_id();
    if (planter < 0) GTEST_SKIP() << "no free user number to plant with";
    for (const Plant& p : plants()) {
        SharedDirectory d(p.mode);
        p.plant(d, static_cast<uid_t>(planter));
        // The planter waits at its FIFO for what comes.
        struct stat st;
        bool fifo = lstat(d.at("out.spi").c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
        int reader = fifo ? open(d.at("out.spi").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        auto before = entries(d.path());
        Launch launch;
        launch.program = p.which;
        launch.args = p.args;
        launch.cwd = d.path();
        launch.timeout_ms = 10000;
        RunResult got = run(launch);
        char received[64];
        ssize_t n = reader >= 0 ? read(reader, received, sizeof received) : -1;
        if (reader >= 0) close(reader);
        EXPECT_FALSE(got.timed_out) << p.label;
        EXPECT_EQ(got.out, names_of(p.which, p.args) + p.ending) << p.label;
        EXPECT_EQ(got.status, p.ending == kelvorn_created() ? 0 : 1) << p.label;
        EXPECT_LE(n, 0) << p.label << ": the planter's FIFO received the SPI patch";
        std::string victim = read_file(d.victim());
        EXPECT_EQ(victim, p.created == "victim" ? backup : "") << p.label;
        auto after = entries(d.path());
        if (!p.created.empty() && p.created != "victim") {
            EXPECT_EQ(after[p.created], "owner 0: " + backup) << p.label;
            after.erase(p.created);
        }
        EXPECT_EQ(after, before) << p.label;
    }
}

// ---- a planted link on the way ----

// Beside the shared directory, "elsewhere": a directory of root's alone,
// with files a planter is after, each as a run would find it. The planter
// cannot write there, but a link in the shared directory can lead a run of
// root's into it.
class PlantedParent {
  public:
    PlantedParent() {
        mkdir(at("shared").c_str(), 0700);
        chmod(at("shared").c_str(), 01777);
        mkdir(at("elsewhere").c_str(), 0700);
        mkdir(at("elsewhere/sub").c_str(), 0700);
        for (std::string d : {"shared", "elsewhere", "elsewhere/sub"}) {
            write_file(at(d + "/game.bin"), program);
            write_file(at(d + "/hack.ips"), patch);
            write_file(at(d + "/cut.spi"), cut);
            // Empty, so that an SPI patch may replace it.
            write_file(at(d + "/empty.spi"), "");
        }
    }
    std::string at(const std::string& name) const { return scratch_.at(name); }
    // A link in the directory `in`, given to `owner`.
    void link(const std::string& in, const std::string& name, const std::string& target,
              uid_t owner) const {
        ASSERT_EQ(symlink(target.c_str(), at(in + "/" + name).c_str()), 0);
        ASSERT_EQ(lchown(at(in + "/" + name).c_str(), owner, owner), 0);
    }
    // Every entry below the scratch directory, by its path there.
    std::map<std::string, std::string> tree() const {
        std::map<std::string, std::string> all;
        for (std::string d : {"shared", "shared/inner", "elsewhere", "elsewhere/sub"}) {
            if (!std::filesystem::is_directory(at(d))) continue;
            for (const auto& [name, what] : entries(at(d))) all[d + "/" + name] = what;
        }
        return all;
    }

    // An SPI patch of the program file that stores a length of 100: drasket
    // cuts whatever program file it reaches.
    static inline const std::string cut = spi({rec(10, program.substr(10, 3))}, 100);

  private:
    TempDir scratch_;
};

// In a shared directory a link of another user is refused wherever it stands
// on a name's way, not only as its last component: kelvorn would write its
// SPI patch into a directory of the planter's choice, or read the files
// there, and drasket would cut a file there. A link of the caller's own, or
// of the shared directory's owner, is followed.
TEST(SharedDirectory, PlantedParentLinkIsRefusedWhereverItStands) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give entries to another user";
    int planter = unused_id();
    int owner = planter < 0 ? -1 : unused_id(planter + 1);
    if (owner < 0) GTEST_SKIP() << "no free user numbers to plant with";
    const uid_t p = static_cast<uid_t>(planter);
    struct Case {
        std::string label;
        std::function<void(const PlantedParent&)> plant;
        std::string which;
        std::vector<std::string> args;  // run in the shared directory
        std::string ending;             // after the name display
        std::string changed;            // the file that the run makes or cuts, "" for none
    };
    auto planted = [p](const PlantedParent& t) { t.link("shared", "planted", "../elsewhere", p); };
    const Case cases[] = {
        {"the output's directory",
         planted,
         "kelvorn",
         {"game.bin", "hack.ips", "planted/out.spi"},
         kelvorn_output_refused(),
         ""},
        {"the program file's directory",
         planted,
         "kelvorn",
         {"planted/game.bin", "hack.ips", "out.spi"},
         kelvorn_program_refused(),
         ""},
        {"the IPS patch's directory",
         planted,
         "kelvorn",
         {"game.bin", "planted/hack.ips", "out.spi"},
         kelvorn_ips_refused(),
         ""},
        {"drasket's program file's directory",
         planted,
         "drasket",
         {"planted/game.bin", "cut.spi"},
         drasket_program_refused(),
         ""},
        {"drasket's SPI patch's directory",
         planted,
         "drasket",
         {"game.bin", "planted/cut.spi"},
         drasket_spi_refused(),
         ""},
        // The system's look-up takes ".." from where the link leads.
        {"followed by ..",
         planted,
         "kelvorn",
         {"game.bin", "hack.ips", "planted/../out.spi"},
         kelvorn_output_refused(),
         ""},
        {"two levels up",
         planted,
         "kelvorn",
         {"game.bin", "hack.ips", "planted/sub/out.spi"},
         kelvorn_output_refused(),
         ""},
        {"with . and doubled slashes",
         planted,
         "kelvorn",
         {"game.bin", "hack.ips", "./planted//./out.spi"},
         kelvorn_output_refused(),
         ""},
        {"in a shared directory within the shared one",
         [p](const PlantedParent& t) {
             mkdir(t.at("shared/inner").c_str(), 0700);
             chmod(t.at("shared/inner").c_str(), 01777);
             t.link("shared/inner", "planted", "../../elsewhere", p);
         },
         "kelvorn",
         {"game.bin", "hack.ips", "inner/planted/out.spi"},
         kelvorn_output_refused(),
         ""},
        // The caller's own links are followed, and the planted one they lead
        // through is refused there.
        {"reached through a link of the caller's",
         [p](const PlantedParent& t) {
             t.link("shared", "planted", "../elsewhere", p);
             t.link("shared", "mine", "planted/sub", 0);
         },
         "kelvorn",
         {"game.bin", "hack.ips", "mine/out.spi"},
         kelvorn_output_refused(),
         ""},
        {"on the way of the caller's link as the output",
         [p](const PlantedParent& t) {
             t.link("shared", "planted", "../elsewhere", p);
             t.link("shared", "out.spi", "planted/empty.spi", 0);
         },
         "kelvorn",
         {"game.bin", "hack.ips", "out.spi"},
         kelvorn_output_refused(),
         ""},
        {"the caller's own link as the output's directory",
         [](const PlantedParent& t) { t.link("shared", "mine", "../elsewhere", 0); },
         "kelvorn",
         {"game.bin", "hack.ips", "mine/out.spi"},
         kelvorn_created(),
         "elsewhere/out.spi"},
        {"the caller's own link as drasket's program file's directory",
         [](const PlantedParent& t) { t.link("shared", "mine", "../elsewhere/sub", 0); },
         "drasket",
         {"mine/game.bin", "cut.spi"},
         drasket_lengths(static_cast<long long>(program.size()), 100) + drasket_truncated(),
         "elsewhere/sub/game.bin"},
        {"a link of the shared directory's owner",
         [owner](const PlantedParent& t) {
             ASSERT_EQ(chown(t.at("shared").c_str(), static_cast<uid_t>(owner), 0), 0);
             t.link("shared", "owners", "../elsewhere", static_cast<uid_t>(owner));
         },
         "kelvorn",
         {"game.bin", "hack.ips", "owners/out.spi"},
         kelvorn_created(),
         "elsewhere/out.spi"},
    };
    for (const Case& c : cases) {
        PlantedParent t;
        c.plant(t);
        auto before = t.tree();
        Launch launch;
        launch.program = c.which;
        launch.args = c.args;
        launch.cwd = t.at("shared");
        launch.timeout_ms = 10000;
        RunResult got = run(launch);
        bool done = !c.changed.empty();
        EXPECT_FALSE(got.timed_out) << c.label;
        EXPECT_EQ(got.out, names_of(c.which, c.args) + c.ending) << c.label;
        EXPECT_EQ(got.status, done ? 0 : 1) << c.label;
        auto after = t.tree();
        if (done) {
            std::string now = c.which == "kelvorn" ? backup : program.substr(0, 100);
            EXPECT_EQ(after[c.changed], "owner 0: " + held(now)) << c.label;
            after.erase(c.changed);
            before.erase(c.changed);
        }
        // Nothing else changed or appeared, in the shared directory or where
        // the link leads.
        EXPECT_EQ(after, before) << c.label;
    }
}

// The same link given in an absolute name: the look starts at the root and
// passes the scratch directory's own parents, /tmp among them, which are
// root's.
TEST(SharedDirectory, PlantedParentLinkInAnAbsoluteNameIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give entries to another user";
    int planter = unused_id();
    if (planter < 0) GTEST_SKIP() << "no free user number to plant with";
    PlantedParent t;
    t.link("shared", "planted", t.at("elsewhere"), static_cast<uid_t>(planter));
    auto before = t.tree();
    const std::vector<std::string> args = {t.at("shared/game.bin"), t.at("shared/hack.ips"),
                                           t.at("shared/planted/out.spi")};
    Launch launch;
    launch.program = "kelvorn";
    launch.args = args;
    launch.cwd = t.at("elsewhere");
    RunResult got = run(launch);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, names_of("kelvorn", args) + kelvorn_output_refused());
    EXPECT_EQ(t.tree(), before);
}

// ---- what a replaced file keeps ----

// Every extended attribute of a file by name, links not followed.
std::map<std::string, std::string> attributes(const std::string& path) {
    std::map<std::string, std::string> result;
    std::string list(65536, '\0');
    ssize_t size = llistxattr(path.c_str(), list.data(), list.size());
    for (size_t at = 0; size > 0 && at < static_cast<size_t>(size);) {
        std::string name = list.c_str() + at;
        at += name.size() + 1;
        std::string value(65536, '\0');
        ssize_t n = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        result[name] = n >= 0 ? value.substr(0, static_cast<size_t>(n)) : "?";
    }
    return result;
}

struct Status {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
};

Status status_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {};
    return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

// An access control list that grants another user more than the owning
// group has, so that its mask is wider than the group's own entry. False
// when the file system or the tools cannot hold one.
bool give_acl(const std::string& path, int user) {
    std::string command =
        "setfacl -m u:" + std::to_string(user) + ":rw- '" + path + "' 2>/dev/null";
    return access("/usr/bin/setfacl", X_OK) == 0 && std::system(command.c_str()) == 0;
}

RunResult run_kelvorn(const TempDir& dir,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      bool as_nobody = false, int also_in = -1) {
    Launch launch;
    launch.program = "kelvorn";
    launch.args = {"game.bin", "hack.ips"};
    launch.cwd = dir.path();
    launch.env = env;
    launch.as_nobody = as_nobody;
    launch.nobody_also_in = also_in;
    return run(launch);
}

// A file that a run replaces: the directory's files, the run, and what the
// replaced file holds afterwards.
struct Replacement {
    std::vector<std::pair<std::string, std::string>> files;
    std::string replaced;  // the one of `files` given away
    std::string program;
    std::vector<std::string> args;
    std::string out;
    std::string after;
    // A file the run leaves beside the replaced one, with its rights, owner
    // and group, never wider (ips-apply's undo); "" for none.
    std::string beside = "";
};

// Gives the file that the run replaces to another owner and group, with
// rights that the owner's change would clear (set-user-ID and set-group-ID,
// executable), a user attribute and an access control list; the replacement
// must have them all.
void expect_replacement_keeps_its_rights(const Replacement& r) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    int other = unused_id();
    if (other < 0) GTEST_SKIP() << "no free user number";
    TempDir dir;
    for (const auto& [name, bytes] : r.files) dir.write(name, bytes);
    std::string path = dir.at(r.replaced);
    ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(other), static_cast<gid_t>(other)), 0);
    ASSERT_EQ(chmod(path.c_str(), 06750), 0);
    if (setxattr(path.c_str(), "user.origin", "ripped by me", 12, 0) != 0) {
        GTEST_SKIP() << "the file system keeps no extended attributes (" << std::strerror(errno)
                     << ")";
    }
    bool acl = give_acl(path, other + 1);
    if (!acl) std::cout << "no access control list: setfacl or the file system lacks it\n";
    Status before = status_of(path);
    auto kept = attributes(path);
    Launch launch;
    launch.program = r.program;
    launch.args = r.args;
    launch.cwd = dir.path();
    RunResult got = run(launch);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(dir.read(r.replaced), r.after);
    Status after = status_of(path);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(after.owner, before.owner);
    EXPECT_EQ(after.group, before.group);
    EXPECT_EQ(attributes(path), kept);
    EXPECT_EQ(kept.count("system.posix_acl_access"), acl ? 1u : 0u);
    if (r.beside.empty()) return;
    Status beside = status_of(dir.at(r.beside));
    EXPECT_EQ(beside.mode & ~before.mode, 0u) << r.beside << " has rights the file had not";
    EXPECT_EQ(beside.mode & 0777, before.mode & 0777) << r.beside;
    EXPECT_EQ(beside.owner, before.owner) << r.beside;
    EXPECT_EQ(beside.group, before.group) << r.beside;
}

// kelvorn replaces an empty older output.
TEST(Replaced, OutputKeepsItsRightsOwnerGroupAndAttributes) {
    expect_replacement_keeps_its_rights(
        {.files = {{"game.bin", program}, {"hack.ips", patch}, {"hack.spi", ""}},
         .replaced = "hack.spi",
         .program = "kelvorn",
         .args = {"game.bin", "hack.ips"},
         .out = kelvorn_names("GAME.BIN", "HACK.IPS", "HACK.SPI") + kelvorn_created(),
         .after = backup});
}

// ips-apply patches a file in place through a new file that replaces it:
// the patched file is still the user's, as the file kelvorn replaces.
TEST(Replaced, TargetPatchedInPlaceKeepsItsRightsOwnerGroupAndAttributes) {
    std::string patched = program;
    patched.replace(10, 3, "abc");
    expect_replacement_keeps_its_rights(
        {.files = {{"game.bin", program}, {"hack.ips", patch}},
         .replaced = "game.bin",
         .program = "ips-apply",
         .args = {"hack.ips", "game.bin"},
         .out = ips_apply_names("hack.ips", "game.bin", "game.bin") +
                ips_apply_undone("hack.ips", "game.bin.undo.spi", program, patched),
         .after = patched,
         .beside = "game.bin.undo.spi"});
}

// The access control list's mask stands in the group's bits of the rights.
// Where the list does not go over, those bits would grant the owning group
// what only the list's other user had: they are left out instead.
TEST(Replaced, AnAclThatDoesNotGoOverWidensNothing) {
    int other = unused_id();
    TempDir probe;
    probe.write("f", "");
    if (other < 0 || !give_acl(probe.at("f"), other)) {
        GTEST_SKIP() << "no access control lists here (setfacl, the file system)";
    }
    auto setup = [&](const TempDir& dir) {
        dir.write("game.bin", program);
        dir.write("hack.ips", patch);
        dir.write("hack.spi", "");
        chmod(dir.at("hack.spi").c_str(), 0640);
        give_acl(dir.at("hack.spi"), other);  // group::r--, mask::rw-
    };
    // Where the list is set on the new file, in a run without faults.
    TempDir first, side;
    setup(first);
    RunResult ref =
        run_kelvorn(first, {{"LD_PRELOAD", shim_path()}, {"FAULT_TRACE", side.at("trace")}});
    ASSERT_EQ(ref.status, 0);
    EXPECT_EQ(status_of(first.at("hack.spi")).mode, 0660u) << "the mask, in the group's bits";
    // The call that sets the list on the new file, counted among the calls
    // on extended attributes.
    std::vector<Call> trace = read_trace(side.at("trace"));
    int new_file = -1;
    long nth = 0, count = 0;
    for (const Call& c : trace) {
        if (c.op == "open" && (c.arg1 & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) new_file = c.fd;
        if (c.op != "xattr") continue;
        count++;
        if (nth == 0 && c.fd == new_file && c.path == "system.posix_acl_access") nth = count;
    }
    ASSERT_GT(nth, 0) << "the list was not copied";
    TempDir dir;
    setup(dir);
    RunResult got = run_kelvorn(dir, {{"LD_PRELOAD", shim_path()},
                                      {"FAULT_OP", "xattr"},
                                      {"FAULT_NTH", std::to_string(nth)},
                                      {"FAULT_ERRNO", std::to_string(ENOSPC)}});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(dir.read("hack.spi"), backup);
    EXPECT_EQ(status_of(dir.at("hack.spi")).mode, 0600u);
}

// A directory's default access control list is handed down to every new
// file made in it, the hidden new file too. A replaced file that had no list
// of its own gets none from there: the other user that the default names
// would gain access to the new SPI patch that the old file never gave.
TEST(Replaced, AFileWithoutAnAclGetsNoneFromTheDirectorysDefault) {
    int other = unused_id();
    TempDir dir;
    dir.write("game.bin", program);
    dir.write("hack.ips", patch);
    dir.write("hack.spi", "");
    chmod(dir.at("hack.spi").c_str(), 0644);
    std::string command =
        "setfacl -d -m u:" + std::to_string(other) + ":rw- '" + dir.path() + "' 2>/dev/null";
    if (other < 0 || access("/usr/bin/setfacl", X_OK) != 0 || std::system(command.c_str()) != 0) {
        GTEST_SKIP() << "no default access control lists here (setfacl, the file system)";
    }
    ASSERT_EQ(attributes(dir.at("hack.spi")).count("system.posix_acl_access"), 0u);
    RunResult got = run_kelvorn(dir, {});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(dir.read("hack.spi"), backup);
    EXPECT_EQ(attributes(dir.at("hack.spi")).count("system.posix_acl_access"), 0u)
        << "the directory's default list came over";
    EXPECT_EQ(status_of(dir.at("hack.spi")).mode, 0644u);
}

// An unprivileged caller cannot give the new file away to the old owner,
// but keeps the old group, which it belongs to.
TEST(Replaced, GroupIsKeptWhereTheOwnerCannotBe) {
    if (!can_run_as_nobody()) GTEST_SKIP() << "needs root and setpriv";
    int group = unused_id();
    if (group < 0) GTEST_SKIP() << "no free group number";
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    dir.write("game.bin", program);
    dir.write("hack.ips", patch);
    dir.write("hack.spi", "");
    chmod(dir.at("game.bin").c_str(), 0666);
    chmod(dir.at("hack.ips").c_str(), 0666);
    ASSERT_EQ(chown(dir.at("hack.spi").c_str(), 0, static_cast<gid_t>(group)), 0);
    ASSERT_EQ(chmod(dir.at("hack.spi").c_str(), 0664), 0);
    RunResult got = run_kelvorn(dir, {}, true, group);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, kelvorn_names("GAME.BIN", "HACK.IPS", "HACK.SPI") + kelvorn_created());
    EXPECT_EQ(dir.read("hack.spi"), backup);
    Status after = status_of(dir.at("hack.spi"));
    EXPECT_EQ(after.owner, 65534u) << "the caller's own";
    EXPECT_EQ(after.group, static_cast<gid_t>(group)) << "the old file's group";
    EXPECT_EQ(after.mode, 0664u);
}

// ---- the name at the rename ----

// kelvorn held at a read of its IPS patch, a FIFO, while the output name is
// free; the test puts a file there, then lets the run finish.
const std::string held_program = Random(7).bytes(1000);
const std::string held_spi = "PATCH" + rec(0, held_program.substr(0, 300)) + "EOF" + be(1000, 3);

struct Arrival {
    std::string label;
    bool shared;        // the directory is everyone's, with the sticky bit
    bool by_another;    // the file is another user's
    std::string bytes;  // what it holds
    bool replaced;      // the run puts its SPI patch in place
};

// What came to a free name during the run is looked at where the name is
// replaced, as a file found at the start would be: compared, and in a shared
// directory kept when it is another user's.
TEST(AtTheRename, WhatCameToAFreeNameDuringTheRunIsComparedLikeAnyFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    int planter = unused_id();
    if (planter < 0) GTEST_SKIP() << "no free user number";
    const std::vector<Arrival> arrivals = {
        {"another user's empty file in a shared directory", true, true, "", false},
        {"another user's copy of the SPI patch in a shared directory", true, true, held_spi, false},
        {"the caller's own empty file in a shared directory", true, false, "", true},
        {"a file of other contents", false, false, "other contents", false},
        {"a copy of the SPI patch", false, false, held_spi, true},
        {"an empty file", false, false, "", true},
    };
    const std::string shown = kelvorn_names("GAME.BIN", "HACK.IPS", "HACK.SPI");
    for (const Arrival& a : arrivals) {
        TempDir dir;
        chmod(dir.path().c_str(), a.shared ? 01777 : 0755);
        dir.write("game.bin", held_program);
        WaitingRun run(dir, Wait::at_read, {});
        ASSERT_TRUE(run.waiting()) << a.label;
        dir.write("hack.spi", a.bytes);
        uid_t owner = a.by_another ? static_cast<uid_t>(planter) : getuid();
        ASSERT_EQ(chown(dir.at("hack.spi").c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(dir.at("hack.spi").c_str(), 0666), 0);
        run.complete_patch();
        RunResult got = run.finish();
        EXPECT_EQ(got.status, a.replaced ? 0 : 1) << a.label;
        EXPECT_EQ(got.out, shown + (a.replaced ? kelvorn_created() : kelvorn_other_contents()))
            << a.label;
        EXPECT_EQ(dir.read("hack.spi"), a.replaced ? held_spi : a.bytes) << a.label;
        Status after = status_of(dir.at("hack.spi"));
        EXPECT_EQ(after.owner, owner) << a.label;
        EXPECT_EQ(after.mode, 0666u) << a.label;
        EXPECT_EQ(hidden_file(dir), "") << a.label;
    }
}

// A file that another process makes under the free name between kelvorn's
// last look and its rename: the rename that never replaces leaves it there,
// and kelvorn looks again and compares it like any file it finds.
TEST(AtTheRename, AFileMadeJustBeforeTheRenameIsComparedLikeAnyFile) {
    const std::string spi_of_patch = backup;
    struct Row {
        std::string label, bytes;
        bool replaced;
    };
    const std::vector<Row> rows = {
        {"other contents", "other contents", false},
        {"the same SPI patch", spi_of_patch, true},
        {"an empty file", "", true},
    };
    const std::string shown = kelvorn_names("GAME.BIN", "HACK.IPS", "HACK.SPI");
    for (const Row& r : rows) {
        TempDir dir, side;
        dir.write("game.bin", program);
        dir.write("hack.ips", patch);
        side.write("appearing", r.bytes);
        Launch launch;
        launch.program = "kelvorn";
        launch.args = {"game.bin", "hack.ips"};
        launch.cwd = dir.path();
        launch.env = {{"LD_PRELOAD", shim_path()},  {"FAULT_OP", "rename"},
                      {"FAULT_NTH", "1"},           {"FAULT_MODE", "appear"},
                      {"FAULT_APPEAR", "hack.spi"}, {"FAULT_APPEAR_COPY", side.at("appearing")}};
        RunResult got = run(launch);
        EXPECT_EQ(got.status, r.replaced ? 0 : 1) << r.label;
        EXPECT_EQ(got.out, shown + (r.replaced ? kelvorn_created() : kelvorn_other_contents()))
            << r.label;
        Files want = {{"game.bin", program},
                      {"hack.ips", patch},
                      {"hack.spi", r.replaced ? spi_of_patch : r.bytes}};
        EXPECT_EQ(dir.files(), want) << r.label;
    }
}

// What another process puts under the output's name after the comparison,
// just before the turn is taken and the last look made: a file of other
// contents renamed over the file compared (of the same length, where that
// was the very SPI patch), or a symbolic link to a copy of the new SPI
// patch, over the file compared or at a name that was free. The last look
// sees another entry; the second round compares it like any file found at
// the start and keeps it. A link is no file to replace: it stays, and no
// open follows it to its target, which stays as it was, unopened.
TEST(AtTheRename, WhatCameToTheNameAfterTheComparisonIsKept) {
    const std::string other_of_its_length(backup.size(), 'x');
    const std::vector<std::string> backup_args = {"game.bin", "hack.ips", "output"};
    const std::vector<std::string> apply_args = {"hack.ips", "game.bin", "output"};
    const std::string backup_refused =
        kelvorn_names("GAME.BIN", "HACK.IPS", "OUTPUT") + kelvorn_other_contents();
    struct Row {
        std::string label, which;
        std::vector<std::string> args;
        bool existing;         // whether the output's name holds a file before the run
        std::string before;    // what it holds then
        std::string change;    // "replace" or "link"
        std::string newcomer;  // what the file put there holds, or the link's target
        std::string out;
    };
    const Row rows[] = {
        {"kelvorn over an empty output, a file of other contents", "kelvorn", backup_args, true, "",
         "replace", "other contents", backup_refused},
        {"kelvorn over its SPI patch, a file of other contents of its length", "kelvorn",
         backup_args, true, backup, "replace", other_of_its_length, backup_refused},
        {"ips-apply over an empty output, a file of other contents", "ips-apply", apply_args, true,
         "", "replace", "other contents",
         ips_apply_names("hack.ips", "game.bin", "output") + ips_apply_other_contents()},
        {"kelvorn over an empty output, a link to a copy of the SPI patch", "kelvorn", backup_args,
         true, "", "link", backup, backup_refused},
        {"kelvorn over its SPI patch, a link to a copy of it", "kelvorn", backup_args, true, backup,
         "link", backup, backup_refused},
        {"kelvorn at a free name, a link to a copy of the SPI patch", "kelvorn", backup_args, false,
         "", "link", backup, backup_refused},
    };
    for (const Row& r : rows) {
        TempDir dir, side;
        dir.write("game.bin", program);
        dir.write("hack.ips", patch);
        if (r.existing) dir.write("output", r.before);
        side.write("newcomer", r.newcomer);
        Launch launch;
        launch.program = r.which;
        launch.args = r.args;
        launch.cwd = dir.path();
        launch.env = {{"LD_PRELOAD", shim_path()},
                      {"FAULT_OP", "flock"},
                      {"FAULT_NTH", "1"},
                      {"FAULT_MODE", "change"},
                      {"FAULT_CHANGE", r.change},
                      {"FAULT_CHANGE_FILE", dir.at("output")},
                      {"FAULT_CHANGE_COPY", side.at("newcomer")},
                      {"FAULT_REPORT", side.at("report")},
                      {"FAULT_TRACE", side.at("trace")}};
        OpenWatch watch(side.at("newcomer"));
        RunResult got = run(launch);
        ASSERT_TRUE(side.exists("report")) << r.label << ": nothing came to the name";
        // The turn's lock comes after the comparison, which the new file's
        // flush follows.
        const std::vector<Call> trace = read_trace(side.at("trace"));
        auto flush = std::find_if(trace.begin(), trace.end(), [](const Call& c) {
            return c.op == "fsync" && is_hidden_name(c.path, "output");
        });
        auto turn =
            std::find_if(trace.begin(), trace.end(), [](const Call& c) { return c.op == "flock"; });
        ASSERT_LT(flush, turn) << r.label << ": the change came before the comparison";
        EXPECT_EQ(got.out, r.out) << r.label;
        EXPECT_EQ(got.status, 1) << r.label;
        Files want = {{"game.bin", program}, {"hack.ips", patch}};
        if (r.change == "replace") want["output"] = r.newcomer;
        // Nothing else, and no hidden new file either.
        EXPECT_EQ(dir.files(), want) << r.label;
        if (r.change == "link") {
            std::error_code error;
            EXPECT_EQ(std::filesystem::read_symlink(dir.at("output"), error).string(),
                      side.at("newcomer"))
                << r.label << ": the link is gone";
            if (watch.watching()) {
                EXPECT_FALSE(watch.touched()) << r.label << ": the link was followed";
            } else {
                std::cout << "\"" << r.label << "\": no inotify here, the opens are not watched"
                          << std::endl;
            }
            EXPECT_EQ(side.read("newcomer"), r.newcomer) << r.label << ": its target changed";
        }
    }
}

// The new file is the caller's alone while it is written: nobody else can
// open it and read a half-made SPI patch, or hold it open to change it after
// the rename. A free name gives the finished file a new file's rights.
TEST(AtTheRename, TheNewFileIsTheOwnersAloneUntilItIsPutInPlace) {
    TempDir dir;
    dir.write("game.bin", held_program);
    mode_t mask = umask(022);
    WaitingRun run(dir, Wait::at_read, {});
    umask(mask);
    ASSERT_TRUE(run.waiting());
    std::string hidden = hidden_file(dir);
    ASSERT_NE(hidden, "");
    EXPECT_EQ(status_of(dir.at(hidden)).mode, 0600u);
    run.complete_patch();
    RunResult got = run.finish();
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(dir.read("hack.spi"), held_spi);
    EXPECT_EQ(status_of(dir.at("hack.spi")).mode, 0644u) << "0666 less the umask";
}

// Runs on one output name take turns for the comparison and the rename. Of
// runs with different program files over one empty output, one puts its
// SPI patch in place and every other finds other contents; identical runs on
// a free name all end with their backup. A race: several rounds of 20 runs.
TEST(AtTheRename, RunsOnOneOutputNameTakeTurns) {
    constexpr size_t runs = 20;
    const std::string patch_of_all = "PATCH" + rec(10, "abc") + "EOF";
    for (int round = 0; round < 3; round++) {
        for (bool same : {false, true}) {
            TempDir dir;
            dir.write("hack.ips", patch_of_all);
            std::vector<std::string> programs;
            for (size_t i = 0; i < runs; i++) {
                programs.push_back(Random(100 + i).bytes(600));
                dir.write("game" + std::to_string(i) + ".bin", same ? programs[0] : programs[i]);
            }
            if (!same) dir.write("out.spi", "");
            std::vector<RunResult> results(runs);
            run_all(runs, [&](size_t i) {
                Launch launch;
                launch.program = "kelvorn";
                launch.args = {"game" + std::to_string(i) + ".bin", "hack.ips", "out.spi"};
                launch.cwd = dir.path();
                results[i] = run(launch);
            });
            std::string label = std::string(same ? "identical runs on a free name"
                                                 : "different programs over an empty output") +
                                ", round " + std::to_string(round);
            size_t created = 0;
            std::string left = dir.read("out.spi");
            for (size_t i = 0; i < runs; i++) {
                std::string names =
                    kelvorn_names("GAME" + std::to_string(i) + ".BIN", "HACK.IPS", "OUT.SPI");
                std::string mine =
                    spi({rec(10, (same ? programs[0] : programs[i]).substr(10, 3))}, 600);
                if (results[i].out == names + kelvorn_created()) {
                    created++;
                    EXPECT_EQ(results[i].status, 0) << label;
                    EXPECT_EQ(left, mine) << label << ": run " << i << " said it made the backup";
                } else {
                    EXPECT_EQ(results[i].out, names + kelvorn_other_contents()) << label;
                    EXPECT_EQ(results[i].status, 1) << label;
                    EXPECT_FALSE(same) << label << ": an identical run was refused";
                }
            }
            EXPECT_EQ(created, same ? runs : 1) << label;
            for (const auto& [name, bytes] : dir.files()) {
                EXPECT_EQ(name.find(".kelvorn-"), std::string::npos) << label << ": " << name;
            }
        }
    }
}

// Anyone who may open the output's directory may lock it: another user
// holding that lock makes a run wait a few seconds at most, then refuse with
// every file as it was, instead of waiting for as long as the lock is held.
TEST(AtTheRename, ALockHeldByAnotherUserEndsTheWaitWithARefusal) {
    TempDir dir;
    const std::string program = Random(7).bytes(600);
    const std::string patch = "PATCH" + rec(10, "abc") + "EOF";
    dir.write("game.bin", program);
    dir.write("hack.ips", patch);
    // A directory that others may open, as a home of 0755 or /tmp is.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        // As nobody where the test may become nobody: the lock needs no right
        // beyond opening the directory.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        // A shared lock: a turn is a lock of its own, not one shared with
        // whoever reads the directory.
        int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || flock(fd, LOCK_SH) != 0) _exit(3);
        if (write(ready[1], "x", 1) != 1) _exit(4);
        for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the holder could not lock the directory";
    close(ready[0]);
    struct Case {
        std::string label;
        std::vector<std::string> args;
        std::string program, out;
    };
    const Case cases[] = {
        {"kelvorn on a free name",
         {"game.bin", "hack.ips", "hack.spi"},
         "kelvorn",
         kelvorn_names("GAME.BIN", "HACK.IPS", "HACK.SPI") + line("Error writing output file...")},
        {"ips-apply in place",
         {"hack.ips", "game.bin"},
         "ips-apply",
         ips_apply_names("hack.ips", "game.bin", "game.bin") + ips_apply_no_turn()},
    };
    std::vector<RunResult> results(std::size(cases));
    std::vector<double> seconds(std::size(cases));
    run_all(std::size(cases), [&](size_t i) {
        Launch launch;
        launch.program = cases[i].program;
        launch.args = cases[i].args;
        launch.cwd = dir.path();
        launch.timeout_ms = 30000;
        auto began = std::chrono::steady_clock::now();
        results[i] = run(launch);
        seconds[i] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    });
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(results[i].out, cases[i].out) << cases[i].label;
        EXPECT_EQ(results[i].status, 1) << cases[i].label;
        EXPECT_GE(seconds[i], 4.5) << cases[i].label << ": it did not wait for the turn";
        EXPECT_LT(seconds[i], 15.0) << cases[i].label << ": it waited on the lock";
    }
    Files want = {{"game.bin", program}, {"hack.ips", patch}};
    EXPECT_EQ(dir.files(), want) << "every file as it was, no hidden file left";
}

// Takes and gives back a lock on `directory` by turns, holding it and
// leaving it for up to `most_ms` each time, until it is killed.
[[noreturn]] void lock_by_turns(const std::string& directory, unsigned most_ms, uint64_t seed) {
    Random pauses(seed);
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    while (fd >= 0) {
        if (flock(fd, LOCK_EX) != 0) break;
        usleep(static_cast<useconds_t>(pauses.between(0, most_ms * 1000)));
        flock(fd, LOCK_UN);
        usleep(static_cast<useconds_t>(pauses.between(0, most_ms * 1000)));
    }
    _exit(1);
}

// The same as a natural race, under FAULT_SWEEP=full: another process takes
// the lock on the output's directory and gives it back by turns, for up to
// 50 ms at a time, while kelvorn and ips-apply run some hundreds of times.
// Each run completes in its turn; none waits near the bound.
TEST(AtTheRename, RunsBesideALockTakenByTurnsCompleteInTime) {
    if (testing_support::setting("FAULT_SWEEP") != "full") {
        GTEST_SKIP() << "a natural race of some hundreds of runs: FAULT_SWEEP=full";
    }
    TempDir dir;
    const std::string program = Random(8).bytes(4096);
    const std::string patch = "PATCH" + rec(10, "abc") + "EOF";
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) lock_by_turns(dir.path(), 50, 9);
    constexpr int runs = 300;
    int completed = 0, no_turn = 0, other = 0;
    double longest = 0;
    for (int i = 0; i < runs; i++) {
        for (const auto& [name, bytes] : dir.files()) std::remove(dir.at(name).c_str());
        dir.write("game.bin", program);
        dir.write("hack.ips", patch);
        bool backup = i % 2 == 0;
        Launch launch;
        launch.program = backup ? "kelvorn" : "ips-apply";
        launch.args = backup ? std::vector<std::string>{"game.bin", "hack.ips", "hack.spi"}
                             : std::vector<std::string>{"hack.ips", "game.bin", "out.bin"};
        launch.cwd = dir.path();
        launch.timeout_ms = 30000;
        auto began = std::chrono::steady_clock::now();
        RunResult got = run(launch);
        longest = std::max(
            longest,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        std::string done = backup ? "Backup file created..." : "Patch applied...";
        if (got.status == 0 && got.out.find(done) != std::string::npos) {
            completed++;
        } else if (got.status == 1 &&
                   (got.out.find("Error writing output file...") != std::string::npos ||
                    got.out.find("locked.. Nothing written.") != std::string::npos)) {
            no_turn++;
        } else {
            other++;
            ADD_FAILURE() << "run " << i << " ended with status " << got.status << ":\n" << got.out;
        }
        for (const auto& [name, bytes] : dir.files()) {
            EXPECT_EQ(name.find(".kelvorn-"), std::string::npos) << "run " << i << ": " << name;
        }
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    std::cout << "runs " << runs << ", completed " << completed << ", without a turn " << no_turn
              << ", other " << other << ", longest run " << longest << " s" << std::endl;
    EXPECT_EQ(completed, runs);
    EXPECT_LT(longest, 5.0);
}

}  // namespace
}  // namespace fault
