#include "Security/Keychain.hpp"

#include <algorithm>

#include "Logging/Logger.hpp"

namespace sayloom {

// One call given to the store; `done` is guarded by the keychain's mutex.
struct Keychain::Call {
    bool done = false;
};

Keychain& Keychain::shared() {
    // The end of the program must not wait for a call the Secret Service
    // never answers.
    static Keychain* instance = new Keychain(platform::SecretStore::make(service));
    return *instance;
}

Keychain::Keychain(std::shared_ptr<platform::SecretStore> store) : Keychain(std::move(store), Options{}) {}

Keychain::Keychain(std::shared_ptr<platform::SecretStore> store, Options options)
    : store_(std::move(store)), options_(options) {}

Keychain::~Keychain() = default;

// Log lines name the account only, never the secret.

namespace {

std::string accountNames(const std::vector<std::string>& accounts) {
    std::string names;
    for (const auto& account : accounts) names += (names.empty() ? "" : ", ") + account;
    return names;
}

}  // namespace

// What the keychain's thread does with an answer (a log line, a post to a
// queue) touches what the end of the program tears down: once closed, it is
// dropped here.
template <typename Delivery>
void Keychain::deliver(Delivery&& delivery) {
    std::lock_guard lock(deliveryMutex_);
    if (!closed_) delivery();
}

void Keychain::close() {
    std::lock_guard lock(deliveryMutex_);
    closed_ = true;
}

void Keychain::reportFailure(const std::string& failure, const platform::SecretStoreError& error) {
    if (error.code() == platform::SecretStoreError::Code::locked) {
        Logger::log("Keychain: " + failure +
                        ": the keyring is locked (its unlock prompt was dismissed); Sayloom asks "
                        "again when the key is next needed",
                    Logger::Level::warn);
        return;
    }
    // A desktop without a Secret Service fails every call the same way: one
    // line tells the user what that means, instead of an error per account.
    if (error.code() == platform::SecretStoreError::Code::unavailable) {
        {
            std::lock_guard lock(mutex_);
            if (unavailableReported_) return;
            unavailableReported_ = true;
        }
        Logger::log(
            "Keychain: no Secret Service answers, so API keys and tokens entered now last only until "
            "Sayloom quits (" +
                error.description() + ")",
            Logger::Level::warn);
        return;
    }
    Logger::log("Keychain: " + failure + ": " + error.description(), Logger::Level::error);
}

// What `work` returns (the delivery of its answer, or nothing) runs once the
// call counts as finished: whoever the answer reaches finds the store caught
// up, and waits for it again.
std::shared_ptr<Keychain::Call> Keychain::submit(std::function<std::function<void()>()> work) {
    auto call = std::make_shared<Call>();
    {
        std::lock_guard lock(mutex_);
        ++outstanding_;
    }
    worker_.async([this, call, work = std::move(work)] {
        const auto delivery = work();
        {
            std::lock_guard lock(mutex_);
            call->done = true;
            if (--outstanding_ == 0) {
                behind_ = false;
                behindReported_ = false;
            }
            callFinished_.notify_all();
        }
        if (delivery) delivery();
    });
    return call;
}

// Whether `call` finished within the limit. A caller that gives up leaves the
// store behind: until it has caught up, nobody waits for it again, so that a
// run of calls costs one limit, not one each.
bool Keychain::waitFor(const Call& call, const std::string& what) {
    std::unique_lock lock(mutex_);
    if (!behind_) {
        callFinished_.wait_for(lock, options_.waitLimit, [&] { return call.done; });
    }
    if (call.done) return true;
    behind_ = true;
    if (what.empty() || behindReported_) return false;
    behindReported_ = true;
    lock.unlock();
    Logger::log("Keychain: the Secret Service has not answered within " + std::to_string(options_.waitLimit.count()) +
                    " ms (to " + what +
                    "); Sayloom goes on without waiting for it, and holds changes in memory until it answers",
                Logger::Level::warn);
    return false;
}

Keychain::Lookup Keychain::readFromStore(const std::string& account) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = memoryOnly_.find(account); it != memoryOnly_.end())
            return {.answered = true, .secret = it->second};
    }
    Lookup lookup;
    try {
        lookup = {.answered = true, .secret = store_->read(account)};
    } catch (const platform::SecretStoreError& error) {
        deliver([&] { reportFailure("could not read " + account, error); });
        return lookup;
    }
    // The store answers again: a keyring unlocked since takes what it refused.
    resendRefused();
    return lookup;
}

std::optional<std::string> Keychain::read(const std::string& account) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = memoryOnly_.find(account); it != memoryOnly_.end()) return it->second;
    }
    auto lookup = std::make_shared<Lookup>();
    auto call = submit([this, account, lookup] {
        *lookup = readFromStore(account);
        return std::function<void()>();
    });
    if (!waitFor(*call, "read " + account)) return std::nullopt;
    return lookup->secret;
}

void Keychain::save(const std::string& account, std::string_view secret) { change(account, std::string(secret)); }

void Keychain::remove(const std::string& account) { change(account, std::nullopt); }

void Keychain::remove(const std::vector<std::string>& accounts) {
    std::shared_ptr<Call> last;
    for (const auto& account : accounts) last = queueChange(account, std::nullopt);
    // The calls run in order: the last one done means all are.
    if (last) waitFor(*last, "remove " + accountNames(accounts));
}

