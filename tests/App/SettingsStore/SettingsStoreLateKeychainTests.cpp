#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "GatedSecretStore.hpp"
#include "SettingsStoreHarness.hpp"

// A keychain that answers late, fails, or stays locked behind a dismissed
// unlock prompt. The store never waits for it: it takes the secrets once
// they come, and a secret it could not read is never written over.

namespace sayloom::test {
namespace {

using Keys = std::map<std::string, std::string>;
using Code = platform::SecretStoreError::Code;
using Prompt = Keychain::Prompt;
using Kind = GatedSecretStore::Call::Kind;

const Keys keyringItems = {
    {"apiKeys", R"({"OpenAI":"sk-keyringopenai"})"},
    {"groqAPIKey", "gsk_keyringgroq"},
    {"relvaneAccessToken", "jwt-keyring"},
};
const std::set<std::string> allLocked = {"apiKeys", "groqAPIKey", "relvaneAccessToken"};

bool allRead(const SettingsStore& store) {
    for (const char* account : {"apiKeys", "groqAPIKey", "relvaneAccessToken"})
        if (store.secretIsUnread(account)) return false;
    return true;
}

int callsOf(const GatedSecretStore& keyring, Kind kind) {
    return static_cast<int>(std::count_if(keyring.calls().begin(), keyring.calls().end(),
                                          [&](const auto& call) { return call.kind == kind; }));
}

// The keyring answers after the start: its secrets are taken then, keys added
// to the map meanwhile are merged into the keyring's map (not written over
// it), and the Groq key seeds the map as a start would have. The start says
// nothing of keys not read yet: nothing went wrong.
TEST(SettingsStoreWithALateKeychain, AKeyringThatAnswersLateServesTheSession) {
    auto keyring = std::make_shared<GatedSecretStore>(keyringItems);
    SettingsStoreHarness h(keyring);
    auto& store = h.makeStore(false);
    EXPECT_FALSE(allRead(store));
    EXPECT_EQ(store.groqAPIKey.get(), "");
    EXPECT_TRUE(h.logLines("Keychain:").empty());

    store.apiKeys = Keys{{"DeepInfra", "di-enteredmeanwhile"}};
    keyring->answer();
    EXPECT_TRUE(allRead(store));
    EXPECT_EQ(store.groqAPIKey.get(), "gsk_keyringgroq");
    EXPECT_EQ(store.relvaneAccessToken.get(), "jwt-keyring");
    const Keys merged = {
        {"OpenAI", "sk-keyringopenai"}, {"DeepInfra", "di-enteredmeanwhile"}, {"Groq", "gsk_keyringgroq"}};
    EXPECT_EQ(store.apiKeys.get(), merged);
    EXPECT_FALSE(h.keychain.isHeldInMemoryOnly("apiKeys"));
    EXPECT_EQ(keyring->item("apiKeys"),
              R"({"DeepInfra":"di-enteredmeanwhile","Groq":"gsk_keyringgroq","OpenAI":"sk-keyringopenai"})");
    EXPECT_EQ(keyring->item("groqAPIKey"), "gsk_keyringgroq");
    const auto log = readFile(h.logFile());
    for (const auto& secret : {"sk-keyringopenai", "gsk_keyringgroq", "jwt-keyring", "di-enteredmeanwhile"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A locked keyring whose unlock prompt is dismissed: one prompt covers all
// keys; it is raised again only where the user just asked for something that
// needs a key (a press that starts a take, the settings), one at a time; a
// press that stops a take raises none; a change it refused is not sent until
// the keyring is open, and then without a prompt of its own.
TEST(SettingsStoreWithALateKeychain, ALockedKeyringRaisesOnePromptForAllKeysAndOnlyWhenAsked) {
    auto keyring = std::make_shared<GatedSecretStore>(keyringItems, GatedSecretStore::Options{.locked = allLocked});
    SettingsStoreHarness h(keyring);
    auto& store = h.makeStore(false);
    keyring->answer();
    EXPECT_EQ(keyring->prompts(), 1);
    EXPECT_EQ(keyring->calls().size(), 1u);
    EXPECT_FALSE(allRead(store));
    EXPECT_EQ(h.logLines("Keychain: could not read").size(), 1u);

    // Two presses while the prompt is up: no second prompt, none queued.
    store.readUnreadSecrets(Prompt::allowed);
    store.readUnreadSecrets(Prompt::allowed);
    EXPECT_EQ(keyring->waiting(), 1);
    keyring->answer();
    EXPECT_EQ(keyring->prompts(), 2);

    // A key given now is held: sending it would raise a prompt of its own.
    store.groqAPIKey = "gsk_enteredwhilelocked";
    for (int press = 0; press < 5; ++press) {
        store.readUnreadSecrets(Prompt::never);
        keyring->answer();
    }
    EXPECT_EQ(keyring->prompts(), 2) << "a press that stops a take asks for nothing";
    EXPECT_EQ(callsOf(*keyring, Kind::write), 0);
    EXPECT_EQ(store.groqAPIKey.get(), "gsk_enteredwhilelocked");

    // Unlocked some other way: the next press notices it without a prompt,
    // and the held change goes then.
    keyring->unlock();
    store.readUnreadSecrets(Prompt::never);
    keyring->answer();
    EXPECT_EQ(keyring->prompts(), 2);
    EXPECT_TRUE(allRead(store));
    EXPECT_EQ(keyring->item("groqAPIKey"), "gsk_enteredwhilelocked");
    EXPECT_EQ(store.relvaneAccessToken.get(), "jwt-keyring");
    EXPECT_FALSE(h.keychain.holdsChanges());
}

// Reset All Settings on a locked keyring asks once to unlock it; dismissed,
// the removals wait, and reach the keyring once it is open. Nothing of the
// keys comes back meanwhile.
TEST(SettingsStoreWithALateKeychain, AResetOnALockedKeyringRemovesTheKeysOnceItIsUnlocked) {
    auto keyring = std::make_shared<GatedSecretStore>(
        keyringItems, GatedSecretStore::Options{.holdCalls = false, .locked = allLocked});
    SettingsStoreHarness h(keyring);
    auto& store = h.makeStore();
    ASSERT_EQ(keyring->prompts(), 1);

    store.resetAllSettings();
    EXPECT_EQ(keyring->prompts(), 2) << "the reset asks once";
    EXPECT_EQ(callsOf(*keyring, Kind::remove), 1);
    for (const auto& [account, secret] : keyringItems) EXPECT_EQ(keyring->item(account), secret) << account;
    EXPECT_EQ(h.logLines("Keychain: could not remove").size(), 1u) << testing::PrintToString(h.logLines());
    EXPECT_TRUE(h.keychain.holdsChanges());
    EXPECT_EQ(store.relvaneAccessToken.get(), "");
    EXPECT_EQ(h.keychain.secret("relvaneAccessToken"), std::nullopt);

    keyring->unlock();
    store.readUnreadSecrets(Prompt::allowed);
    for (const auto& [account, secret] : keyringItems) EXPECT_EQ(keyring->item(account), std::nullopt) << account;
    EXPECT_FALSE(h.keychain.holdsChanges());
    EXPECT_EQ(store.relvaneAccessToken.get(), "");
    EXPECT_TRUE(store.apiKeys.get().empty() || store.apiKeys.get() == (Keys{{"Groq", ""}}));
}

// After Reset All Settings no item of Sayloom's is left in the keyring: an
// empty key and a map without a key are removals, never writes, and the
// reset's own removal already covers them.
TEST(SettingsStoreWithALateKeychain, AResetLeavesNoItemAndWritesNone) {
    auto keyring = std::make_shared<GatedSecretStore>(Keys{{"groqAPIKey", "gsk_keyringgroq"}},
                                                      GatedSecretStore::Options{.holdCalls = false});
    SettingsStoreHarness h(keyring);
    auto& store = h.makeStore();
    const int writesBefore = callsOf(*keyring, Kind::write);
    store.resetAllSettings();
    h.settle();
    EXPECT_EQ(callsOf(*keyring, Kind::write), writesBefore);
    EXPECT_EQ(callsOf(*keyring, Kind::remove), 1) << "the emptied key and map are the removals already asked for";
    for (const char* account : {"apiKeys", "groqAPIKey", "relvaneAccessToken", "deepinfraAPIKey"})
        EXPECT_EQ(keyring->item(account), std::nullopt) << account;
    EXPECT_EQ(store.apiKeys.get(), (Keys{{"Groq", ""}}));
}

// A read that failed or found the item locked (its unlock prompt dismissed)
// says nothing of what is stored: the key stays unread, the map is not written
// over, and both are read again when next needed, until the keyring gives
// them; keys entered meanwhile are merged into the stored map.
TEST(SettingsStoreWithALateKeychain, AKeyOrMapThatCouldNotBeReadIsNeverWrittenOver) {
    const auto storedMap = R"({"DeepInfra":"di-keyring","OpenAI":"sk-keyringopenai"})";
    for (const auto code : {Code::failed, Code::locked, Code::unavailable}) {
        SCOPED_TRACE(static_cast<int>(code));
        Keys items = keyringItems;
        items["apiKeys"] = storedMap;
        auto keyring = std::make_shared<GatedSecretStore>(items, GatedSecretStore::Options{.holdCalls = false});
        if (code == Code::locked) {
            keyring = std::make_shared<GatedSecretStore>(
                items, GatedSecretStore::Options{.holdCalls = false, .locked = {"apiKeys", "relvaneAccessToken"}});
        } else {
            keyring->setFailure(code);
        }
        SettingsStoreHarness h(keyring);
        auto& store = h.makeStore();
        EXPECT_TRUE(store.secretIsUnread("apiKeys"));
        EXPECT_TRUE(store.secretIsUnread("relvaneAccessToken"));
        EXPECT_EQ(store.relvaneAccessToken.get(), "");
        store.apiKeys = Keys{{"Anthropic", "sk-ant-enteredmeanwhile"}};

        // Still unreadable when next needed: still unread, still not written.
        store.readUnreadSecrets(Prompt::allowed);
        EXPECT_TRUE(store.secretIsUnread("apiKeys"));
        EXPECT_EQ(keyring->item("apiKeys"), storedMap);
        EXPECT_TRUE(h.logLines("Keychain: read ").empty()) << "nothing was read";

        keyring->unlock();
        keyring->setFailure(std::nullopt);
        store.readUnreadSecrets(Prompt::allowed);
        EXPECT_TRUE(allRead(store));
        EXPECT_EQ(store.relvaneAccessToken.get(), "jwt-keyring");
        const Keys merged = {{"Anthropic", "sk-ant-enteredmeanwhile"},
                             {"DeepInfra", "di-keyring"},
                             {"Groq", "gsk_keyringgroq"},
                             {"OpenAI", "sk-keyringopenai"}};
        EXPECT_EQ(store.apiKeys.get(), merged);
        EXPECT_EQ(keyring->item("apiKeys"),
                  R"({"Anthropic":"sk-ant-enteredmeanwhile","DeepInfra":"di-keyring","Groq":"gsk_keyringgroq",)"
                  R"("OpenAI":"sk-keyringopenai"})");
        if (code == Code::locked) {
            EXPECT_FALSE(
                h.logLines("Keychain: could not read apiKeys, relvaneAccessToken: the keyring is locked").empty());
        }
    }
}

// A secret an older version kept in the preferences: once the keychain has
// answered with a value for its account, the older copy leaves them, whatever
// its value, since the keychain's is the one in effect; where the keychain
// holds none, the older one moves there and leaves once it is taken.
TEST(SettingsStoreWithALateKeychain, AnOlderSecretLeavesThePreferencesOnceTheKeychainHasAnswered) {
    struct Row {
        const char* name;
        Keys keyring;
        bool holdCalls;
        std::string inEffect;
    };
    const Row rows[] = {
        {"the same token, answered at once", {{"relvaneAccessToken", "tok-old-plain"}}, false, "tok-old-plain"},
        {"another token, answered at once", {{"relvaneAccessToken", "tok-keyring"}}, false, "tok-keyring"},
        {"another token, answered late", {{"relvaneAccessToken", "tok-keyring"}}, true, "tok-keyring"},
        {"no token, answered late", {}, true, "tok-old-plain"},
        {"no token, answered at once", {}, false, "tok-old-plain"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto keyring =
            std::make_shared<GatedSecretStore>(row.keyring, GatedSecretStore::Options{.holdCalls = row.holdCalls});
        SettingsStoreHarness h(keyring);
        h.writePreferences({{"relvaneAccessToken", "tok-old-plain"}, {"hotkey", "Ctrl+D"}});
        auto& store = h.makeStore(false);
        if (row.holdCalls) {
            EXPECT_EQ(store.relvaneAccessToken.get(), "tok-old-plain") << "serves until the keychain answers";
            keyring->answer();
        }
        EXPECT_EQ(store.relvaneAccessToken.get(), row.inEffect);
        EXPECT_EQ(keyring->item("relvaneAccessToken"), row.inEffect);
        EXPECT_EQ(h.storedPreferences(), (Json{{"hotkey", "Ctrl+D"}}));
    }
}

}  // namespace
}  // namespace sayloom::test
