#define _GNU_SOURCE
/* The floor of one IPC exchange: a bare Unix-socket server that takes one
 * line per connection and writes it back, then closes. One thread, blocking
 * calls, no parsing. Usage: ipc-echo <socket path>; runs until killed. */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    unlink(argv[1]);
    if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 16) != 0) {
        perror("ipc-echo");
        return 1;
    }
    char line[65536];
    for (;;) {
        int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (client < 0) continue;
        size_t have = 0;
        while (have < sizeof line) {
            ssize_t n = read(client, line + have, sizeof line - have);
            if (n <= 0) break;
            have += (size_t)n;
            if (memchr(line + have - (size_t)n, '\n', (size_t)n)) break;
        }
        if (have) (void)!write(client, line, have);
        close(client);
    }
}
