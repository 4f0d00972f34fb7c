#include "PrivateSessionBus.hpp"

#include <chrono>
#include <thread>

namespace sayloom::test {

namespace {

constexpr auto busStartLimit = std::chrono::seconds(20);
const std::filesystem::path busDaemonProgram = "/usr/bin/dbus-daemon";

}  // namespace

PrivateSessionBus::PrivateSessionBus(const std::filesystem::path& folder) {
    const auto socket = folder / "bus";
    address_ = "unix:path=" + socket.string();
    if (!std::filesystem::exists(busDaemonProgram)) {
        failure_ = "dbus-daemon is not installed";
        return;
    }
    try {
        daemon_ = platform::ChildProcess::launch(
            {.program = busDaemonProgram,
             .arguments = {"--session", "--nofork", "--nopidfile", "--address=" + address_},
             .environment = platform::processEnvironment()});
    } catch (const platform::ChildProcessError& error) {
        failure_ = error.description();
        return;
    }
    // The daemon makes its socket once it accepts connections; nothing else
    // tells a parent that it is ready.
    const auto deadline = std::chrono::steady_clock::now() + busStartLimit;
    while (!std::filesystem::exists(socket)) {
        if (std::chrono::steady_clock::now() > deadline || daemon_->exitStatus()) {
            failure_ = "dbus-daemon made no socket at " + socket.string();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

PrivateSessionBus::~PrivateSessionBus() {
    if (!daemon_) return;
    daemon_->terminate();
    if (!daemon_->waitForExit(std::chrono::seconds(5))) daemon_->kill();
}

}  // namespace sayloom::test
