// The platform interface on Windows.
// rand_s, the C runtime's door to the system's random source, is declared
// only when asked for before the first include of <stdlib.h>.
#ifndef _CRT_RAND_S
#define _CRT_RAND_S
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cwctype>
#include <string>

#include "platform.hpp"

// Some MinGW runtimes expand wildcards in the arguments at start-up unless
// told not to; names are taken exactly as typed, as everywhere else.
extern "C" {
int _dowildcard = 0;
}

namespace {

// The one mapping of Windows error codes to I/O codes.
io_status io_code(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS:
            return io::ok;
        case ERROR_FILE_NOT_FOUND:
            return io::file_not_found;
        case ERROR_PATH_NOT_FOUND:
            return io::path_not_found;
        case ERROR_TOO_MANY_OPEN_FILES:
            return io::too_many_open_files;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return io::access_denied;
        case ERROR_INVALID_HANDLE:
            return io::invalid_handle;
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_DISK_FULL:
            return io::medium_full;
        default:
            // Faults of the device or medium: the run of Windows errors from
            // ERROR_WRITE_PROTECT (19) to ERROR_GEN_FAILURE (31) maps in
            // order onto the I/O codes 150 to 162.
            if (error >= ERROR_WRITE_PROTECT && error <= ERROR_GEN_FAILURE) {
                return static_cast<io_status>(io::write_protected + (error - ERROR_WRITE_PROTECT));
            }
            // Status 1 is the refusals' own, so ERROR_INVALID_FUNCTION does
            // not keep its number.
            return error >= 2 && error <= 99 ? static_cast<io_status>(error) : io::hardware_failure;
    }
}

io_status failure() {
    return io_code(GetLastError());
}

HANDLE handle_of(platform::File file) {
    return reinterpret_cast<HANDLE>(file.handle);
}

// Names arrive in the ANSI code page, as the command line handed them over;
// the output's names are kept in UTF-8 (utf8).
std::wstring wide(const std::string& text, UINT code_page = CP_ACP) {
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

// A name is used as it stands unless its full path is too long for the
// classic calls; then it goes as an extended-length path, which the system
// takes without a length limit but also without any clean-up, so it is made
// absolute and tidied here first.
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

std::wstring path_of(const std::string& name) {
    return long_path(wide(name));
}

// The output's names are kept in UTF-8, which holds every wide name.
std::string utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    int size = static_cast<int>(text.size());
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string result(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), n, nullptr, nullptr);
    return result;
}

// A file of the output's directory, by its name there.
std::wstring in_directory(const platform::Output& output, const std::string& name) {
    return long_path(wide(output.place.directory + name, CP_UTF8));
}

// The read-only attribute is what marks a file read-only here; it is looked
// at before any open for writing, so that such a file is never touched.
// Directories are refused the same way: they cannot be opened as files.
io_status refused(const std::wstring& path, platform::Access access) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return io::ok;  // the open will tell why
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return io::access_denied;
    bool writing = access == platform::Access::read_write;
    if (writing && (attributes & FILE_ATTRIBUTE_READONLY)) return io::access_denied;
    return io::ok;
}

// Another program may have the file open; like POSIX, that is no obstacle.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Asks the open handle again, since the name may have changed hands between
// the look at its attributes and the open.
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

io_status open_existing(const std::wstring& path, platform::Access access, platform::File* file) {
    io_status code = refused(path, access);
    if (code != 0) return code;
    bool writing = access == platform::Access::read_write;
    DWORD rights = writing ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    HANDLE h = CreateFileW(path.c_str(), rights, share_all, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failure();
    code = check_open(h, access);
    if (code != 0) {
        CloseHandle(h);
        return code;
    }
    file->handle = reinterpret_cast<intptr_t>(h);
    return io::ok;
}

// Only a file on disk; a pipe or a device such as NUL is refused.
io_status open_regular(const std::wstring& path, platform::Access access, platform::File* file) {
    io_status code = open_existing(path, access, file);
    if (code != io::ok || GetFileType(handle_of(*file)) == FILE_TYPE_DISK) return code;
    CloseHandle(handle_of(*file));
    file->handle = -1;
    return io::access_denied;
}

// ---- the output, replaced whole ----

// The path that an open handle reached, links followed; `path` itself when
// the system cannot tell.
std::wstring final_path(HANDLE h, const std::wstring& path) {
    DWORD n = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED);
    if (n == 0) return path;
    std::wstring full(n, L'\0');
    DWORD written = GetFinalPathNameByHandleW(h, full.data(), n, FILE_NAME_NORMALIZED);
    if (written == 0 || written >= n) return path;
    full.resize(written);
    return full;
}

