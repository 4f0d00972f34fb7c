#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "Base/DispatchQueue.hpp"
#include "Base/Log.hpp"
#include "Desktop/SecretStore.hpp"
#include "GatedSecretStore.hpp"
#include "LogLines.hpp"
#include "Logging/Logger.hpp"
#include "Security/Keychain.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// Stands in for a Secret Service that can be switched off.
class FakeSecretStore : public platform::SecretStore {
public:
    std::optional<std::string> read(const std::string& account) override {
        check();
        if (auto it = items.find(account); it != items.end()) return it->second;
        return std::nullopt;
    }
    void write(const std::string& account, std::string_view secret) override {
        check();
        items[account] = std::string(secret);
    }
    void remove(const std::string& account) override {
        check();
        items.erase(account);
    }

    bool available = true;
    std::map<std::string, std::string> items;

private:
    void check() const {
        if (!available)
            throw platform::SecretStoreError(platform::SecretStoreError::Code::unavailable, "no session bus");
    }
};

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
    std::shared_ptr<FakeSecretStore> store_ = std::make_shared<FakeSecretStore>();
    Keychain keychain_{store_};
};

const std::string secret = "gsk_SecretThatMustStayInMemory";

TEST_F(KeychainFallbackTest, AFailedSaveKeepsTheSecretInMemoryAndLogsWithoutIt) {
    store_->available = false;
    ::testing::internal::CaptureStdout();
    keychain_.save("groqAPIKey", secret);
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(keychain_.read("groqAPIKey"), secret);
    EXPECT_TRUE(keychain_.isHeldInMemoryOnly("groqAPIKey"));
    EXPECT_EQ(log().find("[ERROR]"), std::string::npos) << log();
    EXPECT_NE(log().find("[WARN]"), std::string::npos) << log();
    EXPECT_NE(log().find("last only until Sayloom quits (The Secret Service is not available: no session bus)"),
              std::string::npos)
        << log();
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_FALSE(anyFileContains(home_.path(), secret));

    // When the service is back, the next save goes there and memory lets go.
    store_->available = true;
    keychain_.save("groqAPIKey", "gsk_later");
    EXPECT_FALSE(keychain_.isHeldInMemoryOnly("groqAPIKey"));
    EXPECT_EQ(store_->items["groqAPIKey"], "gsk_later");
    EXPECT_EQ(keychain_.read("groqAPIKey"), "gsk_later");
}

TEST_F(KeychainFallbackTest, AFailedRemoveHoldsForThisRun) {
    store_->items["relvaneAccessToken"] = "old-token";
    store_->available = false;
    ::testing::internal::CaptureStdout();
    keychain_.remove("relvaneAccessToken");
    ::testing::internal::GetCapturedStdout();
    store_->available = true;
    EXPECT_EQ(keychain_.read("relvaneAccessToken"), std::nullopt) << "the removed secret must not come back";
    EXPECT_NE(log().find("no Secret Service answers"), std::string::npos) << log();
    keychain_.remove("relvaneAccessToken");
    EXPECT_FALSE(store_->items.count("relvaneAccessToken"));
    EXPECT_FALSE(keychain_.isHeldInMemoryOnly("relvaneAccessToken"));
}

TEST_F(KeychainFallbackTest, AFailedReadGivesNothingAndIsLogged) {
    store_->items["apiKeys"] = "{}";
    store_->available = false;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(keychain_.read("apiKeys"), std::nullopt);
    ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log().find("no Secret Service answers"), std::string::npos) << log();
    store_->available = true;
    EXPECT_EQ(keychain_.read("apiKeys"), "{}");
}

// A start without a Secret Service reads three accounts and may save some:
// the user gets one WARN line, not an error per call; a service that answers
// with a refusal is still an error each time, naming the account.
TEST_F(KeychainFallbackTest, AMissingServiceIsOneWarningAndARefusalAnErrorPerCall) {
    store_->available = false;
    ::testing::internal::CaptureStdout();
    for (const char* account : {"apiKeys", "groqAPIKey", "relvaneAccessToken"}) keychain_.read(account);
    keychain_.save("groqAPIKey", secret);
    keychain_.remove("apiKeys");
    ::testing::internal::GetCapturedStdout();
    const test::LogLines lines(logFolder());
    EXPECT_EQ(lines.count("", "ERROR"), 0u) << log();
    EXPECT_EQ(lines.count("", "WARN"), 1u) << log();
    EXPECT_EQ(lines.count("Keychain: no Secret Service answers, so API keys and tokens entered now last only "
                          "until Sayloom quits",
                          "WARN"),
              1u)
        << log();

    class RefusingStore : public FakeSecretStore {
    public:
        void write(const std::string&, std::string_view) override {
            throw platform::SecretStoreError(platform::SecretStoreError::Code::failed, "the collection is locked");
        }
    };
    Keychain refused(std::make_shared<RefusingStore>());
    ::testing::internal::CaptureStdout();
    refused.save("groqAPIKey", secret);
    refused.save("relvaneAccessToken", secret);
    ::testing::internal::GetCapturedStdout();
    const test::LogLines after(logFolder());
    EXPECT_EQ(after.count("Keychain: could not save groqAPIKey", "ERROR"), 1u) << log();
    EXPECT_EQ(after.count("Keychain: could not save relvaneAccessToken", "ERROR"), 1u) << log();
    EXPECT_EQ(log().find(secret), std::string::npos);
}

