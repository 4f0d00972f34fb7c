// The three secret settings and the keychain: asked for at start, taken when
// the keychain answers, and asked for again at the moments a secret is needed
// while it has not given them.

#include <algorithm>
#include <string>
#include <utility>

#include "Base/JsonParsing.hpp"
#include "Base/JsonWriter.hpp"
#include "Base/ThreadChecks.hpp"
#include "Logging/Logger.hpp"
#include "Settings/SettingsStore.hpp"

namespace sayloom {

namespace {

using platform::Json;

constexpr const char* secretAccounts[] = {KeychainAccount::apiKeys, KeychainAccount::groqAPIKey,
                                          KeychainAccount::relvaneAccessToken};

}  // namespace

std::optional<std::map<std::string, std::string>> SettingsStore::textMapOfJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    std::map<std::string, std::string> map;
    for (const auto& [key, entry] : value.items()) {
        if (!entry.is_string()) return std::nullopt;
        map.emplace(key, entry.get<std::string>());
    }
    return map;
}

// A secret as an older version stored it in the preferences: the map of keys
// as a dictionary of texts, the others as texts; anything else counts as none.
std::optional<std::string> SettingsStore::olderSecret(const std::string& account, const Json& stored) {
    auto it = stored.find(account);
    if (it == stored.end() || it->is_null()) return std::nullopt;
    if (account == KeychainAccount::apiKeys) {
        if (!textMapOfJson(*it)) return std::nullopt;
        return platform::writeJson(*it, {.pretty = false});
    }
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::map<std::string, std::string> SettingsStore::apiKeysFromText(const std::optional<std::string>& text) {
    if (!text) return {};
    try {
        return textMapOfJson(platform::parseJson(*text)).value_or(std::map<std::string, std::string>{});
    } catch (const std::exception&) {
        // A keychain item that is no map of texts reads as no keys.
        return {};
    }
}

// The keychain answers later, through the main loop; a store that answers at
// once (one in memory) gives the start its secrets as it loads.
Keychain::Answers SettingsStore::readSecretsAtStart() {
    struct Start {
        bool loading = true;
        Keychain::Answers answers;
    };
    auto start = std::make_shared<Start>();
    keychain_.read(std::vector<std::string>(std::begin(secretAccounts), std::end(secretAccounts)),
                   Keychain::Prompt::allowed,
                   [start, alive = std::weak_ptr<SettingsStore*>(alive_)](const Keychain::Answers& answers) {
                       if (start->loading) {
                           start->answers = answers;
                       } else if (auto store = alive.lock()) {
                           (*store)->takeLateSecrets(answers);
                       }
                   });
    start->loading = false;
    // Not answered yet, failed or locked (the keychain says why): unread, and
    // taken when the keychain answers.
    for (const auto* account : secretAccounts) {
        const auto answer = start->answers.find(account);
        if (answer == start->answers.end() || !answer->second.answered) unreadSecrets_.insert(account);
    }
    return start->answers;
}

std::optional<std::string> SettingsStore::loadSecret(const char* account, const Keychain::Answers& answers,
                                                     const Json& stored) {
    auto answer = answers.find(account);
    const bool read = answer != answers.end() && answer->second.answered;
    auto older = olderSecret(account, stored);
    if (read && answer->second.secret) {
        // The keychain's is the one in effect: an older copy is never left in
        // the clear beside it.
        if (older) defaults_.remove(account);
        return answer->second.secret;
    }
    // Unread, an older secret (the map of keys too) serves in memory, and is
    // not written before the keychain has said what it holds.
    if (older && read) migrateOlderSecret(account, *older);
    return older;
}

// An older secret in the preferences: into the keychain, and out of the
// preferences once the keychain really holds it, so that none is lost where no
// keychain answers.
void SettingsStore::migrateOlderSecret(const std::string& account, const std::string& secret) {
    keychain_.save(account, secret);
    forgetOlderSecretOnceTaken(account);
}

void SettingsStore::forgetOlderSecretOnceTaken(const std::string& account) {
    keychain_.whenTaken(account, [alive = std::weak_ptr<SettingsStore*>(alive_), account] {
        if (auto store = alive.lock()) (*store)->defaults_.remove(account);
    });
}

void SettingsStore::seedAPIKeys() {
    // While the keychain has not given the map, seeds go into the map in
    // memory only (it is not written before it is read) and give way to what
    // the keychain holds once it answers: a seed never replaces an entry.
    // A Groq key the keychain has not given (an older copy, say) seeds only
    // the map held in memory, never one that is written.
    const bool unread = unreadSecrets_.contains(KeychainAccount::apiKeys);
    auto seed = [&](const char* provider, const std::string& key) {
        if (key.empty() || apiKeys.get().contains(provider)) return;
        auto keys = apiKeys.get();
        keys[provider] = key;
        if (unread) {
            apiKeys.adopt(std::move(keys));
        } else {
            apiKeys = std::move(keys);
        }
    };
    if (unread || !unreadSecrets_.contains(KeychainAccount::groqAPIKey)) seed("Groq", groqAPIKey.get());
    auto deepInfra = dependencies_.environment->value("PARVOX_DEEPINFRA_API_KEY");
    if (!deepInfra || deepInfra->empty()) deepInfra = dependencies_.environment->value("DEEPINFRA_API_KEY");
    seed("DeepInfra", deepInfra.value_or(""));
}

// The entries of the map that an assignment changed while the keychain had not
// given the map: they win over the keychain's when it answers.
void SettingsStore::noteAPIKeysChangedWhileUnread(const std::map<std::string, std::string>& previous) {
    if (!unreadSecrets_.contains(KeychainAccount::apiKeys)) return;
    const auto& current = apiKeys.get();
    for (const auto& [provider, key] : current) {
        const auto before = previous.find(provider);
        if (before == previous.end() || before->second != key) apiKeysChangedWhileUnread_[provider] = key;
    }
    for (const auto& [provider, key] : previous) {
        if (!current.contains(provider)) apiKeysChangedWhileUnread_[provider] = std::nullopt;
    }
}

void SettingsStore::readUnreadSecrets(Keychain::Prompt prompt) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // The read also lets a keyring unlocked since take the changes it refused.
    if (unreadSecrets_.empty() && !keychain_.holdsChanges()) return;
    keychain_.read(std::vector<std::string>(unreadSecrets_.begin(), unreadSecrets_.end()), prompt,
                   [alive = std::weak_ptr<SettingsStore*>(alive_)](const Keychain::Answers& answers) {
                       if (auto store = alive.lock()) (*store)->takeLateSecrets(answers);
                   });
}

