// What the Windows platform files share among themselves, behind
// platform.hpp: what an output keeps, the mapping of error codes, names in
// the system's wide form, and the looks at a file before and after its open.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "platform.hpp"

namespace platform {

// Where an output's names stand.
struct OutputDirectory {
    std::string directory;        // the directory's path, that names are appended to
    File turn;                    // the turn taken at the name (lock_for_rename)
    uint32_t turn_waited_ms = 0;  // what the run's tries for a turn have waited so far
};

struct Output {
    OutputDirectory place;
    std::string target;    // in the directory: the name that the new file replaces
    std::string new_name;  // in the directory: the new file's own name, once it is made
};

}  // namespace platform

namespace win32 {

// The one mapping of Windows error codes to I/O codes (errors.cpp).
io_status io_code(DWORD error);

// The I/O code of the failure that the last call left.
inline io_status failure() {
    return io_code(GetLastError());
}

inline HANDLE handle_of(platform::File file) {
    return reinterpret_cast<HANDLE>(file.handle);
}

// The owner of a handle just opened, none where the open failed (with the
// last error as it left it).
inline platform::OwnedFile owned(HANDLE h) {
    return platform::OwnedFile(platform::File{reinterpret_cast<intptr_t>(h)});
}

// Another program may have the file open; like POSIX, that is no obstacle.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ---- names (resolver.cpp) ----

// Names arrive in the ANSI code page, as the command line handed them over;
// the output's names are kept in UTF-8 (utf8).
std::wstring wide(const std::string& text, UINT code_page = CP_ACP);

// The output's names are kept in UTF-8, which holds every wide name.
std::string utf8(const std::wstring& text);

bool starts_with(const std::wstring& text, const wchar_t* start);

// A name is used as it stands unless its full path is too long for the
// classic calls; then it goes as an extended-length path, which the system
// takes without a length limit but also without any clean-up, so it is made
// absolute and tidied here first.
std::wstring long_path(const std::wstring& given);

// A name as the user gave it, as the system's calls take it.
std::wstring path_of(const std::string& name);

// The read-only attribute is what marks a file read-only here; it is looked
// at before any open for writing, so that such a file is never touched.
// Directories are refused the same way: they cannot be opened as files.
io_status refused(const std::wstring& path, platform::Access access);

// Asks the open handle again, since the name may have changed hands between
// the look at its attributes and the open.
io_status check_open(HANDLE h, platform::Access access);

}  // namespace win32
