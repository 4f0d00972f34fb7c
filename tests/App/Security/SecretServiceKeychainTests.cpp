#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Desktop/SecretStore.hpp"
#include "PeerRequirement.hpp"
#include "SecretServiceSession.hpp"
#include "SecretStoreCalls.hpp"
#include "Security/Keychain.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// One Secret Service for the whole program: GLib keeps the first session bus it
// connects to.
test::SecretServiceSession* session = nullptr;

class SecretServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override { session = new test::SecretServiceSession(); }
    void TearDown() override {
        delete session;
        session = nullptr;
    }
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new SecretServiceEnvironment);

// True when some file under `folder` holds `needle`.
bool anyFileContains(const fs::path& folder, const std::string& needle) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        if (test::readFile(it->path()).find(needle) != std::string::npos) return true;
    }
    return false;
}

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session->failure().empty())
            SAYLOOM_PEER_MISSING() << "No Secret Service can run here: " << session->failure();
        session->remember();
        home_ = std::make_unique<test::TempHome>();
        home_->setEnv("SAYLOOM_APP_SUPPORT_DIR", (home_->path() / "support").string());
        AppEnvironment::install(home_->environment());
    }
    // The cases share the program's service: one that locked the keyring,
    // restarted it or left items would change what the next one meets.
    void TearDown() override { EXPECT_EQ(session->restore(), ""); }

    std::unique_ptr<test::TempHome> home_;
};

using platform::SecretStore;
using platform::SecretStoreError;

// The store's calls as a test makes them: each waits for its answer.
struct Calls : test::SecretStoreCalls {
    explicit Calls(std::shared_ptr<SecretStore> made) : SecretStoreCalls(*made), store(std::move(made)) {}
    std::shared_ptr<SecretStore> store;
};

void awaitSettled(const Keychain& keychain) {
    test::SecretStoreCalls::await([&] { return !keychain.isBusy(); });
}

TEST_F(SecretServiceTest, StoreReadReplaceAndDelete) {
    Calls store(SecretStore::make("com.tollivar.Sayloom.tests"));
    const std::string account = "groqAPIKey";
    store.remove({account});
    EXPECT_EQ(store.read(account), std::nullopt);

    store.write(account, "gsk_first-secret-value");
    EXPECT_EQ(store.read(account), "gsk_first-secret-value");

    store.write(account, "gsk_second");
    EXPECT_EQ(store.read(account), "gsk_second");

    // Another account and another service are separate items; one read gives
    // every item of the service.
    store.write("relvaneAccessToken", "token-ü-✓");
    EXPECT_EQ(store.readAll().secrets,
              (std::map<std::string, std::string>{{account, "gsk_second"}, {"relvaneAccessToken", "token-ü-✓"}}));
    Calls other(SecretStore::make("com.example.Other"));
    EXPECT_EQ(other.read(account), std::nullopt);

    store.remove({account});
    EXPECT_EQ(store.read(account), std::nullopt);
    EXPECT_NO_THROW(store.remove({account}));
    EXPECT_EQ(store.read("relvaneAccessToken"), "token-ü-✓");

    // Structured secrets come back byte for byte; one call removes several.
    const std::string map = R"({"Groq":"gsk_a","DeepInfra":"di-b"})";
    store.write("apiKeys", map);
    EXPECT_EQ(store.read("apiKeys"), map);
    store.remove({"apiKeys", "relvaneAccessToken"});
    EXPECT_TRUE(store.readAll().secrets.empty());
}

TEST_F(SecretServiceTest, KeychainKeepsSecretsInTheServiceAndOutOfTheClear) {
    Keychain keychain(SecretStore::make(Keychain::service));
    const std::string secret = "gsk_ThisMustNeverBeOnDiskInTheClear42";
    ::testing::internal::CaptureStdout();
    keychain.save("groqAPIKey", secret);
    EXPECT_EQ(keychain.secret("groqAPIKey"), secret) << "at once, without waiting for the keyring";
    awaitSettled(keychain);
    EXPECT_FALSE(keychain.isHeldInMemoryOnly("groqAPIKey"));

    // A second keychain (as after a restart) reads it from the service.
    Keychain again(SecretStore::make(Keychain::service));
    std::optional<Keychain::Answers> answers;
    again.read({"groqAPIKey", "apiKeys"}, Keychain::Prompt::allowed, [&](const auto& a) { answers = a; });
    test::SecretStoreCalls::await([&] { return answers.has_value(); });
    EXPECT_TRUE((*answers)["groqAPIKey"].answered);
    EXPECT_EQ((*answers)["groqAPIKey"].secret, secret);
    EXPECT_TRUE((*answers)["apiKeys"].answered) << "nothing stored is an answer";
    EXPECT_EQ((*answers)["apiKeys"].secret, std::nullopt);

    keychain.remove("groqAPIKey");
    awaitSettled(keychain);
    EXPECT_EQ(Calls(SecretStore::make(Keychain::service)).read("groqAPIKey"), std::nullopt);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "") << "nothing to log when the service answers";

    keychain.save("relvaneAccessToken", secret);
    awaitSettled(keychain);
    EXPECT_FALSE(anyFileContains(home_->path(), secret));
    EXPECT_FALSE(anyFileContains(session->folder(), secret)) << "the keyring keeps it encrypted";
    keychain.remove("relvaneAccessToken");
    awaitSettled(keychain);
}

