#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Desktop/SecretStore.hpp"

namespace sayloom::test {

/// What a `GatedSecretStore` starts as.
struct GatedSecretStoreOptions {
    /// False: every call is answered within it.
    bool holdCalls = true;
    /// The accounts whose item is locked.
    std::set<std::string> locked = {};
    bool unlockAtPrompt = false;
    /// Set: every call fails so.
    std::optional<platform::SecretStoreError::Code> failure = std::nullopt;
};

/// A Secret Service whose answers wait until the test lets them go, as a
/// keyring behind its unlock prompt, a slow one or a hung one does; its items
/// live in memory. Items can be locked: a call that may prompt counts as one
/// prompt, which the user dismisses unless `unlockAtPrompt` (then every item
/// opens); a write never prompts, and fails on a locked item. A call is
/// answered as it stands when it is let go, so a test can
/// change the keyring between the call and its answer. Main thread only, as
/// the store's callers are. Header only, as `MemorySecretStore`.
class GatedSecretStore : public platform::SecretStore {
public:
    using Options = GatedSecretStoreOptions;
    /// One call as it arrived.
    struct Call {
        enum class Kind { read, write, remove } kind;
        std::vector<std::string> accounts;
        Prompt prompt;
    };

    explicit GatedSecretStore(std::map<std::string, std::string> items = {}, Options options = {})
        : items_(std::move(items)), options_(std::move(options)) {}

    void readAll(const std::set<std::string>& accounts, Prompt prompt, ReadDone done) override {
        arrive({Call::Kind::read, {accounts.begin(), accounts.end()}, prompt},
               [this, accounts, prompt, done = std::move(done)] {
                   if (options_.failure) return done(error());
                   std::map<std::string, std::string> asked;
                   for (const auto& [account, secret] : items_)
                       if (accounts.contains(account)) asked.emplace(account, secret);
                   promptIfLocked(prompt, asked);
                   Contents contents;
                   for (const auto& [account, secret] : items_) {
                       if (options_.locked.contains(account)) {
                           contents.locked.insert(account);
                       } else if (secret.size() > maximumSecretBytes) {
                           contents.oversized.insert(account);
                       } else {
                           contents.secrets.emplace(account, secret);
                       }
                   }
                   done(std::move(contents));
               });
    }
    /// Never prompts: a locked item is not replaced.
    void write(const std::string& account, const std::string& secret, ChangeDone done) override {
        arrive({Call::Kind::write, {account}, Prompt::never}, [this, account, secret, done = std::move(done)] {
            if (options_.failure) return done(error());
            if (options_.locked.contains(account))
                return done(platform::SecretStoreError(platform::SecretStoreError::Code::locked, "locked"));
            items_[account] = secret;
            done(std::nullopt);
        });
    }
    /// Items carry no time here: a removal takes them whenever it was asked for.
    void remove(const std::vector<std::string>& accounts, Removal removal, ChangeDone done) override {
        const auto prompt = removal.prompt;
        arrive({Call::Kind::remove, accounts, prompt}, [this, accounts, prompt, done = std::move(done)] {
            if (options_.failure) return done(error());
            std::map<std::string, std::string> asked;
            for (const auto& account : accounts)
                if (items_.contains(account)) asked[account] = items_[account];
            promptIfLocked(prompt, asked);
            for (const auto& account : accounts) {
                if (asked.contains(account) && options_.locked.contains(account))
                    return done(platform::SecretStoreError(platform::SecretStoreError::Code::locked, "dismissed"));
            }
            for (const auto& account : accounts) items_.erase(account);
            done(std::nullopt);
        });
    }
    void cancelAll() override {
        cancelled_ += static_cast<int>(waiting_.size());
        waiting_.clear();
    }

    /// Answers the calls waiting, in order, and those they lead to; returns
    /// how many.
    int answer() {
        int answered = 0;
        while (!waiting_.empty()) {
            auto next = std::move(waiting_.front());
            waiting_.erase(waiting_.begin());
            next();
            ++answered;
        }
        return answered;
    }
    void setHoldCalls(bool hold) { options_.holdCalls = hold; }
    void setFailure(std::optional<platform::SecretStoreError::Code> failure) { options_.failure = failure; }
    void setUnlockAtPrompt(bool unlock) { options_.unlockAtPrompt = unlock; }
    /// The user unlocks the keyring some other way (its manager, `secret-tool`).
    void unlock() { options_.locked.clear(); }
    /// The keyring locks again (a screen lock, say).
    void lock(std::set<std::string> accounts) { options_.locked = std::move(accounts); }

    const std::vector<Call>& calls() const { return calls_; }
    int waiting() const { return static_cast<int>(waiting_.size()); }
    int prompts() const { return prompts_; }
    int cancelled() const { return cancelled_; }
    std::optional<std::string> item(const std::string& account) const {
        if (auto it = items_.find(account); it != items_.end()) return it->second;
        return std::nullopt;
    }

private:
    void arrive(Call call, std::function<void()> answer) {
        calls_.push_back(std::move(call));
        if (options_.holdCalls) {
            waiting_.push_back(std::move(answer));
        } else {
            answer();
        }
    }
    platform::SecretStoreError error() const { return {*options_.failure, "as the test asked"}; }
    void promptIfLocked(Prompt prompt, const std::map<std::string, std::string>& asked) {
        if (prompt != Prompt::allowed) return;
        const bool anyLocked = std::any_of(asked.begin(), asked.end(),
                                           [&](const auto& item) { return options_.locked.contains(item.first); });
        if (!anyLocked) return;
        ++prompts_;
        if (options_.unlockAtPrompt) options_.locked.clear();
    }

    std::map<std::string, std::string> items_;
    Options options_;
    std::vector<Call> calls_;
    std::vector<std::function<void()>> waiting_;
    int prompts_ = 0;
    int cancelled_ = 0;
};

}  // namespace sayloom::test
