#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Base/Date.hpp"
#include "Base/UserDefaults.hpp"
#include "Desktop/SecretStore.hpp"
#include "SecretServiceSession.hpp"
#include "SecretStoreCalls.hpp"
#include "SettingsStoreTest.hpp"

namespace sayloom::test {
namespace {

using Lines = std::vector<std::string>;

class SettingsStoreSecretTest : public SettingsStoreTest {};

TEST_F(SettingsStoreSecretTest, OlderSecretsMoveFromThePreferencesIntoTheKeychain) {
    h().writePreferences({{"groqAPIKey", "gsk_olderkey123"},
                          {"apiKeys", {{"OpenAI", "sk-olderopenaikey1234"}}},
                          {"relvaneAccessToken", "jwt-older"},
                          {"hotkey", "Ctrl+D"}});
    auto& store = h().makeStore();

    EXPECT_EQ(store.groqAPIKey.get(), "gsk_olderkey123");
    EXPECT_EQ(store.relvaneAccessToken.get(), "jwt-older");
    // The Groq key also joins the map.
    EXPECT_EQ(store.apiKeys.get(),
              (std::map<std::string, std::string>{{"Groq", "gsk_olderkey123"}, {"OpenAI", "sk-olderopenaikey1234"}}));
    EXPECT_EQ(h().secret("groqAPIKey"), "gsk_olderkey123");
    EXPECT_EQ(h().secret("relvaneAccessToken"), "jwt-older");
    EXPECT_EQ(h().secret("apiKeys"), R"({"Groq":"gsk_olderkey123","OpenAI":"sk-olderopenaikey1234"})");
    EXPECT_EQ(h().storedPreferences(), (Json{{"hotkey", "Ctrl+D"}}));

    // The next start reads them from the keychain alone.
    auto& restarted = h().makeStore();
    EXPECT_EQ(restarted.groqAPIKey.get(), "gsk_olderkey123");
    EXPECT_EQ(restarted.relvaneAccessToken.get(), "jwt-older");
    EXPECT_EQ(restarted.apiKeys.get().size(), 2u);
}

// The keychain's value is the one in effect: an older one is never left in
// the clear beside it.
TEST_F(SettingsStoreSecretTest, AKeychainValueWinsOverAnOlderStoredOneWhichGoes) {
    h().keychain.save("groqAPIKey", "gsk_keychainvalue");
    h().writePreferences({{"groqAPIKey", "gsk_olderkey123"}, {"hotkey", "Ctrl+D"}});
    auto& store = h().makeStore();
    EXPECT_EQ(store.groqAPIKey.get(), "gsk_keychainvalue");
    EXPECT_EQ(h().storedPreferences(), (Json{{"hotkey", "Ctrl+D"}}));
}

// Emptied, a secret or the map leaves no item: an empty key or map is a
// removal, never a write (which, on a desktop without a keyring, would ask the
// user to create one).
TEST_F(SettingsStoreSecretTest, AnEmptiedSecretOrMapLeavesNoItem) {
    using Assign = std::function<void(SettingsStore&)>;
    struct Row {
        std::string name;
        std::string account;
        /// The item before; nothing for none, the value then only in memory.
        std::optional<std::string> stored;
        Assign prepare;
        Assign empty;
    };
    const Assign nothing = [](SettingsStore&) {};
    const Assign emptyMap = [](SettingsStore& s) { s.apiKeys = {}; };
    const Assign emptyGroqKey = [](SettingsStore& s) { s.groqAPIKey = ""; };
    const Assign emptyToken = [](SettingsStore& s) { s.relvaneAccessToken = ""; };
    const std::vector<Row> rows = {
        {"a stored map", "apiKeys", R"({"OpenAI":"sk-openaikey12345"})", nothing, emptyMap},
        {"no map", "apiKeys", std::nullopt, nothing, emptyMap},
        {"a stored Groq key", "groqAPIKey", "gsk_emptiedkey", nothing, emptyGroqKey},
        {"a Groq key in memory", "groqAPIKey", std::nullopt,
         [](SettingsStore& s) { s.groqAPIKey.setInitialValue("gsk_inmemory"); }, emptyGroqKey},
        {"a stored token", "relvaneAccessToken", "jwt-emptied", nothing, emptyToken},
        {"a token from the environment", "relvaneAccessToken", std::nullopt,
         [](SettingsStore& s) { s.relvaneAccessToken.setInitialValue("jwt-environment"); }, emptyToken},
    };
    const std::map<std::string, Lines> lines = {
        {"apiKeys", {"INFO apiKeys: Setting changed: API keys updated"}},
        {"groqAPIKey",
         {"INFO groqAPIKey: Setting changed: groqAPIKey updated", "INFO apiKeys: Setting changed: API keys updated"}},
        {"relvaneAccessToken", {"INFO relvaneAccessToken: Setting changed: relvaneAccessToken updated"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        freshHarness();
        if (row.stored) h().keychain.save(row.account, *row.stored);
        ASSERT_EQ(h().secret(row.account), row.stored);
        auto& store = h().makeStore();
        row.prepare(store);
        h().clearLog();
        row.empty(store);
        EXPECT_EQ(h().logLines(), lines.at(row.account));
        EXPECT_EQ(h().secret(row.account), std::nullopt);
        EXPECT_FALSE(h().keychain.isHeldInMemoryOnly(row.account));
    }
}

// Reset All Settings on a locked keyring whose unlock prompt is dismissed
// (here no prompter can run at all): libsecret's clear skips a locked item
// without an error, yet the keys must go. Each one is either gone or still
// held for removal, never counted as removed while it stays.
TEST_F(SettingsStoreSecretTest, AResetOnALockedKeyringNeverCountsTheKeysAsRemoved) {
    const std::map<std::string, std::string> items = {{"groqAPIKey", "gsk_lockedkey123"},
                                                      {"relvaneAccessToken", "jwt-locked"},
                                                      {"apiKeys", R"({"OpenAI":"sk-locked"})"}};
    for (const auto& [account, secret] : items) h().keychain.save(account, secret);
    auto& store = h().makeStore();
    ASSERT_EQ(store.relvaneAccessToken.get(), "jwt-locked");
    ASSERT_TRUE(lockTheLoginKeyring());

    store.resetAllSettings();
    for (const auto& [account, secret] : items) {
        bool stays = true;
        try {
            stays = h().secret(account).has_value();
        } catch (const platform::SecretStoreError& error) {
            EXPECT_EQ(error.code(), platform::SecretStoreError::Code::locked) << account;
        }
        if (stays) {
            EXPECT_TRUE(h().keychain.isHeldInMemoryOnly(account)) << account << " stays, counted as removed";
        }
    }
}

// The keyring keeps whole seconds: an item stored within the second of a
// reset counts as stored before it. Waits for the wall clock to leave
// `second`, which takes under a second.
void waitUntilAfter(std::chrono::sys_seconds second) {
    while (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) <= second)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// What the README tells the user to run to give Sayloom a key.
void storeWithSecretTool(const std::string& service, const std::string& account, const std::string& secret) {
    const std::string command = "printf %s '" + secret + "' | secret-tool store --label='Sayloom: " + account +
                                "' xdg:schema '" + service + "' service '" + service + "' account '" + account + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Reset All Settings on a locked keyring whose unlock prompt is dismissed
// leaves its removals waiting; the user then unlocks the keyring and stores a
// new token with secret-tool. The removals take only the keys the reset
// meant: those stored before it go, the new token stays and is the one in
// effect, whether the keyring is found open later in the run of the reset, at
// the next start, or only after it.
TEST_F(SettingsStoreSecretTest, AResetsWaitingRemovalsKeepATokenStoredAfterTheReset) {
    enum class FoundOpen { laterInTheRun, atTheNextStart, afterTheNextStart };
    const std::pair<const char*, FoundOpen> rows[] = {
        {"found open later in the run of the reset", FoundOpen::laterInTheRun},
        {"found open at the next start", FoundOpen::atTheNextStart},
        {"found open after the next start", FoundOpen::afterTheNextStart},
    };
    const std::map<std::string, std::string> items = {{"groqAPIKey", "gsk_beforereset"},
                                                      {"relvaneAccessToken", "jwt-beforereset"},
                                                      {"apiKeys", R"({"OpenAI":"sk-beforereset"})"}};
    for (const auto& [name, foundOpen] : rows) {
        SCOPED_TRACE(name);
        freshHarness();
        for (const auto& [account, secret] : items) h().keychain.save(account, secret);
        auto& store = h().makeStore();
        ASSERT_TRUE(lockTheLoginKeyring());
        store.resetAllSettings();
        h().settle();
        const auto reset = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        ASSERT_TRUE(h().keychain.isHeldInMemoryOnly("relvaneAccessToken")) << "its prompt was dismissed";

        waitUntilAfter(reset);
        ASSERT_EQ(secretService().unlockLoginKeyring(), "");
        storeWithSecretTool(service(), "relvaneAccessToken", "jwt-afterreset");
        if (foundOpen == FoundOpen::laterInTheRun) {
            store.readUnreadSecrets(Keychain::Prompt::never);
            h().settle();
            EXPECT_EQ(h().keychain.secret("relvaneAccessToken"), "jwt-afterreset");
            EXPECT_FALSE(h().storedPreferences().contains(SettingsStore::pendingKeychainRemovalsKey));
        }
        if (foundOpen == FoundOpen::afterTheNextStart) {
            ASSERT_TRUE(lockTheLoginKeyring());
        }
        auto& restarted = h().restart();
        if (foundOpen == FoundOpen::afterTheNextStart) {
            EXPECT_TRUE(restarted.secretIsUnread("relvaneAccessToken"));
            ASSERT_EQ(secretService().unlockLoginKeyring(), "");
            restarted.readUnreadSecrets(Keychain::Prompt::never);
            h().settle();
        }
        EXPECT_EQ(restarted.relvaneAccessToken.get(), "jwt-afterreset");
        EXPECT_EQ(h().secret("relvaneAccessToken"), "jwt-afterreset");
        EXPECT_EQ(restarted.groqAPIKey.get(), "");
        EXPECT_EQ(h().secret("groqAPIKey"), std::nullopt);
        EXPECT_FALSE(restarted.apiKeys.get().contains("OpenAI"));
        EXPECT_EQ(h().secret("apiKeys").value_or("").find("sk-beforereset"), std::string::npos);
        EXPECT_FALSE(h().storedPreferences().contains(SettingsStore::pendingKeychainRemovalsKey));
    }
}

// What a reset whose removals waited for a locked keyring leaves in the
// preferences: the accounts, and beside them the second it was asked for (an
// older version stored no time). The next start removes what was stored up
// to that second, and keeps and uses what was stored later.
TEST_F(SettingsStoreSecretTest, TheNextStartRemovesOnlyWhatAWaitingResetMeant) {
    using namespace std::chrono_literals;
    struct Row {
        const char* name;
        std::optional<std::chrono::seconds> resetAfterTheItem;
        bool kept;
    };
    const Row rows[] = {
        {"no time stored", std::nullopt, false},
        {"reset an hour before the item was stored", -1h, true},
        {"reset within the item's second", 0s, false},
        {"reset an hour after it", 1h, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        freshHarness();
        h().keychain.save("relvaneAccessToken", "jwt-stored");
        h().settle();
        const auto modified =
            SecretStoreCalls(*platform::SecretStore::make(service())).readAll().modified.at("relvaneAccessToken");
        Json preferences = {{SettingsStore::pendingKeychainRemovalsKey, {"relvaneAccessToken"}}};
        if (row.resetAfterTheItem) {
            const auto reset = (modified + *row.resetAfterTheItem).time_since_epoch().count();
            preferences[SettingsStore::pendingKeychainRemovalsDateKey] =
                platform::UserDefaults::dateValue(platform::Date::fromUnix(static_cast<double>(reset)));
        }
        h().writePreferences(preferences);

        auto& store = h().restart();
        EXPECT_EQ(store.relvaneAccessToken.get(), row.kept ? "jwt-stored" : "");
        EXPECT_EQ(h().secret("relvaneAccessToken"), row.kept ? std::optional<std::string>("jwt-stored") : std::nullopt);
        EXPECT_EQ(h().storedPreferences(), Json::object()) << "taken either way";
    }
}

// The keyring's Unlock calls on the bus while it lives, as dbus-monitor
// sees them.
class UnlockCalls {
public:
    explicit UnlockCalls(const fs::path& folder) : log_(folder / "unlock-calls.log") {
        const std::string command =
            "dbus-monitor --session \"type='method_call',member='Unlock'\" "
            "\"type='method_call',member='Ping'\" > '" +
            log_.string() + "' 2>&1 & echo $! > '" + log_.string() + ".pid'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        // Watching once its own name has been given it.
        awaitText("NameAcquired");
    }
    ~UnlockCalls() { std::system(("kill $(cat '" + log_.string() + ".pid')").c_str()); }
    /// The calls made so far: the bus hands the monitor its messages in
    /// order, so once it has seen a call made now it has seen every earlier one.
    int count() const {
        EXPECT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                              "/org/freedesktop/secrets org.freedesktop.DBus.Peer.Ping >/dev/null"),
                  0);
        awaitText("member=Ping");
        const auto seen = text();
        int calls = 0;
        for (auto at = seen.find("member=Unlock"); at != std::string::npos; at = seen.find("member=Unlock", at + 1))
            ++calls;
        return calls;
    }

private:
    // The shell makes the file as it starts the monitor, after it returns.
    std::string text() const { return fs::exists(log_) ? readFile(log_) : std::string(); }
    // A safety limit for a monitor that never starts, not a measurement.
    void awaitText(const std::string& needle) const {
        for (int tick = 0; tick < 400 && text().find(needle) == std::string::npos; ++tick)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    fs::path log_;
};

// A locked keyring holding three keys, its unlock prompt dismissed (here no
// prompter can run at all): the start asks it to unlock once for all of
// them, not once per key.
TEST_F(SettingsStoreSecretTest, ALockedKeyringIsAskedToUnlockOnceForAllKeys) {
    for (const auto& [account, secret] : std::map<std::string, std::string>{
             {"groqAPIKey", "gsk_lockedkey123"}, {"relvaneAccessToken", "jwt-locked"}, {"apiKeys", "{}"}})
        h().keychain.save(account, secret);
    h().makeStore();
    h().releaseStore();
    ASSERT_TRUE(lockTheLoginKeyring());
    UnlockCalls unlocks(h().home.path());
    auto& store = h().makeStore();
    EXPECT_EQ(store.relvaneAccessToken.get(), "");
    EXPECT_EQ(unlocks.count(), 1);
}

// A key given while the keyring is locked since the last read: the write is
// refused, never answered with an unlock prompt of its own (the press that
// stops a take may have just given it), and the key waits in memory.
TEST_F(SettingsStoreSecretTest, AWriteToALockedKeyringNeverAsksToUnlockIt) {
    auto& store = h().makeStore();
    ASSERT_TRUE(lockTheLoginKeyring());
    UnlockCalls unlocks(h().home.path());
    store.relvaneAccessToken = "jwt-givenwhilelocked";
    h().settle();
    EXPECT_EQ(unlocks.count(), 0);
    EXPECT_TRUE(h().keychain.isHeldInMemoryOnly("relvaneAccessToken"));
    EXPECT_EQ(store.relvaneAccessToken.get(), "jwt-givenwhilelocked");
}

// A map of keys stored by hand with secret-tool that does not parse stays as
// it was typed: the start's seeds never write over it. The item is read
// whole, a NUL byte and what follows it included.
TEST_F(SettingsStoreSecretTest, AMapOfKeysTypedByHandThatDoesNotParseStaysAsTyped) {
    struct Row {
        const char* name;
        std::string typed;
        const char* why;
    };
    const Row rows[] = {
        {"a trailing comma", R"({"OpenAI":"sk-handtyped","DeepInfra":"di-handtyped",})", "it is not JSON"},
        {"a NUL byte and more text",
         std::string(R"({"Groq":"gsk_handtypedgroq"})") + '\0' + R"({"OpenAI":"sk-handtyped"})",
         "it is not JSON (at byte 29)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        freshHarness();
        h().keychain.save("apiKeys", row.typed);
        h().keychain.save("groqAPIKey", "gsk_handtypedgroq");
        h().environment = {{"DEEPINFRA_API_KEY", "di-fromenv"}};
        h().makeStore();
        EXPECT_EQ(h().secret("apiKeys"), row.typed);
        EXPECT_EQ(h().logLines(std::string("Keychain: the item of apiKeys is not used: ") + row.why).size(), 1u)
            << testing::PrintToString(h().logLines());
    }
}

// An item longer than 64 KiB is not read back, so none is written: a stored
// map that a key added at the start would take past that stays as it was,
// the keys added last until Sayloom quits, and the next start reads the map.
TEST_F(SettingsStoreSecretTest, AMapThatWouldNotBeReadBackIsNotWritten) {
    const std::string head = R"({"Groq":"gsk_storedgroqkey","OpenAI":"sk-)";
    for (const std::size_t size :
         {platform::SecretStore::maximumSecretBytes - 1, platform::SecretStore::maximumSecretBytes}) {
        SCOPED_TRACE(size);
        freshHarness();
        const std::string stored = head + std::string(size - head.size() - 2, 'x') + R"("})";
        ASSERT_EQ(stored.size(), size);
        h().keychain.save("apiKeys", stored);
        h().environment = {{"DEEPINFRA_API_KEY", "di-fromenv"}};
        auto& store = h().makeStore();
        EXPECT_EQ(store.apiKeys.get().size(), 3u);
        EXPECT_EQ(store.apiKeys.get().at("DeepInfra"), "di-fromenv");
        EXPECT_EQ(h().secret("apiKeys"), stored);
        const auto warnings = h().logLines("Keychain: could not save apiKeys: it is longer than 64 KiB");
        ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(h().logLines());
        EXPECT_EQ(warnings[0].rfind("WARN", 0), 0u) << warnings[0];

        auto& next = h().restart();
        EXPECT_TRUE(h().logLines("Keychain: the item of apiKeys is not used").empty())
            << testing::PrintToString(h().logLines());
        EXPECT_FALSE(next.secretIsUnread("apiKeys"));
        EXPECT_EQ(next.apiKeys.get().at("Groq"), "gsk_storedgroqkey");
    }
}

TEST_F(SettingsStoreSecretTest, AfterAScriptedRunNeitherThePreferencesNorTheLogHoldAKey) {
    const std::vector<std::string> secrets = {"gsk_scriptedgroqkey42", "sk-scriptedopenaikey42", "jwt-scripted-token",
                                              "gsk_olderstoredkey42"};
    h().writePreferences({{"groqAPIKey", secrets[3]}});
    h().environment = {{"DEEPINFRA_API_KEY", "di-envkey-42"}};
    auto& store = h().makeStore();
    store.groqAPIKey = secrets[0];
    auto keys = store.apiKeys.get();
    keys["OpenAI"] = secrets[1];
    store.apiKeys = keys;
    store.relvaneAccessToken = secrets[2];
    store.hotkey = "Ctrl+K";
    store.vocabulary = "Kubernetes";
    store.resetAllSettings();
    store.groqAPIKey = secrets[0];
    h().releaseStore();

    EXPECT_EQ(h().secret("groqAPIKey"), secrets[0]);
    EXPECT_FALSE(h().logLines().empty());
    for (const auto& secret : secrets) {
        EXPECT_FALSE(anyFileContains(h().home.path() / ".config", secret)) << secret;
        EXPECT_EQ(readFile(h().logFile()).find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(readFile(h().logFile()).find("di-envkey-42"), std::string::npos);
}

}  // namespace
}  // namespace sayloom::test