// A locked keyring asks the user to unlock an item before it gives it; when
// that prompt is dismissed (here no prompter can run at all), the read gives
// no secret and no error. That is a locked item, never "nothing stored". And
// libsecret's own clear skips a locked item without an error: a removal that
// meets one has not happened.
TEST_F(SecretServiceTest, ALockedItemIsNeitherReadAsNoItemNorRemovedAsIfItWere) {
    Calls store(SecretStore::make("com.tollivar.Sayloom.tests"));
    store.write("relvaneAccessToken", "jwt-behind-the-lock");
    store.remove({"groqAPIKey"});
    ASSERT_TRUE(test::lockTheLoginKeyring());
    const auto contents = store.readAll(SecretStore::Prompt::allowed, {"relvaneAccessToken"});
    EXPECT_EQ(contents.locked, (std::set<std::string>{"relvaneAccessToken"}));
    EXPECT_TRUE(contents.secrets.empty());
    try {
        store.remove({"relvaneAccessToken", "groqAPIKey"}, SecretStore::Prompt::allowed);
        ADD_FAILURE() << "a locked item counted as removed";
    } catch (const SecretStoreError& error) {
        EXPECT_EQ(error.code(), SecretStoreError::Code::locked) << error.description();
    }
    EXPECT_EQ(store.readAll().locked, (std::set<std::string>{"relvaneAccessToken"})) << "still there";
}

// A removal asked for at a time takes only the items stored or changed up
// to it: one stored in a later second stays (a key the user stored by hand
// after a reset whose removals waited). The keyring keeps whole seconds, and
// an item of the removal's own second counts as older. A read says when each
// item was stored, of a locked item too.
TEST_F(SecretServiceTest, ARemovalWithATimeKeepsTheItemsStoredAfterIt) {
    using namespace std::chrono_literals;
    struct Row {
        const char* name;
        std::optional<std::chrono::seconds> askedAfterTheItem;
        bool kept;
    };
    const Row rows[] = {
        {"asked a second before the item was stored", -1s, true},
        {"asked within the item's second", 0s, false},
        {"asked a second after it", 1s, false},
        {"asked at no given time", std::nullopt, false},
    };
    Calls store(SecretStore::make("com.tollivar.Sayloom.tests.removalTime"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        store.write("groqAPIKey", "gsk_stored");
        const auto modified = store.readAll().modified;
        ASSERT_TRUE(modified.contains("groqAPIKey"));
        SecretStore::Removal removal{.prompt = SecretStore::Prompt::never};
        if (row.askedAfterTheItem) removal.askedAt = modified.at("groqAPIKey") + *row.askedAfterTheItem;
        store.remove({"groqAPIKey"}, removal);
        EXPECT_EQ(store.read("groqAPIKey"), row.kept ? std::optional<std::string>("gsk_stored") : std::nullopt);
    }

    store.write("relvaneAccessToken", "jwt-behind-the-lock");
    const auto stored = store.readAll().modified.at("relvaneAccessToken");
    ASSERT_TRUE(test::lockTheLoginKeyring());
    const auto contents = store.readAll();
    ASSERT_EQ(contents.locked, (std::set<std::string>{"relvaneAccessToken"}));
    EXPECT_EQ(contents.modified.at("relvaneAccessToken"), stored);
}

// No key is that long: a secret beyond the limit is not given (nor copied),
// and says so.
TEST_F(SecretServiceTest, ASecretLongerThanAnyKeyIsNotGiven) {
    Calls store(SecretStore::make("com.tollivar.Sayloom.tests.long"));
    store.write("apiKeys", std::string(SecretStore::maximumSecretBytes + 1, '{'));
    store.write("groqAPIKey", std::string(SecretStore::maximumSecretBytes, 'g'));
    const auto contents = store.readAll();
    EXPECT_EQ(contents.oversized, (std::set<std::string>{"apiKeys"}));
    EXPECT_FALSE(contents.secrets.contains("apiKeys"));
    EXPECT_EQ(contents.secrets.at("groqAPIKey").size(), SecretStore::maximumSecretBytes);
    EXPECT_TRUE(contents.locked.empty());
    store.remove({"apiKeys", "groqAPIKey"});
}

// The first calls after a restart may still go to the daemon that went: a
// read that the new one answers.
void awaitTheRestartedKeyring(test::SecretStoreCalls& store) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        try {
            store.readAll();
            return;
        } catch (const SecretStoreError&) {
            platform::MainQueue::runFor(std::chrono::milliseconds(100));
        }
    }
    FAIL() << "the restarted keyring never answered a read";
}

