#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace sayloom::platform {

/// Why the secret store could not do what was asked.
class SecretStoreError : public std::runtime_error {
public:
    enum class Code {
        unavailable,  // no secret service answers (no session bus, no provider)
        failed,       // the service answered with an error
        locked,       // the item is there but locked: no prompt was allowed, or it was dismissed
        declined,     // the keyring asked the user to allow the change, and its prompt did not
    };
    SecretStoreError(Code code, const std::string& detail);
    Code code() const { return code_; }
    std::string description() const { return what(); }

private:
    Code code_;
};

/// The system's store of secrets, as the application needs it: one secret per
/// account name, all under one service name.
///
/// The store is another program, which may answer slowly or never (a locked
/// keyring waits behind its password prompt): every call returns at once and
/// its answer comes later, on the main thread, through the main loop. Calls
/// are made on the main thread. An implementation may answer within the call
/// itself; a caller must allow for that.
class SecretStore {
public:
    /// Whether a call may ask the user to unlock a locked keyring.
    enum class Prompt { allowed, never };

    /// No key or token is longer: a secret beyond it is not taken (it would
    /// only stall the main loop that copies it).
    static constexpr std::size_t maximumSecretBytes = 64 * 1024;

    /// What a read found: the secret of every item it could open, by account
    /// (of two, the one stored or changed last); the accounts whose item
    /// stayed locked (the prompt was dismissed, or not allowed); those whose
    /// secret is longer than `maximumSecretBytes`, which is not given; and
    /// those whose item is open but whose secret the service did not give,
    /// with what it answered instead (its error, never a secret). An account
    /// in none of them has no item. `modified`: when the item an account is
    /// answered by was last stored or changed, where the keyring says (in
    /// whole seconds, as it keeps them; a keyring locked since it started may
    /// not say).
    struct Contents {
        std::map<std::string, std::string> secrets;
        std::set<std::string> locked;
        std::set<std::string> oversized = {};
        std::map<std::string, std::string> unreadable = {};
        std::map<std::string, std::chrono::sys_seconds> modified = {};
    };
    /// How a removal goes. `prompt`: whether the locked items may be asked to
    /// be unlocked first. `askedAt`: when the user asked for it, where that
    /// outlives the call (a removal that waits for a locked keyring, across a
    /// quit too): an item stored or changed in a later second is not what was
    /// asked for and is kept. Nothing: every item of the accounts goes.
    struct Removal {
        Prompt prompt = Prompt::never;
        std::optional<std::chrono::sys_seconds> askedAt = std::nullopt;
    };
    using Failure = std::optional<SecretStoreError>;
    using ReadDone = std::function<void(std::variant<Contents, SecretStoreError>)>;
    using ChangeDone = std::function<void(Failure)>;

    virtual ~SecretStore() = default;

    /// Reads every item of the service in one call. With `Prompt::allowed`,
    /// the locked items of `accounts` are asked to be unlocked first, behind
    /// one prompt for all; the items of other accounts are never a reason to
    /// prompt. An item whose secret the service does not give leaves the
    /// others read. A keyring locked since it started may hide which account
    /// each of its items is of: such an item is answered as locked under one
    /// of `accounts`, and one of any other account is not answered at all.
    virtual void readAll(const std::set<std::string>& accounts, Prompt prompt, ReadDone done) = 0;
    /// Stores the secret, replacing any earlier one. Never unlocks: a locked
    /// keyring fails the call as `locked`. A keyring that asks the user before
    /// it stores an item shows its prompt; dismissed, or ended without the
    /// item, the call fails as `declined`, as a write that did not happen.
    virtual void write(const std::string& account, const std::string& secret, ChangeDone done) = 0;
    /// Removes the items of `accounts`; a missing one is no failure, nor one
    /// kept for being newer than `removal.askedAt`. An item that stays locked
    /// is not removed: the call fails with `locked`, as a removal that did not
    /// happen. With `Prompt::allowed`, the locked items are asked to be
    /// unlocked first, behind one prompt for all.
    virtual void remove(const std::vector<std::string>& accounts, Removal removal, ChangeDone done) = 0;
    /// Gives up every call still running: their answers never come. A prompt
    /// shown for one stays up (answering it only unlocks the keyring): asking
    /// the keyring to take it down makes GNOME Keyring 42 abort. For the end
    /// of the program, or of the caller.
    virtual void cancelAll() = 0;

    /// The desktop session's store for the items of `service`: the Secret
    /// Service (GNOME Keyring, KWallet, …), one item per account in the
    /// default collection. Failures are only given to the caller, never
    /// logged here: the caller says what they mean. Where the main loop cannot
    /// carry the service's answers, every call fails as `unavailable`, saying
    /// why. Nothing is asked of the service until the first call.
    static std::shared_ptr<SecretStore> make(std::string service);
};

}  // namespace sayloom::platform
