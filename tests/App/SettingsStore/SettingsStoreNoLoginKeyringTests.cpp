#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PeerRequirement.hpp"
#include "SecretServiceSession.hpp"
#include "SettingsStoreHarness.hpp"

namespace sayloom::test {
namespace {

// A Secret Service that holds no keyring but its in-memory session one, as a
// desktop's gnome-keyring started on demand where no key was ever stored: an
// item stored there makes it ask the user to create a keyring, and the call
// that stores waits for the answer. One for the whole program: GLib keeps the
// first session bus it connects to.
SecretServiceSession* session = nullptr;

class KeyringlessSecretService : public ::testing::Environment {
public:
    void SetUp() override { session = new SecretServiceSession({.loginKeyring = false}); }
    void TearDown() override {
        delete session;
        session = nullptr;
    }
};

const auto* keyringlessRegistered = ::testing::AddGlobalTestEnvironment(new KeyringlessSecretService);

TEST(SettingsStoreWithoutAKeyring, ResetAndEmptiedSecretsStoreNothingAndAskNothing) {
    if (!session->failure().empty()) SAYLOOM_PEER_MISSING() << "No Secret Service can run here: " << session->failure();
    ASSERT_EQ(session->keyringFiles(), std::vector<fs::path>{});
    SettingsStoreHarness h(platform::SecretStore::make(SettingsStoreHarness::uniqueService()));
    auto& store = h.makeStore();
    // A token from the environment, never stored.
    store.relvaneAccessToken.setInitialValue("jwt-from-the-environment");
    h.clearLog();

    store.resetAllSettings();
    store.relvaneAccessToken = "";
    h.keychain.save("groqAPIKey", "");

    EXPECT_EQ(h.logLines("Setting changed: API keys updated").size(), 1u);
    EXPECT_EQ(h.logLines("Setting changed: relvaneAccessToken updated").size(), 1u);
    EXPECT_EQ(h.logLines("Keychain"), std::vector<std::string>{}) << "the service refused nothing";
    for (const char* account : {"apiKeys", "groqAPIKey", "relvaneAccessToken", "deepinfraAPIKey"}) {
        EXPECT_EQ(h.secret(account), std::nullopt) << account;
        EXPECT_FALSE(h.keychain.isHeldInMemoryOnly(account)) << account;
    }
    EXPECT_EQ(session->keyringFiles(), std::vector<fs::path>{}) << "no keyring was made";
    EXPECT_EQ(session->daemonOutput().find("prompt"), std::string::npos) << session->daemonOutput();
}

}  // namespace
}  // namespace sayloom::test
