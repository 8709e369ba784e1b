// The one mapping of error numbers to I/O codes.
#include "posix/calls.hpp"

namespace sys {

// Sorts an errno value into the I/O code that the platform functions return, usually by way of
// failure() straight after the failed call.
io_status io_code(int error, Op op) {
    switch (error) {
        case 0:
            return io::ok;
        case ENOENT:
            return io::file_not_found;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return io::path_not_found;
        case EMFILE:
        case ENFILE:
            return io::too_many_open_files;
        case EACCES:
        case EPERM:
        case EISDIR:
        case ETXTBSY:
        case EEXIST:
            return io::access_denied;
        case EBADF:
            return io::invalid_handle;
        case ENOSPC:
        // EDQUOT is 122 on Linux, so without its case the default would make it hardware_failure.
        case EDQUOT:
        case EFBIG:
            return io::medium_full;
        case EROFS:
            return io::write_protected;
        case ENXIO:
        case ENODEV:
        case ENOMEDIUM:
            return io::drive_not_ready;
        // sync_file, set_length and close_file pass Op::write too, so their EIO becomes
        // write_fault.
        case EIO:
            return op == Op::read    ? io::read_fault
                   : op == Op::write ? io::write_fault
                                     : io::hardware_failure;
        default:
            // An unlisted number from 1 to 99 keeps its value: EINTR, 4 on Linux, returns as code
            // 4.
            return error >= 1 && error <= 99 ? static_cast<io_status>(error) : io::hardware_failure;
    }
}

}  // namespace sys
