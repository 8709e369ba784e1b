// Open files on Windows: their reads, writes, states and closes, the
// console, and what a replaced file keeps (ReplaceFileW carries it over).
#include "block_copy.hpp"
#include "win32/internal.hpp"

namespace {

using win32::failure;
using win32::handle_of;
using win32::io_code;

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

}  // namespace

namespace platform {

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

io_status write_block(File file, const uint8_t* data, size_t count, size_t* stored) {
    return write_all(handle_of(file), data, count, stored);
}

io_status write_block_at(File file, uint64_t position, const uint8_t* data, size_t count,
                         size_t* stored) {
    return write_all(handle_of(file), data, count, stored, static_cast<int64_t>(position));
}

io_status copy_blocks(File from, File to, uint8_t* block, size_t size, size_t* held,
                      int64_t* copied) {
    HANDLE out = handle_of(to);
    auto read = [from](uint8_t* data, size_t count, size_t* received) {
        return read_block(from, data, count, received);
    };
    auto write = [out](const uint8_t* data, size_t count, size_t* stored) {
        return write_all(out, data, count, stored);
    };
    return copy_through_block(read, write, block, size, held, copied);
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
    state->positioned = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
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

// Windows has no copy in the system into a file of the program's own
// making: CopyFileEx makes its own file. The program writes the bytes.
io_status share_extents(File, File, bool* shared) {
    *shared = false;
    return io::ok;
}

void find_data(File, int64_t position, int64_t length, int64_t* data, int64_t* hole) {
    *data = position;
    *hole = length;
}

io_status set_length(File file, int64_t length) {
    io_status code = seek(file, static_cast<uint64_t>(length));
    return code != io::ok ? code : set_length_here(file);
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

void OwnedFile::reset(File file) {
    if (file_.handle != -1) CloseHandle(handle_of(file_));
    file_ = file;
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

// ---- what a replaced file keeps ----

// ReplaceFileW does it in rename_if_unchanged.
io_status copy_owner_and_rights(File, File) {
    return io::ok;
}

// A new file has the security settings that its directory hands down.
io_status set_new_file_rights(File) {
    return io::ok;
}

}  // namespace platform
