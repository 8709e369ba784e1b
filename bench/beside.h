/* The new file beside an output that the floors write and rename over it,
 * shared by the floors of ips-apply with an OUTPUT. */
#ifndef BENCH_BESIDE_H
#define BENCH_BESIDE_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

_Noreturn static void fail(const char* what) {
    perror(what);
    exit(1);
}

/* A hidden name beside `output` that no other run holds, and the output's
 * directory, which is flushed after the rename. */
static void hidden_beside(const char* output, char* dir, size_t dir_size, char* hidden,
                          size_t hidden_size) {
    const char* slash = strrchr(output, '/');
    const char* base = slash != NULL ? slash + 1 : output;
    snprintf(dir, dir_size, "%.*s", slash != NULL ? (int)(base - output) : 0, output);
    if (dir[0] == '\0') snprintf(dir, dir_size, ".");
    snprintf(hidden, hidden_size, "%.*s.%s.floor-%ld", (int)(base - output), output, base,
             (long)getpid());
}

/* Writes all `size` bytes: one call, unless the kernel takes fewer. */
static void write_all(int file, const unsigned char* bytes, size_t size, const char* name) {
    while (size > 0) {
        ssize_t n = write(file, bytes, size);
        if (n <= 0) fail(name);
        bytes += n;
        size -= (size_t)n;
    }
}

#endif
