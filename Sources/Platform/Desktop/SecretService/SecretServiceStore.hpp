#pragma once

// Private to the Secret Service backend of the desktop layer, the folder the
// build chooses for the keychain: the implementation behind
// `SecretStore::make()`. libsecret's headers stay in the .cpp.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Desktop/SecretStore.hpp"

namespace sayloom::platform {

/// The Secret Service of the desktop session, spoken to through libsecret's
/// asynchronous calls from the main thread: one item per account in the
/// default collection, with the attributes "service" and "account" under the
/// schema named after the service. GLib's main context, which the main loop
/// turns (Qt's GLib event dispatcher, or the pumped loop's turn), carries the
/// answers, and libsecret's cached connection to the service follows the
/// service's bus name there, so a keyring that restarts is reached again.
class SecretServiceStore final : public SecretStore {
public:
    /// `unreachable`: why answers could never arrive here; every call then
    /// fails at once as `unavailable` with it.
    SecretServiceStore(std::string service, std::optional<std::string> unreachable);
    ~SecretServiceStore() override;

    void readAll(const std::set<std::string>& accounts, Prompt prompt, ReadDone done) override;
    void write(const std::string& account, const std::string& secret, ChangeDone done) override;
    void remove(const std::vector<std::string>& accounts, Removal removal, ChangeDone done) override;
    void cancelAll() override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::optional<std::string> unreachable_;
};

}  // namespace sayloom::platform
