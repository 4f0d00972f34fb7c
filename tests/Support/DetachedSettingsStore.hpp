#pragma once

// Header-only: the support library does not link the application's code; the
// application's test programs that include this do.

#include <memory>
#include <vector>

#include "Base/NotificationCenter.hpp"
#include "Base/UserDefaults.hpp"
#include "Security/Keychain.hpp"
#include "Settings/AudioInputDevice.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom::test {

/// A settings store over the given preferences, keychain and environment,
/// detached from the desktop: no login item, no microphones, and local
/// engines that cannot run, as on any machine without Apple silicon. Every
/// argument must outlive the store.
inline std::shared_ptr<SettingsStore> makeDetachedSettingsStore(platform::UserDefaults& defaults, Keychain& keychain,
                                                                const platform::EnvironmentMap& environment,
                                                                platform::NotificationCenter& center) {
    return std::make_shared<SettingsStore>(SettingsStore::Dependencies{
        .userDefaults = &defaults,
        .keychain = &keychain,
        .environment = std::make_shared<const AppEnvironment>(environment),
        .loginItem = nullptr,
        .availableInputDevices = [] { return std::vector<AudioInputDevice>{}; },
        .canRunLocalEngines = [] { return false; },
        .notificationCenter = &center,
    });
}

}  // namespace sayloom::test
