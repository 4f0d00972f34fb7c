// The real IPC server in a process of its own, for the transport's tests that
// measure or limit the server as a whole:
//   ipc-server-peer <socket> [--open-files N] [--address-space-mib N]
// Lowers the given limits, starts a server at <socket> whose handler answers
// each request with its command's name, writes "ready" on standard output and
// serves until standard input ends. Log lines go to standard error.
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "IPC/IPCSocketServer.hpp"

using namespace sayloom;

namespace {

bool lowerLimit(int resource, rlim_t value) {
    rlimit limit{value, value};
    return ::setrlimit(resource, &limit) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        auto value = static_cast<rlim_t>(std::stoull(argv[i + 1]));
        bool lowered = option == "--open-files"          ? lowerLimit(RLIMIT_NOFILE, value)
                       : option == "--address-space-mib" ? lowerLimit(RLIMIT_AS, value * 1024 * 1024)
                                                         : false;
        if (!lowered) {
            std::fprintf(stderr, "cannot apply %s %s: %s\n", argv[i], argv[i + 1], std::strerror(errno));
            return 2;
        }
    }
    IPCSocketServer server(argv[1], [](const IPCRequest& request) {
        return IPCResponse::success(request.id, std::string(rawValue(request.command)));
    });
    server.start();
    std::cout << "ready" << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
}
