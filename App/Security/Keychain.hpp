#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Desktop/SecretStore.hpp"

namespace sayloom {

/// The application's secrets (API keys, access tokens), one item per account
/// name under the application's identifier. When the system's secret store
/// cannot take a secret, the secret is kept in this process's memory; it is
/// never written anywhere in the clear. A store that refuses a call is logged
/// as an ERROR per call; a desktop where no Secret Service answers at all gets
/// one WARN line per run that says the keys last only until the application
/// quits.
///
/// The Secret Service is another program, which may answer slowly or never (a
/// locked keyring waits behind its password prompt): every call to it runs on
/// the keychain's own thread, in the order the calls were made, and a caller
/// waits for it at most `waitLimit`. Once a call has overrun that, later
/// callers do not wait at all until the store has caught up with every call
/// it was given; a change made meanwhile is held in memory, where every read
/// sees it, until the store has taken it. A change the store refused is sent
/// again, in order, the next time the store answers a call, so that a keyring
/// unlocked later still gets it. Safe from several threads.
///
/// A read has three outcomes: a secret, nothing stored, or not read (a
/// failure, a call that ran out of time, a locked item); only the second says
/// that nothing is there to be written over.
class Keychain {
public:
    /// The service name of every item: the application's identifier.
    static constexpr const char* service = "com.tollivar.Sayloom";

    struct Options {
        /// The longest a caller waits for the store.
        std::chrono::milliseconds waitLimit{3000};
    };

    /// One account's answer. `answered` is false when the store did not say
    /// what it holds: the call failed or the item is locked (logged either
    /// way); the account is then unread, which is not "nothing stored".
    /// `secret` is what it holds, nothing for no item.
    struct Lookup {
        bool answered = false;
        std::optional<std::string> secret;
    };

    /// The application's keychain over the desktop's Secret Service. Never
    /// destroyed: its thread may be inside a call that is never answered.
    static Keychain& shared();

    explicit Keychain(std::shared_ptr<platform::SecretStore> store);
    Keychain(std::shared_ptr<platform::SecretStore> store, Options options);
    /// Waits for the calls already given to the store.
    ~Keychain();
    Keychain(const Keychain&) = delete;
    Keychain& operator=(const Keychain&) = delete;

    /// The secret of `account`, or nothing when none is stored or the store
    /// cannot be read in time (the failure is logged).
    std::optional<std::string> read(const std::string& account);
    /// Stores `secret` for `account`, replacing any earlier one. An empty
    /// secret replaces a stored one but makes no item where none is stored:
    /// making one where the desktop has no keyring yet has the Secret Service
    /// ask the user to create a keyring, a prompt this call would wait for,
    /// and the missing item reads as no secret.
    void save(const std::string& account, std::string_view secret);
    /// Removes the secret of `account`.
    void remove(const std::string& account);
    /// Removes the secrets of `accounts`, waiting at most `waitLimit` for all
    /// of them together.
    void remove(const std::vector<std::string>& accounts);

    /// Whether the last change of `account` is held in memory only: the store
    /// refused it, or has not taken it yet.
    bool isHeldInMemoryOnly(const std::string& account) const;
    /// Runs `taken` on `queue` once the store holds the last change of
    /// `account` (at once when none is held in memory), never when it is
    /// closed first.
    void whenTaken(const std::string& account, platform::Executor& queue, std::function<void()> taken);
    /// Sends the changes the store refused again, without waiting. For the
    /// moments a secret is needed, when a keyring the user has unlocked since
    /// should get them even though nothing else asks it anything.
    void sendRefusedChanges();

    /// For the end of the program: whatever the store answers from now on is
    /// dropped where it arrives, neither logged nor posted to a queue, since
    /// the queues and the log go with the program; a delivery under way is
    /// waited for. For good.
    void close();

    /// Reads `accounts` together, waiting at most `waitLimit` for all of
    /// them (not at all while the store is behind). The result holds the
    /// accounts whose calls finished in time; an account missing from it has
    /// its answer, whenever the store gives it, sent to `late` on `queue`,
    /// which must outlive the keychain, unless the keychain is closed by then. Nothing is logged for the wait: the
    /// caller says what a missing answer means.
    std::map<std::string, Lookup> readTogether(const std::vector<std::string>& accounts, platform::Executor& queue,
                                               std::function<void(const std::string&, Lookup)> late);
    /// Reads `account` without waiting: `done` runs on `queue` (which must
    /// outlive the keychain) with the answer once the store gives it, unless
    /// the keychain is closed by then.
    void readInBackground(const std::string& account, platform::Executor& queue, std::function<void(Lookup)> done);

private:
    struct Call;

    using Waiter = std::pair<platform::Executor*, std::function<void()>>;

    std::shared_ptr<Call> submit(std::function<std::function<void()>()> work);
    bool waitFor(const Call& call, const std::string& what);
    Lookup readFromStore(const std::string& account);
    void change(const std::string& account, std::optional<std::string> secret);
    std::shared_ptr<Call> queueChange(const std::string& account, std::optional<std::string> secret);
    bool applyChange(const std::string& account, const std::optional<std::string>& secret);
    void changeTaken(const std::string& account, std::uint64_t number);
    void resendRefused();
    void reportFailure(const std::string& failure, const platform::SecretStoreError& error);
    template <typename Delivery>
    void deliver(Delivery&& delivery);

    std::shared_ptr<platform::SecretStore> store_;
    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable callFinished_;
    bool unavailableReported_ = false;
    // Calls given to the store and not yet finished, and whether a caller
    // gave up waiting for one of them: then nobody waits until none is left.
    std::size_t outstanding_ = 0;
    bool behind_ = false;
    bool behindReported_ = false;
    // Changes the store did not take, or has not taken yet: the secret, or
    // nothing for a removal; with the number of the change, so that an
    // earlier change finishing late does not drop a later one.
    std::map<std::string, std::optional<std::string>> memoryOnly_;
    std::map<std::string, std::uint64_t> changeNumbers_;
    // Accounts whose last change the store refused, in the order refused.
    std::vector<std::string> refused_;
    std::multimap<std::string, Waiter> takenWaiters_;
    // Held by the keychain's thread while it logs or posts what the store
    // answered, and by `close`, so that nothing is delivered after it.
    std::mutex deliveryMutex_;
    bool closed_ = false;
    // Last: its thread finishes the calls above before the rest goes.
    platform::DispatchQueue worker_{"com.tollivar.Sayloom.keychain"};
};

}  // namespace sayloom
