#pragma once

// Private to the Secret Service backend of the desktop layer, the folder the
// build chooses for the keychain: the implementation behind
// `SecretStore::make()`. libsecret's headers stay in the .cpp.

#include <optional>
#include <string>
#include <string_view>

#include "Desktop/SecretStore.hpp"

namespace sayloom::platform {

/// The Secret Service of the desktop session, spoken to through libsecret's
/// synchronous calls: one item per account in the default collection, with
/// the attributes "service" and "account" under the schema named after the
/// service. Every failed call is thrown as `SecretStoreError`.
class SecretServiceStore final : public SecretStore {
public:
    explicit SecretServiceStore(std::string service);

    std::optional<std::string> read(const std::string& account) override;
    void write(const std::string& account, std::string_view secret) override;
    void remove(const std::string& account) override;

private:
    std::string service_;
};

}  // namespace sayloom::platform
