#include "Security/Keychain.hpp"

#include "Logging/Logger.hpp"

namespace sayloom {

Keychain& Keychain::shared() {
    static Keychain instance(platform::SecretStore::make(service));
    return instance;
}

Keychain::Keychain(std::shared_ptr<platform::SecretStore> store) : store_(std::move(store)) {}

// Log lines name the account only, never the secret.

void Keychain::reportFailure(const std::string& failure, const platform::SecretStoreError& error) {
    // A desktop without a Secret Service fails every call the same way: one
    // line tells the user what that means, instead of an error per account.
    if (error.code() == platform::SecretStoreError::Code::unavailable) {
        if (unavailableReported_) return;
        unavailableReported_ = true;
        Logger::log(
            "Keychain: no Secret Service answers, so API keys and tokens entered now last only until "
            "Sayloom quits (" +
                error.description() + ")",
            Logger::Level::warn);
        return;
    }
    Logger::log("Keychain: " + failure + ": " + error.description(), Logger::Level::error);
}

std::optional<std::string> Keychain::read(const std::string& account) {
    std::lock_guard lock(mutex_);
    if (auto it = memoryOnly_.find(account); it != memoryOnly_.end()) return it->second;
    try {
        return store_->read(account);
    } catch (const platform::SecretStoreError& error) {
        reportFailure("could not read " + account, error);
        return std::nullopt;
    }
}

void Keychain::save(const std::string& account, std::string_view secret) {
    std::lock_guard lock(mutex_);
    try {
        if (secret.empty() && !store_->read(account)) {
            memoryOnly_.erase(account);
            return;
        }
        store_->write(account, secret);
        memoryOnly_.erase(account);
    } catch (const platform::SecretStoreError& error) {
        memoryOnly_[account] = std::string(secret);
        reportFailure("could not save " + account + "; it is kept in memory until the application quits", error);
    }
}

void Keychain::remove(const std::string& account) {
    std::lock_guard lock(mutex_);
    try {
        store_->remove(account);
        memoryOnly_.erase(account);
    } catch (const platform::SecretStoreError& error) {
        // Until the store answers again, the removal holds for this run.
        memoryOnly_[account] = std::nullopt;
        reportFailure("could not remove " + account, error);
    }
}

bool Keychain::isHeldInMemoryOnly(const std::string& account) const {
    std::lock_guard lock(mutex_);
    return memoryOnly_.count(account) > 0;
}

}  // namespace sayloom
