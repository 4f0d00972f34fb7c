#pragma once

// Header only, as `MemorySecretStore`: the desktop layer comes with the
// application that an includer links.

#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Desktop/SecretStore.hpp"

namespace sayloom::test {

/// The calls of a secret store made as a test needs them: each waits for its
/// answer, turning the main loop (which carries the store's answers), and
/// throws the store's error. A call unanswered after a minute throws too, so
/// that a broken case fails instead of hanging.
class SecretStoreCalls {
public:
    explicit SecretStoreCalls(platform::SecretStore& store) : store_(store) {}

    /// Every item; with `Prompt::allowed`, those of `accounts` unlocked first.
    platform::SecretStore::Contents readAll(platform::SecretStore::Prompt prompt = platform::SecretStore::Prompt::never,
                                            const std::set<std::string>& accounts = {}) {
        std::optional<std::variant<platform::SecretStore::Contents, platform::SecretStoreError>> answer;
        store_.readAll(accounts, prompt, [&](auto result) { answer = std::move(result); });
        await([&] { return answer.has_value(); });
        if (auto* error = std::get_if<platform::SecretStoreError>(&*answer)) throw *error;
        return std::get<platform::SecretStore::Contents>(*answer);
    }
    /// The secret of `account`; nothing for no item; a locked item throws.
    std::optional<std::string> read(const std::string& account) {
        const auto contents = readAll(platform::SecretStore::Prompt::never, {account});
        if (contents.locked.contains(account))
            throw platform::SecretStoreError(platform::SecretStoreError::Code::locked, account);
        if (auto it = contents.secrets.find(account); it != contents.secrets.end()) return it->second;
        return std::nullopt;
    }
    void write(const std::string& account, const std::string& secret) {
        change([&](auto done) { store_.write(account, secret, std::move(done)); });
    }
    void remove(const std::vector<std::string>& accounts,
                platform::SecretStore::Prompt prompt = platform::SecretStore::Prompt::never) {
        remove(accounts, platform::SecretStore::Removal{.prompt = prompt});
    }
    void remove(const std::vector<std::string>& accounts, platform::SecretStore::Removal removal) {
        change([&](auto done) { store_.remove(accounts, removal, std::move(done)); });
    }

    /// Turns the main loop until `done` or a minute has passed.
    template <typename Done>
    static void await(Done done) {
        if (!platform::MainQueue::runUntil(done, std::chrono::seconds(60)))
            throw std::runtime_error("the secret store did not answer within a minute");
    }

private:
    template <typename Call>
    void change(Call call) {
        bool answered = false;
        platform::SecretStore::Failure failure;
        call([&](platform::SecretStore::Failure result) {
            failure = std::move(result);
            answered = true;
        });
        await([&] { return answered; });
        if (failure) throw *failure;
    }

    platform::SecretStore& store_;
};

}  // namespace sayloom::test