// The new file goes beside `target`, the file it is to replace.
void replace_beside(const std::wstring& target, platform::Output* output) {
    size_t cut = target.find_last_of(L"\\/:");
    size_t base_at = cut == std::wstring::npos ? 0 : cut + 1;
    output->place.directory = utf8(target.substr(0, base_at));
    output->target = utf8(target.substr(base_at));
    output->replacing = true;
}

// A file on disk, or nothing yet, is replaced through a new file beside it
// (beside the file a link leads to); anything else (a device such as NUL, a
// pipe) is written directly. The attributes are looked at first, so that a
// file marked read-only is never opened for writing.
io_status find_output(const std::wstring& path, platform::Output* output) {
    // No file can take an empty name.
    if (path.empty()) return io::file_not_found;
    io_status code = refused(path, platform::Access::read_write);
    if (code != io::ok) return code;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) return io_code(error);
        replace_beside(path, output);
        return io::ok;
    }
    code = check_open(h, platform::Access::read_write);
    if (code == io::ok && GetFileType(h) != FILE_TYPE_DISK) {
        output->file.handle = reinterpret_cast<intptr_t>(h);
        return io::ok;
    }
    std::wstring target = final_path(h, path);
    CloseHandle(h);
    if (code != io::ok) return code;
    replace_beside(target, output);
    return io::ok;
}

// Another program (a virus scanner, an indexer, an editor) may have the file
// open for a moment; the rename is tried again for about two seconds.
bool in_use_elsewhere(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

// ReplaceFileW carries the old file's attributes and security settings over
// to the new one, as far as it may: what it cannot carry is no reason to give
// up. When it reports that it removed the old file but could not rename the
// new one, only the plain move is left to finish the job.
DWORD replace_once(const std::wstring& from, const std::wstring& to, bool over_existing) {
    DWORD flags = REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS;
    if (over_existing && ReplaceFileW(to.c_str(), from.c_str(), nullptr, flags, nullptr, nullptr)) {
        return ERROR_SUCCESS;
    }
    DWORD error = over_existing ? GetLastError() : ERROR_FILE_NOT_FOUND;
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_UNABLE_TO_MOVE_REPLACEMENT) return error;
    DWORD move = MOVEFILE_WRITE_THROUGH;
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT) move |= MOVEFILE_REPLACE_EXISTING;
    return MoveFileExW(from.c_str(), to.c_str(), move) ? ERROR_SUCCESS : GetLastError();
}

// WriteFile takes a 32-bit count; larger requests go in pieces.
// Writes at the file pointer, or at `position` when it is not negative: a
// synchronous handle writes at the offset given and moves its file pointer
// past the bytes written.
io_status write_all(HANDLE h, const uint8_t* data, size_t count, size_t* stored,
                    int64_t position = -1) {
    *stored = 0;
    while (*stored < count) {
        size_t rest = count - *stored;
        DWORD piece = rest > 0x40000000 ? 0x40000000 : static_cast<DWORD>(rest);
        OVERLAPPED where = {};
        if (position >= 0) {
            uint64_t at = static_cast<uint64_t>(position) + *stored;
            where.Offset = static_cast<DWORD>(at);
            where.OffsetHigh = static_cast<DWORD>(at >> 32);
        }
        DWORD n = 0;
        if (!WriteFile(h, data + *stored, piece, &n, position >= 0 ? &where : nullptr)) {
            return failure();
        }
        if (n == 0) break;
        *stored += n;
    }
    return io::ok;
}

// ---- the console events that end a run ----

void (*interrupt_callback)() = nullptr;

// Taken by the main thread while it changes what the event handler reads,
// and by the handler from its start to the end of the process. Initialised
// statically, so it is ready before anything runs.
SRWLOCK handler_lock = SRWLOCK_INIT;
// The main thread's count of defer_signals without its allow_signals.
int deferred = 0;

// Set by the first event's handler: the cleanup is that handler's alone.
std::atomic<bool> ending{false};

