// What a Secret Service may do that GNOME Keyring never does: fail to give the
// secret of one item. A stand-in service on a private bus plays it; GLib keeps
// the first session bus a process connects to, so this has a program of its
// own.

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
#include "StandInSecretService.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

using platform::SecretStore;
using platform::SecretStoreError;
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

Keychain::Answers readWith(Keychain& keychain, const std::vector<std::string>& accounts) {
    std::optional<Keychain::Answers> answers;
    keychain.read(accounts, Keychain::Prompt::allowed, [&](const Keychain::Answers& given) { answers = given; });
    test::SecretStoreCalls::await([&] { return answers.has_value(); });
    return *answers;
}

const std::string serviceName = "com.tollivar.Sayloom.tests.stand-in";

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
