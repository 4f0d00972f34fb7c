#include "Security/Keychain.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Base/ThreadChecks.hpp"
#include "Logging/Logger.hpp"

namespace sayloom {

using platform::SecretStore;
using platform::SecretStoreError;

Keychain& Keychain::shared() {
    // Its calls may still be running when the program's statics go.
    static Keychain* instance = new Keychain(SecretStore::make(service));
    return *instance;
}

Keychain::Keychain(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

Keychain::~Keychain() {
    *alive_ = nullptr;
    store_->cancelAll();
}

// Log lines name the account only, never the secret.

namespace {

template <typename Accounts>
std::string accountNames(const Accounts& accounts) {
    std::string names;
    for (const auto& account : accounts) names += (names.empty() ? "" : ", ") + account;
    return names;
}

// What a read that failed leads to.
const std::string readAgain = "Sayloom asks again at the next take or opening of the settings";

}  // namespace

void Keychain::reportFailure(const std::string& failure, const SecretStoreError& error, Prompt prompted,
                             const std::string& consequence) {
    switch (error.code()) {
        case SecretStoreError::Code::locked:
            // Only a call that could prompt had a prompt to dismiss.
            Logger::log("Keychain: " + failure + ": the keyring is locked" +
                            (prompted == Prompt::allowed ? " (its unlock prompt was dismissed)" : "") + "; " +
                            consequence,
                        Logger::Level::warn);
            return;
        case SecretStoreError::Code::unavailable:
            // A desktop without a Secret Service fails every call the same
            // way: one line says what that means, until one answers again.
            if (std::exchange(unavailableReported_, true)) return;
            Logger::log(
                "Keychain: no Secret Service answers, so API keys and tokens entered now last only until "
                "Sayloom quits (" +
                    error.description() + ")",
                Logger::Level::warn);
            return;
        case SecretStoreError::Code::declined:
            // The user was asked, and said no.
            Logger::log("Keychain: " + failure + ": " + error.description() + "; " + consequence, Logger::Level::warn);
            return;
        case SecretStoreError::Code::failed:
            Logger::log("Keychain: " + failure + ": " + error.description() + "; " + consequence, Logger::Level::error);
            return;
    }
}

void Keychain::read(const std::vector<std::string>& accounts, Prompt prompt, std::function<void(const Answers&)> done) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (closed_) return;
    // The last to ask knows whether the moment that allowed a prompt still
    // holds: asked without one (the press that stops the take), a read
    // waiting behind another call runs without one.
    if (readWaiting_ && prompt == Prompt::never) readWaiting_->prompt = Prompt::never;
    // One prompt at a time, none queued behind it: a read that runs serves
    // whoever asks meanwhile, as its answer holds every item; but one that
    // may not prompt, had it found the keyring locked, would leave a caller
    // that may without the prompt it was allowed.
    if (readRunning_ && (prompt == Prompt::never || readRunning_->prompt == Prompt::allowed)) {
        readRunning_->accounts.insert(accounts.begin(), accounts.end());
        readRunning_->done.push_back(std::move(done));
        return;
    }
    if (!readWaiting_) readWaiting_ = Reading{};
    auto& reading = *readWaiting_;
    reading.accounts.insert(accounts.begin(), accounts.end());
    reading.prompt = prompt;
    reading.done.push_back(std::move(done));
    startNext();
}

std::optional<std::string> Keychain::secret(const std::string& account) const {
    const auto it = records_.find(account);
    if (it == records_.end()) return std::nullopt;
    return it->second.change ? it->second.change->secret : it->second.secret;
}

void Keychain::save(const std::string& account, std::string_view secret) {
    if (secret.size() > SecretStore::maximumSecretBytes) return keepTooLong(account, std::string(secret));
    tooLongReported_.erase(account);
    change(account, secret.empty() ? std::nullopt : std::optional<std::string>(secret));
}

// Written, the secret would be refused by the next start's read, and what the
// keyring held would be gone with it: it lasts for the run instead.
void Keychain::keepTooLong(const std::string& account, std::string secret) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (tooLongReported_.insert(account).second) {
        Logger::log("Keychain: could not save " + account + ": it is longer than " +
                        std::to_string(SecretStore::maximumSecretBytes / 1024) +
                        " KiB, which a read does not take back; kept in memory until Sayloom quits",
                    Logger::Level::warn);
    }
    auto& record = records_[account];
    record.secret = secret;
    record.change = Change{.secret = std::move(secret), .number = ++changesGiven_, .tooLong = true};
}

void Keychain::remove(const std::string& account) { change(account, std::nullopt); }

void Keychain::remove(const std::vector<std::string>& accounts, Removal removal) {
    for (const auto& account : accounts) {
        auto& record = records_[account];
        record.secret.reset();
        record.change = Change{.secret = std::nullopt, .number = ++changesGiven_, .askedAt = removal.askedAt};
    }
    removalPrompt_ = removal.prompt;
    startNext();
}

