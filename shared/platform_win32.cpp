// The platform interface on Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "platform.hpp"

// Some MinGW runtimes expand wildcards in the arguments at start-up unless
// told not to; names are taken exactly as typed, as everywhere else.
extern "C" {
int _dowildcard = 0;
}

namespace {

// The one mapping of Windows error codes to I/O codes.
uint8_t io_code(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS:
            return 0;
        case ERROR_FILE_NOT_FOUND:
            return 2;
        case ERROR_PATH_NOT_FOUND:
            return 3;
        case ERROR_TOO_MANY_OPEN_FILES:
            return 4;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return 5;
        case ERROR_INVALID_HANDLE:
            return 6;
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_DISK_FULL:
            return 101;
        // Faults of the device or medium: 150 plus the fault's place in the
        // run of device errors that begins with ERROR_WRITE_PROTECT.
        case ERROR_WRITE_PROTECT:
            return 150;
        case ERROR_BAD_UNIT:
            return 151;
        case ERROR_NOT_READY:
            return 152;
        case ERROR_BAD_COMMAND:
            return 153;
        case ERROR_CRC:
            return 154;
        case ERROR_BAD_LENGTH:
            return 155;
        case ERROR_SEEK:
            return 156;
        case ERROR_NOT_DOS_DISK:
            return 157;
        case ERROR_SECTOR_NOT_FOUND:
            return 158;
        case ERROR_OUT_OF_PAPER:
            return 159;
        case ERROR_WRITE_FAULT:
            return 160;
        case ERROR_READ_FAULT:
            return 161;
        case ERROR_GEN_FAILURE:
            return 162;
        default:
            return error >= 1 && error <= 99 ? static_cast<uint8_t>(error) : 162;
    }
}

uint8_t failure() {
    return io_code(GetLastError());
}

HANDLE handle_of(platform::File file) {
    return reinterpret_cast<HANDLE>(file.handle);
}

// Names arrive in the ANSI code page, as the command line handed them over.
std::wstring wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    int size = static_cast<int>(text.size());
    int n = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring result(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), size, result.data(), n);
    return result;
}

bool starts_with(const std::wstring& text, const wchar_t* start) {
    return text.compare(0, wcslen(start), start) == 0;
}

// A name is used as it stands unless its full path is too long for the
// classic calls; then it goes as an extended-length path, which the system
// takes without a length limit but also without any clean-up, so it is made
// absolute and tidied here first.
std::wstring path_of(const std::string& name) {
    std::wstring given = wide(name);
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

// The read-only attribute is what marks a file read-only here; it is looked
// at before any open for writing, so that such a file is never touched.
// Directories are refused the same way: they cannot be opened as files.
uint8_t refused(const std::wstring& path, bool refuse_read_only) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;  // the open will tell why
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return 5;
    if (refuse_read_only && (attributes & FILE_ATTRIBUTE_READONLY)) return 5;
    return 0;
}

// Another program may have the file open; like POSIX, that is no obstacle.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Asks the open handle again, since the name may have changed hands between
// the look at its attributes and the open.
uint8_t check_open(HANDLE h, bool refuse_read_only) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) {
        // Devices such as NUL have no file information and are no directory.
        return GetFileType(h) == FILE_TYPE_DISK ? failure() : 0;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 5;
    if (refuse_read_only && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) return 5;
    return 0;
}

uint8_t open_existing(const std::wstring& path, DWORD access, bool refuse_read_only,
                      platform::File* file) {
    uint8_t code = refused(path, refuse_read_only);
    if (code != 0) return code;
    HANDLE h = CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failure();
    code = check_open(h, refuse_read_only);
    if (code != 0) {
        CloseHandle(h);
        return code;
    }
    file->handle = reinterpret_cast<intptr_t>(h);
    return 0;
}

// An existing file is opened as it is and cut afterwards, as on POSIX, so
// that its attributes are looked at before anything of it changes.
uint8_t create(const std::wstring& path, platform::File* file) {
    uint8_t code = refused(path, true);
    if (code != 0) return code;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failure();
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    if (existed) {
        code = check_open(h, true);
        if (code == 0 && GetFileType(h) == FILE_TYPE_DISK && !SetEndOfFile(h)) code = failure();
        if (code != 0) {
            CloseHandle(h);
            return code;
        }
    }
    file->handle = reinterpret_cast<intptr_t>(h);
    return 0;
}

// WriteFile takes a 32-bit count; larger requests go in pieces.
uint8_t write_all(HANDLE h, const uint8_t* data, size_t count, size_t* stored) {
    *stored = 0;
    while (*stored < count) {
        size_t rest = count - *stored;
        DWORD piece = rest > 0x40000000 ? 0x40000000 : static_cast<DWORD>(rest);
        DWORD n = 0;
        if (!WriteFile(h, data + *stored, piece, &n, nullptr)) return failure();
        if (n == 0) break;
        *stored += n;
    }
    return 0;
}

void (*interrupt_callback)() = nullptr;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (interrupt_callback != nullptr) interrupt_callback();
    ExitProcess(255);
}

}  // namespace

namespace platform {

// Windows file systems ignore letter case themselves, so names need no
// look-up of their own here.
uint8_t open_file(const std::string& name, Access access, File* file) {
    file->handle = -1;
    std::wstring path = path_of(name);
    switch (access) {
        case Access::read_only:
            return open_existing(path, GENERIC_READ, false, file);
        case Access::read_write:
            return open_existing(path, GENERIC_READ | GENERIC_WRITE, true, file);
        case Access::create:
            return create(path, file);
    }
    return 162;
}

uint8_t read_block(File file, uint8_t* data, size_t count, size_t* received) {
    *received = 0;
    DWORD piece = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    DWORD n = 0;
    if (!ReadFile(handle_of(file), data, piece, &n, nullptr)) {
        // A pipe whose writer has gone is at its end, not broken.
        DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
        return io_code(error);
    }
    *received = n;
    return 0;
}

uint8_t write_block(File file, const uint8_t* data, size_t count, size_t* stored) {
    return write_all(handle_of(file), data, count, stored);
}

uint8_t seek(File file, uint64_t position) {
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(position);
    if (!SetFilePointerEx(handle_of(file), distance, nullptr, FILE_BEGIN)) return failure();
    return 0;
}

uint8_t file_length(File file, int64_t* length) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_of(file), &size)) return failure();
    *length = size.QuadPart;
    return 0;
}

// Lengthening leaves the new bytes reading as zeros.
uint8_t set_length_here(File file) {
    if (!SetEndOfFile(handle_of(file))) return failure();
    return 0;
}

uint8_t close_file(File file) {
    if (!CloseHandle(handle_of(file))) return failure();
    return 0;
}

// The volume serial number and the file index name a file uniquely while it
// is open, whatever name or link reached it.
bool same_file(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION info[2];
    const std::string* names[2] = {&a, &b};
    for (int i = 0; i < 2; i++) {
        std::wstring path = path_of(*names[i]);
        HANDLE h = CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        BOOL known = GetFileInformationByHandle(h, &info[i]);
        CloseHandle(h);
        if (!known) return false;
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh &&
           info[0].nFileIndexLow == info[1].nFileIndexLow;
}

bool console_is_device() {
    return GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR;
}

// The bytes go out as they are: the programs write their own CR LF.
uint8_t console_write(const uint8_t* data, size_t count, size_t* stored) {
    return write_all(GetStdHandle(STD_OUTPUT_HANDLE), data, count, stored);
}

void catch_interrupt(void (*callback)()) {
    interrupt_callback = callback;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void exit_process(int status) {
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace platform
