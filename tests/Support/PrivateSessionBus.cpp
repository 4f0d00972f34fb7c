/*
 * Runs a dbus-daemon on a socket in the test's folder and keeps the reason of a failed start as
 * text. The constructor launches the daemon, polls the socket with busAcceptsConnections until a
 * connection goes through, and starts over with a fresh process when none does. An empty failure_
 * stands for success, so the ways out of the constructor that give up leave a reason there.
 */
#include "PrivateSessionBus.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "PeerEnvironment.hpp"

namespace sayloom::test {

namespace {

constexpr auto busStartLimit = std::chrono::seconds(20);
constexpr int busStartAttempts = 3;
const std::filesystem::path busDaemonProgram = "/usr/bin/dbus-daemon";

}  // namespace

PrivateSessionBus::PrivateSessionBus(const std::filesystem::path& folder) {
    const auto socket = folder / "bus";
    address_ = "unix:path=" + socket.string();
    if (!std::filesystem::exists(busDaemonProgram)) {
        failure_ = "dbus-daemon is not installed";
        return;
    }
    // A loaded machine now and then loses a start; each try is a fresh daemon.
    for (int attempt = 1; attempt <= busStartAttempts; ++attempt) {
        std::error_code ignored;
        std::filesystem::remove(socket, ignored);  // a lost try's
        try {
            daemon_ = platform::ChildProcess::launch(
                {.program = busDaemonProgram,
                 .arguments = {"--session", "--nofork", "--nopidfile", "--address=" + address_},
                 .environment = peerEnvironment()});
        } catch (const platform::ChildProcessError& error) {
            failure_ = error.description();
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + busStartLimit;
        bool ready = false;
        // The socket is tried before the clock and the exit status are looked at, so a daemon that
        // answers on the last poll still counts. One that has exited ends the wait at once instead
        // of using up the 20 seconds.
        while (!(ready = busAcceptsConnections(socket)) && std::chrono::steady_clock::now() <= deadline &&
               !daemon_->exitStatus())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (ready) {
            // Drops the reason a lost earlier try left, since running() goes by this text alone.
            failure_.clear();
            return;
        }
        failure_ = "dbus-daemon took no connection at " + socket.string();
        daemon_->terminate();
        if (!daemon_->waitForExit(std::chrono::seconds(5))) daemon_->kill();
        daemon_.reset();
    }
}

bool busAcceptsConnections(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    // The terminating zero must fit too: with the 108 bytes Linux gives sun_path, a path of 107
    // characters passes and one of 108 is refused.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

PrivateSessionBus::~PrivateSessionBus() {
    if (!daemon_) return;
    daemon_->terminate();
    if (!daemon_->waitForExit(std::chrono::seconds(5))) daemon_->kill();
}

}  // namespace sayloom::test
