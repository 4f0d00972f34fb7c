#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "Cloud/GroqAPI.hpp"
#include "Desktop/SecretStore.hpp"
#include "Security/Keychain.hpp"
#include "Settings/FeatureFlags.hpp"
#include "TempHome.hpp"

namespace sayloom::test {

/// A key of the provider's form: "gsk_" and `length` characters in all, the
/// rest made from `seed` so that keys differ.
std::string groqKey(char seed, std::size_t length = 40);

/// One line of app.log: its level tag and its message.
struct LogLine {
    std::string level;
    std::string message;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};
std::ostream& operator<<(std::ostream& out, const LogLine& line);

/// Holds secrets in memory in place of the desktop's Secret Service.
class MemorySecretStore : public platform::SecretStore {
public:
    std::optional<std::string> read(const std::string& account) override;
    void write(const std::string& account, std::string_view secret) override;
    void remove(const std::string& account) override;

private:
    std::mutex mutex_;
    std::map<std::string, std::string> items_;
};

/// A private home with the application's folders, its own preferences, flags,
/// keychain and a manual clock, from which clients are made.
class GroqClientTest : public ::testing::Test {
protected:
    GroqClientTest();

    /// A client over this fixture's parts; what `options` sets wins. The
    /// environment is empty unless `options` gives one, so the test run's own
    /// variables never reach the pool.
    std::shared_ptr<GroqAPI> makeClient(GroqAPI::Options options);

    /// The lines app.log gained since `logMark()` was taken.
    std::size_t logMark() const;
    std::vector<LogLine> logSince(std::size_t mark) const;
    std::filesystem::path logFile() const;

    void enableHistory();

    TempHome home_;
    platform::ManualScheduler scheduler_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    std::unique_ptr<FeatureFlags> flags_;
    Keychain keychain_{std::make_shared<MemorySecretStore>()};
};

}  // namespace sayloom::test