// Runs on a thread of its own that the system starts for each event. Once
// the main thread holds the signals back, it waits here until the process
// ends; the closing of the console ends it anyway after a few seconds. An
// event that comes while the first one's cleanup runs waits for the end that
// the first one makes: returning would let the system end the process
// halfway through that cleanup.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    if (ending.exchange(true)) {
        for (;;) Sleep(INFINITE);
    }
    AcquireSRWLockExclusive(&handler_lock);
    if (interrupt_callback != nullptr) interrupt_callback();
    ExitProcess(255);
}

void (*abort_callback)() = nullptr;

// The C runtime's abort() calls this on the thread that aborts, and ends the
// process with status 3 once it returns. The console handler's thread may
// run its cleanup meanwhile: the pending output is removed by one of them.
void on_abort_signal(int) {
    if (abort_callback != nullptr) abort_callback();
}

// ---- a window that closes with the run ----

// The status of a run that waits for a key: closing the window or Ctrl+C
// meanwhile ends it with that status, since its work is done.
UINT closing_status = 0;

BOOL WINAPI on_event_while_waiting(DWORD) {
    ExitProcess(closing_status);
}

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// Started from Explorer (a double-click, or files dropped on the program),
// the program is alone in a console made for it, which closes when it ends,
// before anyone has read it. A window shared with a shell or a script, and a
// run whose input or output is redirected, are never held open.
bool window_closes_with_run() {
    DWORD attached[2];
    if (GetConsoleProcessList(attached, 2) != 1) return false;
    return is_console(GetStdHandle(STD_INPUT_HANDLE)) &&
           is_console(GetStdHandle(STD_OUTPUT_HANDLE));
}

void wait_for_key(UINT status) {
    closing_status = status;
    SetConsoleCtrlHandler(on_console_event, FALSE);
    SetConsoleCtrlHandler(on_event_while_waiting, TRUE);
    static const char prompt[] = "\r\nPress a key to close this window.\r\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), prompt, sizeof prompt - 1, &written, nullptr);
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    // Keys pressed during the run do not count: the user has not seen the
    // result yet.
    FlushConsoleInputBuffer(in);
    INPUT_RECORD record;
    DWORD read = 0;
    while (ReadConsoleInputW(in, &record, 1, &read) != 0) {
        if (read == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
    }
}

}  // namespace

