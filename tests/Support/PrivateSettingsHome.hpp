#pragma once

// Header-only: the support library does not link the application's code; the
// application's test programs that include this do.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/Environment.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/UserDefaults.hpp"
#include "Desktop/LoginItem.hpp"
#include "MemorySecretStore.hpp"
#include "Security/Keychain.hpp"
#include "Settings/AudioInputDevice.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom::test {

/// What a window test stands on: a private temporary home with the
/// application's support folder inside it, the preferences file of that
/// home, a keychain in memory and a notification center. A test fixture
/// derives from it beside ::testing::Test, calls enterPrivateHome() from
/// SetUp() on the main thread, and uninstalls the environment in TearDown()
/// once what it built over these is gone. The members are the fixture's to
/// use; they are destroyed after everything the fixture itself holds.
class PrivateSettingsHome {
protected:
    /// Adopts the calling thread as the main queue, points the support folder
    /// into the home, installs the home's environment as the application's,
    /// and opens the preferences and a keychain over memory.
    void enterPrivateHome() {
        platform::MainQueue::adoptCurrentThread();
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home_.path() / "support").string());
        AppEnvironment::install(home_.environment());
        paths_ = platform::Paths::from(home_.environment());
        defaults_ = std::make_unique<platform::UserDefaults>(platform::UserDefaults::applicationDomain, paths_);
        keychain_ = std::make_unique<Keychain>(std::make_shared<test::MemorySecretStore>());
    }

    /// The real XDG autostart entry of the application, written into the
    /// given folder, starting a program that does nothing.
    static std::shared_ptr<platform::LoginItem> makeLoginItem(const std::filesystem::path& autostartDirectory) {
        return platform::LoginItem::make({.autostartDirectory = autostartDirectory,
                                          .identifier = "com.tollivar.Sayloom",
                                          .name = "Sayloom",
                                          .executable = "/usr/bin/true"});
    }

    /// A settings store over this home, with the given login item (none
    /// when null) and microphone list; local engines cannot run here.
    std::unique_ptr<SettingsStore> makeSettingsStore(
        std::shared_ptr<platform::LoginItem> loginItem,
        std::function<std::vector<AudioInputDevice>()> availableInputDevices = [] {
            return AudioInputDevice::devicesFrom({});
        }) {
        return std::make_unique<SettingsStore>(SettingsStore::Dependencies{
            .userDefaults = defaults_.get(),
            .keychain = keychain_.get(),
            .environment = std::make_shared<const AppEnvironment>(home_.environment()),
            .loginItem = std::move(loginItem),
            .availableInputDevices = std::move(availableInputDevices),
            .canRunLocalEngines = [] { return false; },
            .notificationCenter = &center_,
        });
    }

    TempHome home_;
    platform::Paths paths_;
    platform::NotificationCenter center_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    std::unique_ptr<Keychain> keychain_;
};

}  // namespace sayloom::test
