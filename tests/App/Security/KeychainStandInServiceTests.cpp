// What a Secret Service may do that GNOME Keyring never does: ask the user
// before it stores an item, and fail to give the secret of one item. A
// stand-in service on a private bus plays it; GLib keeps the first session bus
// a process connects to, so this has a program of its own.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Desktop/SecretStore.hpp"
#include "LogLines.hpp"
#include "PeerRequirement.hpp"
#include "PrivateSessionBus.hpp"
#include "SecretStoreCalls.hpp"
#include "Security/Keychain.hpp"
#include "Settings/SettingsStore.hpp"
#include "SettingsStoreHarness.hpp"
#include "StandInSecretService.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

using platform::SecretStore;
using platform::SecretStoreError;
using Storing = test::StandInSecretService::Storing;
using SecretsFault = test::StandInSecretService::SecretsFault;

// One bus and one service for the whole program: GLib keeps the first session
// bus it connects to, and libsecret the service it found there.
struct Peers {
    fs::path folder;
    std::unique_ptr<test::PrivateSessionBus> bus;
    std::unique_ptr<test::StandInSecretService> service;
    std::string failure;
};
Peers* peers = nullptr;

class StandInEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        peers = new Peers;
        std::string pattern = (fs::temp_directory_path() / "sayloom-stand-in-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            peers->failure = "mkdtemp failed";
            return;
        }
        peers->folder = pattern;
        // The bus hands its environment to what it activates: no display.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        peers->bus = std::make_unique<test::PrivateSessionBus>(peers->folder);
        if (!peers->bus->running()) {
            peers->failure = "dbus-daemon did not start: " + peers->bus->failure();
            return;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", peers->bus->address().c_str(), 1);
        peers->service = std::make_unique<test::StandInSecretService>(peers->bus->address());
        peers->failure = peers->service->failure();
    }
    void TearDown() override {
        peers->service.reset();
        peers->bus.reset();
        std::error_code ignored;
        if (!peers->folder.empty()) fs::remove_all(peers->folder, ignored);
        delete peers;
        peers = nullptr;
    }
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new StandInEnvironment);

class StandInServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peers->failure.empty()) SAYLOOM_PEER_MISSING() << "No stand-in Secret Service: " << peers->failure;
        peers->service->reset();
        home_ = std::make_unique<test::TempHome>();
        home_->setEnv("SAYLOOM_APP_SUPPORT_DIR", support().string());
        AppEnvironment::install(home_->environment());
        platform::MainQueue::adoptCurrentThread();
    }

    fs::path support() const { return home_->path() / "support"; }
    test::StandInSecretService& service() { return *peers->service; }

    std::unique_ptr<test::TempHome> home_;
};

void awaitSettled(const Keychain& keychain) {
    test::SecretStoreCalls::await([&] { return !keychain.isBusy(); });
}

Keychain::Answers readWith(Keychain& keychain, const std::vector<std::string>& accounts) {
    std::optional<Keychain::Answers> answers;
    keychain.read(accounts, Keychain::Prompt::allowed, [&](const Keychain::Answers& given) { answers = given; });
    test::SecretStoreCalls::await([&] { return answers.has_value(); });
    return *answers;
}

const std::string serviceName = "com.tollivar.Sayloom.tests.stand-in";

struct StorePromptCase {
    const char* name;
    Storing storing;
    bool stored;
};

