// The three secret settings and the keychain: read at start within the
// keychain's limit, and read again later when the Secret Service did not
// answer in time.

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

std::string accountList(const std::set<std::string>& accounts) {
    std::string list;
    for (const auto& account : accounts) list += (list.empty() ? "" : ", ") + account;
    return list;
}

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

std::map<std::string, Keychain::Lookup> SettingsStore::readSecretsAtStart() {
    const std::vector<std::string> accounts(std::begin(secretAccounts), std::end(secretAccounts));
    auto answers = keychain_.readTogether(
        accounts, platform::MainQueue::shared(),
        [alive = std::weak_ptr<SettingsStore*>(alive_)](const std::string& account, const Keychain::Lookup& lookup) {
            if (auto store = alive.lock()) (*store)->adoptLateSecret(account, lookup);
        });
    for (const auto& account : accounts) {
        // A call that failed or found the item locked said nothing of what is
        // stored: unread, as one still running, whose answer comes to
        // `adoptLateSecret` by itself.
        const auto answer = answers.find(account);
        if (answer != answers.end() && answer->second.answered) continue;
        unreadSecrets_.insert(account);
        if (answer == answers.end()) secretReadsInFlight_.insert(account);
    }
    if (!unreadSecrets_.empty()) {
        Logger::log("Keychain: the Secret Service did not give " + accountList(unreadSecrets_) +
                        " at start; Sayloom starts without waiting for it and reads them when they are first needed",
                    Logger::Level::warn);
    }
    return answers;
}

std::optional<std::string> SettingsStore::loadSecret(const char* account,
                                                     const std::map<std::string, Keychain::Lookup>& answers,
                                                     const Json& stored) {
    auto answer = answers.find(account);
    const bool read = answer != answers.end() && answer->second.answered;
    auto older = olderSecret(account, stored);
    if (read && answer->second.secret) {
        if (older) forgetOlderSecretHeldByKeychain(account, *older, *answer->second.secret);
        return answer->second.secret;
    }
    // Unread, the map of keys starts empty: what the keychain holds, once it
    // answers, is merged with what is assigned meanwhile, and an older map
    // must not win over it.
    if (!read && std::string_view(account) == KeychainAccount::apiKeys) return std::nullopt;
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

// The older copy goes once the keychain holds what was given it last, also
// when that takes longer than the start waits (a keyring behind its unlock
// prompt) or comes only after a refusal.
void SettingsStore::forgetOlderSecretOnceTaken(const std::string& account) {
    if (!keychain_.isHeldInMemoryOnly(account)) {
        defaults_.remove(account);
        return;
    }
    keychain_.whenTaken(account, platform::MainQueue::shared(),
                        [alive = std::weak_ptr<SettingsStore*>(alive_), account] {
                            if (auto store = alive.lock()) (*store)->defaults_.remove(account);
                        });
}

// A start whose migration did not see the keychain take the secret left the
// older copy behind; the keychain holding the same secret (a map holding every
// entry of the older one) shows that it was taken. A different secret in the
// keychain leaves the older copy alone.
void SettingsStore::forgetOlderSecretHeldByKeychain(const std::string& account, const std::string& older,
                                                    const std::string& held) {
    bool taken = older == held;
    if (!taken && account == KeychainAccount::apiKeys) {
        const auto olderKeys = apiKeysFromText(older);
        const auto heldKeys = apiKeysFromText(held);
        taken = std::ranges::all_of(olderKeys, [&](const auto& entry) {
            const auto it = heldKeys.find(entry.first);
            return it != heldKeys.end() && it->second == entry.second;
        });
    }
    if (taken) defaults_.remove(account);
}

void SettingsStore::seedAPIKeys() {
    // While the keychain has not given the map, seeds go into the map in
    // memory only (it is not written before it is read) and give way to what
    // the keychain holds once it answers: a seed never replaces an entry.
    // A Groq key the keychain has not given (an older copy, say) seeds only
    // the map held in memory, never one that is written.
    const bool seedsStayInMemory = unreadSecrets_.contains(KeychainAccount::apiKeys);
    seedingAPIKeys_ = true;
    if ((seedsStayInMemory || !unreadSecrets_.contains(KeychainAccount::groqAPIKey)) && !groqAPIKey.get().empty() &&
        !apiKeys.get().contains("Groq")) {
        auto keys = apiKeys.get();
        keys["Groq"] = groqAPIKey.get();
        apiKeys = std::move(keys);
    }
    auto deepInfra = dependencies_.environment->value("PARVOX_DEEPINFRA_API_KEY");
    if (!deepInfra || deepInfra->empty()) deepInfra = dependencies_.environment->value("DEEPINFRA_API_KEY");
    if (!apiKeys.get().contains("DeepInfra") && deepInfra && !deepInfra->empty()) {
        auto keys = apiKeys.get();
        keys["DeepInfra"] = *deepInfra;
        apiKeys = std::move(keys);
    }
    seedingAPIKeys_ = false;
}

// The entries of the map that an assignment changed while the keychain had not
// given the map: they win over the keychain's when it answers. Seeds do not
// count: they give way to stored entries.
void SettingsStore::noteAPIKeysChangedWhileUnread(const std::map<std::string, std::string>& previous) {
    if (seedingAPIKeys_ || !unreadSecrets_.contains(KeychainAccount::apiKeys)) return;
    const auto& current = apiKeys.get();
    for (const auto& [provider, key] : current) {
        const auto before = previous.find(provider);
        if (before == previous.end() || before->second != key) apiKeysChangedWhileUnread_[provider] = key;
    }
    for (const auto& [provider, key] : previous) {
        if (!current.contains(provider)) apiKeysChangedWhileUnread_[provider] = std::nullopt;
    }
}

void SettingsStore::readUnreadSecrets() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // A keyring unlocked since also takes the changes it refused.
    keychain_.sendRefusedChanges();
    for (const auto& account : unreadSecrets_) {
        if (!secretReadsInFlight_.insert(account).second) continue;
        keychain_.readInBackground(account, platform::MainQueue::shared(),
                                   [alive = std::weak_ptr<SettingsStore*>(alive_), account](const auto& lookup) {
                                       if (auto store = alive.lock()) (*store)->adoptLateSecret(account, lookup);
                                   });
    }
}

