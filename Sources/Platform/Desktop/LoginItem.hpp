#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace sayloom::platform {

/// Why the login item could not be changed; `what()` is the description.
class LoginItemError : public std::runtime_error {
public:
    explicit LoginItemError(const std::string& description) : std::runtime_error(description) {}
    std::string description() const { return what(); }
};

/// The application's entry among the programs the desktop starts at login, as
/// the application needs it: whether it is there, and putting it there or
/// taking it away. Calls touch the disk on the calling thread; an instance is
/// safe from one thread at a time.
class LoginItem {
public:
    struct Options {
        /// The folder of the session's autostart entries.
        std::filesystem::path autostartDirectory;
        /// The desktop-file id: the entry is "<identifier>.desktop".
        std::string identifier;
        /// The name shown by the desktop's list of startup programs.
        std::string name;
        /// The program the desktop starts.
        std::filesystem::path executable;
    };

    virtual ~LoginItem() = default;

    /// Whether the desktop starts the application at login. An entry that
    /// cannot be read counts as absent.
    virtual bool isEnabled() const = 0;
    /// Puts the entry in place, replacing an earlier one. Throws `LoginItemError`.
    virtual void registerItem() = 0;
    /// Takes the entry away; no entry is no error. Throws `LoginItemError`.
    virtual void unregisterItem() = 0;

    /// The XDG autostart entry ("<autostartDirectory>/<identifier>.desktop"):
    /// counted as enabled when present, unless it says `Hidden=true`.
    static std::shared_ptr<LoginItem> make(Options options);

    /// "autostart" in the XDG configuration folder (`$XDG_CONFIG_HOME` when
    /// absolute, else "~/.config"), as `Paths::xdgConfigHome` gives it.
    static std::filesystem::path autostartDirectory(const std::filesystem::path& xdgConfigHome) {
        return xdgConfigHome / "autostart";
    }
};

}  // namespace sayloom::platform
