// The one mapping of Windows error codes to I/O codes.
#include "win32/internal.hpp"

namespace win32 {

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

}  // namespace win32
