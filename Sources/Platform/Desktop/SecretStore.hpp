#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sayloom::platform {

/// Why the secret store could not do what was asked.
class SecretStoreError : public std::runtime_error {
public:
    enum class Code {
        unavailable,  // no secret service answers (no session bus, no provider)
        failed,       // the service answered with an error
        locked,       // the item is there but locked, and its unlock prompt was dismissed
    };
    SecretStoreError(Code code, const std::string& detail);
    Code code() const { return code_; }
    std::string description() const { return what(); }

private:
    Code code_;
};

/// The system's store of secrets, as the application needs it: one secret per
/// account name, all under one service name. Implementations are safe to call
/// from several threads.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    /// The stored secret, or nothing when there is none. An item that is there
    /// but could not be opened (a locked keyring whose unlock prompt was
    /// dismissed) is no "none": it throws `SecretStoreError` with `locked`, as
    /// any other failure throws.
    virtual std::optional<std::string> read(const std::string& account) = 0;
    /// Stores the secret, replacing any earlier one. Throws `SecretStoreError`.
    virtual void write(const std::string& account, std::string_view secret) = 0;
    /// Removes the secret; removing a missing one is no error. Throws `SecretStoreError`.
    virtual void remove(const std::string& account) = 0;

    /// The desktop session's store for the items of `service`: the Secret
    /// Service (GNOME Keyring, KWallet, …), one item per account in the
    /// default collection. Failures are only thrown, never logged here: the
    /// caller says what they mean, and a call may end while the program quits,
    /// when the log is gone. Nothing is asked of the service until the first
    /// call.
    static std::shared_ptr<SecretStore> make(std::string service);
};

}  // namespace sayloom::platform
