#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PrivateSessionBus.hpp"

namespace sayloom::test {

struct SecretServiceSessionOptions {
    /// False: the daemon starts with no keyring but its in-memory session
    /// one, as a desktop's D-Bus-activated gnome-keyring where no key was
    /// ever stored; storing an item in the default collection then asks the
    /// user (through the system prompter) to create a keyring.
    bool loginKeyring = true;
};

/// A private D-Bus session bus with gnome-keyring-daemon serving the Secret
/// Service, its login keyring unlocked unless the options say otherwise.
/// `DBUS_SESSION_BUS_ADDRESS` of this process points at the bus while it
/// lives, and `DISPLAY` is unset before the bus starts, so that no prompt of
/// the keyring reaches a display. Start it before anything in the process
/// talks to D-Bus: GLib keeps its first session connection.
class SecretServiceSession {
public:
    /// The login keyring's password: what its unlock prompt takes.
    static constexpr const char* loginKeyringPassword = "sayloom-test-password";

    explicit SecretServiceSession(SecretServiceSessionOptions options = {});
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    /// Empty when the service runs; otherwise why it could not start.
    const std::string& failure() const { return failure_; }
    /// The folder that holds the keyring's files.
    const std::filesystem::path& folder() const { return folder_; }
    /// The keyring files the daemon keeps (one per keyring it stores).
    std::vector<std::filesystem::path> keyringFiles() const;
    /// What the daemon wrote on its standard output and error so far.
    std::string daemonOutput() const;
    /// Stops the keyring daemon and starts another over the same keyring
    /// files, which takes the service's name under a new unique name, as a
    /// keyring that restarts; false when it does not come back.
    bool restartKeyring();
    /// As `restartKeyring`, but the new daemon is not given the password, as
    /// a session that logged in without it (an autologin): the login keyring
    /// stays locked until it is unlocked, and until then its items show their
    /// attributes only as hashes, under the generic schema's name.
    bool restartKeyringLocked();

    /// Notes the service as a case finds it, for `restore`.
    void remember();
    /// Puts the service back as `remember` found it, for the next case of the
    /// program: the daemon serving (started again over the same files when a
    /// case stopped it), the login keyring unlocked, and every item made since
    /// deleted. Under CTest each case has a process and a service of its own;
    /// run whole, a program's cases share one. Empty when done; otherwise what
    /// could not be put back.
    std::string restore();
    /// The user unlocks the login keyring some other way than the Secret
    /// Service's prompt (its manager, the login's PAM module). Empty when
    /// done; otherwise why not.
    std::string unlockLoginKeyring() const;

private:
    // Whether a start hands the daemon the password, where the options give a
    // login keyring.
    enum class LoginKeyring { unlocked, locked };
    bool startKeyring(LoginKeyring login = LoginKeyring::unlocked);
    bool serves() const;
    std::optional<std::string> askTheService(const std::string& call) const;
    std::set<std::string> loginItems() const;
    std::optional<bool> loginKeyringLocked() const;

    SecretServiceSessionOptions options_;
    std::filesystem::path folder_;
    std::string address_;
    std::unique_ptr<PrivateSessionBus> bus_;
    pid_t keyring_ = -1;
    std::string failure_;
    bool started_ = false;
    std::set<std::string> remembered_;
};

/// Locks the login keyring of the session's Secret Service, as a desktop does
/// at a screen lock; true when it answered. Unlocking it asks the user, and no
/// prompter runs here: its prompts are dismissed. `restore` unlocks it again.
bool lockTheLoginKeyring();

}  // namespace sayloom::test