bool SettingsStore::secretIsUnread(const std::string& account) const { return unreadSecrets_.contains(account); }

void SettingsStore::secretAssigned(const std::string& account) {
    // What the user gives now wins over what the keychain answers later; the
    // map of keys is merged instead (`takeLateSecret`).
    if (account != KeychainAccount::apiKeys) unreadSecrets_.erase(account);
}

void SettingsStore::takeLateSecrets(const Keychain::Answers& answers) {
    for (const auto& [account, lookup] : answers) takeLateSecret(account, lookup);
}

void SettingsStore::takeLateSecret(const std::string& account, const Keychain::Lookup& lookup) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // Not read (a failure, a locked item; the keychain logged it): read again
    // when next needed. No longer unread: assigned or reset meanwhile.
    if (!lookup.answered || !unreadSecrets_.erase(account)) return;
    Logger::log("Keychain: read " + account + " now that the Secret Service answered");
    const auto older = olderSecret(account, defaults_.dictionary());
    if (lookup.secret && older) defaults_.remove(account);
    if (account == KeychainAccount::apiKeys) {
        takeLateAPIKeys(lookup.secret, older);
    } else {
        auto& property = account == KeychainAccount::groqAPIKey ? groqAPIKey : relvaneAccessToken;
        if (lookup.secret) {
            // Shown, not written back or logged as a change: it is what the
            // keychain holds.
            property.adopt(*lookup.secret);
        } else if (older) {
            migrateOlderSecret(account, *older);
        }
    }
    seedAPIKeys();
}

// The map the keychain holds (else the older one), with the entries assigned
// meanwhile over it; written only when it differs from what is stored.
void SettingsStore::takeLateAPIKeys(const std::optional<std::string>& held, const std::optional<std::string>& older) {
    const auto stored = apiKeysFromText(held ? held : older);
    auto merged = stored;
    for (const auto& [provider, key] : apiKeysChangedWhileUnread_) {
        if (key) {
            merged[provider] = *key;
        } else {
            merged.erase(provider);
        }
    }
    apiKeysChangedWhileUnread_.clear();
    if (merged == stored && (held || merged.empty())) {
        apiKeys.adopt(std::move(merged));
        return;
    }
    apiKeys = std::move(merged);
    if (!held && older) forgetOlderSecretOnceTaken(KeychainAccount::apiKeys);
}

}  // namespace sayloom
