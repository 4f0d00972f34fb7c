#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Desktop/SecretStore.hpp"

namespace sayloom {

/// The application's secrets (API keys, access tokens), one item per account
/// name under the application's identifier, in the desktop's keyring. When the
/// keyring cannot take a secret, the secret is kept in this process's memory;
/// it is never written anywhere in the clear.
///
/// The keyring is another program, which may answer slowly or never (a locked
/// one waits behind its unlock prompt): nothing here waits for it. Every call
/// to it is asynchronous, one at a time, so that at most one unlock prompt is
/// ever shown and none is queued behind it. A read takes every account in one
/// call, behind one prompt for all. A change (a secret given, a removal) is
/// held in memory, where `secret` sees it at once, until the keyring has taken
/// it; the changes of one account merge, the last winning. A change the
/// keyring refused (locked, gone, failed) waits for the next read that finds
/// it open: a read is what the moments that may prompt ask for (the start, a
/// press that starts a take, the opening of the settings), so a refused change
/// never raises a prompt of its own.
///
/// A read may prompt only for the moment that allowed it: asked again without
/// a prompt before it starts (the press that stops a take), it runs without
/// one; and a read that may not prompt never answers one that may. Only the
/// items of the accounts asked for, or of those with a change waiting, are
/// ever unlocked or hold the changes back: another item under the same
/// service name (in a second keyring, say) counts for nothing.
///
/// A read does not take back an item longer than any key
/// (`SecretStore::maximumSecretBytes`), so no secret that long is written: it
/// serves the run from memory only, and the keyring keeps what it held.
///
/// A keyring that asks the user before it stores a key may be told no: the
/// secret then stays in memory, and no secret is offered to the keyring again
/// in this run, so that its prompt does not come back at every change.
///
/// Failures are logged: a locked keyring as a WARN per read that finds it
/// locked, a desktop where no Secret Service answers as one WARN until one
/// answers again, an item longer than any key as one WARN per account, a
/// secret too long to write as one WARN per account until one of it is
/// written, a dismissed prompt to store a key as a WARN, an item whose secret
/// the keyring did not give as an ERROR saying what it answered, any other
/// refusal as an ERROR. Log lines name accounts, never secrets.
///
/// Main thread only; answers come through the main loop, or within the call
/// when the store answers at once.
class Keychain {
public:
    /// The service name of every item: the application's identifier.
    static constexpr const char* service = "com.tollivar.Sayloom";

    using Prompt = platform::SecretStore::Prompt;
    using Removal = platform::SecretStore::Removal;

    /// One account's answer. `answered` is false when the keyring did not say
    /// what it holds: the call failed or the item stayed locked (logged either
    /// way); the account is then unread, which is not "nothing stored".
    /// `secret` is what it holds, nothing for no item. `unusable`: the item is
    /// there but longer than any key (`SecretStore::maximumSecretBytes`), so
    /// it is not taken; unread too, and asking again changes nothing.
    struct Lookup {
        bool answered = false;
        std::optional<std::string> secret;
        bool unusable = false;
    };
    using Answers = std::map<std::string, Lookup>;

    /// The application's keychain over the desktop's Secret Service. Never
    /// destroyed: `close` ends it.
    static Keychain& shared();

    explicit Keychain(std::shared_ptr<platform::SecretStore> store);
    /// Gives up the calls still running.
    ~Keychain();
    Keychain(const Keychain&) = delete;
    Keychain& operator=(const Keychain&) = delete;

    /// Reads `accounts`: `done` gets a lookup for each. An account whose
    /// change the keyring has not taken yet answers with that change, but for
    /// a removal with a time that the item found was stored or changed after:
    /// that removal is dropped as taken, and the item answers. A read
    /// already waiting serves this one as well, and takes its prompt: the
    /// last to ask says whether the moment still allows one. A read running
    /// serves it too, unless this one may prompt and that one may not. With
    /// `Prompt::allowed`, a locked keyring is asked to be unlocked. A read
    /// that finds the keyring open sends the changes it refused.
    void read(const std::vector<std::string>& accounts, Prompt prompt, std::function<void(const Answers&)> done);

    /// The secret of `account` as this run knows it: the last one read or
    /// given; nothing when none is, or none is stored. Never asks the keyring.
    std::optional<std::string> secret(const std::string& account) const;

