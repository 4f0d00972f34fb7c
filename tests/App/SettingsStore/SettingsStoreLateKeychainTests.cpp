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

// A read that failed or found the item locked (its unlock prompt dismissed)
// says nothing of what is stored: the key stays unread, the map is not written
// over, and both are read again when next needed, until the keyring gives
// them; keys entered meanwhile are merged into the stored map.
TEST(SettingsStoreWithALateKeychain, AKeyOrMapThatCouldNotBeReadIsNeverWrittenOver) {
    const auto storedMap = R"({"DeepInfra":"di-keyring","OpenAI":"sk-keyringopenai"})";
    for (const auto code : {platform::SecretStoreError::Code::failed, platform::SecretStoreError::Code::locked}) {
        SCOPED_TRACE(static_cast<int>(code));
        Keys items = keyringItems;
        items["apiKeys"] = storedMap;
        auto keyring = std::make_shared<GatedSecretStore>(
            items, GatedSecretStore::Options{.safetyLimit = 20s,
                                             .unreadable = {{"apiKeys", code}, {"relvaneAccessToken", code}}});
        keyring->open();
        SettingsStoreHarness h(keyring, shortWait);
        auto& store = h.makeStore();
        EXPECT_TRUE(store.secretIsUnread("apiKeys"));
        EXPECT_TRUE(store.secretIsUnread("relvaneAccessToken"));
        EXPECT_EQ(store.relvaneAccessToken.get(), "");
        EXPECT_EQ(store.groqAPIKey.get(), "gsk_keyringgroq");
        EXPECT_EQ(store.apiKeys.get(), (Keys{{"Groq", "gsk_keyringgroq"}})) << "seeded in memory only";
        store.apiKeys = Keys{{"Groq", "gsk_keyringgroq"}, {"Anthropic", "sk-ant-enteredmeanwhile"}};

        // Still unreadable when next needed: still unread, still not written.
        store.readUnreadSecrets();
        platform::MainQueue::runFor(300ms);
        EXPECT_TRUE(store.secretIsUnread("apiKeys"));
        EXPECT_EQ(keyring->item("apiKeys"), storedMap);
        EXPECT_TRUE(h.logLines("Keychain: read ").empty()) << "nothing was read";

        keyring->unlock();
        store.readUnreadSecrets();
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return allRead(store); }, 60s));
        EXPECT_EQ(store.relvaneAccessToken.get(), "jwt-keyring");
        const Keys merged = {{"Anthropic", "sk-ant-enteredmeanwhile"},
                             {"DeepInfra", "di-keyring"},
                             {"Groq", "gsk_keyringgroq"},
                             {"OpenAI", "sk-keyringopenai"}};
        EXPECT_EQ(store.apiKeys.get(), merged);
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return !h.keychain.isHeldInMemoryOnly("apiKeys"); }, 60s));
        EXPECT_EQ(keyring->item("apiKeys"),
                  R"({"Anthropic":"sk-ant-enteredmeanwhile","DeepInfra":"di-keyring","Groq":"gsk_keyringgroq",)"
                  R"("OpenAI":"sk-keyringopenai"})");
        if (code == platform::SecretStoreError::Code::locked) {
            EXPECT_FALSE(h.logLines("Keychain: could not read relvaneAccessToken: the keyring is locked").empty());
        }
    }
}

// Reset All Settings while the keyring lets its calls run out of time: the
// removals it refused reach it the next time it answers.
TEST(SettingsStoreWithALateKeychain, RemovalsTheKeyringRefusedReachItOnceItAnswers) {
    // The start's first read and the reset's four removals run out of time
    // (the start's other reads are answered from memory once the reset has
    // removed their accounts); the removal of the emptied map is answered.
    auto keyring = std::make_shared<GatedSecretStore>(
        keyringItems, GatedSecretStore::Options{.safetyLimit = 20s, .callsThatTimeOut = 5});
    SettingsStoreHarness h(keyring, shortWait);
    auto& store = h.makeStore();
    store.resetAllSettings();
    keyring->open();
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return keyring->callsArrived() >= 6; }, 60s))
        << keyring->callsArrived();
    store.readUnreadSecrets();
    ASSERT_TRUE(platform::MainQueue::runUntil(
        [&] {
            return !h.keychain.isHeldInMemoryOnly("relvaneAccessToken") && !h.keychain.isHeldInMemoryOnly("apiKeys") &&
                   !h.keychain.isHeldInMemoryOnly("groqAPIKey");
        },
        60s));
    EXPECT_EQ(keyring->item("relvaneAccessToken"), std::nullopt);
    EXPECT_EQ(keyring->item("deepinfraAPIKey"), std::nullopt);
    EXPECT_NE(keyring->item("groqAPIKey"), "gsk_keyringgroq");
    EXPECT_EQ(store.relvaneAccessToken.get(), "");
}

// A secret an older version kept in the preferences leaves them once the
// keychain holds it: when the keychain takes it after the start has stopped
// waiting (its unlock prompt), and at a later start that finds it there.
TEST(SettingsStoreWithALateKeychain, AnOlderSecretLeavesThePreferencesOnceTheKeychainHoldsIt) {
    {
        auto keyring = std::make_shared<GatedSecretStore>(
            Keys{}, GatedSecretStore::Options{.safetyLimit = 20s, .holdReads = false});
        SettingsStoreHarness h(keyring, shortWait);
        h.writePreferences({{"relvaneAccessToken", "jwt-older"}, {"hotkey", "Ctrl+D"}});
        auto& store = h.makeStore();
        EXPECT_EQ(store.relvaneAccessToken.get(), "jwt-older");
        EXPECT_TRUE(h.storedPreferences().contains("relvaneAccessToken")) << "the keychain has not taken it";
        keyring->open();
        ASSERT_TRUE(
            platform::MainQueue::runUntil([&] { return !h.storedPreferences().contains("relvaneAccessToken"); }, 60s));
        EXPECT_EQ(keyring->item("relvaneAccessToken"), "jwt-older");
        EXPECT_EQ(h.storedPreferences(), (Json{{"hotkey", "Ctrl+D"}}));
    }
    {
        auto keyring = std::make_shared<GatedSecretStore>(
            Keys{{"relvaneAccessToken", "jwt-older"}, {"apiKeys", R"({"Groq":"gsk_k","OpenAI":"sk-older"})"}},
            GatedSecretStore::Options{.safetyLimit = 20s});
        keyring->open();
        SettingsStoreHarness h(keyring, shortWait);
        h.writePreferences({{"relvaneAccessToken", "jwt-older"}, {"apiKeys", {{"OpenAI", "sk-older"}}}});
        auto& store = h.makeStore();
        EXPECT_EQ(store.relvaneAccessToken.get(), "jwt-older");
        EXPECT_EQ(h.storedPreferences(), Json::object());
    }
}

}  // namespace
}  // namespace sayloom::test
