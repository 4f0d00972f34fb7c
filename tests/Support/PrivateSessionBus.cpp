#include "PrivateSessionBus.hpp"

#include <chrono>
#include <thread>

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
                 .environment = platform::processEnvironment()});
        } catch (const platform::ChildProcessError& error) {
            failure_ = error.description();
            return;
        }
        // The daemon makes its socket once it accepts connections; nothing
        // else tells a parent that it is ready.
        const auto deadline = std::chrono::steady_clock::now() + busStartLimit;
        while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() <= deadline &&
               !daemon_->exitStatus())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (std::filesystem::exists(socket)) {
            failure_.clear();
            return;
        }
        failure_ = "dbus-daemon made no socket at " + socket.string();
        daemon_->terminate();
        if (!daemon_->waitForExit(std::chrono::seconds(5))) daemon_->kill();
        daemon_.reset();
    }
}

PrivateSessionBus::~PrivateSessionBus() {
    if (!daemon_) return;
    daemon_->terminate();
    if (!daemon_->waitForExit(std::chrono::seconds(5))) daemon_->kill();
}

}  // namespace sayloom::test
