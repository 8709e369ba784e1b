/* bench_floor: the system calls that kelvorn makes for one benchmark case and
 * nothing else, as the floor that kelvorn's time is measured against.
 *
 *   bench_floor PROGRAM IPS OUTPUT PROGRAM_READS IPS_READS SPI_BYTES [noflush]
 *
 * It opens the program file and the IPS patch, creates a hidden new file
 * beside OUTPUT, makes PROGRAM_READS and IPS_READS reads of 128 bytes and
 * writes SPI_BYTES in 128-byte writes, spread over one another as evenly as
 * kelvorn's walk spreads them, then closes both inputs, flushes and closes
 * the new file, renames it over OUTPUT and flushes the directory: kelvorn's
 * ending. The counts come from a traced run of kelvorn, so the reads that
 * find the end are made too. What it writes is the program file's bytes;
 * their values cost nothing. With "noflush" the two fsync calls are left out,
 * which measures what they cost.
 *
 * Left out are kelvorn's start-up checks (the names' look-ups and the
 * length query) and its console lines: a few dozen calls whatever the case,
 * part of kelvorn's fixed cost.
 *
 *   bench_floor copy SOURCE OUTPUT [noflush]
 *
 * The floor of ips-apply: SOURCE copied into a hidden new file beside OUTPUT
 * in reads and writes of 128 bytes, the new file flushed and closed, renamed
 * over OUTPUT and the directory flushed, as ips-apply puts its result in
 * place; with "noflush", without the two fsync calls. What ips-apply does
 * beyond it, the patch's records written at their offsets, is what it is
 * measured for.
 *
 *   bench_floor undo PROGRAM SPI LENGTH SPI_READS PROGRAM_READS [noflush]
 *
 * The floor of drasket undoing a patch: the SPI patch's last six bytes read
 * one at a time, then SPI_READS reads of 128 bytes of it from its start and
 * PROGRAM_READS of the program file from its start, spread over one another
 * as evenly as drasket's check spreads them, then the program file cut to
 * LENGTH, flushed and both closed: drasket's reads and its change of length.
 * The counts come from a traced run of drasket. Left out are its start-up,
 * the names' look-ups, the files' state checks and its console lines. With
 * "noflush", without the fsync call. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { block = 128 };

static void fail(const char* what) {
    perror(what);
    exit(1);
}

static long count_argument(const char* text) {
    char* end = NULL;
    long value = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 0) {
        fprintf(stderr, "bench_floor: not a count: %s\n", text);
        exit(2);
    }
    return value;
}

/* Whether the spread of `total` calls over `steps` steps has one at step k. */
static int due(long total, long steps, long k) {
    return (k + 1) * total / steps > k * total / steps;
}

/* The hidden new file beside `output`, named as the programs name it, and
 * its directory. */
static void hidden_beside(const char* output, char* dir, size_t dir_size, char* hidden,
                          size_t hidden_size) {
    const char* slash = strrchr(output, '/');
    const char* base = slash != NULL ? slash + 1 : output;
    snprintf(dir, dir_size, "%.*s", slash != NULL ? (int)(base - output) : 0, output);
    if (dir[0] == '\0') snprintf(dir, dir_size, ".");
    snprintf(hidden, hidden_size, "%.*s.%s.kelvorn-%ld", (int)(base - output), output, base,
             (long)getpid());
}

/* Flushes and closes the new file, renames it over `output` and flushes the
 * directory. */
static void put_in_place(int file, const char* hidden, const char* output, const char* dir,
                         int flush) {
    if (flush && fsync(file) != 0) fail(hidden);
    if (close(file) != 0) fail(hidden);
    if (rename(hidden, output) != 0) fail(output);
    int d = open(dir, O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (d < 0 || (flush && fsync(d) != 0) || close(d) != 0) fail(dir);
}

static int copy_floor(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && strcmp(argv[4], "noflush") == 0)) {
        fprintf(stderr, "usage: bench_floor copy SOURCE OUTPUT [noflush]\n");
        return 2;
    }
    char dir[4096], hidden[4096 + 64];
    hidden_beside(argv[3], dir, sizeof dir, hidden, sizeof hidden);
    int source = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (source < 0) fail(argv[2]);
    int copy = open(hidden, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (copy < 0) fail(hidden);
    unsigned char buffer[block];
    for (;;) {
        ssize_t n = read(source, buffer, block);
        if (n < 0) fail(argv[2]);
        if (n == 0) break;
        if (write(copy, buffer, (size_t)n) != n) fail(hidden);
    }
    if (close(source) != 0) fail(argv[2]);
    put_in_place(copy, hidden, argv[3], dir, argc == 4);
    return 0;
}

