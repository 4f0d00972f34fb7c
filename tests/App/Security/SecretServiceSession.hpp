#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "PrivateSessionBus.hpp"

namespace sayloom::test {

/// A private D-Bus session bus with gnome-keyring-daemon serving the Secret
/// Service, its login keyring unlocked. `DBUS_SESSION_BUS_ADDRESS` of this
/// process points at the bus while it lives. Start it before anything in the
/// process talks to D-Bus: GLib keeps its first session connection.
class SecretServiceSession {
public:
    SecretServiceSession();
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    /// Empty when the service runs; otherwise why it could not start.
    const std::string& failure() const { return failure_; }
    /// The folder that holds the keyring's files.
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::string address_;
    std::unique_ptr<PrivateSessionBus> bus_;
    pid_t keyring_ = -1;
    std::string failure_;
};

}  // namespace sayloom::test
