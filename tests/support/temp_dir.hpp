// A scratch directory for one test, removed with everything in it afterwards.
#pragma once

#include <map>
#include <string>

namespace testing_support {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string at(const std::string& name) const { return path_ + "/" + name; }

    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;  // empty when missing
    bool exists(const std::string& name) const;
    // Every regular file in the directory (not below it), by name.
    std::map<std::string, std::string> files() const;

  private:
    std::string path_;
};

// A character device made for one test, at `path` inside the test's own
// directory, for the runs that need a device as a file argument: however
// wrong a program is, replacing, cutting or renaming over it harms nothing
// of the machine's. `null` takes every byte and reads as empty, like
// /dev/null; `full` refuses every write with ENOSPC, like /dev/full.
enum class Device { null, full };

// Makes the device and checks that it opens for writing; false, with nothing
// left at `path`, where that cannot be done: making one needs root, and some
// file systems open no device. The caller then skips with device_skip_note.
bool make_device(const std::string& path, Device device);

// Whether `path` is still such a device, not a file put in its place.
bool is_device(const std::string& path, Device device);

inline const char* const device_skip_note =
    "needs a device made for the test: root, and a scratch directory whose file system opens "
    "devices";

// Reads or writes a whole file; read_file gives "" for a missing file.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

}  // namespace testing_support
