/* apply-floor-durable: ips-apply's durable floor, what putting a copy of the
 * target safely in place costs with no record written.
 *
 *   apply-floor-durable [--no-flush] TARGET OUTPUT
 *
 * It copies TARGET into a new file beside OUTPUT in the kernel (a clone
 * where the file system shares blocks, else copy_file_range, else reads and
 * writes of 1 MiB where neither is had), flushes the new file, renames it
 * over OUTPUT and flushes the directory. With --no-flush both flushes are
 * left out: the difference is what the flushes alone cost.
 *
 *   apply-floor-durable --write BYTES FILE
 *
 * Writes BYTES bytes into a new file FILE in one write and flushes it: the
 * cost of an undo's own bytes, beside the extra time of a run in place. */
#define _GNU_SOURCE /* copy_file_range */
#include <errno.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "beside.h"

enum { fallback_block = 1 << 20 };

/* The rest of `source` appended to `copy` through user space. */
static void copy_by_blocks(int source, int copy, const char* source_name, const char* copy_name) {
    static unsigned char buffer[fallback_block];
    for (;;) {
        ssize_t n = read(source, buffer, sizeof buffer);
        if (n < 0) fail(source_name);
        if (n == 0) return;
        write_all(copy, buffer, (size_t)n, copy_name);
    }
}

static void copy_in_kernel(int source, int copy, const char* source_name, const char* copy_name) {
    if (ioctl(copy, FICLONE, source) == 0) return;
    for (;;) {
        ssize_t n = copy_file_range(source, NULL, copy, NULL, (size_t)1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) return;
        /* Only before the first byte, where the kernel or the file system
         * has no such copy; the file positions are still at 0 then. */
        if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP) {
            copy_by_blocks(source, copy, source_name, copy_name);
            return;
        }
        fail(copy_name);
    }
}

static int write_floor(const char* count_text, const char* name) {
    char* end = NULL;
    long long count = strtoll(count_text, &end, 10);
    if (*count_text == '\0' || *end != '\0' || count < 0) {
        fprintf(stderr, "apply-floor-durable: not a count: %s\n", count_text);
        return 2;
    }
    unsigned char* bytes = calloc((size_t)count + 1, 1);
    if (bytes == NULL) fail(name);
    int file = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file < 0) fail(name);
    write_all(file, bytes, (size_t)count, name);
    if (fsync(file) != 0 || close(file) != 0) fail(name);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--write") == 0) return write_floor(argv[2], argv[3]);
    int flush = !(argc == 4 && strcmp(argv[1], "--no-flush") == 0);
    if (argc != (flush ? 3 : 4)) {
        fprintf(stderr,
                "usage: apply-floor-durable [--no-flush] TARGET OUTPUT\n"
                "       apply-floor-durable --write BYTES FILE\n");
        return 2;
    }
    const char *target = argv[argc - 2], *output = argv[argc - 1];
    char dir[4096], hidden[4096 + 64];
    hidden_beside(output, dir, sizeof dir, hidden, sizeof hidden);
    int source = open(target, O_RDONLY | O_CLOEXEC);
    if (source < 0) fail(target);
    int copy = open(hidden, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (copy < 0) fail(hidden);
    copy_in_kernel(source, copy, target, hidden);
    if (close(source) != 0) fail(target);
    if (flush && fsync(copy) != 0) fail(hidden);
    if (close(copy) != 0) fail(hidden);
    if (rename(hidden, output) != 0) fail(output);
    int d = open(dir, O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (d < 0 || (flush && fsync(d) != 0) || close(d) != 0) fail(dir);
    return 0;
}
