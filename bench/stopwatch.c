/* bench_stopwatch: one command's wall time on the monotonic clock, for the
 * paired rounds of apply.sh, where a date(1) on each side would add two
 * process start-ups to every time.
 *
 *   bench_stopwatch CMD [ARG...]
 *
 * Runs CMD with its standard output on /dev/null (opened before the clock
 * starts) and prints the nanoseconds from just before CMD is started to just
 * after it has ended. Where CMD fails, nothing is printed and its status
 * (128 + the signal where one ended it) is the stopwatch's. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000 + t.tv_nsec;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_stopwatch CMD [ARG...]\n");
        return 2;
    }
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0 ||
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0) {
        perror("bench_stopwatch");
        return 2;
    }
    pid_t child;
    long long start = now_ns();
    int error = posix_spawnp(&child, argv[1], &actions, NULL, argv + 1, environ);
    if (error != 0) {
        fprintf(stderr, "bench_stopwatch: %s cannot be started\n", argv[1]);
        return 127;
    }
    int status;
    while (waitpid(child, &status, 0) < 0) {
    }
    long long end = now_ns();
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
    printf("%lld\n", end - start);
    return 0;
}