// A keyring locked since its daemon started (a session that logged in without
// the password) shows its items' attributes only as hashes, under the generic
// schema's name: our items are there all the same, locked. No read and no
// removal, with a prompt (dismissed here) or without, may take that for
// nothing stored. Once unlocked, the items read as ever, and an item under the
// service's name without our schema (secret-tool without xdg:schema) is not
// ours, locked or not.
TEST_F(SecretServiceTest, AKeyringLockedSinceItStartedHidesNoItemOfOurs) {
    const std::string service = "com.tollivar.Sayloom.tests.hashed";
    Calls store(SecretStore::make(service));
    store.write("groqAPIKey", "gsk_hashed");
    store.write("relvaneAccessToken", "jwt-hashed");
    ASSERT_EQ(std::system(("printf %s di-not-ours | secret-tool store --label=other service " + service +
                           " account deepinfraAPIKey")
                              .c_str()),
              0);
    ASSERT_TRUE(session->restartKeyringLocked()) << session->daemonOutput();
    awaitTheRestartedKeyring(store);

    const std::set<std::string> accounts = {"groqAPIKey", "relvaneAccessToken", "deepinfraAPIKey"};
    const std::set<std::string> ours = {"groqAPIKey", "relvaneAccessToken"};
    const std::vector<std::string> removed(accounts.begin(), accounts.end());
    struct Row {
        const char* name;
        bool read;
        SecretStore::Prompt prompt;
    };
    const Row rows[] = {
        {"a read without a prompt", true, SecretStore::Prompt::never},
        {"a read whose prompt is dismissed", true, SecretStore::Prompt::allowed},
        {"a removal without a prompt", false, SecretStore::Prompt::never},
        {"a removal whose prompt is dismissed", false, SecretStore::Prompt::allowed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.read) {
            const auto contents = store.readAll(row.prompt, accounts);
            EXPECT_EQ(contents.locked, ours);
            EXPECT_TRUE(contents.secrets.empty());
            continue;
        }
        try {
            store.remove(removed, row.prompt);
            ADD_FAILURE() << "the removal counted as done";
        } catch (const SecretStoreError& error) {
            EXPECT_EQ(error.code(), SecretStoreError::Code::locked) << error.description();
        }
    }

    ASSERT_EQ(session->unlockLoginKeyring(), "");
    const auto contents = store.readAll(SecretStore::Prompt::never, accounts);
    EXPECT_EQ(contents.secrets,
              (std::map<std::string, std::string>{{"groqAPIKey", "gsk_hashed"}, {"relvaneAccessToken", "jwt-hashed"}}));
    EXPECT_TRUE(contents.locked.empty());
    store.remove(removed);
    EXPECT_TRUE(store.readAll(SecretStore::Prompt::never, accounts).secrets.empty());
}

// A keyring that restarts takes the service's name under a new unique name:
// the next call reaches the new one.
TEST_F(SecretServiceTest, AKeyringThatRestartsIsReachedAgain) {
    Calls store(SecretStore::make("com.tollivar.Sayloom.tests"));
    store.write("groqAPIKey", "gsk_before-the-restart");
    ASSERT_TRUE(session->restartKeyring()) << session->daemonOutput();
    std::optional<std::string> read;
    // The new daemon may answer before it has unlocked its keyring, and the
    // old one's going may reach the client after the first call: what counts
    // is that the new one is asked and serves.
    for (int attempt = 0; attempt < 50 && !read; ++attempt) {
        try {
            read = store.read("groqAPIKey");
        } catch (const SecretStoreError&) {
            platform::MainQueue::runFor(std::chrono::milliseconds(100));
        }
    }
    EXPECT_EQ(read, "gsk_before-the-restart");
    store.write("groqAPIKey", "gsk_after-the-restart");
    EXPECT_EQ(store.read("groqAPIKey"), "gsk_after-the-restart");
}

}  // namespace
}  // namespace sayloom
