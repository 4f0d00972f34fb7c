#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Base/UserDefaults.hpp"
#include "PeerRequirement.hpp"
#include "SecretServiceSession.hpp"
#include "SettingsStoreHarness.hpp"

namespace sayloom::test {

/// A data value as the preferences file holds it.
inline platform::Json data(const std::string& bytes) { return platform::UserDefaults::dataValue(bytes); }

/// Empty when the program's Secret Service runs; otherwise why not.
const std::string& secretServiceFailure();
/// The program's Secret Service, once it runs.
SecretServiceSession& secretService();

/// A case with its own harness over the program's Secret Service (an item
/// service of its own); skipped where no Secret Service can run.
class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!secretServiceFailure().empty())
            SAYLOOM_PEER_MISSING() << "No Secret Service can run here: " << secretServiceFailure();
        secretService().remember();
        freshHarness();
    }

    /// A new harness for the next row of a table. The old one goes first, so
    /// that its home folder hands the environment back before the new one
    /// takes it.
    void freshHarness() {
        harness_.reset();
        service_ = SettingsStoreHarness::uniqueService();
        harness_ = std::make_unique<SettingsStoreHarness>(platform::SecretStore::make(service_));
    }
    /// The cases share the program's service: one that locked the keyring or
    /// left items would change what the next one meets.
    void TearDown() override {
        harness_.reset();
        EXPECT_EQ(secretService().restore(), "");
    }

    SettingsStoreHarness& h() { return *harness_; }
    /// The service name of the items of the current harness.
    const std::string& service() const { return service_; }

    std::unique_ptr<SettingsStoreHarness> harness_;
    std::string service_;
};

}  // namespace sayloom::test
