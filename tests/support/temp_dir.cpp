/*
 * Makes a scratch directory on construction and removes it with its contents on destruction; in
 * between, the methods turn a name into a path below it and read, write or examine what is there.
 * The device helpers take a full path instead. They share one mapping to device numbers, so a node
 * is checked against the numbers it was made with.
 */
#include "temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "settings.hpp"

namespace testing_support {

TempDir::TempDir() {
    std::string base = setting("TMPDIR");
    // mkdtemp overwrites the six X's in place, so the string must be writable and holds the real
    // path only after the call.
    std::string pattern = (base.empty() ? "/tmp" : base) + "/spi-test-XXXXXX";
    // Without a directory of its own a test would write wherever it runs,
    // into / as root: nothing may go on.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a scratch directory %s: %s\n", pattern.c_str(),
                     std::strerror(errno));
        std::abort();
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests take write rights away; give them back so everything can go.
    for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
        // The iterator enters a directory only when it advances, so the rights are back before it
        // has to list it.
        chmod(entry.path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& bytes) const {
    write_file(at(name), bytes);
}

std::string TempDir::read(const std::string& name) const {
    return read_file(at(name));
}

bool TempDir::exists(const std::string& name) const {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(at(name).c_str(), &st) == 0;
}

std::map<std::string, std::string> TempDir::files() const {
    std::map<std::string, std::string> result;
    DIR* dir = opendir(path_.c_str());
    if (dir == nullptr) return result;
    while (struct dirent* entry = readdir(dir)) {
        struct stat st;
        std::string name = entry->d_name;
        // The regular-file test also drops ".", "..", subdirectories and symbolic links.
        if (lstat(at(name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) result[name] = read(name);
    }
    closedir(dir);
    return result;
}

namespace {

dev_t device_number(Device device) {
    // Linux numbers: 1:3 is /dev/null, 1:7 is /dev/full.
    return makedev(1, device == Device::null ? 3 : 7);
}

}  // namespace

bool make_device(const std::string& path, Device device) {
    // mknod fails when the path is already taken, and what stands there is left alone.
    if (mknod(path.c_str(), S_IFCHR | 0666, device_number(device)) != 0) return false;
    // A file system mounted nodev keeps the node but refuses to open it.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd == -1) {
        unlink(path.c_str());
        return false;
    }
    close(fd);
    return true;
}

bool is_device(const std::string& path, Device device) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == device_number(device);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that did not open yields no characters, hence "".
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace testing_support
