// Names on Windows: the system's file systems ignore letter case themselves
// and have no shared directories of the POSIX kind, so a name is opened as
// given, in the system's wide form and as an extended-length path where it
// is too long for the classic calls.
#include <utility>

#include "win32/internal.hpp"

namespace win32 {

std::wstring wide(const std::string& text, UINT code_page) {
    if (text.empty()) return std::wstring();
    int size = static_cast<int>(text.size());
    int n = MultiByteToWideChar(code_page, 0, text.data(), size, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring result(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(code_page, 0, text.data(), size, result.data(), n);
    return result;
}

bool starts_with(const std::wstring& text, const wchar_t* start) {
    return text.compare(0, wcslen(start), start) == 0;
}

std::wstring long_path(const std::wstring& given) {
    if (given.empty() || starts_with(given, L"\\\\?\\") || starts_with(given, L"\\\\.\\")) {
        return given;
    }
    DWORD n = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (n <= MAX_PATH) return given;
    std::wstring full(n, L'\0');
    DWORD written = GetFullPathNameW(given.c_str(), n, full.data(), nullptr);
    if (written == 0 || written >= n) return given;
    full.resize(written);
    if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    int size = static_cast<int>(text.size());
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string result(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), n, nullptr, nullptr);
    return result;
}

io_status refused(const std::wstring& path, platform::Access access) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return io::ok;  // the open will tell why
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return io::access_denied;
    bool writing = access == platform::Access::read_write;
    if (writing && (attributes & FILE_ATTRIBUTE_READONLY)) return io::access_denied;
    return io::ok;
}

io_status check_open(HANDLE h, platform::Access access) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) {
        // Devices such as NUL have no file information and are no directory.
        return GetFileType(h) == FILE_TYPE_DISK ? failure() : io::ok;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return io::access_denied;
    bool writing = access == platform::Access::read_write;
    if (writing && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) return io::access_denied;
    return io::ok;
}

std::wstring path_of(const std::string& name) {
    return long_path(wide(name));
}

}  // namespace win32

namespace {

using win32::failure;
using win32::handle_of;
using win32::path_of;
using win32::share_all;

io_status open_existing(const std::wstring& path, platform::Access access,
                        platform::OwnedFile* file) {
    io_status code = win32::refused(path, access);
    if (code != 0) return code;
    bool writing = access == platform::Access::read_write;
    DWORD rights = writing ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    HANDLE h = CreateFileW(path.c_str(), rights, share_all, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failure();
    platform::OwnedFile opened = win32::owned(h);
    code = win32::check_open(h, access);
    if (code == io::ok) *file = std::move(opened);
    return code;
}

}  // namespace

namespace platform {

// Windows file systems ignore letter case themselves, so names need no
// look-up of their own here; an open waits on nothing, so a stream opens as
// any file does. Where only a file on disk will do, a pipe or a device such
// as NUL is refused.
io_status open_file(const std::string& name, Access access, FileKind kind, File* file) {
    file->handle = -1;
    OwnedFile opened;
    io_status code = open_existing(path_of(name), access, &opened);
    if (code != io::ok) return code;
    if (kind == FileKind::regular_file && GetFileType(handle_of(opened.get())) != FILE_TYPE_DISK) {
        return io::access_denied;
    }
    *file = opened.release();
    return io::ok;
}

}  // namespace platform