namespace platform {

// Windows file systems ignore letter case themselves, so names need no
// look-up of their own here; an open waits on nothing, so a stream opens as
// any file does.
io_status open_file(const std::string& name, Access access, FileKind kind, File* file) {
    file->handle = -1;
    std::wstring path = path_of(name);
    if (kind == FileKind::regular_file) return open_regular(path, access, file);
    return open_existing(path, access, file);
}

io_status open_output(const std::string& name, Output* output) {
    *output = Output();
    return find_output(path_of(name), output);
}

io_status create_new_file(Output* output, bool* taken) {
    HANDLE h =
        CreateFileW(in_directory(*output, output->new_name).c_str(), GENERIC_READ | GENERIC_WRITE,
                    share_all, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    *taken =
        h == INVALID_HANDLE_VALUE && (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS);
    if (h == INVALID_HANDLE_VALUE) return io_code(error);
    output->file.handle = reinterpret_cast<intptr_t>(h);
    return io::ok;
}

// FlushFileBuffers needs write access to the file it flushes.
io_status reopen_new_file(Output* output) {
    HANDLE h =
        CreateFileW(in_directory(*output, output->new_name).c_str(), GENERIC_READ | GENERIC_WRITE,
                    share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failure();
    output->file.handle = reinterpret_cast<intptr_t>(h);
    return io::ok;
}

// A mutex named after the target's full path, letter case folded as the file
// systems fold it: the system drops it with the last handle, so that a run
// that ends any way leaves nothing behind, and one that ended without
// releasing it hands it on as abandoned, which is as good as released.
io_status take_turn(Output* output, bool* given) {
    *given = false;
    std::wstring path = in_directory(*output, output->target);
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    DWORD written = n == 0 ? 0 : GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    full.resize(written == 0 || written >= n ? 0 : written);
    if (full.empty()) full = path;
    for (wchar_t& c : full) c = static_cast<wchar_t>(towupper(c));
    uint64_t hash = 14695981039346656037ull;
    for (wchar_t c : full) hash = (hash ^ static_cast<uint16_t>(c)) * 1099511628211ull;
    std::wstring name = L"Local\\kelvorn-turn-";
    for (int shift = 60; shift >= 0; shift -= 4) name += L"0123456789abcdef"[(hash >> shift) & 0xF];
    HANDLE turn = CreateMutexW(nullptr, FALSE, name.c_str());
    if (turn == nullptr) return failure();
    // Nobody can make the run wait for long: the wait of all its tries is
    // bounded.
    uint32_t left = turn_wait_ms - std::min(output->place.turn_waited_ms, turn_wait_ms);
    ULONGLONG began = GetTickCount64();
    DWORD waited = WaitForSingleObject(turn, left);
    output->place.turn_waited_ms +=
        static_cast<uint32_t>(std::min<ULONGLONG>(GetTickCount64() - began, turn_wait_ms));
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        output->place.turn.handle = reinterpret_cast<intptr_t>(turn);
        *given = true;
        return io::ok;
    }
    io_status code = waited == WAIT_TIMEOUT ? io::ok : failure();
    CloseHandle(turn);
    return code;
}

void give_back_turn(Output* output) {
    if (output->place.turn.handle == -1) return;
    HANDLE turn = handle_of(output->place.turn);
    ReleaseMutex(turn);
    CloseHandle(turn);
    output->place.turn.handle = -1;
}

// The file is open with FILE_SHARE_DELETE, so it goes even while open: the
// system removes it when the last handle closes, at the latest at the exit.
void remove_new_file(const Output& output) {
    DeleteFileW(in_directory(output, output.new_name).c_str());
}

io_status open_replaced(const Output& output, Holding* holding, File* old) {
    old->handle = -1;
    *holding = Holding::nothing;
    HANDLE h = CreateFileW(in_directory(output, output.target).c_str(), GENERIC_READ, share_all,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? io::ok : io_code(error);
    }
    BY_HANDLE_FILE_INFORMATION info;
    bool disk_file = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                     (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    *holding = disk_file ? Holding::regular_file : Holding::other;
    old->handle = reinterpret_cast<intptr_t>(h);
    return io::ok;
}

// ReplaceFileW does it in put_in_place.
io_status take_over(File, File) {
    return io::ok;
}

// A new file has the security settings that its directory hands down.
io_status give_rights(File) {
    return io::ok;
}

// Whether `path` still names the file of that identity, with its length and
// times as they were.
bool still_names(const std::wstring& path, const FileState& replaced) {
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    FileState now;
    bool same = file_state(File{reinterpret_cast<intptr_t>(h)}, &now) == io::ok && now == replaced;
    CloseHandle(h);
    return same;
}

// Whether nothing at all is under `path`.
bool names_nothing(const std::wstring& path) {
    DWORD error = GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
    return error == ERROR_FILE_NOT_FOUND;
}

// ReplaceFileW where a file is replaced, after a second look that it is the
// one compared; MoveFileExW with write-through for a new name, which fails
// rather than replace what came there meanwhile.
io_status put_in_place(const Output& output, const FileState* replaced, bool* changed) {
    std::wstring from = in_directory(output, output.new_name);
    std::wstring to = in_directory(output, output.target);
    *changed = replaced != nullptr ? !still_names(to, *replaced) : !names_nothing(to);
    if (*changed) return io::ok;
    bool over_existing = replaced != nullptr;
    // From a rename that succeeds on, the run ends with its own lines.
    defer_signals();
    DWORD error = replace_once(from, to, over_existing);
    for (int waited = 0; in_use_elsewhere(error) && waited < 2000; waited += 50) {
        Sleep(50);
        error = replace_once(from, to, over_existing);
    }
    if (error == ERROR_SUCCESS) defer_signals_until_exit();
    allow_signals();
    *changed = !over_existing && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS);
    return *changed ? io::ok : io_code(error);
}

// The turn goes back; the output's file is its own.
void close_output(Output* output) {
    give_back_turn(output);
}

// The system's generator, 32 bits at a time; where it fails, the time,
// the process, a count of the calls and an address mixed instead.
uint64_t random_bits() {
    unsigned int high = 0, low = 0;
    if (rand_s(&high) == 0 && rand_s(&low) == 0) return (uint64_t{high} << 32) | low;
    static uint64_t calls = 0;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    uint64_t x = mix_bits(static_cast<uint64_t>(now.QuadPart));
    x = mix_bits(x ^ ((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime));
    x = mix_bits(x ^ GetCurrentProcessId());
    x = mix_bits(x ^ ++calls);
    return mix_bits(x ^ reinterpret_cast<uintptr_t>(&calls));
}

io_status read_block(File file, uint8_t* data, size_t count, size_t* received) {
    *received = 0;
    DWORD piece = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    DWORD n = 0;
    if (!ReadFile(handle_of(file), data, piece, &n, nullptr)) {
        // A pipe whose writer has gone is at its end, not broken.
        DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return io::ok;
        return io_code(error);
    }
    *received = n;
    return io::ok;
}

io_status write_block(File file, const uint8_t* data, size_t count, size_t* stored) {
    return write_all(handle_of(file), data, count, stored);
}

io_status write_block_at(File file, uint64_t position, const uint8_t* data, size_t count,
                         size_t* stored) {
    return write_all(handle_of(file), data, count, stored, static_cast<int64_t>(position));
}

io_status copy_blocks(File from, File to, uint8_t* block, size_t size, size_t* held,
                      int64_t* copied) {
    *copied = 0;
    for (;;) {
        size_t received = 0;
        io_status code = read_block(from, block + *held, size - *held, &received);
        if (code != io::ok) return code;
        if (received == 0) return io::ok;
        *held += received;
        *copied += static_cast<int64_t>(received);
        if (*held < size) continue;
        *held = 0;
        size_t stored = 0;
        code = write_all(handle_of(to), block, size, &stored);
        if (code != io::ok) return code;
        if (stored < size) return io::medium_full;
    }
}

io_status seek(File file, uint64_t position) {
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(position);
    if (!SetFilePointerEx(handle_of(file), distance, nullptr, FILE_BEGIN)) return failure();
    return io::ok;
}

// The length comes first, from the one call that answers for any handle; a
// pipe or a device (NUL) has no file information, and its identity and
// times stay 0. The change time, which any change of the file sets, comes
// from a call of its own; a file system that keeps none gives 0, and the
// other fields still tell.
io_status file_state(File file, FileState* state) {
    *state = FileState();
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_of(file), &size)) return failure();
    state->length = size.QuadPart;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(file), &info)) {
        return GetFileType(handle_of(file)) == FILE_TYPE_DISK ? failure() : io::ok;
    }
    state->volume = info.dwVolumeSerialNumber;
    state->index = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    state->modified =
        static_cast<int64_t>(static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                             info.ftLastWriteTime.dwLowDateTime);
    FILE_BASIC_INFO basic;
    state->changed =
        GetFileInformationByHandleEx(handle_of(file), FileBasicInfo, &basic, sizeof basic)
            ? basic.ChangeTime.QuadPart
            : 0;
    return io::ok;
}

