// The platform interface on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform.hpp"

namespace {

enum class Op { read, write, other };

// The one mapping of error numbers to I/O codes.
io_status io_code(int error, Op op) {
    switch (error) {
        case 0:
            return io::ok;
        case ENOENT:
            return io::file_not_found;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return io::path_not_found;
        case EMFILE:
        case ENFILE:
            return io::too_many_open_files;
        case EACCES:
        case EPERM:
        case EISDIR:
        case ETXTBSY:
        case EEXIST:
            return io::access_denied;
        case EBADF:
            return io::invalid_handle;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return io::medium_full;
        case EROFS:
            return io::write_protected;
        case ENXIO:
        case ENODEV:
        case ENOMEDIUM:
            return io::drive_not_ready;
        case EIO:
            return op == Op::read    ? io::read_fault
                   : op == Op::write ? io::write_fault
                                     : io::hardware_failure;
        default:
            return error >= 1 && error <= 99 ? static_cast<io_status>(error) : io::hardware_failure;
    }
}

io_status failure(Op op) {
    return io_code(errno, op);
}

// EINTR is retried here and nowhere else: the handler of the signals that
// the programs catch ends the process, or returns with SA_RESTART while they
// are deferred, which takes most calls up again.
template <typename Call>
auto retry(Call call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

int fd_of(platform::File file) {
    return static_cast<int>(file.handle);
}

int64_t nanoseconds(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool marked_read_only(const struct stat& st) {
    return (st.st_mode & 0222) == 0;
}

std::string upper(const std::string& text) {
    std::string result = text;
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    }
    return result;
}

// Letter case: a name whose last component has no entry is looked up among
// its directory's entries without regard to case; the first match in byte
// order of names wins. Any other name is used as it stands.
std::string look_up(const std::string& name) {
    struct stat st;
    if (lstat(name.c_str(), &st) == 0 || errno != ENOENT) return name;
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    std::string prefix = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    std::string wanted = upper(slash == std::string::npos ? name : name.substr(slash + 1));
    if (wanted.empty()) return name;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return name;
    std::string best;
    bool found = false;
    while (struct dirent* entry = readdir(d)) {
        std::string entry_name = entry->d_name;
        if (upper(entry_name) != wanted) continue;
        if (!found || entry_name < best) best = entry_name;
        found = true;
    }
    closedir(d);
    return found ? prefix + best : name;
}

// Looks at what an open descriptor reached: a directory is no file here, and
// a file that grants nobody write access counts as marked read-only.
io_status check_opened(int fd, bool refuse_read_only, struct stat* st) {
    if (fstat(fd, st) != 0) return failure(Op::other);
    if (S_ISDIR(st->st_mode) || (refuse_read_only && marked_read_only(*st))) {
        return io::access_denied;
    }
    return io::ok;
}

// Hands the descriptor over on success, else closes it; returns `code`.
io_status keep_or_close(int fd, io_status code, platform::File* file) {
    if (code != io::ok) {
        close(fd);
        return code;
    }
    file->handle = fd;
    return io::ok;
}

io_status open_existing(const std::string& path, int flags, bool refuse_read_only,
                        platform::File* file) {
    int fd = retry([&] { return open(path.c_str(), flags | O_CLOEXEC); });
    if (fd == -1) return failure(Op::other);
    struct stat st;
    return keep_or_close(fd, check_opened(fd, refuse_read_only, &st), file);
}

// Opened without blocking, so that a FIFO never holds the open up; a regular
// file does not care.
io_status open_regular(const std::string& path, platform::File* file) {
    int fd = retry([&] { return open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); });
    if (fd == -1) return failure(Op::other);
    struct stat st;
    io_status code = check_opened(fd, true, &st);
    if (code == io::ok && !S_ISREG(st.st_mode)) code = io::access_denied;
    return keep_or_close(fd, code, file);
}

// ---- the output, replaced whole ----

// The new file of create_output until it is put in place. The pointer is what
// the interrupt handler and exit_process remove, so it is only ever set to a
// name that is fully written, and cleared before that name changes.
std::string replacement_target;
std::string replacement_name;
std::atomic<const char*> pending_removal{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

void remove_pending() {
    const char* name = pending_removal.exchange(nullptr);
    if (name != nullptr) unlink(name);
}

void set_pending(const std::string* name) {
    pending_removal.store(name == nullptr ? nullptr : name->c_str());
}

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// A hidden name beside `target` that starts with the target's own name and
// belongs to this process. The target's part is kept short enough for the
// longest names the file system takes.
std::string hidden_name(const std::string& target, int attempt) {
    std::string dir = directory_of(target);
    std::string base = target.substr(dir.size()).substr(0, 200);
    std::string name = dir + "." + base + ".kelvorn-" + std::to_string(getpid());
    if (attempt > 0) name += "-" + std::to_string(attempt);
    return name;
}

// Failing to copy the old file's owner or rights is no reason to give up the
// backup. The owner goes first, since a change of owner clears some rights.
void take_over_rights(int fd, const struct stat& old) {
    if (old.st_uid != geteuid() || old.st_gid != getegid()) {
        int ignored = fchown(fd, old.st_uid, old.st_gid);
        (void)ignored;
    }
    int ignored = fchmod(fd, old.st_mode & 07777);
    (void)ignored;
}

// Creates the new file beside `target`. `existing` is the target's status
// when there is one: the new file takes over its rights and, where this
// process may give it, its owner.
io_status create_beside(const std::string& target, const struct stat* existing,
                        platform::File* file) {
    int fd = -1;
    for (int attempt = 0; fd == -1; attempt++) {
        platform::defer_signals();
        set_pending(nullptr);
        replacement_name = hidden_name(target, attempt);
        // Named before it exists, so that an interrupt during the open still
        // finds it to remove.
        set_pending(&replacement_name);
        platform::allow_signals();
        fd = retry([&] {
            return open(replacement_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        });
        if (fd == -1 && (errno != EEXIST || attempt == 99)) {
            io_status code = failure(Op::other);
            set_pending(nullptr);
            return code;
        }
    }
    if (existing != nullptr) take_over_rights(fd, *existing);
    replacement_target = target;
    file->handle = fd;
    return io::ok;
}

// A FIFO or a device cannot be replaced: it is written directly, opened
// without waiting so that a FIFO with no reader fails at once; writes then
// block as usual.
io_status open_directly(const std::string& path, platform::File* file) {
    int fd = retry([&] { return open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); });
    if (fd == -1) return failure(Op::other);
    int status = fcntl(fd, F_GETFL);
    io_status code = io::ok;
    if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) code = failure(Op::other);
    return keep_or_close(fd, code, file);
}

io_status open_output(const std::string& name, platform::File* file, bool* replacing) {
    *replacing = false;
    // No file can take an empty name, though lstat calls it merely missing.
    if (name.empty()) return io::file_not_found;
    std::string path = look_up(name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return failure(Op::other);
        *replacing = true;
        return create_beside(path, nullptr, file);
    }
    std::string target = path;
    if (S_ISLNK(st.st_mode)) {
        // The link stays; the file it points to is replaced. A dangling
        // link fails here.
        char* resolved = realpath(path.c_str(), nullptr);
        if (resolved == nullptr) return failure(Op::other);
        target = resolved;
        free(resolved);
        if (stat(target.c_str(), &st) != 0) return failure(Op::other);
    }
    if (S_ISDIR(st.st_mode)) return io::access_denied;
    if (!S_ISREG(st.st_mode)) return open_directly(path, file);
    if (marked_read_only(st)) return io::access_denied;
    // A file that this user may not write is refused as it would be if it
    // were written in place.
    if (access(target.c_str(), W_OK) != 0) return failure(Op::other);
    *replacing = true;
    return create_beside(target, &st, file);
}

io_status write_all(int fd, const uint8_t* data, size_t count, size_t* stored) {
    *stored = 0;
    while (*stored < count) {
        ssize_t n = retry([&] { return write(fd, data + *stored, count - *stored); });
        if (n < 0) return failure(Op::write);
        if (n == 0) break;
        *stored += static_cast<size_t>(n);
    }
    return io::ok;
}

// ---- the signals that end a run ----

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void (*interrupt_callback)() = nullptr;

// The main thread's count of defer_signals without its allow_signals, and
// the first signal that arrived meanwhile. A flag costs no system call, and
// the console is written through this in every run.
volatile sig_atomic_t deferred = 0;
volatile sig_atomic_t deferred_signal = 0;

// Ends the process by `signal_number` itself, with its default action, so
// that the caller learns what ended it. Within its handler the signal is
// blocked: raised, it waits until it is let through alone.
[[noreturn]] void end_by(int signal_number) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    sigaction(signal_number, &action, nullptr);
    raise(signal_number);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signal_number);  // not reached: no default action here returns
}