void Keychain::change(const std::string& account, std::optional<std::string> secret) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // What waits already, or what the keyring was last seen to hold, is not
    // sent again (the emptied key and map of a reset after its removals).
    if (const auto it = records_.find(account); it != records_.end()) {
        const auto& known = it->second;
        if (known.change ? known.change->secret == secret : known.secret == secret) return startNext();
    }
    auto& record = records_[account];
    record.secret = secret;
    record.change = Change{.secret = std::move(secret), .number = ++changesGiven_};
    startNext();
}

bool Keychain::isHeldInMemoryOnly(const std::string& account) const {
    const auto it = records_.find(account);
    return it != records_.end() && it->second.change.has_value();
}

bool Keychain::holdsChanges() const {
    return std::any_of(records_.begin(), records_.end(),
                       [](const auto& entry) { return entry.second.change && !entry.second.change->tooLong; });
}

void Keychain::whenTaken(const std::string& account, std::function<void()> taken) {
    auto it = records_.find(account);
    if (it == records_.end() || !it->second.change) return taken();
    if (!closed_) it->second.whenTaken.push_back(std::move(taken));
}

std::vector<std::string> Keychain::waitingChanges() const {
    std::vector<std::pair<std::uint64_t, std::string>> waiting;
    for (const auto& [account, record] : records_)
        if (record.change && !record.change->tooLong && (!storingDeclined_ || !record.change->secret))
            waiting.emplace_back(record.change->number, account);
    std::sort(waiting.begin(), waiting.end());
    std::vector<std::string> accounts;
    for (auto& [number, account] : waiting) accounts.push_back(std::move(account));
    return accounts;
}

bool Keychain::isBusy() const {
    if (closed_) return false;
    return calling_ || readWaiting_ || ((!changesHeld_ || removalPrompt_) && !waitingChanges().empty());
}

void Keychain::close() {
    closed_ = true;
    for (auto& [account, record] : records_) record.whenTaken.clear();
    store_->cancelAll();
}

void Keychain::startNext() {
    if (calling_ || closed_) return;
    if (readWaiting_) return startRead();
    if (changesHeld_ && !removalPrompt_) return;
    if (!waitingChanges().empty()) startChanges();
}

void Keychain::startRead() {
    calling_ = true;
    readRunning_ = std::move(readWaiting_);
    readWaiting_.reset();
    auto& reading = *readRunning_;
    reading.counted = reading.accounts;
    for (auto& account : waitingChanges()) reading.counted.insert(std::move(account));
    store_->readAll(reading.counted, reading.prompt, [alive = std::weak_ptr(alive_)](auto result) {
        const auto guard = alive.lock();
        if (!guard || !*guard) return;
        auto& self = **guard;
        auto running = std::move(*self.readRunning_);
        self.readRunning_.reset();
        self.readAnswered(std::move(running), std::move(result));
    });
}

Keychain::Lookup Keychain::takeRead(const std::string& account, const SecretStore::Contents& contents) {
    if (contents.oversized.contains(account)) {
        if (oversizedReported_.insert(account).second) {
            Logger::log("Keychain: the item of " + account + " is not used: it is longer than " +
                            std::to_string(SecretStore::maximumSecretBytes / 1024) + " KiB, which no key is",
                        Logger::Level::warn);
        }
        return {.answered = false, .secret = std::nullopt, .unusable = true};
    }
    auto& record = records_[account];
    const auto it = contents.secrets.find(account);
    record.secret = it == contents.secrets.end() ? std::nullopt : std::optional(it->second);
    return {.answered = true, .secret = record.secret};
}

// A removal asked for before the item its account holds now was stored or
// changed (a key the user stored by hand after a reset whose removals
// waited) has nothing left to take: that item is what the account holds,
// read now, or later when it stays locked.
std::vector<std::function<void()>> Keychain::dropRemovalsOlderThanTheirItems(const Reading& reading,
                                                                             const SecretStore::Contents& contents) {
    std::vector<std::function<void()>> taken;
    for (const auto& account : reading.counted) {
        const auto it = records_.find(account);
        const auto modified = contents.modified.find(account);
        if (it == records_.end() || modified == contents.modified.end()) continue;
        const auto& change = it->second.change;
        if (!change || change->secret || !change->askedAt || modified->second <= *change->askedAt) continue;
        std::move(it->second.whenTaken.begin(), it->second.whenTaken.end(), std::back_inserter(taken));
        const auto secret = contents.secrets.find(account);
        if (secret == contents.secrets.end()) {
            // Locked or unusable: what it holds is not known.
            records_.erase(it);
        } else {
            it->second = Record{.secret = secret->second, .change = std::nullopt, .whenTaken = {}};
        }
    }
    return taken;
}