bool SettingsStore::secretIsUnread(const std::string& account) const { return unreadSecrets_.contains(account); }

void SettingsStore::secretAssigned(const std::string& account) {
    // What the user gives now wins over what the keychain answers later; the
    // map of keys is merged instead (`adoptLateSecret`).
    if (account != KeychainAccount::apiKeys) unreadSecrets_.erase(account);
}

void SettingsStore::adoptLateSecret(const std::string& account, const Keychain::Lookup& lookup) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    secretReadsInFlight_.erase(account);
    // Not read (a failure, a locked item; the keychain logged it): read again
    // when next needed. No longer unread: assigned or reset meanwhile.
    if (!lookup.answered || !unreadSecrets_.erase(account)) return;
    Logger::log("Keychain: read " + account + " now that the Secret Service answered");
    const auto older = olderSecret(account, defaults_.dictionary());
    if (lookup.secret && older) forgetOlderSecretHeldByKeychain(account, *older, *lookup.secret);
    if (account == KeychainAccount::apiKeys) {
        const auto held = apiKeysFromText(lookup.secret ? lookup.secret : older);
        auto merged = held;
        for (const auto& [provider, key] : apiKeysChangedWhileUnread_) {
            if (key) {
                merged[provider] = *key;
            } else {
                merged.erase(provider);
            }
        }
        apiKeysChangedWhileUnread_.clear();
        if (merged == held && (lookup.secret || merged.empty())) {
            adoptQuietly(apiKeys, merged);
        } else {
            apiKeys = std::move(merged);
            if (!lookup.secret && older) forgetOlderSecretOnceTaken(account);
        }
    } else {
        auto& property = account == KeychainAccount::groqAPIKey ? groqAPIKey : relvaneAccessToken;
        if (lookup.secret) {
            adoptQuietly(property, *lookup.secret);
        } else if (older) {
            migrateOlderSecret(account, *older);
        }
    }
    seedAPIKeys();
}

template <typename T>
void SettingsStore::adoptQuietly(Published<T>& property, T value) {
    // Published to the windows, but not written back or logged as a change:
    // it is what the keychain holds.
    adoptingSecret_ = true;
    property = std::move(value);
    adoptingSecret_ = false;
}

}  // namespace sayloom
