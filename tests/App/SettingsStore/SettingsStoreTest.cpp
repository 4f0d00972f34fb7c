#include "SettingsStoreTest.hpp"

#include "SecretServiceSession.hpp"

namespace sayloom::test {

namespace {

// One Secret Service for the whole program: GLib keeps the first session bus it
// connects to.
SecretServiceSession* session = nullptr;

class SecretServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override { session = new SecretServiceSession(); }
    void TearDown() override {
        delete session;
        session = nullptr;
    }
};

const auto* secretServiceRegistered = ::testing::AddGlobalTestEnvironment(new SecretServiceEnvironment);

}  // namespace

const std::string& secretServiceFailure() {
    static const std::string notStarted = "the session was not started";
    return session ? session->failure() : notStarted;
}

SecretServiceSession& secretService() { return *session; }

}  // namespace sayloom::test