// A keyring that asks the user before it stores an item answers CreateItem
// with a prompt, which libsecret leaves to the caller to judge: answered, the
// item is there; dismissed, whichever form the keyring gives the dismissal
// (the path "/", or GNOME Keyring's empty text), the write did not happen.
TEST_F(StandInServiceTest, AStorePromptEndsTheWriteAsTheUserAnsweredIt) {
    const StorePromptCase cases[] = {
        {"answered", Storing::promptAnswered, true},
        {"dismissed, with the path \"/\"", Storing::promptDismissedAsRoot, false},
        {"dismissed, with an empty text", Storing::promptDismissedAsText, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        service().reset();
        service().setStoring(row.storing);
        const auto store = SecretStore::make(serviceName);
        test::SecretStoreCalls calls(*store);
        std::optional<SecretStoreError> failure;
        try {
            calls.write("groqAPIKey", "gsk_behind-a-store-prompt");
        } catch (const SecretStoreError& error) {
            failure = error;
        }
        EXPECT_EQ(service().promptsShown(), 1);
        if (row.stored) {
            EXPECT_FALSE(failure) << failure->description();
            EXPECT_EQ(service().secrets(),
                      (std::map<std::string, std::string>{{"groqAPIKey", "gsk_behind-a-store-prompt"}}));
        } else {
            ASSERT_TRUE(failure) << "a dismissed prompt counted as a write";
            EXPECT_EQ(failure->code(), SecretStoreError::Code::declined) << failure->description();
            EXPECT_TRUE(service().secrets().empty());
        }
    }
}

// The user said no once: the write is held in memory, what waits for it to
// be taken (the older copy's removal from the preferences) waits, one line
// says so, and no other write, nor a read that finds the keyring open, raises
// the prompt again in this run.
TEST_F(StandInServiceTest, AfterADismissedStorePromptNoWriteAsksAgain) {
    for (const auto storing : {Storing::promptDismissedAsRoot, Storing::promptDismissedAsText}) {
        SCOPED_TRACE(storing == Storing::promptDismissedAsRoot ? "dismissed with \"/\"" : "dismissed with \"\"");
        service().reset();
        service().setStoring(storing);
        Keychain keychain(SecretStore::make(serviceName));
        bool taken = false;
        keychain.save("groqAPIKey", "gsk_the-user-said-no");
        keychain.whenTaken("groqAPIKey", [&] { taken = true; });
        awaitSettled(keychain);
        keychain.save("relvaneAccessToken", "jwt-the-user-said-no");
        keychain.save("apiKeys", R"({"Groq":"gsk_the-user-said-no"})");
        awaitSettled(keychain);
        const auto answers = readWith(keychain, {"groqAPIKey", "relvaneAccessToken", "apiKeys"});
        awaitSettled(keychain);

        EXPECT_EQ(service().promptsShown(), 1);
        EXPECT_EQ(service().createItemCalls(), 1);
        EXPECT_TRUE(service().secrets().empty());
        EXPECT_FALSE(taken) << "a refused write counted as taken";
        for (const auto* account : {"groqAPIKey", "relvaneAccessToken", "apiKeys"}) {
            EXPECT_TRUE(keychain.isHeldInMemoryOnly(account)) << account;
            EXPECT_TRUE(answers.at(account).answered) << account;
        }
        EXPECT_EQ(keychain.secret("groqAPIKey"), "gsk_the-user-said-no");
        keychain.close();
    }
    const test::LogLines log(support());
    EXPECT_EQ(log.count("Keychain: ", "WARN"), 2u) << "one line for each of the two runs";
    EXPECT_EQ(log.count("Keychain: could not save groqAPIKey: ", "WARN"), 2u);
    EXPECT_EQ(log.count("dismissed", "WARN"), 2u);
    EXPECT_EQ(log.count("Keychain: ", "ERROR"), 0u);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("the-user-said-no"), std::string::npos) << line;
}

