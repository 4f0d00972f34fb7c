#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Desktop/SecretStore.hpp"
#include "SecretServiceSession.hpp"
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
        if (stays) EXPECT_TRUE(h().keychain.isHeldInMemoryOnly(account)) << account << " stays, counted as removed";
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
