#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "Base/DispatchQueue.hpp"
#include "GatedSecretStore.hpp"
#include "SettingsStoreHarness.hpp"

// A keychain that answers late, or not in time at all: a keyring locked behind
// its password prompt at login. The store starts without waiting for it
// beyond the keychain's limit, and takes the secrets once they come.

namespace sayloom::test {
namespace {

using namespace std::chrono_literals;
using Keys = std::map<std::string, std::string>;

const Keys keyringItems = {
    {"apiKeys", R"({"OpenAI":"sk-keyringopenai"})"},
    {"groqAPIKey", "gsk_keyringgroq"},
    {"relvaneAccessToken", "jwt-keyring"},
};

constexpr Keychain::Options shortWait{.waitLimit = 200ms};

bool allRead(const SettingsStore& store) {
    for (const char* account : {"apiKeys", "groqAPIKey", "relvaneAccessToken"})
        if (store.secretIsUnread(account)) return false;
    return true;
}

// The keyring answers after the start: its secrets are taken then, keys added
// to the map meanwhile are merged into the keyring's map (not written over
// it), and the Groq key seeds the map as a start would have.
TEST(SettingsStoreWithALateKeychain, AKeyringThatAnswersLateServesTheSession) {
    auto keyring = std::make_shared<GatedSecretStore>(keyringItems, GatedSecretStore::Options{.safetyLimit = 20s});
    SettingsStoreHarness h(keyring, shortWait);
    auto& store = h.makeStore();
    EXPECT_FALSE(allRead(store));
    EXPECT_EQ(store.groqAPIKey.get(), "");
    EXPECT_EQ(h.logLines("Keychain: the Secret Service did not give"),
              std::vector<std::string>{"WARN readSecretsAtStart: Keychain: the Secret Service did not give apiKeys, "
                                       "groqAPIKey, relvaneAccessToken at start; Sayloom starts without waiting for "
                                       "it and reads them when they are first needed"});

    store.apiKeys = Keys{{"DeepInfra", "di-enteredmeanwhile"}};
    keyring->open();
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return allRead(store); }, 60s));
    EXPECT_EQ(store.groqAPIKey.get(), "gsk_keyringgroq");
    EXPECT_EQ(store.relvaneAccessToken.get(), "jwt-keyring");
    const Keys merged = {
        {"OpenAI", "sk-keyringopenai"}, {"DeepInfra", "di-enteredmeanwhile"}, {"Groq", "gsk_keyringgroq"}};
    EXPECT_EQ(store.apiKeys.get(), merged);
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return !h.keychain.isHeldInMemoryOnly("apiKeys"); }, 60s));
    EXPECT_EQ(keyring->item("apiKeys"),
              R"({"DeepInfra":"di-enteredmeanwhile","Groq":"gsk_keyringgroq","OpenAI":"sk-keyringopenai"})");
    EXPECT_EQ(keyring->item("groqAPIKey"), "gsk_keyringgroq");
    const auto log = readFile(h.logFile());
    for (const auto& secret : {"sk-keyringopenai", "gsk_keyringgroq", "jwt-keyring", "di-enteredmeanwhile"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// The calls of the start run out before the keyring answers (the bus's
// time-out): the secrets stay unread until they are needed, and are read then;
// a key the user entered meanwhile is kept.
TEST(SettingsStoreWithALateKeychain, ASecretNotReadAtStartIsReadAgainWhenFirstNeeded) {
    // The start reads three secrets.
    auto keyring = std::make_shared<GatedSecretStore>(
        keyringItems, GatedSecretStore::Options{.safetyLimit = 20s, .callsThatTimeOut = 3});
    SettingsStoreHarness h(keyring, shortWait);
    auto& store = h.makeStore();
    keyring->open();
    // The start's calls fail once the gate opens; nothing is taken from them.
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return keyring->callsArrived() >= 3; }, 60s));
    store.groqAPIKey = "gsk_enteredbytheuser";
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return !h.keychain.isHeldInMemoryOnly("groqAPIKey"); }, 60s));
    // The key's save came after them: their failures are on the main queue.
    platform::MainQueue::drain();
    EXPECT_TRUE(store.secretIsUnread("relvaneAccessToken"));
    EXPECT_EQ(store.relvaneAccessToken.get(), "");

    store.readUnreadSecrets();
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return allRead(store); }, 60s));
    EXPECT_EQ(store.relvaneAccessToken.get(), "jwt-keyring");
    EXPECT_EQ(store.groqAPIKey.get(), "gsk_enteredbytheuser");
    EXPECT_EQ(store.apiKeys.get(), (Keys{{"OpenAI", "sk-keyringopenai"}, {"Groq", "gsk_enteredbytheuser"}}));
}

// A reset while the keyring does not answer returns, and its removals reach
// the keyring once it answers; what the start's reads bring back then is no
// longer taken.
TEST(SettingsStoreWithALateKeychain, AResetWhileTheKeyringDoesNotAnswerRemovesTheSecretsOnceItDoes) {
    auto keyring = std::make_shared<GatedSecretStore>(keyringItems, GatedSecretStore::Options{.safetyLimit = 20s});
    SettingsStoreHarness h(keyring, shortWait);
    auto& store = h.makeStore();
    store.resetAllSettings();
    EXPECT_EQ(keyring->item("groqAPIKey"), "gsk_keyringgroq") << "the keyring has answered nothing yet";
    EXPECT_EQ(h.keychain.read("relvaneAccessToken"), std::nullopt);
    keyring->open();
    ASSERT_TRUE(platform::MainQueue::runUntil(
        [&] {
            return !h.keychain.isHeldInMemoryOnly("apiKeys") && !h.keychain.isHeldInMemoryOnly("relvaneAccessToken");
        },
        60s));
    platform::MainQueue::drain();
    for (const char* account : {"apiKeys", "groqAPIKey", "relvaneAccessToken", "deepinfraAPIKey"})
        EXPECT_EQ(keyring->item(account), std::nullopt) << account;
    EXPECT_TRUE(allRead(store));
    EXPECT_EQ(store.groqAPIKey.get(), "");
    EXPECT_EQ(store.relvaneAccessToken.get(), "");
    EXPECT_TRUE(store.apiKeys.get().empty());
}

}  // namespace
}  // namespace sayloom::test
