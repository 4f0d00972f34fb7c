#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "SettingsStoreHarness.hpp"

namespace sayloom::test {
namespace {

// No session bus at all: no Secret Service answers in this program.
class NoSessionBus : public ::testing::Environment {
public:
    void SetUp() override { ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sayloom-no-bus", 1); }
};

const auto* noSessionBusRegistered = ::testing::AddGlobalTestEnvironment(new NoSessionBus);

TEST(SettingsStoreWithoutKeychain, AnOlderSecretStaysInThePreferencesAndIsUsedForTheRun) {
    SettingsStoreHarness h(platform::SecretStore::make(SettingsStoreHarness::uniqueService()));
    h.writePreferences({{"groqAPIKey", "gsk_olderkey123"}, {"relvaneAccessToken", "jwt-older"}});
    auto& store = h.makeStore();

    EXPECT_EQ(store.groqAPIKey.get(), "gsk_olderkey123");
    EXPECT_EQ(store.relvaneAccessToken.get(), "jwt-older");
    EXPECT_EQ(store.apiKeys.get(), (std::map<std::string, std::string>{{"Groq", "gsk_olderkey123"}}));
    // Nothing is lost: the older values stay where they were.
    const Json stored = h.storedPreferences();
    EXPECT_EQ(stored["groqAPIKey"], "gsk_olderkey123");
    EXPECT_EQ(stored["relvaneAccessToken"], "jwt-older");
    EXPECT_FALSE(stored.contains("apiKeys"));

    // A new key is kept in memory only, never written in the clear.
    store.groqAPIKey = "gsk_newkeyinmemory";
    EXPECT_TRUE(h.keychain.isHeldInMemoryOnly("groqAPIKey"));
    EXPECT_EQ(h.keychain.secret("groqAPIKey"), "gsk_newkeyinmemory");
    EXPECT_FALSE(anyFileContains(h.home.path(), "gsk_newkeyinmemory"));
    EXPECT_EQ(readFile(h.logFile()).find("gsk_newkeyinmemory"), std::string::npos);
    EXPECT_FALSE(h.logLines("Keychain: no Secret Service answers").empty());
}

// Without a Secret Service the older map of keys serves in memory, as the
// older key does (nothing is written anywhere), and one WARN line says why
// the keys are not kept.
TEST(SettingsStoreWithoutKeychain, TheOlderMapServesAndOneLineSaysWhy) {
    SettingsStoreHarness h(platform::SecretStore::make(SettingsStoreHarness::uniqueService()));
    h.writePreferences({{"apiKeys", {{"Groq", "gsk_olderkey123"}, {"OpenAI", "sk-olderopenai"}}}});
    auto& store = h.makeStore();
    EXPECT_EQ(store.apiKeys.get(),
              (std::map<std::string, std::string>{{"Groq", "gsk_olderkey123"}, {"OpenAI", "sk-olderopenai"}}));
    EXPECT_TRUE(h.storedPreferences().contains("apiKeys")) << "nothing is lost";
    std::vector<std::string> warnings;
    for (const auto& line : h.logLines())
        if (line.rfind("WARN", 0) == 0) warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_NE(warnings[0].find("Keychain: no Secret Service answers"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace sayloom::test
