// Fails every I/O operation of every ending of the three programs in turn,
// with each class of error, and checks what the run printed and left on disk.
//
// A reference run without faults records every call the injector sees. Call
// N of an operation in a broken run is call N of the reference, since the
// runs are identical up to it, so the trace tells what the break must leave.
// kelvorn's output name holds what it held before until the new SPI patch is
// renamed over it, and the whole new SPI patch from then on; the hidden new
// file is never left behind, and a file of other contents never replaced.
// ips-apply's output alike: the target file patched in place, or another
// name, holds what it held or the whole result. drasket's program file is
// either as it was or at the stored length.
//
// The operations are every call the injector breaks, the look-up's among
// them: a failed look at a name at start-up refuses the file it names, as a
// failed open does, and the calls whose failure is by design no stop (the
// standard descriptors' check, the terminal's question, a lock or a flush
// without support, the file system's type) are checked to change nothing.
//
// FAULT_SWEEP=full adds larger files (many more blocks), more error numbers
// and a terminal as standard output for every operation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

#include "console_text.hpp"
#include "launch.hpp"
#include "scenarios.hpp"
#include "settings.hpp"
#include "temp_dir.hpp"

namespace fault {
namespace {

using testing_support::TempDir;

bool full_sweep() {
    return testing_support::setting("FAULT_SWEEP") == "full";
}

// The code of a device fault depends on the operation that met it.
constexpr int device_fault = -1;

// Each class of error with the code its fatal line must carry: the
// expectation written down apart from the programs' own mapping.
struct ErrorClass {
    std::string name;
    std::string mode;  // "fail", "short", "zero", "short-zero" or "interrupt"
    int error = 0;
    int code = 0;    // 0 where the class never ends in a fatal line
    int signal = 0;  // the signal of "interrupt"
};

std::vector<ErrorClass> error_classes() {
    std::vector<ErrorClass> classes = {
        {"EIO", "fail", EIO, device_fault},
        {"ENOSPC", "fail", ENOSPC, 101},
        {"EACCES", "fail", EACCES, 5},
        {"EBADF", "fail", EBADF, 6},
        {"short", "short", 0, 101},
        {"nothing stored", "zero", 0, 101},
        // The rest of a short write taken by a write that stores nothing:
        // the medium is full at that moment only, and a run that went on
        // would put a result missing bytes in place.
        {"short, then nothing stored", "short-zero", 0, 101},
        {"EINTR", "fail", EINTR, 0},  // retried
        {"EEXIST", "fail", EEXIST, 5},
        {"EINVAL", "fail", EINVAL, EINVAL},  // a number below 100 is its own code
        // Ends the run by the signal, no line; held back once it completes.
        {"SIGINT", "interrupt", 0, 0, SIGINT},
    };
    if (full_sweep()) {
        // Numbers without a name in the code table: E2BIG, below 100, is its
        // own code; EHWPOISON, above 99, a hardware failure.
        std::vector<ErrorClass> more = {
            {"ENOENT", "fail", ENOENT, 2},           {"ENOTDIR", "fail", ENOTDIR, 3},
            {"EMFILE", "fail", EMFILE, 4},           {"EPERM", "fail", EPERM, 5},
            {"EDQUOT", "fail", EDQUOT, 101},         {"EFBIG", "fail", EFBIG, 101},
            {"EROFS", "fail", EROFS, 150},           {"ENXIO", "fail", ENXIO, 152},
            {"E2BIG", "fail", E2BIG, E2BIG},         {"EHWPOISON", "fail", EHWPOISON, 162},
            {"SIGTERM", "interrupt", 0, 0, SIGTERM}, {"SIGHUP", "interrupt", 0, 0, SIGHUP},
            {"SIGQUIT", "interrupt", 0, 0, SIGQUIT},
        };
        classes.insert(classes.end(), more.begin(), more.end());
    }
    return classes;
}

// The calls that can really be interrupted, and are retried: a rename, a
// look at a name or at a descriptor cannot be, and the signals that the
// programs catch end them.
bool interruptible(const std::string& op) {
    static const std::set<std::string> calls = {"open",    "read",  "write", "ftruncate", "close",
                                                "console", "fsync", "flock", "openat2"};
    return calls.count(op) > 0;
}

bool applies(const ErrorClass& c, const std::string& op) {
    if (c.mode == "short" || c.mode == "zero") return op == "write" || op == "console";
    // To the console the two classes above show what a full medium does.
    if (c.mode == "short-zero") return op == "write";
    // A mask cannot fail to be set; a signal can come just before it is.
    if (op == "umask") return c.mode == "interrupt";
    if (c.mode == "fail" && c.error == EINTR) return interruptible(op);
    // A name clash only means something to a create; a flush that cannot be
    // made for want of support, only to a flush. Both go everywhere in full.
    if (!full_sweep() && c.mode == "fail" && c.error == EEXIST) return op == "open";
    if (!full_sweep() && c.mode == "fail" && c.error == EINVAL) return op == "fsync";
    return true;
}

// The code the fatal line must carry for a broken call.
int expected_code(const std::string& op, const ErrorClass& c) {
    if (c.code != device_fault) return c.code;
    if (op == "read") return 161;
    // The writes, the flushes, the renames, the lengths set and the closes
    // that may lose what was written.
    static const std::set<std::string> writing = {"write", "console", "ftruncate", "close",
                                                  "fsync", "rename",  "fchmod",    "fchown",
                                                  "xattr", "link",    "ioctl"};
    return writing.count(op) > 0 ? 160 : 162;
}

struct Result {
    RunResult outcome;
    Files after;
    std::string report;  // the injector's "fired ..." line, if it fired
};

Result run_once(const Scenario& s, Console console,
                const std::vector<std::pair<std::string, std::string>>& env,
                long long size_limit = -1) {
    TempDir dir;
    for (const auto& [name, bytes] : s.files) dir.write(name, bytes);
    for (const auto& [name, text] : s.links) {
        if (symlink(text.c_str(), dir.at(name).c_str()) != 0) ADD_FAILURE() << "link " << name;
    }
    // An attribute on an older output, for its replacement to copy; a file
    // system without them copies nothing either way.
    if (s.program != "drasket" && s.files.count(s.output_file) > 0) {
        setxattr(dir.at(s.output_file).c_str(), "user.origin", "sweep", 5, 0);
    }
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

constexpr size_t none = static_cast<size_t>(-1);

// The open that call t belongs to: t itself for an open, the open of its
// descriptor for the check of what was opened (fstat straight after); none
// for anything else.
size_t open_of(const std::vector<Call>& trace, size_t t) {
    const Call& c = trace[t];
    if (c.op == "open") return t;
    if (c.op != "fstat") return none;
    for (size_t j = t; j-- > 0;) {
        if (trace[j].fd != c.fd) continue;
        return trace[j].op == "open" ? j : none;
    }
    return none;
}

// The calls of a look-up of a name: the look at the name itself, at its
// directory, the listing of the directory for another letter case, a check
// of the rights, a link's text, the file system's type and the open of the
// directory part in one step.
bool is_look(const std::string& op) {
    static const std::set<std::string> calls = {"fstatat", "faccessat", "readlinkat",
                                                "opendir", "statfs",    "openat2"};
    return calls.count(op) > 0;
}

// A look-up starts at the look at a name other than "." (the directory
// part's one-step open comes just before it). Gives the look that call t
// belongs to, or none.
size_t look_of(const std::vector<Call>& trace, size_t t) {
    if (!is_look(trace[t].op)) return none;
    auto starts = [&](size_t i) { return trace[i].op == "fstatat" && trace[i].path != "."; };
    if (trace[t].op == "openat2") {
        for (size_t i = t; i < trace.size(); i++) {
            if (starts(i)) return i;
        }
        return none;
    }
    for (size_t i = t + 1; i-- > 0;) {
        if (starts(i)) return i;
    }
    return none;
}

// Whether look `look` is the first at its name.
bool first_look(const std::vector<Call>& trace, size_t look) {
    for (size_t i = 0; i < look; i++) {
        if (trace[i].op == "fstatat" && trace[i].path == trace[look].path) return false;
    }
    return true;
}

// The open that gave call t its descriptor, whatever came between.
size_t opened_by(const std::vector<Call>& trace, size_t t) {
    for (size_t j = t; j-- > 0;) {
        bool opens = trace[j].op == "open" || trace[j].op == "openat2";
        if (opens && trace[j].fd == trace[t].fd) return j;
    }
    return none;
}

bool has_flags(const Call& open, int flags) {
    return (open.arg1 & flags) == flags;
}

bool on_directory(const std::vector<Call>& trace, size_t t) {
    size_t open = opened_by(trace, t);
    return open != none && has_flags(trace[open], O_DIRECTORY);
}

// The start-up of kelvorn and ips-apply ends with the create of its new
// output file (or the open of a FIFO or device for writing alone); an open
// after it is a fatal stop like any other call.
size_t output_open(const std::vector<Call>& trace) {
    for (size_t i = 0; i < trace.size(); i++) {
        if (trace[i].op != "open") continue;
        if (has_flags(trace[i], O_CREAT | O_EXCL) || (trace[i].arg1 & O_ACCMODE) == O_WRONLY) {
            return i;
        }
    }
    return none;
}

// The open, after start-up, of the file that the new file is to replace.
bool opens_replaced(const Scenario& s, const std::vector<Call>& trace, size_t t) {
    size_t create = output_open(trace);
    return s.program != "drasket" && trace[t].op == "open" && create != none && t > create &&
           trace[t].path == s.output_file;
}

// The refusal that a failed open at start-up gives, or a failed look-up of
// the name that the program is to open.
std::string open_message(const Scenario& s, const std::vector<Call>& trace, size_t open) {
    auto link = s.links.find(trace[open].path);
    const std::string& path = link != s.links.end() ? link->second : trace[open].path;
    if (s.program == "kelvorn") {
        if (path == s.program_file) return testing_support::kelvorn_program_refused();
        if (path == s.patch_file) return testing_support::kelvorn_ips_refused();
        return testing_support::kelvorn_output_refused();
    }
    if (s.program == "ips-apply") {
        // In place the target's name is the output's too; the output's own
        // opens, of its directory and the new file, name neither.
        // The target's name is looked up again as the output's.
        bool output_look = trace[open].op == "fstatat" && !first_look(trace, open);
        if (path == s.program_file && !output_look) {
            return testing_support::ips_apply_target_refused();
        }
        if (path == s.patch_file) return testing_support::ips_apply_patch_refused();
        return testing_support::ips_apply_output_refused();
    }
    // drasket opens the program file first, then the SPI patch.
    bool first = std::none_of(trace.begin(), trace.begin() + static_cast<long>(open),
                              [](const Call& c) { return c.op == "open"; });
    return first ? testing_support::drasket_program_refused()
                 : testing_support::drasket_spi_refused();
}

// Everything up to and including the display of the names.
std::string names_shown(const Scenario& s, const std::string& out) {
    if (s.program != "drasket") {
        size_t at = out.find("     Output filename : ");
        return out.substr(0, out.find("\r\n\r\n", at) + 4);
    }
    size_t at = out.find("   SPI file : ");
    return out.substr(0, out.find("\r\n", at) + 2);
}

// Whether call `c` completes a run: the rename of kelvorn's new SPI patch
// or of ips-apply's new file over its name (not that of ips-apply's undo,
// which comes before it), drasket's change of the length. (ips-apply sets
// lengths too, but of its new file.)
bool completes(const Scenario& s, const Call& c) {
    if (c.result != 0) return false;
    if (s.program == "drasket") return c.op == "ftruncate";
    return c.op == "rename" && c.path == s.output_file;
}

// What the files must hold after a run broken at call t: for kelvorn and
// ips-apply, the files as they were until the rename has put the new file in
// place, and every file of the complete run from then on.
Files expected_files(const Scenario& s, const Reference& ref, size_t t) {
    const std::vector<Call>& trace = ref.trace;
    for (size_t i = 0; i < t; i++) {
        if (completes(s, trace[i])) return ref.result.after;
    }
    return s.files;
}

// The call that completes a run; none for a refusal.
size_t completing_call(const Scenario& s, const std::vector<Call>& trace) {
    for (size_t i = 0; i < trace.size(); i++) {
        if (completes(s, trace[i])) return i;
    }
    return none;
}

// Whether call t is one of ips-apply's undo that a failure turns into the
// refusal "Error writing undo file...": an open after start-up of its
// directory or of its hidden file, and the check of what that open reached;
// the look at its names and the claim of one; the flush of its directory. Its writes, its flush
// and its close are guarded: they stop the run with the fatal line.
bool undo_call(const Scenario& s, const std::vector<Call>& trace, size_t t) {
    size_t create = output_open(trace);
    size_t done = completing_call(s, trace);
    if (s.program != "ips-apply" || create == none || t <= create || t >= done) return false;
    const Call& call = trace[t];
    const std::string undo = s.output_file + ".undo";
    if (call.op == "rename" || call.op == "fstatat") {
        return call.path.compare(0, undo.size(), undo) == 0;
    }
    if (call.op == "fsync") return on_directory(trace, t);
    size_t open = open_of(trace, t);
    // The listing of the directory, for the undo's name in another letter
    // case, reads a descriptor opened for it.
    for (size_t j = t; call.op == "opendir" && j-- > 0;) {
        if (trace[j].fd != call.fd || trace[j].op == "opendir") continue;
        if (trace[j].op == "open") open = j;
        break;
    }
    if (open == none || open <= create) return false;
    const std::string hidden = "." + undo;
    return has_flags(trace[open], O_DIRECTORY) ||
           trace[open].path.compare(0, hidden.size(), hidden) == 0;
}

// The first call after the signals are held back: the rename of the new
// file, the first seek of drasket's change of length; none for a run that
// never gets there. (The last look at the name before the rename comes
// before the hold: a signal there leaves every file as it was.)
size_t held_from(const Scenario& s, const std::vector<Call>& trace) {
    size_t done = completing_call(s, trace);
    if (done == none) return done;
    size_t first = done;
    if (s.program != "drasket") return first;
    while (first > 0 && trace[first - 1].op == "lseek" && trace[first - 1].fd == trace[done].fd) {
        first--;
    }
    return first;
}

// What the console may have shown when a run breaks at call t: the lines
// that tell of a completion come only after it. drasket tells of its change
// of length only once the file is flushed and both files are closed.
std::string shown_by(const Scenario& s, const Reference& ref, size_t t) {
    const std::string& out = ref.result.outcome.out;
    size_t done = completing_call(s, ref.trace);
    if (s.program == "drasket" && done != none) {
        for (size_t i = done; i < ref.trace.size(); i++) {
            if (ref.trace[i].op == "close") done = i;
        }
    }
    if (done == none || t > done) return out;
    if (s.program != "drasket") return names_shown(s, out);
    return out.substr(0, out.rfind(testing_support::drasket_truncated()));
}

// A failure that changes nothing the user sees.
bool transparent(const Scenario& s, const Reference& ref, size_t t, const ErrorClass& c) {
    const std::vector<Call>& trace = ref.trace;
    const Call& call = trace[t];
    if (c.mode != "fail") return false;
    if (c.error == EINTR) return true;                          // retried
    if (call.result < 0 && call.error == c.error) return true;  // as it failed anyway
    if (call.op == "fstat" && call.fd == 1) return true;        // taken as no device
    // Another file has the hidden name: the next name is tried.
    if (c.error == EEXIST && call.op == "open" && has_flags(call, O_CREAT | O_EXCL)) return true;
    // The directory was flushed or cannot be; its descriptor only reads.
    if (call.op == "close" && on_directory(trace, t)) return true;
    // Once the run is complete, the undo's directory is looked at only to
    // show its name, as typed when that cannot be told.
    if (t > completing_call(s, trace) &&
        ((call.op == "fstat" && on_directory(trace, t)) || call.op == "fstatat")) {
        return true;
    }
    if (c.error == EINVAL && call.op == "fsync" && on_directory(trace, t)) return true;
    // A file system without the rename that never replaces: the plain one.
    if ((c.error == EINVAL || c.error == ENOSYS) && call.op == "rename" &&
        call.arg1 == RENAME_NOREPLACE) {
        return true;
    }
    // A refusal closes the new file only to remove it.
    size_t create = output_open(trace);
    bool refusal = ref.result.outcome.status == 1;
    if (refusal && call.op == "close" && create != none && opened_by(trace, t) == create) {
        return true;
    }
    // The standard descriptors are looked at only to be filled in where
    // they are closed: one that cannot be looked at is taken as open, and
    // one said to be closed gets /dev/null, which nothing reads or writes.
    if (call.op == "fcntl" && call.fd >= 0 && call.fd <= 2) return true;
    // Standard output that cannot be asked whether it is a terminal is
    // looked at as a descriptor, which tells a terminal as well.
    if (call.op == "isatty") return true;
    // The file system's type tells only whether a link is the system's own
    // one of /proc, which no scenario has: a link whose file system is not
    // known is followed as any other.
    if (call.op == "statfs") return true;
    // A system, a sandbox or a file system without the one-step look-up of
    // a directory part, or a link on the way: it is looked up step by step.
    if (call.op == "openat2" && (c.error == ELOOP || c.error == ENOSYS || c.error == EPERM ||
                                 c.error == EINVAL || c.error == E2BIG)) {
        return true;
    }
    // A file system without locks takes no turns.
    if (call.op == "flock" &&
        (c.error == ENOLCK || c.error == EOPNOTSUPP || c.error == EINVAL || c.error == EBADF)) {
        return true;
    }
    // A look for the holes of a file that fails takes the rest of the file
    // as data, which is read as it is.
    if (call.op == "lseek" && (call.arg2 == SEEK_DATA || call.arg2 == SEEK_HOLE)) return true;
    // A sharing of extents that is refused, other than for the medium's
    // sake, leaves the bytes for the program to write.
    bool medium = c.error == EIO || c.error == ENOSPC || c.error == EDQUOT || c.error == EFBIG;
    if (call.op == "ioctl" && !medium) return true;
    // Without the system's random source the hidden names are drawn from
    // the device, or from the time and the process.
    if (call.op == "random") return true;
    // The turn is given back with the directory's close, whatever its own
    // give-back says.
    if (call.op == "flock" && (call.arg1 & LOCK_UN) != 0) return true;
    // A listing's close, once it was read to its end, changes nothing.
    if (call.op == "opendir" && call.arg1 == 2) return true;
    // The older file's owner, attributes and rights are a courtesy to the new
    // one, not a need.
    return call.op == "fchmod" || call.op == "fchown" || call.op == "xattr";
}

// The name seems to hold nothing where the file it holds is opened to be
// compared, or the rename that must not replace says that something came to
// it: the run looks at the name again, and ends as it would have.
//
// The same at start-up: kelvorn looks at what the output's name reaches
// before it creates the output, to see that it is none of its inputs; a name
// that cannot be looked at there is looked at again by the create and at
// the rename.
// Whether call t, failed so, shows ips-apply's target patched in place gone
// from its name once the new file exists: the open of the name to compare
// it, or the last look before the rename, both after the undo's flush. The
// run refuses; the name is not filled again.
bool target_gone(const Scenario& s, const std::vector<Call>& trace, size_t t, const ErrorClass& c) {
    size_t create = output_open(trace);
    const Call& call = trace[t];
    // The commit starts once the undo is flushed.
    bool committing = std::any_of(trace.begin(), trace.begin() + static_cast<long>(t),
                                  [](const Call& before) { return before.op == "fsync"; });
    return c.mode == "fail" && c.error == ENOENT && s.program == "ips-apply" &&
           s.output_file == s.program_file && create != none && t > create && committing &&
           (call.op == "open" || call.op == "fstatat") && call.path == s.output_file;
}

// Whether call t is ips-apply's open of the output's name, once the new
// file exists, that tells whether the output is the target patched in place.
bool in_place_check(const Scenario& s, const std::vector<Call>& trace, size_t t) {
    size_t create = output_open(trace);
    return s.program == "ips-apply" && s.output_file == s.program_file && create != none &&
           t > create && trace[t].op == "open" && trace[t].path == s.output_file &&
           std::none_of(trace.begin() + static_cast<long>(create),
                        trace.begin() + static_cast<long>(t),
                        [&](const Call& c) { return c.op == "open" && c.path == s.output_file; });
}

bool looks_again(const Scenario& s, const std::vector<Call>& trace, size_t t, const ErrorClass& c) {
    const Call& call = trace[t];
    if (c.mode != "fail") return false;
    if (target_gone(s, trace, t, c)) return false;
    if (c.error == ENOENT && in_place_check(s, trace, t)) return completing_call(s, trace) == none;
    if (c.error == ENOENT && opens_replaced(s, trace, t)) return true;
    size_t open = open_of(trace, t);
    size_t create = output_open(trace);
    if (s.program == "kelvorn" && open != none && trace[open].path == s.output_file &&
        open < create) {
        return true;
    }
    size_t look = look_of(trace, t);
    if (s.program == "kelvorn" && look != none && look < create &&
        trace[look].path == s.output_file && first_look(trace, look)) {
        return true;
    }
    // A name that seems to hold nothing is looked for among the directory's
    // entries in any letter case, which finds the very entry: the run goes
    // on with it. (Not so for the look at a link's target, which follows its
    // text exactly, nor for the look at an entry that the listing found.)
    size_t look_start = look_of(trace, t);
    if (c.error == ENOENT && look_start == t && call.result == 0 && t > 0) {
        const std::string& before = trace[t - 1].op;
        if (before != "opendir" && before != "readlinkat" && before != "statfs") return true;
    }
    // The last look at the name before the rename, which finds it empty.
    if (c.error == ENOENT && call.op == "fstatat" && create != none && t > create) return true;
    return c.error == EEXIST && call.op == "rename" && call.arg1 == RENAME_NOREPLACE &&
           !undo_call(s, trace, t);
}

std::string describe(const Files& files) {
    std::string text;
    for (const auto& [name, bytes] : files) text += name + ":" + std::to_string(bytes.size()) + " ";
    return text;
}

// How many bytes the console calls before call t wrote, with call t's own
// when `with_t`.
size_t console_bytes(const std::vector<Call>& trace, size_t t, bool with_t) {
    size_t bytes = 0;
    for (size_t i = 0; i < t + (with_t ? 1 : 0); i++) {
        if (trace[i].op == "console" && trace[i].result > 0) {
            bytes += static_cast<size_t>(trace[i].result);
        }
    }
    return bytes;
}

// Checks one broken run; returns what is wrong, or "" when all is well.
std::string check(const Scenario& s, const Reference& ref, size_t t, const ErrorClass& c,
                  bool buffered, const Result& got) {
    const Call& call = ref.trace[t];
    const RunResult& out = got.outcome;
    const std::string& ref_out = ref.result.outcome.out;
    const std::string shown = shown_by(s, ref, t);
    if (out.timed_out) return "the run hung";
    Files want = expected_files(s, ref, t);
    // The last call of a run is the write-out of the console buffer at one
    // of the programs' own stops, whose failure is ignored: the status stands.
    bool own_stop = ref.result.outcome.status == 0 || ref.result.outcome.status == 1;
    bool last_write_out = buffered && call.op == "console" && t + 1 == ref.trace.size() && own_stop;
    bool quiet = transparent(s, ref, t, c) || looks_again(s, ref.trace, t, c);
    // A failed open at start-up, or a failed look-up of the name to open,
    // refuses that file.
    size_t open = open_of(ref.trace, t);
    if (open == none) open = look_of(ref.trace, t);
    size_t start_up_end = s.program != "drasket" ? output_open(ref.trace) : ref.trace.size();
    if (c.mode == "interrupt" && t >= held_from(s, ref.trace)) {
        if (out.out != ref_out || out.status != ref.result.outcome.status) {
            return "signal not held back: status " + std::to_string(out.status);
        }
        want = ref.result.after;
    } else if (c.mode == "interrupt") {
        if (out.signal != c.signal) return "signal: status " + std::to_string(out.status);
        if (!is_prefix(out.out, shown)) return "signal: output not a prefix";
        // Just before a console write: a buffer's block still goes out
        // whole (and what the same console write stores after it), a
        // device's piece does not.
        size_t least = console_bytes(ref.trace, t, buffered);
        if (call.op == "console" && (buffered ? out.out.size() < least : out.out.size() != least)) {
            return "signal: " + std::to_string(out.out.size()) + " bytes of output";
        }
    } else if (c.mode == "zero" && call.op == "console" && !buffered) {
        // A device that takes nothing is no failure: the run goes on
        // without those bytes.
        size_t at = console_bytes(ref.trace, t, false);
        std::string rest = ref_out;
        rest.erase(at, static_cast<size_t>(call.arg1));
        if (out.out != rest || out.status != ref.result.outcome.status) {
            return "device took nothing: status " + std::to_string(out.status);
        }
        want = ref.result.after;
    } else if (last_write_out && !quiet) {
        if (out.status != ref.result.outcome.status) {
            return "failed last write-out: status " + std::to_string(out.status);
        }
        if (!is_prefix(out.out, ref_out)) return "last write-out: output differs";
        want = ref.result.after;
    } else if (quiet) {
        if (out.out != ref_out || out.status != ref.result.outcome.status) {
            return "not the same as without the fault: status " + std::to_string(out.status);
        }
        want = ref.result.after;
    } else if (c.mode == "fail" && c.error == EEXIST && undo_call(s, ref.trace, t) &&
               call.op == "rename") {
        // The undo's name came to be taken: the next one is claimed.
        std::string expected = ref_out;
        const std::string first = s.output_file + ".undo.spi", next = s.output_file + ".undo-2.spi";
        expected.replace(expected.rfind(first), first.size(), next);
        if (out.out != expected || out.status != 0)
            return "undo's name taken: status " + std::to_string(out.status);
        want = ref.result.after;
        want[next] = want[first];
        want.erase(first);
    } else if (c.mode == "fail" && undo_call(s, ref.trace, t)) {
        bool limit = c.error == EMFILE || c.error == ENFILE;
        std::string expected =
            names_shown(s, ref_out) + (limit ? testing_support::ips_apply_too_many_files()
                                             : testing_support::ips_apply_undo_refused());
        if (out.status != 1 || out.out != expected) {
            return "undo's " + call.op + ": status " + std::to_string(out.status) +
                   ", output ends " + out.out.substr(out.out.size() > 60 ? out.out.size() - 60 : 0);
        }
    } else if (c.mode == "fail" && c.error == ENOENT && in_place_check(s, ref.trace, t) &&
               completing_call(s, ref.trace) != none) {
        // The target seems gone from its name when ips-apply looks whether
        // the output is the target: the output is then another file, and the
        // target found under the name at the commit is not replaced.
        std::string expected =
            names_shown(s, ref_out) + testing_support::ips_apply_other_contents();
        if (out.status != 1 || out.out != expected) {
            return "in-place check: status " + std::to_string(out.status);
        }
    } else if (target_gone(s, ref.trace, t, c)) {
        std::string expected =
            names_shown(s, ref_out) + testing_support::ips_apply_target_changed();
        if (out.status != 1 || out.out != expected) {
            return "target gone: status " + std::to_string(out.status);
        }
    } else if (open != none && open <= start_up_end) {
        // ips-apply names the system's limit on open files for what it is.
        bool limit = s.program == "ips-apply" && (c.error == EMFILE || c.error == ENFILE);
        std::string expected =
            names_shown(s, ref_out) + (limit ? testing_support::ips_apply_too_many_files()
                                             : open_message(s, ref.trace, open));
        if (out.status != 1 || out.out != expected) {
            return "open of " + ref.trace[open].path + ": status " + std::to_string(out.status) +
                   ", output ends " + out.out.substr(out.out.size() > 60 ? out.out.size() - 60 : 0);
        }
    } else {
        size_t at = out.out.rfind("Runtime error ");
        if (at == std::string::npos && c.mode == "short" && call.op == "console") {
            // The full medium takes the fatal line no more than the rest.
            if (out.status != 101) return "full console: status " + std::to_string(out.status);
            if (!is_prefix(out.out, shown)) return "full console: output differs";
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
        if (!is_prefix(before, shown)) return "output before the fatal line differs";
    }
    if (got.after != want) {
        return "files: " + describe(got.after) + "expected " + describe(want) +
               (describe(got.after) == describe(want) ? "(contents differ)" : "");
    }
    return "";
}

struct Tally {
    int runs = 0, faults = 0, defects = 0;
    // The same by operation, for the sweep: runs, faults made, defects.
    std::map<std::string, std::array<int, 3>> by_op;
};

struct Job {
    std::string op;
    const ErrorClass* error_class;
    long nth;
};

// To a terminal, the console's failures that take another way than through a
// pipe; every class in full.
bool on_terminal(const ErrorClass& c) {
    return full_sweep() || c.mode != "fail" || c.error == EIO || c.error == EINTR;
}

void sweep(const Scenario& s, Console console, const std::vector<std::string>& ops, Tally& tally) {
    bool terminal_only = console == Console::terminal;
    Reference ref = reference_run(s, console);
    ASSERT_FALSE(ref.trace.empty()) << "the injector saw no call; is it preloaded?";
    tally.runs++;
    std::vector<ErrorClass> classes = error_classes();
    std::map<std::string, std::vector<size_t>> calls;  // each operation's calls in the trace
    std::vector<Job> jobs;
    for (const std::string& op : ops) {
        for (size_t i = 0; i < ref.trace.size(); i++) {
            if (ref.trace[i].op == op) calls[op].push_back(i);
        }
        bool counted = false;
        for (const ErrorClass& c : classes) {
            if (!applies(c, op) || (terminal_only && !on_terminal(c))) continue;
            for (size_t n = 1; n <= calls[op].size(); n++) {
                jobs.push_back({op, &c, static_cast<long>(n)});
            }
            // One past the last call, to see that the count was right.
            if (!counted) jobs.push_back({op, &c, static_cast<long>(calls[op].size() + 1)});
            counted = true;
        }
    }
    TempDir side;
    std::vector<Result> results(jobs.size());
    run_all(jobs.size(), [&](size_t i) {
        const Job& job = jobs[i];
        results[i] = run_once(s, console,
                              {{"FAULT_OP", job.op},
                               {"FAULT_NTH", std::to_string(job.nth)},
                               {"FAULT_ERRNO", std::to_string(job.error_class->error)},
                               {"FAULT_MODE", job.error_class->mode},
                               {"FAULT_SIGNAL", std::to_string(job.error_class->signal)},
                               {"FAULT_REPORT", side.at("report" + std::to_string(i))}});
    });
    for (size_t i = 0; i < jobs.size(); i++) {
        const Job& job = jobs[i];
        const Result& got = results[i];
        size_t count = calls[job.op].size();
        tally.runs++;
        std::array<int, 3>& of_op = tally.by_op[job.op];
        of_op[0]++;
        std::string context = s.name + (console == Console::terminal ? " (terminal)" : "") + ": " +
                              job.op + " #" + std::to_string(job.nth) + " " + job.error_class->name;
        if (got.report.empty()) {
            // Past the last call: the run must be the reference run.
            if (static_cast<size_t>(job.nth - 1) != count ||
                got.outcome.out != ref.result.outcome.out ||
                got.outcome.status != ref.result.outcome.status || got.after != ref.result.after) {
                tally.defects++;
                of_op[2]++;
                ADD_FAILURE() << context << ": the fault was not made, yet the run differs"
                              << " or the trace counted " << count << " calls";
            }
            continue;
        }
        tally.faults++;
        of_op[1]++;
        if (static_cast<size_t>(job.nth) > count) {
            tally.defects++;
            of_op[2]++;
            ADD_FAILURE() << context << ": more calls than in the reference run";
            continue;
        }
        std::string problem = check(s, ref, calls[job.op][job.nth - 1], *job.error_class,
                                    console != Console::terminal, got);
        if (!problem.empty()) {
            tally.defects++;
            of_op[2]++;
            ADD_FAILURE() << context << ": " << problem;
        }
    }
}

const std::vector<std::string> all_ops = {
    "open",    "read",      "write",      "lseek",  "fstat",   "ftruncate", "close",
    "console", "fsync",     "rename",     "fchmod", "fchown",  "xattr",     "fstatat",
    "flock",   "faccessat", "readlinkat", "fcntl",  "opendir", "statfs",    "openat2",
    "umask",   "isatty",    "link",       "random", "ioctl"};

void print(const char* what, const Tally& t) {
    std::cout << what << ": " << t.runs << " runs, " << t.faults << " operations failed, "
              << t.defects << " defects" << std::endl;
    for (const auto& [op, n] : t.by_op) {
        std::cout << "  " << op << ": " << n[0] << " runs, " << n[1] << " failed, " << n[2]
                  << " defects" << std::endl;
    }
}

class Sweep : public ::testing::TestWithParam<std::string> {};

std::vector<Scenario> scenarios_of(const std::string& program, bool large) {
    if (program == "kelvorn") return kelvorn_scenarios(large);
    if (program == "drasket") return drasket_scenarios(large);
    return ips_apply_scenarios(large);
}

// Names that take the look-up's other ways: a directory part, which is
// reached in one step, and a link, whose text is read and whose file
// system is asked whether it is the system's own.
std::vector<Scenario> reached_otherwise(const std::string& program) {
    std::vector<Scenario> list;
    if (program == "drasket") return list;
    Scenario s = scenarios_of(program, false).at(0);
    Scenario through = s;
    through.name += " through the working directory";
    for (std::string& arg : through.args) arg = "./" + arg;
    list.push_back(through);
    if (program == "kelvorn") {
        Scenario linked = s;
        linked.name += " of a program file reached through a link";
        linked.links["link.bin"] = s.program_file;
        linked.args.at(0) = "link.bin";
        list.push_back(linked);
    }
    return list;
}

TEST_P(Sweep, EveryOperationOfEveryEnding) {
    bool large = full_sweep();
    std::vector<Scenario> scenarios = scenarios_of(GetParam(), large);
    if (large) {
        // The small files as well: their call counts differ.
        auto small = scenarios_of(GetParam(), false);
        scenarios.insert(scenarios.end(), small.begin(), small.end());
    }
    // A completion over the very SPI patch that it writes, which it reads
    // back to compare.
    for (size_t i = 0, count = scenarios.size(); i < count; i++) {
        Scenario s = scenarios[i];
        if (s.program != "kelvorn" || s.files.count(s.output_file) > 0) continue;
        Reference ref = reference_run(s, Console::pipe);
        if (ref.result.outcome.status != 0) continue;
        s.name += " over the same SPI patch";
        s.files[s.output_file] = ref.result.after.at(s.output_file);
        scenarios.push_back(s);
    }
    for (const Scenario& s : reached_otherwise(GetParam())) scenarios.push_back(s);
    Tally tally;
    for (const Scenario& s : scenarios) {
        sweep(s, Console::pipe, all_ops, tally);
        // Straight to a terminal every console write is a call of its own.
        // An older output changes nothing that the console is told.
        if (!large && s.name.find(" over ") != std::string::npos) continue;
        sweep(s, Console::terminal, large ? all_ops : std::vector<std::string>{"console"}, tally);
    }
    print((GetParam() + " sweep").c_str(), tally);
    EXPECT_EQ(tally.defects, 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, Sweep, ::testing::Values("kelvorn", "drasket", "ips-apply"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param == "ips-apply" ? std::string("ips_apply")
                                                              : info.param;
                         });

// Each error number of the code table, and the numbers at its bounds, on one
// call whose failure stops the run: the sweep above breaks every call, but
// by default with a few classes of error only.
TEST(Codes, EveryErrorNumberGivesItsCode) {
    struct Row {
        const char* name;
        int error;
        const char* op;  // kelvorn's first write or read, or drasket's first seek
        int code;
    };
    const Row rows[] = {
        {"ENOENT", ENOENT, "write", 2},
        {"ENOTDIR", ENOTDIR, "write", 3},
        {"ENAMETOOLONG", ENAMETOOLONG, "write", 3},
        {"ELOOP", ELOOP, "write", 3},
        {"EMFILE", EMFILE, "write", 4},
        {"ENFILE", ENFILE, "write", 4},
        {"EACCES", EACCES, "write", 5},
        {"EPERM", EPERM, "write", 5},
        {"EISDIR", EISDIR, "write", 5},
        {"ETXTBSY", ETXTBSY, "write", 5},
        {"EEXIST", EEXIST, "write", 5},
        {"EBADF", EBADF, "write", 6},
        {"ENOSPC", ENOSPC, "write", 101},
        {"EDQUOT", EDQUOT, "write", 101},
        {"EFBIG", EFBIG, "write", 101},
        {"EROFS", EROFS, "write", 150},
        {"ENXIO", ENXIO, "write", 152},
        {"ENODEV", ENODEV, "write", 152},
        {"ENOMEDIUM", ENOMEDIUM, "write", 152},
        {"EIO on a read", EIO, "read", 161},
        {"EIO on a write", EIO, "write", 160},
        {"EIO elsewhere", EIO, "lseek", 162},
        {"E2BIG, unnamed", E2BIG, "write", E2BIG},
        {"99, the highest number that is its own code", 99, "write", 99},
        {"100, the lowest that is not", 100, "write", 162},
        {"EHWPOISON", EHWPOISON, "write", 162},
    };
    const Scenario kelvorn = kelvorn_scenarios(false).at(0);
    const Scenario drasket = drasket_scenarios(false).at(0);
    std::vector<Result> results(std::size(rows));
    run_all(results.size(), [&](size_t i) {
        const Row& row = rows[i];
        results[i] = run_once(std::string(row.op) == "lseek" ? drasket : kelvorn, Console::pipe,
                              {{"FAULT_OP", row.op},
                               {"FAULT_NTH", "1"},
                               {"FAULT_ERRNO", std::to_string(row.error)},
                               {"FAULT_MODE", "fail"}});
    });
    for (size_t i = 0; i < results.size(); i++) {
        const Row& row = rows[i];
        const std::string& out = results[i].outcome.out;
        size_t at = out.rfind("Runtime error ");
        EXPECT_EQ(fatal_code(at == std::string::npos ? "" : out.substr(at)), row.code) << row.name;
        EXPECT_EQ(results[i].outcome.status, row.code) << row.name;
    }
}

// What no file's contents show: the new SPI patch, or ips-apply's result, is
// created beside its name, relative to the directory held open for it,
// flushed before it is renamed over the output, and the directory after, and
// only then does the console tell of it. A refusal renames nothing and
// flushes no directory (the new file is flushed before it is compared).
TEST(Replacement, TheNewFileIsFlushedThenRenamedThenItsDirectoryFlushed) {
    std::vector<Scenario> scenarios = kelvorn_scenarios(false);
    for (const Scenario& s : ips_apply_scenarios(false)) scenarios.push_back(s);
    for (const Scenario& s : scenarios) {
        Reference ref = reference_run(s, Console::pipe);
        const std::vector<Call>& trace = ref.trace;
        size_t create = output_open(trace);
        ASSERT_NE(create, none) << s.name;
        EXPECT_TRUE(is_hidden_name(trace[create].path, s.output_file))
            << s.name << ": " << trace[create].path;
        EXPECT_TRUE(has_flags(trace[create], O_CREAT | O_EXCL | O_RDWR)) << s.name;
        // The directory: opened last before the create.
        int directory = -2;
        for (size_t i = 0; i < create; i++) {
            if (trace[i].op == "open" && has_flags(trace[i], O_DIRECTORY)) directory = trace[i].fd;
        }
        EXPECT_GE(directory, 0) << s.name;
        size_t done = completing_call(s, trace);
        if (ref.result.outcome.status != 0) {
            EXPECT_EQ(done, none) << s.name;
            // The new file is flushed before the comparison that refuses it;
            // nothing is renamed, and no directory flushed.
            EXPECT_TRUE(std::none_of(trace.begin(), trace.end(), [&](const Call& c) {
                return c.op == "rename" || (c.op == "fsync" && c.fd == directory);
            })) << s.name;
            continue;
        }
        ASSERT_NE(done, none) << s.name;
        EXPECT_EQ(trace[done].path, s.output_file) << s.name;
        // After the create: the new file's flush and its close, in that
        // order, then the rename, the directory's flush and close, then the
        // console. No write to the new file after the rename.
        int file = trace[create].fd;
        std::vector<std::string> steps;
        for (size_t i = create + 1; i < trace.size(); i++) {
            const Call& c = trace[i];
            bool ending = c.op == "fsync" || c.op == "close";
            if (c.fd == file && c.op == "write") {
                EXPECT_LT(i, done) << s.name << ": a write to the new file after the rename";
            } else if (c.fd == file && ending) {
                steps.push_back(c.op + " file");
                if (c.op == "close") file = -2;
            } else if (c.op == "rename" && c.path == s.output_file) {
                steps.push_back("rename");
            } else if (c.op == "rename") {
                // The undo of a run in place, claimed before the target goes.
                EXPECT_LT(i, done) << s.name << ": the undo is claimed after the target's rename";
            } else if (c.fd == directory && ending) {
                steps.push_back(c.op + " directory");
                if (c.op == "close") directory = -2;
            } else if (c.op == "console" && i > done) {
                steps.push_back("console");
            }
        }
        steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
        // ips-apply in place: its undo is flushed before it is claimed, and
        // claimed before the target is replaced.
        size_t undo_create = none, undo_flush = none, undo_claim = none;
        for (size_t i = create + 1; i < trace.size(); i++) {
            const Call& c = trace[i];
            if (c.op == "open" && c.path.rfind("." + s.output_file + ".undo.spi", 0) == 0) {
                undo_create = i;
            } else if (undo_create != none && c.op == "fsync" && c.fd == trace[undo_create].fd) {
                undo_flush = i;
            } else if (c.op == "rename" && c.path == s.output_file + ".undo.spi") {
                undo_claim = i;
            }
        }
        bool in_place = s.program == "ips-apply" && s.output_file == s.program_file;
        EXPECT_EQ(undo_claim != none, in_place) << s.name;
        if (in_place) {
            EXPECT_LT(undo_flush, undo_claim) << s.name;
            EXPECT_LT(undo_claim, done) << s.name;
        }
        const std::vector<std::string> order = {"fsync file",      "close file",      "rename",
                                                "fsync directory", "close directory", "console"};
        EXPECT_EQ(steps, order) << s.name;
        EXPECT_EQ(shown_by(s, ref, done), names_shown(s, ref.result.outcome.out)) << s.name;
    }
}

// drasket's change of length: the program file is cut or padded, flushed to
// the medium and closed, and the SPI patch closed, before the console tells
// of it. A run that changes nothing flushes nothing, and the SPI patch is
// only ever read.
TEST(ChangeOfLength, IsFlushedAndClosedBeforeTheConsoleTellsOfIt) {
    for (const Scenario& s : drasket_scenarios(false)) {
        Reference ref = reference_run(s, Console::terminal);
        const std::vector<Call>& trace = ref.trace;
        size_t done = completing_call(s, trace);
        bool changes = ref.result.after != s.files;
        EXPECT_EQ(done != none, changes) << s.name;
        // No byte is written to either file: only a length is set.
        EXPECT_TRUE(std::none_of(trace.begin(), trace.end(), [](const Call& c) {
            return c.op == "write";
        })) << s.name;
        if (!changes) {
            EXPECT_TRUE(std::none_of(trace.begin(), trace.end(), [](const Call& c) {
                return c.op == "fsync" || c.op == "ftruncate";
            })) << s.name;
            continue;
        }
        int file = trace[done].fd;
        std::vector<std::string> steps;
        for (size_t i = done; i < trace.size(); i++) {
            const Call& c = trace[i];
            if (c.op == "console") {
                steps.push_back("console");
            } else if (c.op == "ftruncate" || c.op == "fsync" ||
                       (c.op == "close" && c.fd == file)) {
                steps.push_back(c.op + (c.fd == file ? " program file" : " other"));
            } else if (c.op == "close") {
                steps.push_back("close other");
            }
        }
        steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
        const std::vector<std::string> order = {"ftruncate program file", "fsync program file",
                                                "close other", "close program file", "console"};
        EXPECT_EQ(steps, order) << s.name;
    }
}

const Scenario& named(const std::vector<Scenario>& list, const std::string& name) {
    for (const Scenario& s : list) {
        if (s.name == name) return s;
    }
    ADD_FAILURE() << "no scenario " << name;
    return list.front();
}

// The opens of `path`, by the name as the program gave it.
std::vector<Call> opens_of(const std::vector<Call>& trace, const std::string& path) {
    std::vector<Call> opens;
    for (const Call& c : trace) {
        if (c.op == "open" && c.path == path) opens.push_back(c);
    }
    return opens;
}

// Inputs are opened for reading alone, each of its opens; drasket's program
// file, whose length it sets, for reading and writing. drasket opens its SPI
// patch once: the marker, the stored length and the records all come from
// the file that it measured, whatever comes to the name meanwhile.
TEST(Opens, InputsAreOpenedForReadingOnlyAndTheSpiPatchOnce) {
    std::vector<Scenario> all = kelvorn_scenarios(false);
    for (const Scenario& s : drasket_scenarios(false)) all.push_back(s);
    for (const Scenario& s : all) {
        Reference ref = reference_run(s, Console::pipe);
        std::vector<Call> program = opens_of(ref.trace, s.program_file);
        std::vector<Call> patch = opens_of(ref.trace, s.patch_file);
        if (s.program == "kelvorn") {
            // Measured, then read; a tail cut off by a truncation length is
            // read again.
            EXPECT_GE(program.size(), 2u) << s.name;
            EXPECT_EQ(patch.size(), 1u) << s.name;
            for (const Call& c : program) EXPECT_EQ(c.arg1 & O_ACCMODE, O_RDONLY) << s.name;
            for (const Call& c : patch) EXPECT_EQ(c.arg1 & O_ACCMODE, O_RDONLY) << s.name;
            continue;
        }
        // Given as its own SPI patch, the program file is opened as both
        // before the two are found to be one file.
        if (s.patch_file == s.program_file) {
            program = {program.at(0)};
            patch.erase(patch.begin());
        }
        EXPECT_EQ(program.size(), 1u) << s.name;
        for (const Call& c : program) EXPECT_EQ(c.arg1 & O_ACCMODE, O_RDWR) << s.name;
        EXPECT_EQ(patch.size(), 1u) << s.name << ": the SPI patch opened more than once";
        for (const Call& c : patch) EXPECT_EQ(c.arg1 & O_ACCMODE, O_RDONLY) << s.name;
    }
}

// A program file that already has the stored length needs no check, and
// drasket reads none of it: a read of it that would fail cannot spoil the
// ending. Where the length is to change, the same fault stops the run,
// which shows that it reaches the program file's reads.
TEST(ProgramFile, DrasketReadsNoneOfAFileThatHasTheStoredLength) {
    struct Row {
        const char* scenario;
        bool read;  // whether the program file is read, and the fault stops the run
    };
    const Row rows[] = {{"same size", false}, {"cut", true}, {"not held", true}};
    const std::vector<Scenario> drasket = drasket_scenarios(false);
    for (const Row& row : rows) {
        const Scenario& s = named(drasket, row.scenario);
        Reference ref = reference_run(s, Console::pipe);
        TempDir side;
        Result got = run_once(s, Console::pipe,
                              {{"FAULT_OP", "read"},
                               {"FAULT_NTH", "1"},
                               {"FAULT_PATH", s.program_file},
                               {"FAULT_ERRNO", std::to_string(EIO)},
                               {"FAULT_REPORT", side.at("report")}});
        EXPECT_EQ(got.after, s.files) << s.name;
        if (!row.read) {
            EXPECT_EQ(got.report, "") << s.name << ": the program file was read";
            EXPECT_EQ(got.outcome.out, ref.result.outcome.out) << s.name;
            EXPECT_EQ(got.outcome.status, 0) << s.name;
            continue;
        }
        EXPECT_NE(got.report, "") << s.name;
        const std::string& out = got.outcome.out;
        size_t at = out.rfind("Runtime error ");
        EXPECT_EQ(fatal_code(at == std::string::npos ? "" : out.substr(at)), 161) << s.name;
        EXPECT_EQ(got.outcome.status, 161) << s.name;
    }
}

// A medium that fills up at any byte: a file size limit makes the write
// that crosses it come back short and the next one fail with EFBIG (and a
// length set past it fail so too). What fitted of the new file goes with the
// stop; the output name keeps what it held, and so does the target file that
// ips-apply patches in place.
void fill_the_medium(const Scenario& s) {
    Reference ref = reference_run(s, Console::pipe);
    if (ref.result.outcome.status != 0) return;  // it writes nothing that stays
    // The whole file at the end is the most that the run writes: the new file
    // is never longer before it, as no length cuts it here.
    const std::string& written = ref.result.after.at(s.output_file);
    ASSERT_GT(written.size(), 3 * 128u);
    // Every byte once; over the older file, where only the name's
    // contents are new to look at, every 13th and the last few.
    bool older = s.files.count(s.output_file) > 0;
    std::vector<size_t> limits;
    for (size_t limit = 0; limit <= written.size(); limit++) {
        if (!older || full_sweep() || limit % 13 == 0 || limit + 3 > written.size()) {
            limits.push_back(limit);
        }
    }
    std::vector<Result> results(limits.size());
    run_all(limits.size(), [&](size_t i) {
        results[i] = run_once(s, Console::pipe, {}, static_cast<long long>(limits[i]));
    });
    Tally tally;
    for (size_t i = 0; i < limits.size(); i++) {
        size_t limit = limits[i];
        const Result& got = results[i];
        tally.runs++;
        if (limit == written.size()) {
            EXPECT_EQ(got.outcome.out, ref.result.outcome.out) << s.name;
            EXPECT_EQ(got.outcome.status, 0) << s.name;
            EXPECT_EQ(got.after, ref.result.after) << s.name;
            continue;
        }
        tally.faults++;
        size_t at = got.outcome.out.rfind("Runtime error ");
        std::string line = at == std::string::npos ? "" : got.outcome.out.substr(at);
        bool ok = fatal_code(line) == 101 && got.outcome.status == 101 && got.after == s.files;
        if (!ok) tally.defects++;
        EXPECT_TRUE(ok) << s.name << ", limit " << limit << ": status " << got.outcome.status
                        << ", " << describe(got.after);
    }
    print(("size limit sweep, " + s.program + " " + s.name).c_str(), tally);
}

TEST(FullMedium, KelvornStopsWithCode101AndLeavesTheOutputNameAsItWas) {
    for (const Scenario& s : kelvorn_scenarios(false)) {
        if (s.name.rfind("completion", 0) == 0) fill_the_medium(s);
    }
}

TEST(FullMedium, IpsApplyStopsWithCode101AndLeavesEveryFileAsItWas) {
    for (const Scenario& s : ips_apply_scenarios(false)) {
        if (s.name == "in place" || s.name == "to a free name" || s.name == "over an empty file") {
            fill_the_medium(s);
        }
    }
}

TEST(FullMedium, DrasketCannotLengthenPastTheLimitAndLeavesTheFileAlone) {
    for (const Scenario& s : drasket_scenarios(false)) {
        if (s.name == "same file") continue;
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
            EXPECT_EQ(got.outcome.status, ref.result.outcome.status) << s.name;
            EXPECT_EQ(got.after, ref.result.after) << s.name;
        }
    }
}

// A call that a system or a file system may refuse for want of support has
// a way round it, and the run takes it: the rename that never replaces,
// refused, is a plain rename after the look that found the name free; the
// one-step look-up of a directory part, refused, is made step by step. Each
// run ends exactly as without the fault, and its trace shows the other way.
TEST(Fallbacks, ACallRefusedForWantOfSupportIsMadeAnotherWay) {
    struct Row {
        const char* name;
        const char* program;
        const char* op;
        int error;
    };
    const Row rows[] = {
        {"renameat2 without RENAME_NOREPLACE (EINVAL)", "kelvorn", "rename", EINVAL},
        {"renameat2 not in the system (ENOSYS)", "kelvorn", "rename", ENOSYS},
        {"ips-apply's renameat2, EINVAL", "ips-apply", "rename", EINVAL},
        {"ips-apply's renameat2, ENOSYS", "ips-apply", "rename", ENOSYS},
        {"openat2 not in the system (ENOSYS)", "kelvorn", "openat2", ENOSYS},
        {"ips-apply's openat2, ENOSYS", "ips-apply", "openat2", ENOSYS},
    };
    for (const Row& row : rows) {
        // To a free name in a directory below the working one, so that
        // the step-by-step look-up has a directory to open.
        const std::vector<Scenario> list = scenarios_of(row.program, false);
        const Scenario& s =
            std::string(row.program) == "ips-apply" ? named(list, "to a free name") : list.at(0);
        auto run_in = [&](const std::vector<std::pair<std::string, std::string>>& env,
                          std::vector<Call>* trace) {
            TempDir dir, side;
            mkdir(dir.at("sub").c_str(), 0755);
            for (const auto& [name, bytes] : s.files) dir.write("sub/" + name, bytes);
            Launch launch;
            launch.program = s.program;
            for (const std::string& arg : s.args) launch.args.push_back("sub/" + arg);
            launch.cwd = dir.path();
            launch.env = env;
            launch.env.push_back({"LD_PRELOAD", shim_path()});
            launch.env.push_back({"FAULT_TRACE", side.at("trace")});
            launch.env.push_back({"FAULT_REPORT", side.at("report")});
            Result r;
            r.outcome = run(launch);
            // Every file left in the directory, a hidden one included.
            for (const auto& entry : std::filesystem::directory_iterator(dir.at("sub"))) {
                std::string name = entry.path().filename().string();
                r.after[name] = dir.read("sub/" + name);
            }
            r.report = testing_support::read_file(side.at("report"));
            *trace = read_trace(side.at("trace"));
            return r;
        };
        std::vector<Call> ref_trace, trace;
        Result ref = run_in({}, &ref_trace);
        ASSERT_EQ(ref.outcome.status, 0) << row.name;
        size_t calls = std::count_if(ref_trace.begin(), ref_trace.end(),
                                     [&](const Call& c) { return c.op == row.op; });
        ASSERT_GT(calls, 0u) << row.name;
        for (size_t n = 1; n <= calls; n++) {
            std::string context = std::string(row.name) + ", call " + std::to_string(n);
            Result got = run_in({{"FAULT_OP", row.op},
                                 {"FAULT_NTH", std::to_string(n)},
                                 {"FAULT_ERRNO", std::to_string(row.error)}},
                                &trace);
            EXPECT_NE(got.report, "") << context;
            EXPECT_EQ(got.outcome.out, ref.outcome.out) << context;
            EXPECT_EQ(got.outcome.status, 0) << context;
            EXPECT_EQ(got.after, ref.after) << context;
            // The refused call, then the other way.
            size_t refused = none;
            for (size_t i = 0, seen = 0; i < trace.size() && refused == none; i++) {
                if (trace[i].op == row.op && ++seen == n) refused = i;
            }
            ASSERT_NE(refused, none) << context;
            ASSERT_LT(refused + 1, trace.size()) << context;
            const Call& next = trace[refused + 1];
            if (std::string(row.op) == "rename") {
                EXPECT_EQ(trace[refused].arg1, RENAME_NOREPLACE) << context;
                EXPECT_EQ(next.op, "rename") << context;
                EXPECT_EQ(next.arg1, 0) << context << ": not the plain rename";
                EXPECT_EQ(next.path, trace[refused].path) << context;
            } else {
                EXPECT_EQ(next.op, "open") << context;
                EXPECT_EQ(next.path, "sub") << context << ": not the step into the directory";
                EXPECT_TRUE(has_flags(next, O_DIRECTORY | O_NOFOLLOW)) << context;
            }
        }
    }
}

// The output's name in another letter case than the file that holds it
// (HACK.SPI for hack.spi): the listing that finds that file is part of the
// look-up, and one that fails must not make the name seem free. Each call
// of the listings is failed in turn: the run must replace hack.spi as
// without the fault, or stop with both files as they were; never create a
// second file beside it and report success.
TEST(LetterCase, AFailedListingNeverMakesASecondFileBesideTheOneItHides) {
    Scenario s = named(kelvorn_scenarios(false), "completion over an empty file");
    s.args.at(2) = "HACK.SPI";
    Reference ref = reference_run(s, Console::pipe);
    ASSERT_EQ(ref.result.outcome.status, 0);
    ASSERT_EQ(ref.result.after.count("HACK.SPI"), 0u) << "the letter case is not looked up";
    ASSERT_NE(ref.result.after.at("hack.spi"), "");
    long listings = std::count_if(ref.trace.begin(), ref.trace.end(),
                                  [](const Call& c) { return c.op == "opendir"; });
    ASSERT_GT(listings, 0);
    for (long n = 1; n <= listings; n++) {
        TempDir side;
        Result got = run_once(s, Console::pipe,
                              {{"FAULT_OP", "opendir"},
                               {"FAULT_NTH", std::to_string(n)},
                               {"FAULT_ERRNO", std::to_string(EIO)},
                               {"FAULT_REPORT", side.at("report")}});
        bool as_without = got.outcome.status == 0 && got.after == ref.result.after;
        bool stopped = got.outcome.status != 0 && got.after == s.files;
        EXPECT_TRUE(as_without || stopped) << "listing call " << n << ": status "
                                           << got.outcome.status << ", " << describe(got.after);
    }
}

}  // namespace
}  // namespace fault
