#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Desktop/SecretStore.hpp"

namespace sayloom::test {

/// A Secret Service that holds every call until the test lets it answer, as a
/// keyring waiting behind its password prompt does: each call blocks until
/// `open`, then reads and writes its items in memory. So that a caller that
/// waits for it fails its test instead of hanging it, the gate opens by itself
/// after `safetyLimit`. The first `callsThatTimeOut` calls fail once the gate
/// opens, as "unavailable", as D-Bus calls whose time-out ran out meanwhile
/// do; the calls after them are answered. Reads of the accounts in
/// `unreadable` fail with the code given there (`locked`: an item whose unlock
/// prompt was dismissed; `failed`: the service's refusal), until `unlock`; with
/// `holdReads` false, reads pass the gate at once and only changes wait, as
/// with a keyring that reads but asks before it stores. Safe from several
/// threads. Header only, as `MemorySecretStore`.
class GatedSecretStore : public platform::SecretStore {
public:
    struct Options {
        std::chrono::seconds safetyLimit{60};
        int callsThatTimeOut = 0;
        std::map<std::string, platform::SecretStoreError::Code> unreadable = {};
        bool holdReads = true;
    };

    explicit GatedSecretStore(std::map<std::string, std::string> items = {}) : GatedSecretStore(std::move(items), {}) {}
    GatedSecretStore(std::map<std::string, std::string> items, Options options)
        : items_(std::move(items)), options_(options) {}

    std::optional<std::string> read(const std::string& account) override {
        auto lock = passGate(options_.holdReads);
        if (auto it = options_.unreadable.find(account); it != options_.unreadable.end())
            throw platform::SecretStoreError(it->second, "org.freedesktop.Secret.Error.IsLocked");
        if (auto it = items_.find(account); it != items_.end()) return it->second;
        return std::nullopt;
    }
    void write(const std::string& account, std::string_view secret) override {
        auto lock = passGate();
        items_[account] = std::string(secret);
    }
    void remove(const std::string& account) override {
        auto lock = passGate();
        items_.erase(account);
    }

    /// Lets every waiting and later call through.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    /// The user unlocks the keyring: locked items read again.
    void unlock() {
        std::lock_guard lock(mutex_);
        options_.unreadable.clear();
    }
    /// How many calls have reached the store, answered or not.
    int callsArrived() const {
        std::lock_guard lock(mutex_);
        return arrived_;
    }
    /// An item as the store holds it now, without passing the gate.
    std::optional<std::string> item(const std::string& account) const {
        std::lock_guard lock(mutex_);
        if (auto it = items_.find(account); it != items_.end()) return it->second;
        return std::nullopt;
    }

private:
    std::unique_lock<std::mutex> passGate(bool held = true) {
        std::unique_lock lock(mutex_);
        ++arrived_;
        if (held) opened_.wait_for(lock, options_.safetyLimit, [&] { return open_; });
        if (arrived_ <= options_.callsThatTimeOut)
            throw platform::SecretStoreError(platform::SecretStoreError::Code::unavailable, "Timeout was reached");
        return lock;
    }

    mutable std::mutex mutex_;
    std::condition_variable opened_;
    std::map<std::string, std::string> items_;
    Options options_;
    bool open_ = false;
    int arrived_ = 0;
};

}  // namespace sayloom::test
