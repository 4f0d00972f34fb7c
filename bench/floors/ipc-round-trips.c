/* Times IPC exchanges the way the command-line tool makes them: one
 * connection per request, the line sent, the answer read to its line feed,
 * closed. Usage: ipc-round-trips <socket path> <requests> <line>; prints
 * "p50_us <n> p99_us <n>" over all the requests, after 50 unmeasured ones. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int exchange(const char* path, const char* line, size_t length) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (s < 0 || connect(s, (struct sockaddr*)&address, sizeof address) != 0) return -1;
    if (write(s, line, length) != (ssize_t)length) return close(s), -1;
    char answer[65536];
    size_t have = 0;
    for (;;) {
        ssize_t n = read(s, answer + have, sizeof answer - have);
        if (n <= 0) break;
        have += (size_t)n;
        if (memchr(answer + have - (size_t)n, '\n', (size_t)n) || have == sizeof answer) break;
    }
    close(s);
    return have > 0 && answer[have - 1] == '\n' ? 0 : -1;
}

static int by_value(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const int requests = atoi(argv[2]);
    char line[4096];
    snprintf(line, sizeof line, "%s\n", argv[3]);
    const size_t length = strlen(line);
    for (int i = 0; i < 50; ++i)
        if (exchange(argv[1], line, length) != 0) return fprintf(stderr, "no answer from %s\n", argv[1]), 1;
    double* samples = malloc(sizeof(double) * (size_t)requests);
    for (int i = 0; i < requests; ++i) {
        double start = now_us();
        if (exchange(argv[1], line, length) != 0) return fprintf(stderr, "no answer from %s\n", argv[1]), 1;
        samples[i] = now_us() - start;
    }
    qsort(samples, (size_t)requests, sizeof(double), by_value);
    printf("p50_us %.1f p99_us %.1f\n", samples[requests / 2], samples[requests * 99 / 100]);
    return 0;
}
