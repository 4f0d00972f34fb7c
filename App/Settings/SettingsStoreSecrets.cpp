// The three secret settings and the keychain: asked for at start, taken when
// the keychain answers, and asked for again at the moments a secret is needed
// while it has not given them.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Base/Date.hpp"
#include "Base/JsonParsing.hpp"
#include "Base/JsonWriter.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"
#include "Base/UserDefaults.hpp"
#include "Logging/Logger.hpp"
#include "Settings/SettingsStore.hpp"

namespace sayloom {

namespace {

using platform::Json;

constexpr const char* secretAccounts[] = {KeychainAccount::apiKeys, KeychainAccount::groqAPIKey,
                                          KeychainAccount::relvaneAccessToken};
// Every account a reset removes, the one no version reads any more among them.
constexpr const char* removableAccounts[] = {KeychainAccount::groqAPIKey, KeychainAccount::deepinfraAPIKey,
                                             KeychainAccount::relvaneAccessToken, KeychainAccount::apiKeys};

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

std::variant<std::map<std::string, std::string>, std::string> SettingsStore::parseAPIKeys(const std::string& text) {
    // Why not, never what: the text is keys.
    if (!platform::unicode::isValidUTF8(text)) return std::string("it is not UTF-8 text");
    Json value;
    try {
        value = platform::parseWholeJson(text);
    } catch (const Json::parse_error& error) {
        return "it is not JSON (at byte " + std::to_string(error.byte) + ")";
    } catch (const std::exception&) {
        return std::string("it is not JSON");
    }
    if (!value.is_object()) return std::string("it is not a JSON object");
    if (auto map = textMapOfJson(value)) return std::move(*map);
    return std::string("a value in it is not a text");
}

std::map<std::string, std::string> SettingsStore::apiKeysFromText(const std::optional<std::string>& text) {
    if (!text) return {};
    auto parsed = parseAPIKeys(*text);
    if (auto* map = std::get_if<std::map<std::string, std::string>>(&parsed)) return std::move(*map);
    return {};
}

// A map of keys the keychain gives but that does not parse (typed by hand,
// say) is not taken: it counts as unread for the run, so that nothing writes
// over the keys it holds, until the user changes a key. Said once.
Keychain::Lookup SettingsStore::checkedLookup(const std::string& account, Keychain::Lookup lookup) {
    if (account != KeychainAccount::apiKeys || !lookup.answered || !lookup.secret) return lookup;
    const auto parsed = parseAPIKeys(*lookup.secret);
    const auto* why = std::get_if<std::string>(&parsed);
    if (!why) return lookup;
    Logger::log("Keychain: the item of " + account + " is not used: " + *why +
                    "; it is left as it is until a key set in Sayloom, or Reset All Settings, replaces it",
                Logger::Level::warn);
    return {.answered = false, .secret = std::nullopt, .unusable = true};
}

void SettingsStore::noteUnusable(const Keychain::Answers& answers) {
    for (const auto& [account, lookup] : answers) {
        if (!lookup.unusable) continue;
        unusableSecrets_.insert(account);
        unreadSecrets_.insert(account);
    }
}

// What Reset All Settings asked the keychain to remove outlives a quit: the
// account names (never a secret) wait in the preferences until the keyring
// has taken the last change of each, so that a keyring locked until after
// the quit gives nothing of them back at the next start.
void SettingsStore::holdRemovalsAcrossQuit(const std::vector<std::string>& accounts) {
    for (const auto& account : accounts) {
        keychain_.whenTaken(account, [alive = std::weak_ptr<SettingsStore*>(alive_), account] {
            if (auto store = alive.lock()) (*store)->removalTaken(account);
        });
    }
}

std::set<std::string> SettingsStore::pendingRemovals(const Json& stored) {
    std::set<std::string> accounts;
    const auto it = stored.find(pendingKeychainRemovalsKey);
    if (it == stored.end() || !it->is_array()) return accounts;
    // Only Sayloom's own accounts: the list names what may be removed.
    for (const auto& name : *it)
        for (const auto* account : removableAccounts)
            if (name.is_string() && name.get<std::string>() == account) accounts.insert(account);
    return accounts;
}

std::optional<std::chrono::sys_seconds> SettingsStore::pendingRemovalsAskedAt(const Json& stored) {
    const auto it = stored.find(pendingKeychainRemovalsDateKey);
    if (it == stored.end()) return std::nullopt;
    const auto date = platform::UserDefaults::dateFrom(*it);
    if (!date) return std::nullopt;
    // A time no clock gives counts as none: every item of the accounts goes.
    const double seconds = std::floor(date->timeIntervalSince1970());
    if (!std::isfinite(seconds) || std::abs(seconds) > 1e15) return std::nullopt;
    return std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

void SettingsStore::storePendingRemovals(const std::set<std::string>& accounts) {
    if (accounts.empty())
        return defaults_.remove(std::vector<std::string>{pendingKeychainRemovalsKey, pendingKeychainRemovalsDateKey});
    Json list = Json::array();
    for (const auto& account : accounts) list.push_back(account);
    defaults_.set(pendingKeychainRemovalsKey, list);
}

void SettingsStore::removalTaken(const std::string& account) {
    auto accounts = pendingRemovals(defaults_.dictionary());
    if (accounts.erase(account)) storePendingRemovals(accounts);
}

void SettingsStore::removeSecretsForReset() {
    // Emptied now: an answer the keychain gives later no longer counts.
    unreadSecrets_.clear();
    unusableSecrets_.clear();
    apiKeysChangedWhileUnread_.clear();
    const std::vector<std::string> accounts(std::begin(removableAccounts), std::end(removableAccounts));
    // The keys stored until now go; one the user stores after the reset (by
    // hand, while its removals wait for a locked keyring) stays.
    const auto askedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    defaults_.setDate(pendingKeychainRemovalsDateKey, platform::Date::fromSystemClock(askedAt));
    storePendingRemovals(std::set<std::string>(accounts.begin(), accounts.end()));
    // The user has just asked for the keys to go: a locked keyring is asked
    // once to let them.
    keychain_.remove(accounts, {.prompt = Keychain::Prompt::allowed, .askedAt = askedAt});
    holdRemovalsAcrossQuit(accounts);
}

// Removals a reset asked for before the last quit, which the keyring had not
// taken: asked again before the start's read, which then answers them as
// removed, whatever the keyring still holds from before the reset.
void SettingsStore::resumePendingRemovals(const Json& stored) {
    const auto pending = pendingRemovals(stored);
    if (pending.empty()) return;
    const std::vector<std::string> accounts(pending.begin(), pending.end());
    // Not a moment the user asked for anything: no prompt.
    keychain_.remove(accounts, {.prompt = Keychain::Prompt::never, .askedAt = pendingRemovalsAskedAt(stored)});
    holdRemovalsAcrossQuit(accounts);
}

// The keychain answers later, through the main loop; a store that answers at
// once (one in memory) gives the start its secrets as it loads.
Keychain::Answers SettingsStore::readSecretsAtStart() {
    struct Start {
        bool loading = true;
        std::optional<Keychain::Answers> answers;
    };
    auto start = std::make_shared<Start>();
    keychain_.read(std::vector<std::string>(std::begin(secretAccounts), std::end(secretAccounts)),
                   Keychain::Prompt::allowed,
                   [start, alive = std::weak_ptr<SettingsStore*>(alive_)](const Keychain::Answers& answers) {
                       if (start->loading) {
                           start->answers = answers;
                       } else if (auto store = alive.lock()) {
                           (*store)->takeLateSecrets(answers);
                           (*store)->secretsAnswered();
                       }
                   });
    start->loading = false;
    Keychain::Answers answers;
    if (start->answers) {
        for (const auto& [account, lookup] : *start->answers) answers[account] = checkedLookup(account, lookup);
        secretsAnswered_ = true;
    }
    // Not answered yet, failed or locked (the keychain says why): unread, and
    // taken when the keychain answers.
    for (const auto* account : secretAccounts) {
        const auto answer = answers.find(account);
        if (answer == answers.end() || !answer->second.answered) unreadSecrets_.insert(account);
    }
    noteUnusable(answers);
    return answers;
}

void SettingsStore::whenSecretsAnswered(std::function<void()> answered) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (secretsAnswered_) return answered();
    waitingForSecrets_.push_back(std::move(answered));
}

void SettingsStore::secretsAnswered() {
    if (std::exchange(secretsAnswered_, true)) return;
    auto waiting = std::move(waitingForSecrets_);
    waitingForSecrets_.clear();
    const auto alive = std::weak_ptr<SettingsStore*>(alive_);
    for (auto& run : waiting) {
        if (alive.expired()) return;
        run();
    }
}

void SettingsStore::whenSecretRead(const std::string& account, std::function<void()> read) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (!unreadSecrets_.contains(account)) return read();
    waitingForReads_.emplace_back(account, std::move(read));
}

void SettingsStore::runSecretReadWaiters() {
    std::vector<std::function<void()>> ready;
    std::vector<std::pair<std::string, std::function<void()>>> waiting;
    for (auto& [account, read] : waitingForReads_) {
        if (unreadSecrets_.contains(account)) {
            waiting.emplace_back(account, std::move(read));
        } else {
            ready.push_back(std::move(read));
        }
    }
    waitingForReads_ = std::move(waiting);
    const auto alive = std::weak_ptr<SettingsStore*>(alive_);
    for (auto& run : ready) {
        if (alive.expired()) return;
        run();
    }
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
    // An item that cannot be used is not asked for again: the answer would
    // be the same.
    std::vector<std::string> accounts;
    for (const auto& account : unreadSecrets_)
        if (!unusableSecrets_.contains(account)) accounts.push_back(account);
    // The read also lets a keyring unlocked since take the changes it refused.
    if (accounts.empty() && !keychain_.holdsChanges()) return;
    keychain_.read(accounts, prompt, [alive = std::weak_ptr<SettingsStore*>(alive_)](const Keychain::Answers& answers) {
        if (auto store = alive.lock()) (*store)->takeLateSecrets(answers);
    });
}

bool SettingsStore::secretIsUnread(const std::string& account) const { return unreadSecrets_.contains(account); }

std::optional<std::string> SettingsStore::storedSecret(const std::string& account) const {
    if (auto secret = keychain_.secret(account)) return secret;
    if (unreadSecrets_.contains(account)) return olderSecret(account, defaults_.dictionary());
    return std::nullopt;
}

void SettingsStore::secretAssigned(const std::string& account) {
    // What the user gives now wins over what the keychain answers later, and
    // replaces an item that could not be used; the map of keys read late is
    // merged instead (`takeLateSecret`).
    if (account != KeychainAccount::apiKeys || unusableSecrets_.contains(account)) {
        unreadSecrets_.erase(account);
        unusableSecrets_.erase(account);
    }
    runSecretReadWaiters();
}

void SettingsStore::takeLateSecrets(const Keychain::Answers& answers) {
    Keychain::Answers checked;
    for (const auto& [account, lookup] : answers) {
        // Only an answer the store still waits for counts, and is said once.
        if (!unreadSecrets_.contains(account) || unusableSecrets_.contains(account)) continue;
        checked[account] = checkedLookup(account, lookup);
    }
    noteUnusable(checked);
    for (const auto& [account, lookup] : checked) takeLateSecret(account, lookup);
    runSecretReadWaiters();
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
