/* apply-floor-mem: ips-apply's in-memory floor, what applying a patch costs
 * with no care for the disk.
 *
 *   apply-floor-mem PATCH TARGET OUTPUT
 *
 * It reads the whole patch and the whole target into memory, applies the
 * records there (data and run-length records, the result growing with zero
 * bytes where a record reaches past its end, and cut to the 3-byte length
 * that may follow the marker where the result is longer), writes the result
 * into a new file beside OUTPUT in one write and renames it over OUTPUT. It
 * flushes nothing and sums nothing: ips-apply with an OUTPUT, which also
 * flushes its result to the disk, is measured against it. */
#include <sys/stat.h>

#include "beside.h"

enum { offset_width = 3, marker = 0x454F46, header_width = 5 };

/* The whole of an open file, read into a buffer with `extra` bytes to spare
 * after it (left as they are), with `*size` set to its length. One byte more
 * lets the read that finds the end come back empty without growing it. */
static unsigned char* read_whole(int file, const char* name, size_t extra, size_t* size) {
    struct stat st;
    if (fstat(file, &st) != 0) fail(name);
    size_t capacity = (size_t)st.st_size + extra + 1, used = 0;
    unsigned char* bytes = malloc(capacity);
    if (bytes == NULL) fail(name);
    for (;;) {
        if (used == capacity) {
            capacity = capacity * 2 + 4096;
            bytes = realloc(bytes, capacity);
            if (bytes == NULL) fail(name);
        }
        ssize_t n = read(file, bytes + used, capacity - used);
        if (n < 0) fail(name);
        if (n == 0) break;
        used += (size_t)n;
    }
    *size = used;
    return bytes;
}

static unsigned long field(const unsigned char* bytes, int width) {
    unsigned long value = 0;
    for (int i = 0; i < width; i++) value = value << 8 | bytes[i];
    return value;
}

_Noreturn static void malformed(const char* patch) {
    fprintf(stderr, "apply-floor-mem: %s is no IPS patch this floor takes\n", patch);
    exit(1);
}

/* One walk over the records: with `result` NULL only the length that the
 * records reach is found; otherwise they are applied to it. Returns the
 * offset of the bytes after the marker. */
static size_t walk(const unsigned char* patch, size_t size, const char* name, unsigned char* result,
                   size_t* reach) {
    size_t at = header_width;
    for (;;) {
        if (size - at < offset_width) malformed(name);
        unsigned long offset = field(patch + at, offset_width);
        at += offset_width;
        if (offset == marker) return at;
        if (size - at < 2) malformed(name);
        size_t count = field(patch + at, 2);
        at += 2;
        int run = count == 0;
        if (run) {
            if (size - at < 3) malformed(name);
            count = field(patch + at, 2);
            at += 2;
        } else if (size - at < count) {
            malformed(name);
        }
        if (offset + count > *reach) *reach = offset + count;
        if (result != NULL && run) memset(result + offset, patch[at], count);
        if (result != NULL && !run) memcpy(result + offset, patch + at, count);
        at += run ? 1 : count;
    }
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: apply-floor-mem PATCH TARGET OUTPUT\n");
        return 2;
    }
    const char *patch_name = argv[1], *target_name = argv[2], *output = argv[3];
    int patch_file = open(patch_name, O_RDONLY | O_CLOEXEC);
    if (patch_file < 0) fail(patch_name);
    size_t patch_size = 0;
    unsigned char* patch = read_whole(patch_file, patch_name, 0, &patch_size);
    if (close(patch_file) != 0) fail(patch_name);
    if (patch_size < header_width || memcmp(patch, "PATCH", header_width) != 0) {
        malformed(patch_name);
    }

    /* The records' reach first, so that the target is read straight into a
     * buffer that holds the whole result. */
    size_t reach = 0;
    size_t tail = walk(patch, patch_size, patch_name, NULL, &reach);
    int target_file = open(target_name, O_RDONLY | O_CLOEXEC);
    if (target_file < 0) fail(target_name);
    struct stat st;
    if (fstat(target_file, &st) != 0) fail(target_name);
    size_t grow = reach > (size_t)st.st_size ? reach - (size_t)st.st_size : 0;
    size_t length = 0;
    unsigned char* result = read_whole(target_file, target_name, grow, &length);
    if (close(target_file) != 0) fail(target_name);
    if (reach > length) {
        memset(result + length, 0, reach - length);
        length = reach;
    }
    walk(patch, patch_size, patch_name, result, &reach);
    if (patch_size - tail == 3 && field(patch + tail, 3) < length) length = field(patch + tail, 3);

    char dir[4096], hidden[4096 + 64];
    hidden_beside(output, dir, sizeof dir, hidden, sizeof hidden);
    int file = open(hidden, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file < 0) fail(hidden);
    write_all(file, result, length, hidden);
    if (close(file) != 0) fail(hidden);
    if (rename(hidden, output) != 0) fail(output);
    return 0;
}
