#include <string>
#include <vector>

#include "SettingsStoreTest.hpp"

namespace sayloom::test {
namespace {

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
