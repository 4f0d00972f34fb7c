#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "Base/DispatchQueue.hpp"
#include "Base/Log.hpp"
#include "Desktop/SecretStore.hpp"
#include "GatedSecretStore.hpp"
#include "LogLines.hpp"
#include "Logging/Logger.hpp"
#include "SecretStoreCalls.hpp"
#include "Security/Keychain.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

bool anyFileContains(const fs::path& folder, const std::string& needle) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec) && test::readFile(it->path()).find(needle) != std::string::npos) return true;
    }
    return false;
}

class KeychainFallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", logFolder().string());
        AppEnvironment::install(home_.environment());
    }
    fs::path logFolder() const { return home_.path() / "support"; }
    std::string log() const {
        auto file = logFolder() / "Logs" / "app.log";
        return fs::exists(file) ? test::readFile(file) : "";
    }

    test::TempHome home_;
    std::shared_ptr<test::GatedSecretStore> store_ =
        std::make_shared<test::GatedSecretStore>(std::map<std::string, std::string>{});
    Keychain keychain_{store_};
};

const std::string secret = "gsk_SecretThatMustStayInMemory";

using Code = platform::SecretStoreError::Code;
using Kind = test::GatedSecretStore::Call::Kind;
using Prompt = Keychain::Prompt;

// Nothing waits on the keyring: a change is seen at once and held in memory
// until the keyring takes it; one it refused waits, without a call of its
// own, for a read that finds the keyring open, and goes then, the last change
// of each account winning.
TEST_F(KeychainFallbackTest, ARefusedChangeWaitsForAReadThatFindsTheKeyringOpen) {
    store_->setFailure(Code::unavailable);
    ::testing::internal::CaptureStdout();
    keychain_.save("groqAPIKey", secret);
    EXPECT_EQ(keychain_.secret("groqAPIKey"), secret);
    bool readAnswered = false;
    keychain_.read({"apiKeys"}, Prompt::never, [&](const auto&) { readAnswered = true; });
    EXPECT_EQ(store_->answer(), 2) << "a read asked while a change runs follows it, refused or not";
    EXPECT_TRUE(readAnswered);
    EXPECT_TRUE(keychain_.isHeldInMemoryOnly("groqAPIKey"));
    keychain_.save("groqAPIKey", "gsk_second");
    keychain_.save("relvaneAccessToken", "jwt-first");
    keychain_.save("groqAPIKey", "gsk_last");
    EXPECT_EQ(store_->waiting(), 0) << "refused changes raise no call of their own";
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_NE(log().find("last only until Sayloom quits (The Secret Service is not available: as the test asked)"),
              std::string::npos)
        << log();
    EXPECT_EQ(log().find("[ERROR]"), std::string::npos) << log();
    EXPECT_FALSE(anyFileContains(home_.path(), secret));

    // A read that finds the keyring open: the changes go, one at a time, the
    // oldest account first, each with its last value.
    store_->setFailure(std::nullopt);
    std::optional<Keychain::Answers> answers;
    keychain_.read({"groqAPIKey"}, Prompt::never, [&](const auto& a) { answers = a; });
    store_->answer();
    EXPECT_EQ((*answers)["groqAPIKey"].secret, "gsk_last") << "the change the keyring has not taken is newer";
    ASSERT_EQ(store_->calls().size(), 5u);
    EXPECT_EQ(store_->calls()[3].accounts, std::vector<std::string>{"relvaneAccessToken"});
    EXPECT_EQ(store_->calls()[4].accounts, std::vector<std::string>{"groqAPIKey"});
    EXPECT_EQ(store_->item("groqAPIKey"), "gsk_last");
    EXPECT_EQ(store_->item("relvaneAccessToken"), "jwt-first");
    EXPECT_FALSE(keychain_.holdsChanges());
}

