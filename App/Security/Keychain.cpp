#include "Security/Keychain.hpp"

#include "Logging/Logger.hpp"

namespace sayloom {

Keychain& Keychain::shared() {
    static Keychain instance(platform::SecretStore::make(service));
    return instance;
}

Keychain::Keychain(std::shared_ptr<platform::SecretStore> store) : store_(std::move(store)) {}

// Log lines name the account only, never the secret.

std::optional<std::string> Keychain::read(const std::string& account) {
    std::lock_guard lock(mutex_);
    if (auto it = memoryOnly_.find(account); it != memoryOnly_.end()) return it->second;
    try {
        return store_->read(account);
    } catch (const platform::SecretStoreError& error) {
        Logger::log("Keychain: could not read " + account + ": " + error.description(), Logger::Level::error);
        return std::nullopt;
    }
}

void Keychain::save(const std::string& account, std::string_view secret) {
    std::lock_guard lock(mutex_);
    try {
        store_->write(account, secret);
        memoryOnly_.erase(account);
    } catch (const platform::SecretStoreError& error) {
        memoryOnly_[account] = std::string(secret);
        Logger::log("Keychain: could not save " + account +
                        "; it is kept in memory until the application quits: " + error.description(),
                    Logger::Level::error);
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
        Logger::log("Keychain: could not remove " + account + ": " + error.description(), Logger::Level::error);
    }
}

bool Keychain::isHeldInMemoryOnly(const std::string& account) const {
    std::lock_guard lock(mutex_);
    return memoryOnly_.count(account) > 0;
}

}  // namespace sayloom
