#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Desktop/SecretStore.hpp"

namespace sayloom {

/// The application's secrets (API keys, access tokens), one item per account
/// name under the application's identifier. When the system's secret store
/// cannot take a secret, the secret is kept in this process's memory for the
/// rest of the run; it is never written anywhere in the clear. A store that
/// refuses a call is logged as an ERROR per call; a desktop where no Secret
/// Service answers at all gets one WARN line per run that says the keys last
/// only until the application quits. Safe from several threads.
class Keychain {
public:
    /// The service name of every item: the application's identifier.
    static constexpr const char* service = "com.tollivar.Sayloom";

    /// The application's keychain over the desktop's Secret Service.
    static Keychain& shared();

    explicit Keychain(std::shared_ptr<platform::SecretStore> store);

    /// The secret of `account`, or nothing when none is stored or the store
    /// cannot be read (the failure is logged).
    std::optional<std::string> read(const std::string& account);
    /// Stores `secret` for `account`, replacing any earlier one. An empty
    /// secret replaces a stored one but makes no item where none is stored:
    /// making one where the desktop has no keyring yet has the Secret Service
    /// ask the user to create a keyring, a prompt this call would wait for,
    /// and the missing item reads as no secret.
    void save(const std::string& account, std::string_view secret);
    /// Removes the secret of `account`.
    void remove(const std::string& account);

    /// Whether the last change of `account` could only be kept in memory.
    bool isHeldInMemoryOnly(const std::string& account) const;

private:
    void reportFailure(const std::string& failure, const platform::SecretStoreError& error);

    std::shared_ptr<platform::SecretStore> store_;
    mutable std::mutex mutex_;
    bool unavailableReported_ = false;
    // Changes the store did not take: the secret, or nothing for a removal.
    std::map<std::string, std::optional<std::string>> memoryOnly_;
};

}  // namespace sayloom