// Lengthening leaves the new bytes reading as zeros.
io_status set_length_here(File file) {
    if (!SetEndOfFile(handle_of(file))) return failure();
    return io::ok;
}

io_status sync_file(File file) {
    if (!FlushFileBuffers(handle_of(file))) return failure();
    return io::ok;
}

io_status close_file(File file) {
    if (!CloseHandle(handle_of(file))) return failure();
    return io::ok;
}

bool console_is_device() {
    return GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR;
}

// The bytes go out as they are: the programs write their own CR LF.
io_status console_write(const uint8_t* data, size_t count, size_t* stored) {
    return write_all(GetStdHandle(STD_OUTPUT_HANDLE), data, count, stored);
}

// Files get handles that are never taken for the standard ones.
io_status fill_standard_descriptors() {
    return io::ok;
}

void catch_interrupt(void (*on_interrupt)(), void (*on_abort)()) {
    interrupt_callback = on_interrupt;
    abort_callback = on_abort;
    SetConsoleCtrlHandler(on_console_event, TRUE);
    signal(SIGABRT, on_abort_signal);
}

void defer_signals() {
    if (deferred++ == 0) AcquireSRWLockExclusive(&handler_lock);
}

void allow_signals() {
    if (--deferred == 0) ReleaseSRWLockExclusive(&handler_lock);
}

void defer_signals_until_exit() {
    defer_signals();
}

