#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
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

// Reset All Settings on a locked keyring whose prompt is dismissed, then a
// quit: the next start uses none of the reset keys, whether the keyring is
// still locked then or open, and they go at the first read that finds it
// open. Only the account names wait in the preferences meanwhile.
TEST(SettingsStoreWithALateKeychain, AResetOnALockedKeyringOutlivesAQuit) {
    for (const bool openAtTheNextStart : {false, true}) {
        SCOPED_TRACE(openAtTheNextStart ? "open at the next start" : "still locked at the next start");
        auto keyring = std::make_shared<GatedSecretStore>(
            keyringItems, GatedSecretStore::Options{.holdCalls = false, .locked = allLocked});
        SettingsStoreHarness h(keyring);
        h.makeStore().resetAllSettings();
        ASSERT_EQ(keyring->item("groqAPIKey"), "gsk_keyringgroq") << "its prompt was dismissed";
        EXPECT_EQ(h.storedPreferences().value(SettingsStore::pendingKeychainRemovalsKey, Json()),
                  (Json{"apiKeys", "deepinfraAPIKey", "groqAPIKey", "relvaneAccessToken"}));

        if (openAtTheNextStart) keyring->unlock();
        auto& store = h.restart();
        EXPECT_EQ(store.groqAPIKey.get(), "");
        EXPECT_EQ(store.relvaneAccessToken.get(), "");
        EXPECT_FALSE(store.apiKeys.get().contains("OpenAI"));
        if (!openAtTheNextStart) {
            EXPECT_EQ(keyring->item("groqAPIKey"), "gsk_keyringgroq");
            keyring->unlock();
            store.readUnreadSecrets(Prompt::never);
            h.settle();
        }
        for (const auto& [account, secret] : keyringItems) EXPECT_EQ(keyring->item(account), std::nullopt) << account;
        EXPECT_FALSE(h.storedPreferences().contains(SettingsStore::pendingKeychainRemovalsKey));
        EXPECT_EQ(store.groqAPIKey.get(), "");
        const auto preferences = readFile(h.preferencesFile());
        for (const auto& [account, secret] : keyringItems) EXPECT_EQ(preferences.find(secret), std::string::npos);
    }
}