    /// Stores `secret` for `account`, replacing any earlier one. An empty
    /// secret is a removal: no item ever holds nothing (making one where the
    /// desktop has no keyring yet would ask the user to create a keyring).
    /// A secret longer than a read takes back is held in memory only and
    /// never sent: the keyring keeps what it held, and the account's change
    /// counts as not taken until a later one is.
    void save(const std::string& account, std::string_view secret);
    /// Removes the secret of `account`.
    void remove(const std::string& account);
    /// Removes the secrets of `accounts` in one call, which may ask once to
    /// unlock the keyring with `removal.prompt` allowed (the user asked for
    /// them to go). Refused, they wait as any change does. With
    /// `removal.askedAt`, an item stored or changed in a later second (a key
    /// given by hand after a reset whose removals waited) is kept, and a read
    /// answers with it.
    void remove(const std::vector<std::string>& accounts, Removal removal);

    /// Whether the last change of `account` is held in memory only: the
    /// keyring refused it, has not taken it yet, or would not give it back.
    bool isHeldInMemoryOnly(const std::string& account) const;
    /// Whether any change waits for the keyring to take it (one that it would
    /// not give back never goes to it).
    bool holdsChanges() const;
    /// Runs `taken` once the keyring holds the last change of `account` (at
    /// once when none is held in memory), never when it is closed first.
    void whenTaken(const std::string& account, std::function<void()> taken);

    /// Whether a call is running, or could be made now: tests wait for the
    /// keychain to settle.
    bool isBusy() const;

    /// For the end of the program: the calls still running are given up (a
    /// prompt shown for one stays up), and nothing is asked any more.
    void close();

private:
    struct Change {
        std::optional<std::string> secret;                               // nothing: a removal
        std::uint64_t number = 0;                                        // the order in which changes were given
        std::optional<std::chrono::sys_seconds> askedAt = std::nullopt;  // a removal's, when it has one
        bool tooLong = false;                                            // held for the run, never sent
    };
    // An account's record exists once the keyring has answered for it or it
    // was given a change: without a change, `secret` is what the keyring
    // holds.
    struct Record {
        std::optional<std::string> secret;  // as last read or given
        std::optional<Change> change;       // waiting for the keyring to take it
        std::vector<std::function<void()>> whenTaken;
    };
    struct Reading {
        std::set<std::string> accounts;
        Prompt prompt = Prompt::never;
        std::vector<std::function<void(const Answers&)>> done;
        // The accounts whose items count: those asked for, and those with a
        // change waiting when the call began.
        std::set<std::string> counted = {};
    };

    void change(const std::string& account, std::optional<std::string> secret);
    void keepTooLong(const std::string& account, std::string secret);
    void startNext();
    void startRead();
    void readAnswered(Reading reading,
                      std::variant<platform::SecretStore::Contents, platform::SecretStoreError> result);
    void startChanges();
    void changesAnswered(const std::map<std::string, std::uint64_t>& sent, std::optional<Prompt> removal,
                         const platform::SecretStore::Failure& failure);
    // The accounts whose change may still be sent, oldest first: not a
    // secret once storing was declined.
    std::vector<std::string> waitingChanges() const;
    void reportFailure(const std::string& failure, const platform::SecretStoreError& error, Prompt prompted,
                       const std::string& consequence);
    Lookup takeRead(const std::string& account, const platform::SecretStore::Contents& contents);
    std::vector<std::function<void()>> dropRemovalsOlderThanTheirItems(const Reading& reading,
                                                                       const platform::SecretStore::Contents& contents);
    // Whether the keychain is still there and open after a caller's code ran.
    static bool goesOn(const std::shared_ptr<Keychain*>& guard) { return *guard && !(*guard)->closed_; }

    std::shared_ptr<platform::SecretStore> store_;
    std::map<std::string, Record> records_;
    std::uint64_t changesGiven_ = 0;
    bool calling_ = false;
    std::optional<Reading> readRunning_;
    std::optional<Reading> readWaiting_;
    // After a refusal the changes wait for a read that finds the keyring
    // open, or for a removal the user asked for (`removalPrompt_`).
    bool changesHeld_ = false;
    // Once the user dismissed the keyring's prompt to store a key, the
    // secrets given wait in memory for the rest of the run; removals go on.
    bool storingDeclined_ = false;
    std::optional<Prompt> removalPrompt_;
    bool unavailableReported_ = false;
    std::set<std::string> oversizedReported_;
    std::set<std::string> tooLongReported_;
    bool closed_ = false;
    // Emptied when the keychain goes: an answer, or code it runs that ends
    // the keychain, finds it gone instead of reading freed memory.
    std::shared_ptr<Keychain*> alive_ = std::make_shared<Keychain*>(this);
};

}  // namespace sayloom