// A desktop without a Secret Service fails every call alike: one WARN line,
// until one answers again; a refusal of the service's own is an ERROR per
// call. Neither holds a secret.
TEST_F(KeychainFallbackTest, AMissingServiceIsOneWarningAndARefusalAnErrorPerCall) {
    store_->setHoldCalls(false);
    store_->setFailure(Code::unavailable);
    for (int press = 0; press < 3; ++press) keychain_.read({"apiKeys"}, Prompt::allowed, [](const auto&) {});
    keychain_.save("groqAPIKey", secret);
    EXPECT_EQ(test::LogLines(logFolder()).count("Keychain: no Secret Service answers", "WARN"), 1u) << log();

    store_->setFailure(Code::failed);
    keychain_.read({"apiKeys"}, Prompt::allowed, [](const auto&) {});
    keychain_.read({"relvaneAccessToken"}, Prompt::allowed, [](const auto&) {});
    const test::LogLines lines(logFolder());
    EXPECT_EQ(lines.count("Keychain: could not read apiKeys: The Secret Service refused", "ERROR"), 1u) << log();
    EXPECT_EQ(lines.count("Keychain: could not read relvaneAccessToken", "ERROR"), 1u) << log();

    // Answering again, then gone again: said again.
    store_->setFailure(std::nullopt);
    keychain_.read({"apiKeys"}, Prompt::allowed, [](const auto&) {});
    store_->setFailure(Code::unavailable);
    keychain_.read({"apiKeys"}, Prompt::allowed, [](const auto&) {});
    EXPECT_EQ(test::LogLines(logFolder()).count("Keychain: no Secret Service answers", "WARN"), 2u) << log();
    EXPECT_EQ(log().find(secret), std::string::npos);
}

// An empty secret is a removal: no item ever holds nothing. A removal reaches
// the keyring in one call for every account waiting.
TEST_F(KeychainFallbackTest, AnEmptySecretIsARemovalAndRemovalsGoTogether) {
    store_->setHoldCalls(false);
    keychain_.save("groqAPIKey", "gsk_a");
    keychain_.save("relvaneAccessToken", "jwt-a");
    store_->setHoldCalls(true);
    keychain_.save("apiKeys", "{}");
    keychain_.save("groqAPIKey", "");
    keychain_.remove("relvaneAccessToken");
    store_->answer();
    EXPECT_EQ(store_->item("groqAPIKey"), std::nullopt);
    EXPECT_EQ(store_->item("relvaneAccessToken"), std::nullopt);
    const auto& calls = store_->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].kind, Kind::remove);
    EXPECT_EQ(calls[3].accounts, (std::vector<std::string>{"groqAPIKey", "relvaneAccessToken"}));
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.kind == Kind::write; }), 3);
}

// A change the keychain holds and a waiter for it: the waiter runs once the
// keyring took the change the waiter waited for, not an earlier one.
TEST_F(KeychainFallbackTest, WhenTakenWaitsForTheLastChange) {
    int taken = 0;
    keychain_.save("groqAPIKey", "gsk_first");
    keychain_.whenTaken("groqAPIKey", [&] { ++taken; });
    keychain_.save("groqAPIKey", "gsk_second");
    EXPECT_EQ(store_->answer(), 2);
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(store_->item("groqAPIKey"), "gsk_second");
    keychain_.whenTaken("groqAPIKey", [&] { ++taken; });
    EXPECT_EQ(taken, 2) << "nothing held: at once";
}

// A read does not take back an item longer than 64 KiB, so no account's
// secret that long is written: it serves the run from memory, the keyring
// keeps what it held, said once, and nothing waits for the keyring to take it
// (a waiter runs once a later change is taken instead).
TEST_F(KeychainFallbackTest, ASecretLongerThanAReadTakesBackIsKeptInMemoryOnly) {
    store_->setHoldCalls(false);
    const std::size_t limit = platform::SecretStore::maximumSecretBytes;
    keychain_.save("relvaneAccessToken", "jwt-stored");
    const std::string tooLong(limit + 1, 't');
    keychain_.save("relvaneAccessToken", tooLong);
    keychain_.save("relvaneAccessToken", tooLong + "t");
    int taken = 0;
    keychain_.whenTaken("relvaneAccessToken", [&] { ++taken; });
    EXPECT_EQ(keychain_.secret("relvaneAccessToken"), tooLong + "t");
    EXPECT_EQ(store_->item("relvaneAccessToken"), "jwt-stored");
    EXPECT_TRUE(keychain_.isHeldInMemoryOnly("relvaneAccessToken"));
    EXPECT_FALSE(keychain_.holdsChanges()) << "the keyring would only be asked to hold what it cannot give back";
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(test::LogLines(logFolder())
                  .count("Keychain: could not save relvaneAccessToken: it is longer than 64 KiB", "WARN"),
              1u)
        << log();

    keychain_.read({"relvaneAccessToken"}, Prompt::never, [](const auto&) {});
    EXPECT_EQ(store_->item("relvaneAccessToken"), "jwt-stored") << "a read that finds the keyring open sends nothing";
    keychain_.save("relvaneAccessToken", std::string(limit, 't'));
    EXPECT_EQ(store_->item("relvaneAccessToken"), std::string(limit, 't')) << "as long as a read takes back";
    EXPECT_EQ(taken, 1);
    EXPECT_FALSE(keychain_.isHeldInMemoryOnly("relvaneAccessToken"));
}

