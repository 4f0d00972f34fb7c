#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Desktop/SecretStore.hpp"

namespace sayloom::test {

/// Holds secrets in memory in place of the desktop's Secret Service: every
/// call succeeds, answered within the call. Header only, so that the test
/// support library needs no desktop layer; an includer links it with the
/// application.
class MemorySecretStore : public platform::SecretStore {
public:
    void readAll(const std::set<std::string>&, Prompt, ReadDone done) override {
        done(Contents{.secrets = items_, .locked = {}});
    }
    void write(const std::string& account, const std::string& secret, ChangeDone done) override {
        items_[account] = secret;
        done(std::nullopt);
    }
    void remove(const std::vector<std::string>& accounts, Removal, ChangeDone done) override {
        for (const auto& account : accounts) items_.erase(account);
        done(std::nullopt);
    }
    void cancelAll() override {}

private:
    std::map<std::string, std::string> items_;
};

}  // namespace sayloom::test
