#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/NotificationCenter.hpp"
#include "Base/UserDefaults.hpp"
#include "Desktop/SecretStore.hpp"
#include "SecretStoreCalls.hpp"
#include "Security/Keychain.hpp"
#include "Settings/SettingsStore.hpp"
#include "TempHome.hpp"

namespace sayloom::test {

namespace fs = std::filesystem;
using platform::Json;

/// The application-support folder of the whole test program. The cloud
/// catalogue's location is fixed by its first use in a process, so every case
/// shares this folder and puts the catalogue files in the state it needs.
const fs::path& programSupportFolder();

/// One notification as a case sees it: the name and, when the object is an
/// `int`, its value.
struct PostedNotification {
    std::string name;
    std::optional<int> count;
    friend bool operator==(const PostedNotification&, const PostedNotification&) = default;
};

/// Everything a settings store of one case works with: a fresh home folder and
/// preferences domain, a keychain over `secrets`, a notification centre that
/// records every post, a fixed microphone list (or the sound server's), and a
/// clean "app.log".
class SettingsStoreHarness {
public:
    explicit SettingsStoreHarness(std::shared_ptr<platform::SecretStore> secrets);
    ~SettingsStoreHarness();

    TempHome home;
    Keychain keychain;
    platform::NotificationCenter center;
    std::vector<PostedNotification> posted;
    /// Variables of the store's environment on top of the test's.
    platform::EnvironmentMap environment;
    /// The microphone list; nothing for the sound server's.
    std::optional<std::vector<AudioInputDevice>> devices = AudioInputDevice::devicesFrom({});
    bool localEnginesCanRun = false;
    std::shared_ptr<platform::LoginItem> loginItem;

    fs::path preferencesFile() const;
    void writePreferences(const Json& values) const;
    /// The domain as a second reader sees it on disk.
    Json storedPreferences() const;
    platform::UserDefaults& defaults() { return *defaults_; }

    /// Makes the store and waits until the keychain has settled (it has
    /// answered the start's read and taken what it was given), unless told
    /// not to, for a keychain whose answers the case holds back.
    SettingsStore& makeStore(bool settle = true);
    /// Turns the main loop until the keychain has settled.
    void settle();
    /// Sayloom quits and starts again: a new store over the same preferences
    /// and secret service, with a new keychain (what the last one held in
    /// memory is gone). Settles unless told not to.
    SettingsStore& restart(bool settle = true);
    SettingsStore& store() { return *store_; }
    void releaseStore() { store_.reset(); }

    /// The lines of "app.log" since the case began, each as
    /// "<LEVEL> <function>: <message>".
    std::vector<std::string> logLines() const;
    /// Only the lines whose message begins with `prefix`.
    std::vector<std::string> logLines(const std::string& prefix) const;
    void clearLog() const;
    fs::path logFile() const { return programSupportFolder() / "Logs" / "app.log"; }

    /// A secret service item of this case's keychain, read directly once
    /// the keychain has settled.
    std::optional<std::string> secret(const std::string& account) {
        settle();
        return SecretStoreCalls(*secrets_).read(account);
    }

    /// A keychain service name no other case uses.
    static std::string uniqueService();

private:
    std::shared_ptr<platform::SecretStore> secrets_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    std::unique_ptr<SettingsStore> store_;
    // The keychain after a restart, in place of `keychain`.
    std::unique_ptr<Keychain> restarted_;
    platform::NotificationCenter::Observation observation_;
};

/// Whether some file under `folder` holds `needle`.
bool anyFileContains(const fs::path& folder, const std::string& needle);

}  // namespace sayloom::test