// The end of the program gives up the calls still running (the keyring takes
// their prompt down), and nothing is asked or delivered afterwards.
TEST_F(KeychainFallbackTest, CloseGivesUpTheCallsStillRunning) {
    bool answered = false;
    bool taken = false;
    keychain_.read({"apiKeys"}, Prompt::allowed, [&](const auto&) { answered = true; });
    keychain_.save("groqAPIKey", "gsk_lastchange");
    keychain_.whenTaken("groqAPIKey", [&] { taken = true; });
    keychain_.close();
    EXPECT_EQ(store_->cancelled(), 1);
    keychain_.read({"apiKeys"}, Prompt::allowed, [&](const auto&) { answered = true; });
    keychain_.save("relvaneAccessToken", "jwt-after");
    EXPECT_EQ(store_->answer(), 0);
    EXPECT_EQ(store_->calls().size(), 1u);
    EXPECT_FALSE(answered);
    EXPECT_FALSE(taken);
}

// The real Secret Service client with no session bus at all. The only test in
// this program that talks to D-Bus: GLib keeps its first session connection.
// The code of a caller that ends the keychain (the store it served goes, say)
// ends the answer there: nothing after it touches the keychain.
TEST_F(KeychainFallbackTest, AnAnswerWhoseCallerEndsTheKeychainStopsThere) {
    auto keyring = std::make_shared<test::GatedSecretStore>(std::map<std::string, std::string>{{"groqAPIKey", "k"}});
    auto keychain = std::make_unique<Keychain>(keyring);
    int called = 0;
    keychain->read({"groqAPIKey"}, Keychain::Prompt::never, [&](const auto&) {
        ++called;
        keychain.reset();
    });
    keychain->read({"groqAPIKey"}, Keychain::Prompt::never, [&](const auto&) { ++called; });
    keyring->answer();
    EXPECT_EQ(called, 1);
}

TEST_F(KeychainFallbackTest, WithoutASessionBusNothingIsWrittenToDisk) {
    home_.setEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus").string());
    home_.setEnv("DISPLAY", std::nullopt);
    Keychain keychain(platform::SecretStore::make(Keychain::service));

    // The store's own line comes through the application's log, as at start-up.
    Logger::installAsPlatformLogSink();
    ::testing::internal::CaptureStdout();
    keychain.save("groqAPIKey", secret);
    test::SecretStoreCalls::await([&] { return !keychain.isBusy(); });
    keychain.read({"groqAPIKey"}, Prompt::allowed, [](const auto&) {});
    test::SecretStoreCalls::await([&] { return !keychain.isBusy(); });
    auto read = keychain.secret("groqAPIKey");
    std::string out = ::testing::internal::GetCapturedStdout();
    platform::setLogSink({});

    EXPECT_EQ(read, secret);
    EXPECT_TRUE(keychain.isHeldInMemoryOnly("groqAPIKey"));
    // No bus is no Secret Service: one warning for the run, no error.
    const test::LogLines lines(logFolder());
    EXPECT_EQ(lines.count("Keychain: no Secret Service answers", "WARN"), 1u) << log();
    EXPECT_NE(log().find("The Secret Service is not available"), std::string::npos) << log();
    EXPECT_EQ(lines.count("", "ERROR"), 0u) << log();
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_FALSE(anyFileContains(home_.path(), secret));
}

}  // namespace
}  // namespace sayloom