// The start moves the keys an older version kept in the preferences into the
// keyring, and the user dismisses the keyring's prompt to store the first:
// every key stays in the preferences, and in effect, until the keyring has
// them; one prompt was shown, one line says why, and a later moment that
// reads the keyring asks nothing.
TEST_F(StandInServiceTest, OlderKeysStayInThePreferencesWhileTheKeyringIsNotLetStoreThem) {
    for (const auto storing : {Storing::promptDismissedAsRoot, Storing::promptDismissedAsText}) {
        SCOPED_TRACE(storing == Storing::promptDismissedAsRoot ? "dismissed with \"/\"" : "dismissed with \"\"");
        service().reset();
        service().setStoring(storing);
        test::SettingsStoreHarness h(SecretStore::make(test::SettingsStoreHarness::uniqueService()));
        const platform::Json older = {{"groqAPIKey", "gsk_olderkey123"},
                                      {"apiKeys", {{"OpenAI", "sk-olderopenaikey1234"}}},
                                      {"relvaneAccessToken", "jwt-older"},
                                      {"hotkey", "Ctrl+D"}};
        h.writePreferences(older);
        auto& store = h.makeStore();
        store.readUnreadSecrets(Keychain::Prompt::allowed);
        h.settle();

        EXPECT_EQ(store.groqAPIKey.get(), "gsk_olderkey123");
        EXPECT_EQ(store.relvaneAccessToken.get(), "jwt-older");
        EXPECT_EQ(h.storedPreferences(), older) << "an older copy left while the keyring does not hold it";
        EXPECT_TRUE(service().secrets().empty());
        EXPECT_EQ(service().promptsShown(), 1);
        std::vector<std::string> said;
        for (const auto& line : h.logLines("Keychain: "))
            if (line.rfind("INFO ", 0) != 0) said.push_back(line);
        ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
        EXPECT_EQ(said.front().rfind("WARN ", 0), 0u) << said.front();
        EXPECT_NE(said.front().find("dismissed"), std::string::npos) << said.front();
    }
}

// GetSecrets that fails as soon as one item is among those asked for: the
// service's own answer is what the log says, not a locked keyring nor a
// dismissed prompt, and the other items of the read are read all the same.
TEST_F(StandInServiceTest, AnItemWhoseSecretCannotBeGivenLeavesTheOthersRead) {
    const struct {
        const char* name;
        SecretsFault fault;
        const char* said;
    } cases[] = {
        {"an error", SecretsFault::error, test::StandInSecretService::secretsErrorText},
        {"a malformed answer", SecretsFault::malformed, "(s)"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        service().reset();
        service().setSecretsFault(row.fault);
        service().addItem(serviceName, "groqAPIKey", "gsk_small-and-sound");
        service().addItem(serviceName, "relvaneAccessToken", "jwt-small-and-sound");
        service().addItem(serviceName, "apiKeys", R"({"Groq":"gsk_behind-a-fault"})", true);

        const auto store = SecretStore::make(serviceName);
        const auto contents = test::SecretStoreCalls(*store).readAll();
        EXPECT_EQ(contents.secrets,
                  (std::map<std::string, std::string>{{"groqAPIKey", "gsk_small-and-sound"},
                                                      {"relvaneAccessToken", "jwt-small-and-sound"}}));
        EXPECT_TRUE(contents.locked.empty()) << "an open keyring counted as locked";
        ASSERT_EQ(contents.unreadable.size(), 1u);
        const auto& said = contents.unreadable.begin()->second;
        EXPECT_EQ(contents.unreadable.begin()->first, "apiKeys");
        EXPECT_NE(said.find(row.said), std::string::npos) << said;

        Keychain keychain(SecretStore::make(serviceName));
        const auto answers = readWith(keychain, {"groqAPIKey", "relvaneAccessToken", "apiKeys"});
        EXPECT_EQ(answers.at("groqAPIKey").secret, "gsk_small-and-sound");
        EXPECT_TRUE(answers.at("relvaneAccessToken").answered);
        EXPECT_FALSE(answers.at("apiKeys").answered) << "a secret not given is not \"nothing stored\"";
        keychain.close();

        const test::LogLines log(support());
        EXPECT_EQ(log.count("locked"), 0u);
        EXPECT_EQ(log.count("dismissed"), 0u);
        EXPECT_EQ(log.count("Keychain: could not read apiKeys: ", "ERROR"), 1u);
        EXPECT_EQ(log.count(row.said, "ERROR"), 1u);
        for (const auto& line : log.lines()) EXPECT_EQ(line.find("gsk_"), std::string::npos) << line;
        fs::remove(support() / "Logs" / "app.log");
    }
}

}  // namespace
}  // namespace sayloom
