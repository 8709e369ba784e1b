// The output replaced whole on Windows: a new file made beside the name,
// the turn at the name, the last look and ReplaceFileW; and a file of the
// run's own beside the output.
#include <algorithm>
#include <cwctype>
#include <string>
#include <utility>

#include "win32/internal.hpp"

namespace {

using platform::OwnedFile;
using win32::failure;
using win32::handle_of;
using win32::io_code;
using win32::long_path;
using win32::owned;
using win32::path_of;
using win32::share_all;
using win32::starts_with;
using win32::utf8;
using win32::wide;

// A file of the output's directory, by its name there.
std::wstring in_directory(const platform::Output& output, const std::string& name) {
    return long_path(wide(output.place.directory + name, CP_UTF8));
}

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
void replace_beside(const std::wstring& target, platform::OutputOwner* output) {
    size_t cut = target.find_last_of(L"\\/:");
    size_t base_at = cut == std::wstring::npos ? 0 : cut + 1;
    output->reset(new platform::Output);
    (*output)->place.directory = utf8(target.substr(0, base_at));
    (*output)->target = utf8(target.substr(base_at));
}

// A file on disk, or nothing yet, is replaced through a new file beside it
// (beside the file a link leads to); anything else (a device such as NUL, a
// pipe) is written directly. The attributes are looked at first, so that a
// file marked read-only is never opened for writing.
io_status find_output(const std::wstring& path, platform::OutputOwner* output, OwnedFile* direct) {
    // No file can take an empty name.
    if (path.empty()) return io::file_not_found;
    io_status code = win32::refused(path, platform::Access::read_write);
    if (code != io::ok) return code;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) return io_code(error);
        replace_beside(path, output);
        return io::ok;
    }
    OwnedFile opened = owned(h);
    code = win32::check_open(h, platform::Access::read_write);
    if (code == io::ok && GetFileType(h) != FILE_TYPE_DISK) {
        *direct = std::move(opened);
        return io::ok;
    }
    std::wstring target = final_path(h, path);
    opened.reset();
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

// What `path` names now, a link not followed; false where nothing can be
// looked at there.
bool state_under(const std::wstring& path, platform::FileState* now) {
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    OwnedFile looked = owned(h);
    return platform::file_state(looked.get(), now) == io::ok;
}

// Whether `path` still names the file of that identity, with its length and
// times as they were.
bool still_names(const std::wstring& path, const platform::FileState& replaced) {
    platform::FileState now;
    return state_under(path, &now) && now == replaced;
}

// Whether nothing at all is under `path`.
bool names_nothing(const std::wstring& path) {
    DWORD error = GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
    return error == ERROR_FILE_NOT_FOUND;
}

std::wstring side_path(const platform::SideFile& side, const std::string& name) {
    return long_path(wide(side.place->directory + name, CP_UTF8));
}

// The exclusive create of a new file beside the output, the output's own and
// the side file's.
io_status create_exclusively(const std::wstring& path, OwnedFile* file, bool* taken) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    *taken =
        h == INVALID_HANDLE_VALUE && (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS);
    if (h == INVALID_HANDLE_VALUE) return io_code(error);
    *file = owned(h);
    return io::ok;
}

}  // namespace