// A Secret Service that does not answer (a keyring behind its password
// prompt): the first call is waited for up to the limit, and from then on
// nothing waits until the store has caught up. Changes made meanwhile are read
// back from memory, reach the store in order once it answers, and memory lets
// go of them then; the user is told once.
TEST_F(KeychainFallbackTest, AStoreThatDoesNotAnswerHoldsChangesInMemoryUntilItDoes) {
    auto gated = std::make_shared<test::GatedSecretStore>(std::map<std::string, std::string>{
        {"relvaneAccessToken", "jwt-stored"}, {"apiKeys", R"({"Groq":"gsk_stored"})"}});
    Keychain keychain(gated, {.waitLimit = std::chrono::milliseconds(200)});
    ::testing::internal::CaptureStdout();
    keychain.save("groqAPIKey", secret);
    keychain.remove("relvaneAccessToken");
    keychain.save("groqAPIKey", "gsk_secondchange");
    EXPECT_EQ(keychain.read("apiKeys"), std::nullopt) << "not answered";
    ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(keychain.read("groqAPIKey"), "gsk_secondchange");
    EXPECT_EQ(keychain.read("relvaneAccessToken"), std::nullopt) << "the removal holds";
    EXPECT_TRUE(keychain.isHeldInMemoryOnly("groqAPIKey"));
    EXPECT_TRUE(keychain.isHeldInMemoryOnly("relvaneAccessToken"));
    EXPECT_EQ(gated->item("relvaneAccessToken"), "jwt-stored") << "the store has taken nothing yet";
    const test::LogLines lines(logFolder());
    EXPECT_EQ(lines.count("Keychain: the Secret Service has not answered within 200 ms", "WARN"), 1u) << log();

    gated->open();
    // Caught up, the store takes waiting callers again.
    ASSERT_TRUE(platform::MainQueue::runUntil(
        [&] {
            return !keychain.isHeldInMemoryOnly("groqAPIKey") && !keychain.isHeldInMemoryOnly("relvaneAccessToken");
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(gated->item("groqAPIKey"), "gsk_secondchange");
    EXPECT_EQ(gated->item("relvaneAccessToken"), std::nullopt);
    EXPECT_EQ(keychain.read("apiKeys"), R"({"Groq":"gsk_stored"})");
    EXPECT_EQ(log().find(secret), std::string::npos);
    EXPECT_EQ(log().find("gsk_secondchange"), std::string::npos);
}

// Reading together gives the answers that came within the limit; the others
// come later, on the queue given, as does a read in the background.
TEST_F(KeychainFallbackTest, AnswersThatComeLateAreDeliveredOnTheQueue) {
    platform::MainQueue::adoptCurrentThread();
    auto gated = std::make_shared<test::GatedSecretStore>(std::map<std::string, std::string>{{"apiKeys", "{}"}});
    Keychain keychain(gated, {.waitLimit = std::chrono::milliseconds(200)});
    std::map<std::string, Keychain::Lookup> late;
    const auto inTime = keychain.readTogether(
        {"apiKeys", "groqAPIKey"}, platform::MainQueue::shared(),
        [&](const std::string& account, Keychain::Lookup lookup) { late[account] = std::move(lookup); });
    EXPECT_TRUE(inTime.empty());
    std::optional<Keychain::Lookup> background;
    keychain.readInBackground("apiKeys", platform::MainQueue::shared(),
                              [&](Keychain::Lookup lookup) { background = std::move(lookup); });
    gated->open();
    ASSERT_TRUE(
        platform::MainQueue::runUntil([&] { return late.size() == 2 && background; }, std::chrono::seconds(60)));
    EXPECT_TRUE(late["apiKeys"].answered);
    EXPECT_EQ(late["apiKeys"].secret, "{}");
    EXPECT_TRUE(late["groqAPIKey"].answered);
    EXPECT_EQ(late["groqAPIKey"].secret, std::nullopt);
    EXPECT_EQ(background->secret, "{}");

    // Answered in time, everything is in the result and nothing comes later.
    const auto answered =
        keychain.readTogether({"apiKeys", "groqAPIKey"}, platform::MainQueue::shared(),
                              [&](const std::string& account, Keychain::Lookup) { ADD_FAILURE() << account; });
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(answered.at("apiKeys").secret, "{}");
    platform::MainQueue::drain();
}

// A change the store refused (a keyring behind its prompt, a call that ran out
// of time) reaches it the next time it answers a call, or when asked to send
// it again; a later change is never overtaken by an earlier refused one.
TEST_F(KeychainFallbackTest, ARefusedChangeIsSentAgainOnceTheStoreAnswers) {
    store_->items = {{"relvaneAccessToken", "old-token"}, {"apiKeys", "{}"}};
    store_->available = false;
    ::testing::internal::CaptureStdout();
    keychain_.save("groqAPIKey", "gsk_first");
    keychain_.remove("relvaneAccessToken");
    store_->available = true;
    EXPECT_EQ(keychain_.read("apiKeys"), "{}");
    EXPECT_EQ(store_->items["groqAPIKey"], "gsk_first");
    EXPECT_FALSE(store_->items.contains("relvaneAccessToken")) << "the removal was sent again";
    EXPECT_FALSE(keychain_.isHeldInMemoryOnly("groqAPIKey"));
    EXPECT_FALSE(keychain_.isHeldInMemoryOnly("relvaneAccessToken"));

    // Asked to send again, with nothing else asked of the store.
    store_->available = false;
    keychain_.save("groqAPIKey", "gsk_second");
    store_->available = true;
    keychain_.sendRefusedChanges();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (keychain_.isHeldInMemoryOnly("groqAPIKey") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(store_->items["groqAPIKey"], "gsk_second");

    // A later change the store took wins over a refused earlier one.
    store_->available = false;
    keychain_.save("groqAPIKey", "gsk_refused");
    store_->available = true;
    keychain_.save("groqAPIKey", "gsk_taken");
    EXPECT_EQ(keychain_.read("apiKeys"), "{}");
    EXPECT_EQ(store_->items["groqAPIKey"], "gsk_taken");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log().find("gsk_"), std::string::npos);
}

// Counts what the keychain posts, standing in for a main queue that the end of
// the program has torn down.
class CountingQueue : public platform::Executor {
public:
    void async(platform::Task) override { ++posts; }
    void asyncAfter(platform::Duration, platform::Task) override { ++posts; }
    bool isCurrent() const override { return false; }
    std::atomic<int> posts{0};
};

// A keyring that answers as the program quits: once closed, the keychain
// drops what the store answers where it arrives, neither posting it to a
// queue nor logging it, since both go with the program.
TEST_F(KeychainFallbackTest, AnswersThatComeAfterTheCloseAreDropped) {
    auto gated = std::make_shared<test::GatedSecretStore>(std::map<std::string, std::string>{{"apiKeys", "{}"}},
                                                          test::GatedSecretStore::Options{.callsThatTimeOut = 1});
    Keychain keychain(gated, {.waitLimit = std::chrono::milliseconds(100)});
    CountingQueue queue;
    const auto inTime =
        keychain.readTogether({"relvaneAccessToken", "apiKeys"}, queue, [](const std::string&, Keychain::Lookup) {});
    EXPECT_TRUE(inTime.empty());
    keychain.readInBackground("groqAPIKey", queue, [](Keychain::Lookup) {});
    keychain.save("groqAPIKey", "gsk_lastchange");
    keychain.whenTaken("groqAPIKey", queue, [] {});
    keychain.close();
    const test::LogLines before(logFolder());
    gated->open();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (keychain.isHeldInMemoryOnly("groqAPIKey") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(gated->item("groqAPIKey"), "gsk_lastchange") << "the store still takes what it was given";
    EXPECT_EQ(queue.posts, 0);
    // The first call failed as "unavailable", which would have been a WARN.
    EXPECT_EQ(test::LogLines(logFolder()).count("Keychain:"), before.count("Keychain:")) << log();
}

// The real Secret Service client with no session bus at all. The only test in
// this program that talks to D-Bus: GLib keeps its first session connection.
TEST_F(KeychainFallbackTest, WithoutASessionBusNothingIsWrittenToDisk) {
    home_.setEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus").string());
    home_.setEnv("DISPLAY", std::nullopt);
    Keychain keychain(platform::SecretStore::make(Keychain::service));

    // The store's own line comes through the application's log, as at start-up.
    Logger::installAsPlatformLogSink();
    ::testing::internal::CaptureStdout();
    keychain.save("groqAPIKey", secret);
    auto read = keychain.read("groqAPIKey");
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
