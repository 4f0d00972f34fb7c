#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Base/ChildProcess.hpp"

namespace sayloom::test {

/// A private D-Bus session bus (`dbus-daemon --session`) for one test: its
/// socket lives in a folder the test owns, nothing is shared with a desktop
/// session, and the daemon is stopped when this goes. Clients connect to
/// `address()`; a child process is pointed at it through
/// `DBUS_SESSION_BUS_ADDRESS`.
///
/// Made and destroyed on one thread; `address()` may be read from any.
class PrivateSessionBus {
public:
    /// Starts the daemon with its socket "bus" in `folder` (which must exist)
    /// and waits until it takes connections. Never throws: a failure is kept.
    explicit PrivateSessionBus(const std::filesystem::path& folder);
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    /// Empty when the bus runs; otherwise why it could not start (no
    /// `dbus-daemon`, or no connection taken in time).
    const std::string& failure() const { return failure_; }
    bool running() const { return failure_.empty(); }
    /// "unix:path=<folder>/bus".
    const std::string& address() const { return address_; }

private:
    std::unique_ptr<platform::ChildProcess> daemon_;
    std::string address_;
    std::string failure_;
};

/// Whether a connection to the Unix socket at `socket` goes through. A bus
/// daemon makes its socket file when it binds, a moment before it listens:
/// only this tells that it is ready.
bool busAcceptsConnections(const std::filesystem::path& socket);

}  // namespace sayloom::test