namespace platform {

void OutputDelete::operator()(Output* output) const {
    close_output(output);
    delete output;
}

void OutputDirectoryDelete::operator()(OutputDirectory* place) const {
    delete place;
}

io_status open_output(const std::string& name, OutputOwner* output, OwnedFile* direct) {
    output->reset();
    return find_output(path_of(name), output, direct);
}

const std::string& target_name(const Output& output) {
    return output.target;
}

io_status create_new_file(Output* output, const std::string& new_name, OwnedFile* file,
                          bool* taken) {
    io_status code = create_exclusively(in_directory(*output, new_name), file, taken);
    if (code == io::ok) output->new_name = new_name;
    return code;
}

// FlushFileBuffers needs write access to the file it flushes.
io_status reopen_new_file(const Output& output, OwnedFile* file) {
    HANDLE h =
        CreateFileW(in_directory(output, output.new_name).c_str(), GENERIC_READ | GENERIC_WRITE,
                    share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failure();
    *file = owned(h);
    return io::ok;
}

// A mutex named after the target's full path, letter case folded as the file
// systems fold it: the system drops it with the last handle, so that a run
// that ends any way leaves nothing behind, and one that ended without
// releasing it hands it on as abandoned, which is as good as released.
io_status lock_for_rename(Output* output, bool* given) {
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

void unlock_after_rename(Output* output) {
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

io_status open_under_name(const Output& output, NameHolds* holding, File* old) {
    old->handle = -1;
    *holding = NameHolds::nothing;
    HANDLE h = CreateFileW(in_directory(output, output.target).c_str(), GENERIC_READ, share_all,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? io::ok : io_code(error);
    }
    OwnedFile opened = owned(h);
    BY_HANDLE_FILE_INFORMATION info;
    bool disk_file = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                     (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    *holding = disk_file ? NameHolds::regular_file : NameHolds::other;
    if (*holding == NameHolds::regular_file) *old = opened.release();
    return io::ok;
}

// ReplaceFileW where a file is replaced, after a second look that it is the
// one compared; MoveFileExW with write-through for a new name, which fails
// rather than replace what came there meanwhile.
io_status rename_if_unchanged(const Output& output, const FileState* replaced, bool* changed) {
    std::wstring from = in_directory(output, output.new_name);
    std::wstring to = in_directory(output, output.target);
    *changed = replaced != nullptr ? !still_names(to, *replaced) : !names_nothing(to);
    if (*changed) return io::ok;
    bool over_existing = replaced != nullptr;
    // From a rename that succeeds on, the run ends with its own lines: the
    // signals stay deferred until the exit, by a second defer that nothing
    // allows.
    defer_signals();
    DWORD error = replace_once(from, to, over_existing);
    for (int waited = 0; in_use_elsewhere(error) && waited < 2000; waited += 50) {
        Sleep(50);
        error = replace_once(from, to, over_existing);
    }
    if (error == ERROR_SUCCESS) defer_signals();
    allow_signals();
    *changed = !over_existing && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS);
    return *changed ? io::ok : io_code(error);
}

// The turn goes back; the output's file is its own.
void close_output(Output* output) {
    unlock_after_rename(output);
}

// ---- a file of the run's own beside the output ----

// The directory is a path here; the turn stays the output's.
io_status keep_place(const Output& output, SideFile* side) {
    side->place.reset(new OutputDirectory);
    side->place->directory = output.place.directory;
    return io::ok;
}

void release_place(SideFile* side) {
    side->place.reset();
}

// The output's own exclusive create, in the side file's directory.
io_status create_side_file(SideFile* side, bool* taken) {
    OwnedFile made;
    io_status code = create_exclusively(side_path(*side, side->name), &made, taken);
    if (code == io::ok) code = file_state(made.get(), &side->identity);
    if (code == io::ok) {
        side->file = made.release();
    } else if (made.is_open()) {
        DeleteFileW(side_path(*side, side->name).c_str());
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

void remove_side_file(const SideFile& side) {
    if (!side.place) return;
    // Written since its identity was taken: only the identity tells that
    // the name still leads to it.
    std::wstring path = side_path(side, side.name);
    platform::FileState now;
    if (state_under(path, &now) && now.same_file_as(side.identity)) DeleteFileW(path.c_str());
}

bool new_file_pending(const Output& output) {
    return GetFileAttributesW(in_directory(output, output.new_name).c_str()) !=
           INVALID_FILE_ATTRIBUTES;
}

// The directory is kept as the path that the system gave for the file;
// shown without the prefix of an extended-length path.
std::string directory_shown(const SideFile& side, const std::string& typed) {
    std::wstring kept = wide(side.place->directory, CP_UTF8);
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
