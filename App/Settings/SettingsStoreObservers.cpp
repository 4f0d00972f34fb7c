/*
 * Turns a change of a setting into its consequences: installObservers puts a hook on the published
 * properties it lists, and the hook corrects, logs and saves the new value and then sets off
 * follow-up work. What differs between settings sits in an ObserverRow, while Observers::install
 * holds the sequence they share. Plain values go to defaults_, the two rule lists go there as JSON
 * text, and secrets go to keychain_. Some effects assign another property, so one change can carry
 * on through a second row, as groqAPIKey does into apiKeys. The hooks hold the store's address, so
 * it must stay in place while they can run.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "Audio/RecordingsStorageManager.hpp"
#include "Base/JsonWriter.hpp"
#include "Dictionary/DictationTextFilter.hpp"
#include "Dictionary/PersonalVocabulary.hpp"
#include "Local/OnDeviceWhisperModelVariant.hpp"
#include "Logging/Logger.hpp"
#include "Security/Keychain.hpp"
#include "Settings/SettingsStore.hpp"

namespace sayloom {

namespace {

using platform::Json;

// The valueText overloads decide which settings get the standard log line: install tests at
// compile time whether one fits the property's type. A string is logged in full, so a setting
// holding a secret must bring its own message.
std::string valueText(const std::string& value) { return value; }
std::string valueText(bool value) { return value ? "true" : "false"; }
std::string valueText(std::int64_t value) { return std::to_string(value); }
std::string valueText(double value) { return settingLogText(value); }
template <typename E>
requires std::is_enum_v<E> std::string valueText(E value) { return std::string(rawValue(value)); }

// Only strings, booleans and enums have a stored form here. An integer or double passed to
// storedForm would convert silently to bool, so numeric settings save through a persist step of
// their own instead of installStored.
Json storedForm(const std::string& value) { return value; }
Json storedForm(bool value) { return value; }
template <typename E>
requires std::is_enum_v<E> Json storedForm(E value) { return std::string(rawValue(value)); }

// The lists' members in declaration order, as the default JSON coder writes
// them: dates as seconds since 2001-01-01, absent optionals left out.
void writeStored(platform::JsonStreamWriter& w, const RuleProvenance& p) {
    w.beginObject();
    w.key("source"), w.string(p.source);
    // The comma operator keeps key and value in one statement, so the if covers both. Split in
    // two, an absent reason would still be dereferenced.
    if (p.reason) w.key("reason"), w.string(*p.reason);
    w.key("addedAt"), w.number(p.addedAt.sinceReferenceDate);
    if (p.approvedBy) w.key("approvedBy"), w.string(*p.approvedBy);
    w.endObject();
}

void writeStored(platform::JsonStreamWriter& w, const Replacement& r) {
    w.beginObject();
    w.key("id"), w.string(r.id.string());
    w.key("match"), w.string(r.match);
    w.key("replacement"), w.string(r.replacement);
    w.key("preserveCase"), w.boolean(r.preserveCase);
    w.key("isEnabled"), w.boolean(r.isEnabled);
    // A rule without provenance gets no key at all rather than a null.
    if (r.provenance) {
        w.key("provenance");
        writeStored(w, *r.provenance);
    }
    w.endObject();
}

void writeStored(platform::JsonStreamWriter& w, const PendingRuleSuggestion& s) {
    w.beginObject();
    w.key("id"), w.string(s.id.string());
    w.key("match"), w.string(s.match);
    w.key("replacement"), w.string(s.replacement);
    w.key("preserveCase"), w.boolean(s.preserveCase);
    w.key("reason"), w.string(s.reason);
    w.key("source"), w.string(s.source);
    w.key("proposedAt"), w.number(s.proposedAt.sinceReferenceDate);
    w.endObject();
}

// The element type picks the writeStored overload, so a further list type needs only its own
// overload. An empty list gives "[]", not an empty string, and slashes inside strings come out as
// "\/".
template <typename T>
std::string encodeList(const std::vector<T>& list) {
    std::string out;
    platform::JsonStreamWriter writer(out, {.pretty = false, .escapeSlashes = true});
    writer.beginArray();
    for (const auto& element : list) writeStored(writer, element);
    writer.endArray();
    return out;
}

}  // namespace

// Formats a double as the shortest text that reads back to the same value, and makes sure that it
// looks like a floating-point number: 30 becomes "30.0", 0.5 stays "0.5".
std::string settingLogText(double value) {
    // NaN and the infinities are handled first because their text has neither a point nor an "e",
    // so the suffix step below would turn "inf" into "inf.0".
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // An exponent counts as well as a point: 100000 is formatted as "1e+05", and adding ".0" to
    // that would spoil the number.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Both overloads go through the same template, so the two lists keep one encoding;
// saveReplacements and savePendingSuggestions store its result.
std::string encodeStoredList(const std::vector<Replacement>& rules) { return encodeList(rules); }
std::string encodeStoredList(const std::vector<PendingRuleSuggestion>& suggestions) { return encodeList(suggestions); }

// One row of the observer table. Each step is optional; the hook runs them in
// the fixed order clamp, compare, log, persist, effects, notification.
template <typename T>
struct ObserverRow {
    const char* name;
    // When false, assigning an equal value still runs the remaining steps, including the save.
    bool compares = true;
    /// The value to assign instead, when the current one is out of range.
    std::optional<T> (*clamp)(const T&) = nullptr;
    /// The log line; nothing for no line. Unset: the standard line.
    std::function<std::optional<std::string>(const T&)> message = {};
    std::function<void(const T&)> persist = {};
    // Receives the old value; an effect that needs the new one reads it from the property.
    std::function<void(const T& previous)> effects = {};
    const char* notification = nullptr;
};

// As a nested type it may use the store's private members, which the hooks need for defaults_ and
// post.
struct SettingsStore::Observers {
    template <typename T>
    static void install(SettingsStore& store, Published<T>& property, ObserverRow<T> row) {
        // The row moves into the hook and lives as long as it does, whereas store and property are
        // held by reference and must outlive it. By the time the hook runs, the property already
        // has its new value.
        property.setHook([&store, &property, row = std::move(row)](const T& previous) {
            const T& current = property.get();
            if (row.clamp) {
                if (auto clamped = row.clamp(current)) {
                    // The pass ends here, so the out-of-range value is neither logged nor saved;
                    // the corrected one gets that only through the hook run its own assignment
                    // causes. A clamp must therefore accept what it returns: 0 days gives 1, and 1
                    // gives nothing. Otherwise the assignments would never settle.
                    property = std::move(*clamped);
                    return;
                }
            }
            if (row.compares && current == previous) return;
            std::optional<std::string> message;
            // A row's own message replaces the standard line even when it returns nothing, which
            // is how a row keeps silent.
            if (row.message) {
                message = row.message(current);
            } else if constexpr (requires { valueText(current); }) {
                message = std::string("Setting changed: ") + row.name + " = " + valueText(current);
            }
            if (message) Logger::logAs(row.name, *message, Logger::Level::info);
            // Saving precedes the effects, so code they call that reads the defaults finds the new
            // value. The notification goes last, so its receivers see the effects' changes too.
            if (row.persist) row.persist(current);
            if (row.effects) row.effects(previous);
            if (row.notification) store.post(row.notification);
        });
    }

    // The plain rows: the standard line and the value under its key.
    template <typename T>
    static void installStored(SettingsStore& store, Published<T>& property, const char* name, const char* key,
                              const char* notification = nullptr) {
        // The name, key and notification are kept as bare pointers, so they must point to text
        // that outlives the hook, as string literals do.
        install<T>(store, property,
                   {.name = name,
                    .persist = [&store, key](const T& value) { store.defaults_.set(key, storedForm(value)); },
                    .notification = notification});
    }

    // Used for settings whose value must stay out of the log: the line says that a key or token
    // changed without showing it.
    static std::optional<std::string> fixed(const char* text) { return std::string(text); }
};

void SettingsStore::installObservers() {
    using O = Observers;
    auto& self = *this;

    // An equal map is processed too, since compares is off. The save comes before
    // noteAPIKeysChangedWhileUnread, which is handed the map as it was before the change.
    O::install<std::map<std::string, std::string>>(
        self, apiKeys,
        {.name = "apiKeys",
         .compares = false,
         .message = [](const auto&) { return O::fixed("Setting changed: API keys updated"); },
         .persist = [this](const auto&) { saveAPIKeys(); },
         .effects = [this](const auto& previous) { noteAPIKeysChangedWhileUnread(previous); }});
    O::install<std::string>(self, groqAPIKey,
                            {.name = "groqAPIKey",
                             .message = [](const auto&) { return O::fixed("Setting changed: groqAPIKey updated"); },
                             .persist =
                                 [this](const std::string& key) {
                                     secretAssigned(KeychainAccount::groqAPIKey);
                                     keychain_.save(KeychainAccount::groqAPIKey, key);
                                 },
                             .effects =
                                 [this](const std::string&) {
                                     // The Groq key is held twice, under its own account and as an
                                     // entry of the map. The map is copied, edited and assigned as
                                     // a whole so that the change passes through the apiKeys
                                     // property and its row, which saves it.
                                     auto keys = apiKeys.get();
                                     keys["Groq"] = groqAPIKey.get();
                                     apiKeys = std::move(keys);
                                 }});
    O::installStored(self, hotkey, "hotkey", "hotkey");
    O::installStored(self, triggerMode, "triggerMode", "triggerMode");
    O::installStored(self, autoInsert, "autoInsert", "autoInsert");
    O::installStored(self, showOverlay, "showOverlay", "showOverlay");
    O::install<bool>(self, launchAtLogin,
                     {.name = "launchAtLogin",
                      .persist = [this](bool value) { defaults_.set("launchAtLogin", value); },
                      .effects = [this](bool) { applyLaunchAtLogin(launchAtLogin.get()); }});
    O::installStored(self, improveGrammar, "improveGrammar", "improveGrammar");
    O::installStored(self, correctSpelling, "correctSpelling", "correctSpelling");
    O::installStored(self, correctGrammar, "correctGrammar", "correctGrammar");
    O::installStored(self, correctContext, "correctContext", "correctContext");
    O::installStored(self, transcriptionMethod, "transcriptionMethod", "transcriptionMethod",
                     transcriptionConfigurationChanged);
    O::installStored(self, liveHotkey, "liveHotkey", "liveHotkey");
    O::installStored(self, selectedTranscriptionModel, "selectedTranscriptionModel", "selectedTranscriptionModel");
    O::installStored(self, selectedLocalEngine, "selectedLocalEngine", "selectedLocalEngine",
                     transcriptionConfigurationChanged);
    O::installStored(self, engineChoice, "engineChoice", "engineChoice");
    O::install<LocalModelSize>(
        self, localModelSize,
        {.name = "localModelSize",
         .persist = [this](LocalModelSize size) { defaults_.set("localModelSize", std::string(rawValue(size))); },
         .effects =
             [this](LocalModelSize) {
                 // The variant derived from the size is stored under a key of its own, so the two
                 // entries change together.
                 defaults_.set(onDeviceWhisperModelVariantKey,
                               OnDeviceWhisperModelVariant::resolve(std::string(rawValue(localModelSize.get()))));
                 // The download state described the size selected before, so it starts again as
                 // not installed.
                 localModelState = LocalModelDownloadState::notInstalled();
             }});
    O::install<LocalEngineAdapter>(self, localEngineAdapter,
                                   {.name = "localEngineAdapter",
                                    .persist =
                                        [this](LocalEngineAdapter adapter) {
                                            // Saved as storedValue gives it, not as rawValue, so
                                            // installStored would write a different form for this
                                            // setting.
                                            defaults_.set("localEngineAdapter", std::string(storedValue(adapter)));
                                        },
                                    .effects =
                                        [this](LocalEngineAdapter) {
                                            // With another engine choice the adapter is only
                                            // remembered and the transcription method stays as it
                                            // is. The return leaves just this effect; the row's
                                            // notification is still posted.
                                            if (engineChoice.get() != EngineChoice::thisMac) return;
                                            // The assignment goes through the transcriptionMethod
                                            // row, which saves a changed method and posts the same
                                            // notification, so receivers can be told twice for one
                                            // change of adapter.
                                            transcriptionMethod =
                                                std::string(localEngineAdapter.get() == LocalEngineAdapter::mlxWhisper
                                                                ? TranscriptionMethod::mlxWhisper
                                                                : TranscriptionMethod::onDeviceWhisper);
                                        },
                                    .notification = transcriptionConfigurationChanged});
    O::installStored(self, selectedInputDeviceID, "selectedInputDeviceID", "selectedInputDeviceID");
    O::installStored(self, proCloudPreset, "proCloudPreset", "proCloudPreset");
    O::installStored(self, agentTrustPolicy, "agentTrustPolicy", "agentTrustPolicy");
    O::installStored(self, skipReplacementsInTerminals, "skipReplacementsInTerminals", "skipReplacementsInTerminals");
    O::install<std::vector<PendingRuleSuggestion>>(self, pendingSuggestions,
                                                   {.name = "pendingSuggestions",
                                                    .message = [](const auto&) { return std::optional<std::string>(); },
                                                    .persist = [this](const auto&) { savePendingSuggestions(); },
                                                    .effects =
                                                        [this](const auto&) {
                                                            // Posted from the effect because the row's
                                                            // notification field carries no object. The cast
                                                            // fixes the type inside the std::any: a receiver
                                                            // must ask for exactly int, not for the vector's
                                                            // size type.
                                                            post(pendingSuggestionsChanged,
                                                                 static_cast<int>(pendingSuggestions.get().size()));
                                                        }});

    // Generic, so that one lambda serves the string, boolean and integer rows below. It passes no
    // values on, which makes it matter that the rows save before their effects run.
    const auto sweep = [](const auto&) { RecordingsStorageManager::applyRetentionPolicy(); };
    O::install<std::string>(
        self, recordingsDirectoryPath,
        {.name = "recordingsDirectoryPath",
         .persist = [this](const std::string& path) { defaults_.set("recordingsDirectoryPath", path); },
         .effects = sweep});
    O::install<bool>(self, recordingsRetentionEnabled,
                     {.name = "recordingsRetentionEnabled",
                      .persist = [this](bool on) { defaults_.set("recordingsRetentionEnabled", on); },
                      .effects = sweep});
    O::install<std::int64_t>(
        self, recordingsRetentionDays,
        {.name = "recordingsRetentionDays",
         .clamp = [](const std::int64_t& days) { return days < 1 ? std::optional<std::int64_t>(1) : std::nullopt; },
         .persist = [this](std::int64_t days) { defaults_.set("recordingsRetentionDays", days); },
         .effects = sweep});

    const auto silent = [](const auto&) { return std::optional<std::string>(); };
    // Every assignment is saved, equal or not, and none is logged. The stored key differs from the
    // row's name, so renaming one must not touch the other.
    O::install<std::string>(
        self, relvaneProvider,
        {.name = "relvaneProvider",
         .compares = false,
         .message = silent,
         .persist = [this](const std::string& provider) { defaults_.set("relvaneTranscriptionProvider", provider); }});
    O::install<std::string>(
        self, relvaneModel,
        {.name = "relvaneModel", .compares = false, .message = silent, .persist = [this](const std::string& model) {
             defaults_.set("relvaneTranscriptionModel", model);
         }});
    O::install<std::string>(
        self, relvaneAccessToken,
        {.name = "relvaneAccessToken",
         .message = [](const auto&) { return O::fixed("Setting changed: relvaneAccessToken updated"); },
         .persist =
             [this](const std::string& token) {
                 secretAssigned(KeychainAccount::relvaneAccessToken);
                 keychain_.save(KeychainAccount::relvaneAccessToken, token);
             }});
    O::installStored(self, enableLocalFallback, "enableLocalFallback", "enableLocalFallback",
                     transcriptionConfigurationChanged);
    O::install<double>(self, fallbackTimeoutSeconds,
                       {.name = "fallbackTimeoutSeconds",
                        .clamp = [](const double& seconds) -> std::optional<double> {
                            // NaN has to be tested first: both comparisons below are false for it,
                            // so it would pass as in range and be saved. Of the rest, 45 becomes
                            // 30, 0.2 becomes 1, and 12.5 is kept.
                            if (std::isnan(seconds)) return 30.0;
                            if (seconds > 30) return 30.0;
                            if (seconds < 1) return 1.0;
                            return std::nullopt;
                        },
                        .persist = [this](double seconds) { defaults_.set("fallbackTimeoutSeconds", seconds); }});
    O::installStored(self, fallbackMode, "fallbackMode", "fallbackMode", transcriptionConfigurationChanged);
    O::install<std::vector<Replacement>>(
        self, replacements,
        {.name = "replacements",
         .message =
             [](const std::vector<Replacement>& rules) {
                 // Logs how many rules there are, not their text.
                 return std::optional<std::string>("Setting changed: replacements updated (" +
                                                   std::to_string(rules.size()) + " rules)");
             },
         .persist = [this](const auto&) { saveReplacements(); }});
    O::install<bool>(
        self, cleanDictationDisfluencies,
        {.name = "cleanDictationDisfluencies", .compares = false, .message = silent, .persist = [this](bool on) {
             defaults_.set(DictationTextFilter::defaultsKey, on);
         }});
    O::install<std::string>(
        self, vocabulary,
        {.name = "vocabulary",
         .message =
             [](const std::string& text) {
                 // The count is of the keywords parsed from the text, while the text itself is
                 // saved unparsed.
                 return std::optional<std::string>("Setting changed: vocabulary updated (" +
                                                   std::to_string(PersonalVocabulary::keywords(text).size()) +
                                                   " terms)");
             },
         .persist = [this](const std::string& text) { defaults_.set(PersonalVocabulary::defaultsKey, text); }});
    O::install<std::int64_t>(self, dualModeRecoveryThreshold,
                             {.name = "dualModeRecoveryThreshold",
                              .clamp = [](const std::int64_t& n) -> std::optional<std::int64_t> {
                                  // Keeps the threshold within 1 to 10: 0 becomes 1 and 25 becomes
                                  // 10.
                                  if (n < 1) return 1;
                                  if (n > 10) return 10;
                                  return std::nullopt;
                              },
                              .persist = [this](std::int64_t n) { defaults_.set("dualModeRecoveryThreshold", n); }});
}

// True when the chosen method runs locally or the fallback may. The localOnly mode counts even
// with enableLocalFallback off, whereas adaptiveDualMode counts only with it on.
bool SettingsStore::needsLocalRuntime() const {
    if (transcriptionMethod.get() == TranscriptionMethod::mlxWhisper) return true;
    if (transcriptionMethod.get() == TranscriptionMethod::onDeviceWhisper) return true;
    if (fallbackMode.get() == FallbackMode::localOnly) return true;
    return fallbackMode.get() == FallbackMode::adaptiveDualMode && enableLocalFallback.get();
}

// Writes the current choice without an assignment, so no hook runs and nothing is logged. Key and
// form must match those of the engineChoice row.
void SettingsStore::storeEngineChoice() { defaults_.set("engineChoice", std::string(rawValue(engineChoice.get()))); }

void SettingsStore::saveReplacements() { defaults_.setData("textReplacements", encodeStoredList(replacements.get())); }

void SettingsStore::savePendingSuggestions() {
    defaults_.setData("pendingRuleSuggestions", encodeStoredList(pendingSuggestions.get()));
}

void SettingsStore::saveAPIKeys() {
    // A stored map that could not be used is replaced by the user's change.
    secretAssigned(KeychainAccount::apiKeys);
    // Written whole, the map would replace keys the keychain holds and has
    // not given yet: it is written once they are merged in.
    if (unreadSecrets_.contains(KeychainAccount::apiKeys)) return;
    // No item reads as no keys: a map without a key removes it rather than
    // store one, which on a desktop without a keyring would ask to create one.
    const auto& keys = apiKeys.get();
    // True for an empty map and for one with only empty values, such as Groq set to "", so
    // clearing the last key removes the item.
    if (std::none_of(keys.begin(), keys.end(), [](const auto& entry) { return !entry.second.empty(); })) {
        keychain_.remove(KeychainAccount::apiKeys);
        return;
    }
    Json map = Json::object();
    // Once one key is non-empty the whole map is written, including entries whose value is empty.
    for (const auto& [provider, key] : apiKeys.get()) map[provider] = key;
    keychain_.save(KeychainAccount::apiKeys, platform::writeJson(map, {.pretty = false}));
}

void SettingsStore::post(const char* name, std::any object) {
    // The notification centre is dereferenced unchecked, so it must be set before a hook that
    // posts can run.
    dependencies_.notificationCenter->post(name, std::move(object));
}

}  // namespace sayloom