[[noreturn]] void end_run(int signal_number) {
    if (interrupt_callback != nullptr) interrupt_callback();
    remove_pending();
    end_by(signal_number);
}

// Runs with all four signals blocked, so that no second one interrupts it.
// A deferred signal only leaves its number: the handler returns, and
// SA_RESTART takes the interrupted call up again.
void on_ending_signal(int signal_number) {
    if (deferred > 0) {
        if (deferred_signal == 0) deferred_signal = signal_number;
        return;
    }
    end_run(signal_number);
}

}  // namespace

namespace platform {

io_status open_file(const std::string& name, Access access, File* file) {
    file->handle = -1;
    std::string path = look_up(name);
    switch (access) {
        case Access::read_only:
            return open_existing(path, O_RDONLY, false, file);
        case Access::read_write:
            return open_existing(path, O_RDWR, true, file);
        case Access::read_write_regular:
            return open_regular(path, file);
    }
    return io::hardware_failure;
}

io_status create_output(const std::string& name, File* file, bool* replacing) {
    file->handle = -1;
    return open_output(name, file, replacing);
}

io_status read_block(File file, uint8_t* data, size_t count, size_t* received) {
    *received = 0;
    ssize_t n = retry([&] { return read(fd_of(file), data, count); });
    if (n < 0) return failure(Op::read);
    *received = static_cast<size_t>(n);
    return io::ok;
}

io_status write_block(File file, const uint8_t* data, size_t count, size_t* stored) {
    return write_all(fd_of(file), data, count, stored);
}

io_status seek(File file, uint64_t position) {
    if (lseek(fd_of(file), static_cast<off_t>(position), SEEK_SET) == -1) {
        return failure(Op::other);
    }
    return io::ok;
}

io_status file_length(File file, int64_t* length) {
    struct stat st;
    if (fstat(fd_of(file), &st) != 0) return failure(Op::other);
    *length = st.st_size;
    return io::ok;
}

io_status file_state(File file, FileState* state) {
    struct stat st;
    if (fstat(fd_of(file), &st) != 0) return failure(Op::other);
    state->volume = static_cast<uint64_t>(st.st_dev);
    state->index = static_cast<uint64_t>(st.st_ino);
    state->length = st.st_size;
    state->modified = nanoseconds(st.st_mtim);
    state->changed = nanoseconds(st.st_ctim);
    return io::ok;
}

io_status set_length_here(File file) {
    off_t here = lseek(fd_of(file), 0, SEEK_CUR);
    if (here == -1) return failure(Op::other);
    if (retry([&] { return ftruncate(fd_of(file), here); }) != 0) return failure(Op::write);
    return io::ok;
}

io_status sync_file(File file) {
    if (retry([&] { return fsync(fd_of(file)); }) != 0) return failure(Op::write);
    return io::ok;
}

io_status close_file(File file) {
    // Linux releases the descriptor even when close reports EINTR.
    if (close(fd_of(file)) != 0 && errno != EINTR) return failure(Op::write);
    return io::ok;
}

io_status put_in_place() {
    if (pending_removal.load() == nullptr) return io::ok;
    if (rename(replacement_name.c_str(), replacement_target.c_str()) != 0) {
        return failure(Op::write);
    }
    set_pending(nullptr);
    // The rename itself reaches the medium only with its directory.
    std::string dir = directory_of(replacement_target);
    if (dir.empty()) dir = ".";
    int fd = retry([&] { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd == -1) return failure(Op::other);
    // Some file systems cannot flush a directory and say so with EINVAL.
    int synced = retry([&] { return fsync(fd); });
    io_status code = synced != 0 && errno != EINVAL ? failure(Op::write) : io::ok;
    close(fd);
    return code;
}

void discard_output() {
    remove_pending();
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (stat(look_up(a).c_str(), &sa) != 0 || stat(look_up(b).c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool console_is_device() {
    struct stat st;
    return isatty(STDOUT_FILENO) || (fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode));
}

io_status console_write(const uint8_t* data, size_t count, size_t* stored) {
    return write_all(STDOUT_FILENO, data, count, stored);
}

void catch_interrupt(void (*callback)()) {
    interrupt_callback = callback;
    // A run starts with nothing deferred or held, also in a process that
    // forked from one whose run had ended (the unit tests do).
    deferred = 0;
    deferred_signal = 0;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    for (int s : ending_signals) sigaddset(&action.sa_mask, s);
    action.sa_flags = SA_RESTART;
    action.sa_handler = on_ending_signal;
    for (int s : ending_signals) {
        // A signal that the caller had set to be ignored (SIGINT and
        // SIGQUIT in a background job, SIGHUP under nohup) stays so.
        struct sigaction before;
        if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(s, &action, nullptr);
    }
    // A closed pipe and a file size limit show up as failed writes instead.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

// The fences keep the compiler from moving the changes that the handler
// reads out of the stretch between the two.
void defer_signals() {
    deferred = deferred + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The signal that arrived meanwhile ends the run now, with everything that
// its handler reads whole again.
void allow_signals() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    deferred = deferred - 1;
    if (deferred == 0 && deferred_signal != 0) end_run(deferred_signal);
}

void hold_signals() {
    defer_signals();
}

void exit_process(int status) {
    hold_signals();
    remove_pending();
    _exit(status);
}

}  // namespace platform