void Keychain::change(const std::string& account, std::optional<std::string> secret) {
    const char* what = secret ? "save " : "remove ";
    waitFor(*queueChange(account, std::move(secret)), what + account);
}

// A change is held in memory from the start, and dropped from there once the
// store has taken it: a reader never sees an older secret than the last one
// given, however late the store is.
std::shared_ptr<Keychain::Call> Keychain::queueChange(const std::string& account, std::optional<std::string> secret) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        number = ++changeNumbers_[account];
        memoryOnly_[account] = secret;
    }
    return submit([this, account, secret, number] {
        if (!applyChange(account, secret)) {
            std::lock_guard lock(mutex_);
            if (std::find(refused_.begin(), refused_.end(), account) == refused_.end()) refused_.push_back(account);
            return std::function<void()>();
        }
        changeTaken(account, number);
        resendRefused();
        return std::function<void()>();
    });
}

// On the keychain's thread. False when the store refused the change (logged).
bool Keychain::applyChange(const std::string& account, const std::optional<std::string>& secret) {
    try {
        if (!secret) {
            store_->remove(account);
        } else if (secret->empty() && !store_->read(account)) {
            // Nothing stored, and nothing to store.
        } else {
            store_->write(account, *secret);
        }
        return true;
    } catch (const platform::SecretStoreError& error) {
        // Until the store takes it, the change holds in memory.
        deliver([&] {
            reportFailure(secret ? "could not save " + account + "; it is kept in memory until the keyring takes it"
                                 : "could not remove " + account + "; it is sent again when the keyring answers",
                          error);
        });
        return false;
    }
}

// The store holds change `number` of `account`. Memory lets go of it unless a
// later change came meanwhile, which then holds instead.
void Keychain::changeTaken(const std::string& account, std::uint64_t number) {
    std::vector<Waiter> waiters;
    {
        std::lock_guard lock(mutex_);
        if (changeNumbers_[account] != number) return;
        memoryOnly_.erase(account);
        std::erase(refused_, account);
        auto [first, last] = takenWaiters_.equal_range(account);
        for (auto it = first; it != last; ++it) waiters.push_back(std::move(it->second));
        takenWaiters_.erase(first, last);
    }
    deliver([&] {
        for (auto& [queue, taken] : waiters) queue->async(std::move(taken));
    });
}

// On the keychain's thread, after a call the store answered: the refused
// changes again, oldest first, each with what memory holds for its account
// now, which is the last change given. The first one refused again stops the
// round; the store's next answer starts another.
void Keychain::resendRefused() {
    for (;;) {
        std::string account;
        std::optional<std::string> secret;
        std::uint64_t number = 0;
        {
            std::lock_guard lock(mutex_);
            if (refused_.empty()) return;
            account = refused_.front();
            auto held = memoryOnly_.find(account);
            if (held == memoryOnly_.end()) {
                refused_.erase(refused_.begin());
                continue;
            }
            secret = held->second;
            number = changeNumbers_[account];
        }
        if (!applyChange(account, secret)) return;
        {
            std::lock_guard lock(mutex_);
            std::erase(refused_, account);
        }
        changeTaken(account, number);
    }
}

void Keychain::sendRefusedChanges() {
    {
        std::lock_guard lock(mutex_);
        if (refused_.empty()) return;
    }
    submit([this] {
        resendRefused();
        return std::function<void()>();
    });
}

void Keychain::whenTaken(const std::string& account, platform::Executor& queue, std::function<void()> taken) {
    {
        std::lock_guard lock(mutex_);
        if (memoryOnly_.contains(account)) {
            takenWaiters_.emplace(account, Waiter{&queue, std::move(taken)});
            return;
        }
    }
    queue.async(std::move(taken));
}

bool Keychain::isHeldInMemoryOnly(const std::string& account) const {
    std::lock_guard lock(mutex_);
    return memoryOnly_.count(account) > 0;
}

std::map<std::string, Keychain::Lookup> Keychain::readTogether(const std::vector<std::string>& accounts,
                                                               platform::Executor& queue,
                                                               std::function<void(const std::string&, Lookup)> late) {
    struct Together {
        std::map<std::string, Lookup> answers;
        bool callerGone = false;
    };
    auto together = std::make_shared<Together>();
    std::shared_ptr<Call> last;
    for (const auto& account : accounts) {
        last = submit([this, together, account, &queue, late]() -> std::function<void()> {
            auto lookup = readFromStore(account);
            {
                std::lock_guard lock(mutex_);
                if (!together->callerGone) {
                    together->answers[account] = std::move(lookup);
                    return {};
                }
            }
            return [this, &queue, late, account, lookup = std::move(lookup)] {
                deliver([&] { queue.async([late, account, lookup] { late(account, lookup); }); });
            };
        });
    }
    // The calls run in order: the last one done means all are.
    if (last) waitFor(*last, {});
    std::lock_guard lock(mutex_);
    together->callerGone = true;
    return together->answers;
}

void Keychain::readInBackground(const std::string& account, platform::Executor& queue,
                                std::function<void(Lookup)> done) {
    submit([this, account, &queue, done = std::move(done)]() -> std::function<void()> {
        return [this, &queue, done, lookup = readFromStore(account)] {
            deliver([&] { queue.async([done, lookup] { done(lookup); }); });
        };
    });
}

}  // namespace sayloom
