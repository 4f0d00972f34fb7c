#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Desktop/SecretStore.hpp"
#include "PeerRequirement.hpp"
#include "SecretServiceSession.hpp"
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
        home_ = std::make_unique<test::TempHome>();
        home_->setEnv("SAYLOOM_APP_SUPPORT_DIR", (home_->path() / "support").string());
        AppEnvironment::install(home_->environment());
    }

    std::unique_ptr<test::TempHome> home_;
};

TEST_F(SecretServiceTest, StoreReadReplaceAndDelete) {
    auto store = platform::SecretStore::make("com.tollivar.Sayloom.tests");
    const std::string account = "groqAPIKey";
    store->remove(account);
    EXPECT_EQ(store->read(account), std::nullopt);

    store->write(account, "gsk_first-secret-value");
    EXPECT_EQ(store->read(account), "gsk_first-secret-value");

    store->write(account, "gsk_second");
    EXPECT_EQ(store->read(account), "gsk_second");

    // Another account and another service are separate items.
    store->write("relvaneAccessToken", "token-ü-✓");
    EXPECT_EQ(store->read("relvaneAccessToken"), "token-ü-✓");
    EXPECT_EQ(store->read(account), "gsk_second");
    auto other = platform::SecretStore::make("com.example.Other");
    EXPECT_EQ(other->read(account), std::nullopt);

    store->remove(account);
    EXPECT_EQ(store->read(account), std::nullopt);
    EXPECT_NO_THROW(store->remove(account));
    EXPECT_EQ(store->read("relvaneAccessToken"), "token-ü-✓");
    store->remove("relvaneAccessToken");

    // Empty and structured secrets come back byte for byte.
    const std::string map = R"({"Groq":"gsk_a","DeepInfra":"di-b"})";
    store->write("apiKeys", map);
    EXPECT_EQ(store->read("apiKeys"), map);
    store->write("apiKeys", "");
    EXPECT_EQ(store->read("apiKeys"), "");
    store->remove("apiKeys");
}

TEST_F(SecretServiceTest, KeychainKeepsSecretsInTheServiceAndOutOfTheClear) {
    Keychain keychain(platform::SecretStore::make(Keychain::service));
    const std::string secret = "gsk_ThisMustNeverBeOnDiskInTheClear42";
    ::testing::internal::CaptureStdout();
    keychain.save("groqAPIKey", secret);
    EXPECT_EQ(keychain.read("groqAPIKey"), secret);
    EXPECT_FALSE(keychain.isHeldInMemoryOnly("groqAPIKey"));

    // A second keychain (as after a restart) reads it from the service.
    Keychain again(platform::SecretStore::make(Keychain::service));
    EXPECT_EQ(again.read("groqAPIKey"), secret);

    keychain.remove("groqAPIKey");
    EXPECT_EQ(again.read("groqAPIKey"), std::nullopt);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "") << "nothing to log when the service answers";

    keychain.save("relvaneAccessToken", secret);
    EXPECT_FALSE(anyFileContains(home_->path(), secret));
    EXPECT_FALSE(anyFileContains(session->folder(), secret)) << "the keyring keeps it encrypted";
    keychain.remove("relvaneAccessToken");
}

// A locked keyring asks the user to unlock an item before it gives it; when
// that prompt is dismissed (here no prompter can run at all), the lookup gives
// neither a secret nor an error. That is a locked item, never "nothing
// stored", which only an account without any item reads as.
TEST_F(SecretServiceTest, ALockedItemIsNotReadAsNoItem) {
    auto store = platform::SecretStore::make("com.tollivar.Sayloom.tests");
    store->write("relvaneAccessToken", "jwt-behind-the-lock");
    store->remove("groqAPIKey");
    const std::string lock =
        "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null";
    ASSERT_EQ(std::system(lock.c_str()), 0);
    try {
        store->read("relvaneAccessToken");
        ADD_FAILURE() << "a locked item read as a secret or as none";
    } catch (const platform::SecretStoreError& error) {
        EXPECT_EQ(error.code(), platform::SecretStoreError::Code::locked) << error.description();
    }
    EXPECT_EQ(store->read("groqAPIKey"), std::nullopt);
}

}  // namespace
}  // namespace sayloom
