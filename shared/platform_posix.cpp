// The platform interface on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform.hpp"

namespace {

enum class Op { read, write, other };

// The one mapping of error numbers to I/O codes.
uint8_t io_code(int error, Op op) {
    switch (error) {
        case 0:
            return 0;
        case ENOENT:
            return 2;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return 3;
        case EMFILE:
        case ENFILE:
            return 4;
        case EACCES:
        case EPERM:
        case EISDIR:
        case ETXTBSY:
        case EEXIST:
            return 5;
        case EBADF:
            return 6;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return 101;
        case EROFS:
            return 150;
        case ENXIO:
        case ENODEV:
        case ENOMEDIUM:
            return 152;
        case EIO:
            return op == Op::read ? 161 : op == Op::write ? 160 : 162;
        default:
            return error >= 1 && error <= 99 ? static_cast<uint8_t>(error) : 162;
    }
}

uint8_t failure(Op op) {
    return io_code(errno, op);
}

// EINTR is retried here and nowhere else. The keyboard interrupt never gets
// this far: its handler ends the process.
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
uint8_t check_opened(int fd, bool refuse_read_only, struct stat* st) {
    if (fstat(fd, st) != 0) return failure(Op::other);
    if (S_ISDIR(st->st_mode) || (refuse_read_only && marked_read_only(*st))) return 5;
    return 0;
}

// Hands the descriptor over on success, else closes it; returns `code`.
uint8_t keep_or_close(int fd, uint8_t code, platform::File* file) {
    if (code != 0) {
        close(fd);
        return code;
    }
    file->handle = fd;
    return 0;
}

uint8_t open_existing(const std::string& path, int flags, bool refuse_read_only,
                      platform::File* file) {
    int fd = retry([&] { return open(path.c_str(), flags | O_CLOEXEC); });
    if (fd == -1) return failure(Op::other);
    struct stat st;
    return keep_or_close(fd, check_opened(fd, refuse_read_only, &st), file);
}

// Opened without blocking, so that a FIFO with no reader fails at once
// instead of hanging; writes then block as usual. An existing file is looked
// at before it is cut, so that one marked read-only stays untouched.
uint8_t create(const std::string& path, platform::File* file) {
    int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK;
    int fd = retry([&] { return open(path.c_str(), flags | O_CREAT | O_EXCL, 0666); });
    uint8_t code = 0;
    if (fd == -1 && errno == EEXIST) {
        fd = retry([&] { return open(path.c_str(), flags); });
        if (fd == -1) return failure(Op::other);
        struct stat st;
        code = check_opened(fd, true, &st);
        if (code == 0 && S_ISREG(st.st_mode) && retry([&] { return ftruncate(fd, 0); }) != 0) {
            code = failure(Op::write);
        }
    }
    if (fd == -1) return failure(Op::other);
    if (code == 0) {
        int status = fcntl(fd, F_GETFL);
        if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
            code = failure(Op::other);
        }
    }
    return keep_or_close(fd, code, file);
}

uint8_t write_all(int fd, const uint8_t* data, size_t count, size_t* stored) {
    *stored = 0;
    while (*stored < count) {
        ssize_t n = retry([&] { return write(fd, data + *stored, count - *stored); });
        if (n < 0) return failure(Op::write);
        if (n == 0) break;
        *stored += static_cast<size_t>(n);
    }
    return 0;
}

void (*interrupt_callback)() = nullptr;

void on_interrupt(int) {
    if (interrupt_callback != nullptr) interrupt_callback();
    _exit(255);
}

}  // namespace

namespace platform {

uint8_t open_file(const std::string& name, Access access, File* file) {
    file->handle = -1;
    std::string path = look_up(name);
    switch (access) {
        case Access::read_only:
            return open_existing(path, O_RDONLY, false, file);
        case Access::read_write:
            return open_existing(path, O_RDWR, true, file);
        case Access::create:
            return create(path, file);
    }
    return 162;
}

uint8_t read_block(File file, uint8_t* data, size_t count, size_t* received) {
    *received = 0;
    ssize_t n = retry([&] { return read(fd_of(file), data, count); });
    if (n < 0) return failure(Op::read);
    *received = static_cast<size_t>(n);
    return 0;
}

uint8_t write_block(File file, const uint8_t* data, size_t count, size_t* stored) {
    return write_all(fd_of(file), data, count, stored);
}

uint8_t seek(File file, uint64_t position) {
    if (lseek(fd_of(file), static_cast<off_t>(position), SEEK_SET) == -1) {
        return failure(Op::other);
    }
    return 0;
}

uint8_t file_length(File file, int64_t* length) {
    struct stat st;
    if (fstat(fd_of(file), &st) != 0) return failure(Op::other);
    *length = st.st_size;
    return 0;
}

uint8_t set_length_here(File file) {
    off_t here = lseek(fd_of(file), 0, SEEK_CUR);
    if (here == -1) return failure(Op::other);
    if (retry([&] { return ftruncate(fd_of(file), here); }) != 0) return failure(Op::write);
    return 0;
}

uint8_t close_file(File file) {
    // Linux releases the descriptor even when close reports EINTR.
    if (close(fd_of(file)) != 0 && errno != EINTR) return failure(Op::write);
    return 0;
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

uint8_t console_write(const uint8_t* data, size_t count, size_t* stored) {
    return write_all(STDOUT_FILENO, data, count, stored);
}

void catch_interrupt(void (*callback)()) {
    interrupt_callback = callback;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = on_interrupt;
    sigaction(SIGINT, &action, nullptr);
    // A closed pipe and a file size limit show up as failed writes instead.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void exit_process(int status) {
    _exit(status);
}

}  // namespace platform