// The process ends with the lock taken, so that a handler started now
// cannot end it with another status.
void exit_process(int status) {
    defer_signals_until_exit();
    if (window_closes_with_run()) wait_for_key(static_cast<UINT>(status));
    ExitProcess(static_cast<UINT>(status));
}

// ---- a file of the run's own beside the output ----

// A synchronous handle reads at the offset given and moves its file pointer
// past the bytes read.
io_status read_block_at(File file, uint64_t position, uint8_t* data, size_t count,
                        size_t* received) {
    *received = 0;
    DWORD piece = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(position);
    where.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD n = 0;
    if (!ReadFile(handle_of(file), data, piece, &n, &where)) {
        DWORD error = GetLastError();
        return error == ERROR_HANDLE_EOF ? io::ok : io_code(error);
    }
    *received = n;
    return io::ok;
}

// The directory is a path here; the turn stays the output's.
io_status keep_place(const Output& output, SideFile* side) {
    side->place.directory = output.place.directory;
    side->place.turn.handle = -1;
    return io::ok;
}

void release_place(SideFile*) {}

std::wstring side_path(const SideFile& side, const std::string& name) {
    return long_path(wide(side.place.directory + name, CP_UTF8));
}

io_status create_side_file(SideFile* side, bool* taken) {
    Output beside;
    beside.place = side->place;
    beside.new_name = side->name;
    io_status code = create_new_file(&beside, taken);
    if (code != io::ok) return code;
    side->file = beside.file;
    code = file_state(side->file, &side->identity);
    if (code != io::ok) {
        DeleteFileW(side_path(*side, side->name).c_str());
        CloseHandle(handle_of(side->file));
        side->file.handle = -1;
    }
    return code;
}

// The file systems ignore letter case themselves, and the move without
// MOVEFILE_REPLACE_EXISTING fails on any entry of the name.
io_status claim_name(SideFile* side, const std::string& name, bool* taken) {
    *taken = false;
    std::wstring from = side_path(*side, side->name), to = side_path(*side, name);
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        DWORD error = GetLastError();
        *taken = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
        return *taken ? io::ok : io_code(error);
    }
    side->name = name;
    return io::ok;
}

// The side file has been written since its identity was taken: only the
// identity tells that the name still leads to it.
void remove_side_file(const SideFile& side) {
    std::wstring path = side_path(side, side.name);
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    FileState now;
    bool ours = file_state(File{reinterpret_cast<intptr_t>(h)}, &now) == io::ok &&
                now.same_file_as(side.identity);
    CloseHandle(h);
    if (ours) DeleteFileW(path.c_str());
}

bool new_file_pending(const Output& output) {
    return GetFileAttributesW(in_directory(output, output.new_name).c_str()) !=
           INVALID_FILE_ATTRIBUTES;
}

// The directory is kept as the path that the system gave for the file;
// shown without the prefix of an extended-length path.
std::string directory_shown(const SideFile& side, const std::string& typed) {
    std::wstring kept = wide(side.place.directory, CP_UTF8);
    if (starts_with(kept, L"\\\\?\\UNC\\")) {
        kept = L"\\\\" + kept.substr(8);
    } else if (starts_with(kept, L"\\\\?\\")) {
        kept = kept.substr(4);
    }
    std::wstring given = wide(typed.empty() ? std::string(".\\") : typed);
    DWORD n = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    DWORD written = n == 0 ? 0 : GetFullPathNameW(given.c_str(), n, full.data(), nullptr);
    full.resize(written == 0 || written >= n ? 0 : written);
    if (!full.empty() && full.back() != L'\\') full += L'\\';
    if (!kept.empty() && kept.back() != L'\\') kept += L'\\';
    if (CompareStringOrdinal(full.c_str(), -1, kept.c_str(), -1, TRUE) == CSTR_EQUAL) return typed;
    std::string shown;
    int size = static_cast<int>(kept.size());
    int m = WideCharToMultiByte(CP_ACP, 0, kept.data(), size, nullptr, 0, nullptr, nullptr);
    if (m <= 0) return typed;
    shown.resize(static_cast<size_t>(m));
    WideCharToMultiByte(CP_ACP, 0, kept.data(), size, shown.data(), m, nullptr, nullptr);
    return shown;
}

}  // namespace platform