void Keychain::readAnswered(Reading reading, std::variant<SecretStore::Contents, SecretStoreError> result) {
    calling_ = false;
    Answers answers;
    std::vector<std::function<void()>> taken;
    if (const auto* error = std::get_if<SecretStoreError>(&result)) {
        reportFailure("could not read " + accountNames(reading.accounts), *error, reading.prompt, readAgain);
        changesHeld_ = true;
    } else {
        const auto& contents = std::get<SecretStore::Contents>(result);
        unavailableReported_ = false;
        taken = dropRemovalsOlderThanTheirItems(reading, contents);
        std::set<std::string> locked;
        // What the service answered instead of a secret, and for which.
        std::map<std::string, std::set<std::string>> unreadable;
        for (const auto& account : reading.accounts) {
            if (records_.contains(account) && records_[account].change) continue;
            if (contents.locked.contains(account)) {
                locked.insert(account);
                continue;
            }
            if (const auto said = contents.unreadable.find(account); said != contents.unreadable.end()) {
                unreadable[said->second].insert(account);
                continue;
            }
            answers[account] = takeRead(account, contents);
        }
        if (!locked.empty())
            reportFailure("could not read " + accountNames(locked), {SecretStoreError::Code::locked, ""},
                          reading.prompt, readAgain);
        for (const auto& [said, accounts] : unreadable)
            reportFailure("could not read " + accountNames(accounts), {SecretStoreError::Code::failed, said},
                          reading.prompt, readAgain);
        // Open, the keyring takes what it refused; still locked, the changes
        // would only raise prompts of their own. Items of other accounts
        // under the same service name count for nothing.
        changesHeld_ = std::any_of(reading.counted.begin(), reading.counted.end(),
                                   [&](const auto& account) { return contents.locked.contains(account); });
    }
    // A change the keyring has not taken yet is newer than what it holds.
    for (const auto& account : reading.accounts) {
        auto it = records_.find(account);
        if (it != records_.end() && it->second.change)
            answers[account] = {.answered = true, .secret = it->second.change->secret};
        answers.try_emplace(account);
    }
    const auto guard = alive_;
    for (auto& run : taken) {
        if (!goesOn(guard)) return;
        run();
    }
    for (auto& done : reading.done) {
        if (!goesOn(guard)) return;
        done(answers);
    }
    if (goesOn(guard)) startNext();
}

// The waiting changes go oldest first: a secret alone, the removals waiting
// together, in one call; removals the user just asked for go first, with the
// one prompt they may raise.
void Keychain::startChanges() {
    const auto waiting = waitingChanges();
    std::map<std::string, std::uint64_t> sent;
    const auto& first = records_[waiting.front()].change;
    auto whenAnswered = [alive = std::weak_ptr(alive_)](std::map<std::string, std::uint64_t> sent,
                                                        std::optional<Prompt> removal) {
        return [alive, sent = std::move(sent), removal](const SecretStore::Failure& failure) {
            const auto guard = alive.lock();
            if (guard && *guard) (*guard)->changesAnswered(sent, removal, failure);
        };
    };
    calling_ = true;
    if (first->secret && !removalPrompt_) {
        sent[waiting.front()] = first->number;
        store_->write(waiting.front(), *first->secret, whenAnswered(sent, std::nullopt));
        return;
    }
    // One call takes the removals asked for at one time (a reset's); those
    // of another time follow in a call of their own.
    std::vector<std::string> removals;
    std::optional<std::chrono::sys_seconds> askedAt;
    for (const auto& account : waiting) {
        const auto& change = records_[account].change;
        if (change->secret || (!removals.empty() && change->askedAt != askedAt)) continue;
        askedAt = change->askedAt;
        removals.push_back(account);
        sent[account] = change->number;
    }
    const auto prompt = removalPrompt_.value_or(Prompt::never);
    removalPrompt_.reset();
    store_->remove(removals, {.prompt = prompt, .askedAt = askedAt}, whenAnswered(sent, prompt));
}

void Keychain::changesAnswered(const std::map<std::string, std::uint64_t>& sent, std::optional<Prompt> removal,
                               const SecretStore::Failure& failure) {
    calling_ = false;
    if (failure) {
        std::vector<std::string> accounts;
        for (const auto& [account, number] : sent) accounts.push_back(account);
        // The user dismissed the keyring's own prompt to store a key: every
        // other write would ask again, so none is sent in this run.
        const bool declined = !removal && failure->code() == SecretStoreError::Code::declined;
        storingDeclined_ = storingDeclined_ || declined;
        // A write never unlocks.
        reportFailure((removal ? "could not remove " : "could not save ") + accountNames(accounts), *failure,
                      removal.value_or(Prompt::never),
                      removal    ? "removed once the keyring answers unlocked"
                      : declined ? "kept in memory; Sayloom offers the keyring no key again until it restarts"
                                 : "kept in memory until the keyring answers unlocked");
        // Held now: a read asked for meanwhile still goes.
        changesHeld_ = true;
        return startNext();
    }
    unavailableReported_ = false;
    std::vector<std::function<void()>> taken;
    for (const auto& [account, number] : sent) {
        auto& record = records_[account];
        // A later change given meanwhile still waits.
        if (!record.change || record.change->number != number) continue;
        record.change.reset();
        std::move(record.whenTaken.begin(), record.whenTaken.end(), std::back_inserter(taken));
        record.whenTaken.clear();
    }
    const auto guard = alive_;
    for (auto& run : taken) {
        if (!goesOn(guard)) return;
        run();
    }
    if (goesOn(guard)) startNext();
}

}  // namespace sayloom
