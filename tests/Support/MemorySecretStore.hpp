#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Desktop/SecretStore.hpp"

namespace sayloom::test {

/// Holds secrets in memory in place of the desktop's Secret Service: every
/// call succeeds. Safe from several threads. Header only, so that the test
/// support library needs no desktop layer; an includer links it with the
/// application.
class MemorySecretStore : public platform::SecretStore {
public:
    std::optional<std::string> read(const std::string& account) override {
        std::lock_guard lock(mutex_);
        if (auto it = items_.find(account); it != items_.end()) return it->second;
        return std::nullopt;
    }
    void write(const std::string& account, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        items_[account] = std::string(secret);
    }
    void remove(const std::string& account) override {
        std::lock_guard lock(mutex_);
        items_.erase(account);
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> items_;
};

}  // namespace sayloom::test