// A map of keys typed by hand that does not parse is no map, but neither is
// it "no keys": it is left as it is (the seeds stay in memory), said once
// without a word of it, not asked for again, and replaced only by a key the
// user sets.
TEST(SettingsStoreWithALateKeychain, AMapOfKeysThatDoesNotParseIsNeverWrittenOver) {
    struct Row {
        const char* name;
        std::string item;
        const char* why;
    };
    const Row rows[] = {
        {"a trailing comma", R"({"OpenAI":"sk-typed1","DeepInfra":"di-typed1",})", "it is not JSON (at byte "},
        {"a name without quotes", R"({OpenAI:"sk-typed1"})", "it is not JSON (at byte "},
        {"a value that is no text", R"({"OpenAI":"sk-typed1","DeepInfra":42})", "a value in it is not a text"},
        {"no object", R"(["sk-typed1"])", "it is not a JSON object"},
        {"bytes that are not UTF-8", "{\"OpenAI\":\"sk-typed1\xff\"}", "it is not UTF-8 text"},
        // The item is read whole: the text does not end at a NUL byte.
        {"a NUL byte and more text", std::string(R"({"OpenAI":"sk-typed1"})") + '\0' + R"(,"DeepInfra":"di-typed1"})",
         "it is not JSON (at byte 23)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto keyring =
            std::make_shared<GatedSecretStore>(Keys{{"apiKeys", row.item}, {"groqAPIKey", "gsk_keyringgroq"}},
                                               GatedSecretStore::Options{.holdCalls = false});
        SettingsStoreHarness h(keyring);
        h.environment = {{"DEEPINFRA_API_KEY", "di-fromenv"}};
        auto& store = h.makeStore();
        EXPECT_EQ(keyring->item("apiKeys"), row.item);
        EXPECT_EQ(store.apiKeys.get(), (Keys{{"DeepInfra", "di-fromenv"}, {"Groq", "gsk_keyringgroq"}}));
        const auto warnings = h.logLines("Keychain: the item of apiKeys is not used: ");
        ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(h.logLines());
        EXPECT_NE(warnings[0].find(row.why), std::string::npos) << warnings[0];
        EXPECT_EQ(warnings[0].rfind("WARN", 0), 0u) << warnings[0];
        EXPECT_EQ(readFile(h.logFile()).find("typed1"), std::string::npos);

        const auto calls = keyring->calls().size();
        store.readUnreadSecrets(Prompt::allowed);
        EXPECT_EQ(keyring->calls().size(), calls) << "the same item would give the same answer";
        EXPECT_EQ(h.logLines("Keychain: the item of apiKeys").size(), 1u);

        auto keys = store.apiKeys.get();
        keys["Anthropic"] = "sk-ant-entered";
        store.apiKeys = keys;
        h.settle();
        EXPECT_EQ(keyring->item("apiKeys"),
                  R"({"Anthropic":"sk-ant-entered","DeepInfra":"di-fromenv","Groq":"gsk_keyringgroq"})");
        EXPECT_FALSE(store.secretIsUnread("apiKeys"));
    }
}

// A prompt comes only while the press that asked for it holds: a press that
// starts a take while the read of the press that stopped one runs gets its
// own prompt; a press that starts one whose read waits behind a change, and
// the press that stops that take before the read runs, get none. A write
// never prompts: the keyring locked since the last read refuses it.
TEST(SettingsStoreWithALateKeychain, APromptComesOnlyWhileThePressThatAskedForItHolds) {
    {
        SCOPED_TRACE("a start press during the stop press's read");
        auto keyring = std::make_shared<GatedSecretStore>(keyringItems, GatedSecretStore::Options{.locked = allLocked});
        SettingsStoreHarness h(keyring);
        auto& store = h.makeStore(false);
        keyring->answer();
        ASSERT_EQ(keyring->prompts(), 1);
        store.readUnreadSecrets(Prompt::never);
        store.readUnreadSecrets(Prompt::allowed);
        keyring->answer();
        EXPECT_EQ(keyring->prompts(), 2);
        EXPECT_EQ(callsOf(*keyring, Kind::read), 3);
        EXPECT_EQ(
            h.logLines("Keychain: could not read apiKeys, groqAPIKey, relvaneAccessToken: the keyring is locked; ")
                .size(),
            1u)
            << "only the reads that could prompt had a prompt to dismiss";
    }
    {
        SCOPED_TRACE("a start press and a stop press while a change runs");
        auto keyring = std::make_shared<GatedSecretStore>(keyringItems);
        SettingsStoreHarness h(keyring);
        auto& store = h.makeStore(false);
        keyring->answer();
        keyring->lock(allLocked);
        store.relvaneAccessToken = "jwt-enteredlater";
        store.readUnreadSecrets(Prompt::allowed);
        store.readUnreadSecrets(Prompt::never);
        keyring->answer();
        EXPECT_EQ(keyring->prompts(), 0);
        EXPECT_EQ(callsOf(*keyring, Kind::read), 2);
        EXPECT_TRUE(h.keychain.isHeldInMemoryOnly("relvaneAccessToken"));
        EXPECT_EQ(keyring->item("relvaneAccessToken"), "jwt-keyring");
        EXPECT_EQ(
            h.logLines("Keychain: could not save relvaneAccessToken: the keyring is locked; kept in memory").size(), 1u)
            << testing::PrintToString(h.logLines());
    }
}

// Another item under Sayloom's service name, locked (in a second keyring,
// say), counts for nothing: it raises no prompt and holds back no change, so
// an older copy in the preferences still moves into the keyring.
TEST(SettingsStoreWithALateKeychain, ALockedItemOfAnotherAccountHoldsNothingBack) {
    auto keyring = std::make_shared<GatedSecretStore>(
        Keys{{"someoneElsesAccount", "theirs"}},
        GatedSecretStore::Options{.holdCalls = false, .locked = {"someoneElsesAccount"}});
    SettingsStoreHarness h(keyring);
    h.writePreferences({{"groqAPIKey", "gsk_olderplaintext"}});
    auto& store = h.makeStore();
    store.readUnreadSecrets(Prompt::allowed);
    EXPECT_EQ(keyring->prompts(), 0);
    EXPECT_EQ(keyring->item("groqAPIKey"), "gsk_olderplaintext");
    EXPECT_FALSE(h.storedPreferences().contains("groqAPIKey"));
    EXPECT_FALSE(h.keychain.holdsChanges());
    EXPECT_TRUE(h.logLines("Keychain: could not").empty()) << testing::PrintToString(h.logLines());
}

// No key is 64 KiB long: an item longer than that is not taken (an older
// copy serves meanwhile), said once, not asked for again, and replaced by
// the key the user sets.
TEST(SettingsStoreWithALateKeychain, AnItemLongerThanAnyKeyIsNotTaken) {
    const std::string huge(platform::SecretStore::maximumSecretBytes + 1, 'x');
    auto keyring = std::make_shared<GatedSecretStore>(Keys{{"relvaneAccessToken", huge}},
                                                      GatedSecretStore::Options{.holdCalls = false});
    SettingsStoreHarness h(keyring);
    h.writePreferences({{"relvaneAccessToken", "tok-old-plain"}});
    auto& store = h.makeStore();
    EXPECT_EQ(store.relvaneAccessToken.get(), "tok-old-plain");
    EXPECT_TRUE(store.secretIsUnread("relvaneAccessToken"));
    store.readUnreadSecrets(Prompt::allowed);
    EXPECT_EQ(callsOf(*keyring, Kind::read), 1);
    EXPECT_EQ(h.logLines("Keychain: the item of relvaneAccessToken is not used: it is longer than 64 KiB").size(), 1u)
        << testing::PrintToString(h.logLines());
    store.relvaneAccessToken = "tok-entered";
    h.settle();
    EXPECT_EQ(keyring->item("relvaneAccessToken"), "tok-entered");
}

// What the offline queue sends with: the stored key as the settings serve
// it, an older copy while the keyring has not given one, and none only
// where none is stored (an empty item is an empty key, not none).
TEST(SettingsStoreWithALateKeychain, TheStoredKeyIsTheOneTheSettingsServe) {
    struct Row {
        const char* name;
        Keys items;
        std::set<std::string> locked;
        bool answered;
        std::optional<std::string> older;
        std::optional<std::string> stored;
    };
    const Row rows[] = {
        {"not answered yet, an older copy", {{"groqAPIKey", "gsk_keyringgroq"}}, {}, false, "gsk_older", "gsk_older"},
        {"locked, an older copy", {{"groqAPIKey", "gsk_keyringgroq"}}, {"groqAPIKey"}, true, "gsk_older", "gsk_older"},
        {"the keyring's over an older copy",
         {{"groqAPIKey", "gsk_keyringgroq"}},
         {},
         true,
         "gsk_older",
         "gsk_keyringgroq"},
        {"an empty item", {{"groqAPIKey", ""}}, {}, true, std::nullopt, ""},
        {"no item", {}, {}, true, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto keyring = std::make_shared<GatedSecretStore>(row.items, GatedSecretStore::Options{.locked = row.locked});
        SettingsStoreHarness h(keyring);
        if (row.older) h.writePreferences({{"groqAPIKey", *row.older}});
        auto& store = h.makeStore(false);
        if (row.answered) keyring->answer();
        EXPECT_EQ(store.storedSecret("groqAPIKey"), row.stored);
    }
}

}  // namespace
}  // namespace sayloom::test
