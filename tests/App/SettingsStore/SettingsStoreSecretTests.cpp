#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

TEST_F(SettingsStoreSecretTest, AKeychainValueWinsOverAnOlderStoredOneWhichStays) {
    h().keychain.save("groqAPIKey", "gsk_keychainvalue");
    h().writePreferences({{"groqAPIKey", "gsk_olderkey123"}});
    auto& store = h().makeStore();
    EXPECT_EQ(store.groqAPIKey.get(), "gsk_keychainvalue");
    EXPECT_EQ(h().storedPreferences()["groqAPIKey"], "gsk_olderkey123");
}

// Emptied, a secret makes no item where none is stored (on a desktop without
// a keyring that would ask the user to create one); an empty key replaces a
// stored one, which reads as an empty key rather than none; an empty map
// reads as no map, so its item goes.
TEST_F(SettingsStoreSecretTest, AnEmptiedSecretMakesNoItemAndAnEmptiedMapRemovesItsOwn) {
    using Assign = std::function<void(SettingsStore&)>;
    struct Row {
        std::string name;
        std::string account;
        /// The item before; nothing for none, the value then only in memory.
        std::optional<std::string> stored;
        Assign prepare;
        Assign empty;
        std::optional<std::string> after;
    };
    const Assign nothing = [](SettingsStore&) {};
    const Assign emptyMap = [](SettingsStore& s) { s.apiKeys = {}; };
    const Assign emptyGroqKey = [](SettingsStore& s) { s.groqAPIKey = ""; };
    const Assign emptyToken = [](SettingsStore& s) { s.relvaneAccessToken = ""; };
    const std::vector<Row> rows = {
        {"a stored map", "apiKeys", R"({"OpenAI":"sk-openaikey12345"})", nothing, emptyMap, std::nullopt},
        {"no map", "apiKeys", std::nullopt, nothing, emptyMap, std::nullopt},
        {"a stored Groq key", "groqAPIKey", "gsk_emptiedkey", nothing, emptyGroqKey, ""},
        {"a Groq key in memory", "groqAPIKey", std::nullopt,
         [](SettingsStore& s) { s.groqAPIKey.setInitialValue("gsk_inmemory"); }, emptyGroqKey, std::nullopt},
        {"a stored token", "relvaneAccessToken", "jwt-emptied", nothing, emptyToken, ""},
        {"a token from the environment", "relvaneAccessToken", std::nullopt,
         [](SettingsStore& s) { s.relvaneAccessToken.setInitialValue("jwt-environment"); }, emptyToken, std::nullopt},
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
        EXPECT_EQ(h().secret(row.account), row.after);
        EXPECT_FALSE(h().keychain.isHeldInMemoryOnly(row.account));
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
