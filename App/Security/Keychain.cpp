#include "Security/Keychain.hpp"

#include "Logging/Logger.hpp"

namespace sayloom {

// One call given to the store; `done` is guarded by the keychain's mutex.
struct Keychain::Call {
    bool done = false;
};

Keychain& Keychain::shared() {
    // Never destroyed: its thread may be inside a call that the Secret
    // Service never answers, and the end of the program must not wait for it.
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

void Keychain::reportFailure(const std::string& failure, const platform::SecretStoreError& error) {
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

std::shared_ptr<Keychain::Call> Keychain::submit(std::function<void()> work) {
    auto call = std::make_shared<Call>();
    {
        std::lock_guard lock(mutex_);
        ++outstanding_;
    }
    worker_.async([this, call, work = std::move(work)] {
        work();
        std::lock_guard lock(mutex_);
        call->done = true;
        if (--outstanding_ == 0) {
            behind_ = false;
            behindReported_ = false;
        }
        callFinished_.notify_all();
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
    try {
        return {.answered = true, .secret = store_->read(account)};
    } catch (const platform::SecretStoreError& error) {
        reportFailure("could not read " + account, error);
        return {};
    }
}

std::optional<std::string> Keychain::read(const std::string& account) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = memoryOnly_.find(account); it != memoryOnly_.end()) return it->second;
    }
    auto lookup = std::make_shared<Lookup>();
    auto call = submit([this, account, lookup] { *lookup = readFromStore(account); });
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
        const auto taken = [&] {
            std::lock_guard lock(mutex_);
            if (changeNumbers_[account] == number) memoryOnly_.erase(account);
        };
        try {
            if (!secret) {
                store_->remove(account);
            } else if (secret->empty() && !store_->read(account)) {
                // Nothing stored, and nothing to store.
            } else {
                store_->write(account, *secret);
            }
            taken();
        } catch (const platform::SecretStoreError& error) {
            // Until the store answers again, the change holds for this run.
            reportFailure(secret ? "could not save " + account + "; it is kept in memory until the application quits"
                                 : "could not remove " + account,
                          error);
        }
    });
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
        last = submit([this, together, account, &queue, late] {
            auto lookup = readFromStore(account);
            {
                std::lock_guard lock(mutex_);
                if (!together->callerGone) {
                    together->answers[account] = std::move(lookup);
                    return;
                }
            }
            queue.async([late, account, lookup = std::move(lookup)] { late(account, lookup); });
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
    submit([this, account, &queue, done = std::move(done)] {
        auto lookup = readFromStore(account);
        queue.async([done, lookup = std::move(lookup)] { done(lookup); });
    });
}

}  // namespace sayloom