static int undo_floor(int argc, char** argv) {
    if (argc != 7 && !(argc == 8 && strcmp(argv[7], "noflush") == 0)) {
        fprintf(stderr,
                "usage: bench_floor undo PROGRAM SPI LENGTH SPI_READS PROGRAM_READS [noflush]\n");
        return 2;
    }
    long length = count_argument(argv[4]);
    long spi_reads = count_argument(argv[5]);
    long program_reads = count_argument(argv[6]);
    int program = open(argv[2], O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (program < 0) fail(argv[2]);
    int spi = open(argv[3], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (spi < 0) fail(argv[3]);
    unsigned char spi_block[block], program_block[block];
    if (lseek(spi, -6, SEEK_END) < 0) fail(argv[3]);
    for (int i = 0; i < 6; i++) {
        if (read(spi, spi_block + i, 1) != 1) fail(argv[3]);
    }
    if (lseek(spi, 0, SEEK_SET) != 0) fail(argv[3]);
    if (lseek(program, 0, SEEK_SET) != 0) fail(argv[2]);
    long steps = spi_reads > program_reads ? spi_reads : program_reads;
    for (long k = 0; k < steps; k++) {
        if (due(spi_reads, steps, k) && read(spi, spi_block, block) < 0) fail(argv[3]);
        if (due(program_reads, steps, k) && read(program, program_block, block) < 0) {
            fail(argv[2]);
        }
    }
    if (ftruncate(program, length) != 0) fail(argv[2]);
    if (argc == 7 && fsync(program) != 0) fail(argv[2]);
    if (close(spi) != 0) fail(argv[3]);
    if (close(program) != 0) fail(argv[2]);
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "copy") == 0) return copy_floor(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "undo") == 0) return undo_floor(argc, argv);
    if (argc != 7 && !(argc == 8 && strcmp(argv[7], "noflush") == 0)) {
        fprintf(stderr,
                "usage: bench_floor PROGRAM IPS OUTPUT PROGRAM_READS IPS_READS SPI_BYTES "
                "[noflush]\n");
        return 2;
    }
    const char* output = argv[3];
    long program_reads = count_argument(argv[4]);
    long ips_reads = count_argument(argv[5]);
    long spi_bytes = count_argument(argv[6]);
    int flush = argc == 7;

    /* The hidden new file and the directory, named the way kelvorn names
     * them. */
    char dir[4096], hidden[4096 + 64];
    const char* slash = strrchr(output, '/');
    const char* base = slash != NULL ? slash + 1 : output;
    snprintf(dir, sizeof dir, "%.*s", slash != NULL ? (int)(base - output) : 0, output);
    if (dir[0] == '\0') strcpy(dir, ".");
    snprintf(hidden, sizeof hidden, "%.*s.%s.kelvorn-%ld", (int)(base - output), output, base,
             (long)getpid());

    int program = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (program < 0) fail(argv[1]);
    int ips = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (ips < 0) fail(argv[2]);
    int spi = open(hidden, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (spi < 0) fail(hidden);

    long spi_writes = (spi_bytes + block - 1) / block;
    long steps = program_reads;
    if (ips_reads > steps) steps = ips_reads;
    if (spi_writes > steps) steps = spi_writes;
    unsigned char program_block[block], ips_block[block];
    memset(program_block, 0, sizeof program_block);
    for (long k = 0; k < steps; k++) {
        if (due(program_reads, steps, k) && read(program, program_block, block) < 0) {
            fail(argv[1]);
        }
        if (due(ips_reads, steps, k) && read(ips, ips_block, block) < 0) fail(argv[2]);
        if (due(spi_writes, steps, k)) {
            size_t count = spi_bytes < block ? (size_t)spi_bytes : block;
            if (write(spi, program_block, count) != (ssize_t)count) fail(hidden);
            spi_bytes -= (long)count;
        }
    }

    if (close(ips) != 0) fail(argv[2]);
    if (close(program) != 0) fail(argv[1]);
    if (flush && fsync(spi) != 0) fail(hidden);
    if (close(spi) != 0) fail(hidden);
    if (rename(hidden, output) != 0) fail(output);
    int d = open(dir, O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (d < 0 || (flush && fsync(d) != 0) || close(d) != 0) fail(dir);
    return 0;
}
