/*
 * Checks what happens when a SettingsStore property is assigned: what is logged, which preference
 * keys and keychain items result, which notifications are posted and which other properties change
 * with it. Most cases are table rows that one fixture method plays against a fresh harness:
 * prepare the store, clear the log and posts, assign, then compare. Starting values go in through
 * setInitialValue, which skips the observers, so what is compared comes from the assignment under
 * test. Further tests cover assigning an equal value, the order in which subscribers hear of a
 * change, and the text form of doubles in the log.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Base/Base64.hpp"
#include "SettingsStoreTest.hpp"

namespace sayloom::test {
namespace {

using Lines = std::vector<std::string>;
using Posts = std::vector<PostedNotification>;

// Taken from the store's own constants, so the rows follow a change of notification name. This one
// is expected with an empty payload.
const std::string configurationChanged = SettingsStore::transcriptionConfigurationChanged;
// Posted with the number of suggestions after the change as its payload: 1 when one is assigned, 0
// when the list is emptied.
const std::string pendingChanged = SettingsStore::pendingSuggestionsChanged;
// Expected after the line for a new number of retention days while retention is off. The row that
// switches retention on must not log it, which is how that row tells that the policy got past its
// disabled check.
const std::string retentionOff = "INFO applyRetentionPolicy: Recordings retention disabled; skipping cleanup";

// The slash shows that the stored JSON escapes it, so a/b is written as a\/b. The missing reason
// must be left out of the stored provenance, not written as null, and the unset flags appear as
// preserveCase false and isEnabled true. The date ends in .125, which a double holds exactly, so
// its text can be compared byte for byte. The parse result is dereferenced at once, so the literal
// must remain a valid UUID.
const Replacement slashRule{.id = *platform::Uuid::parse("6F1C2A7E-55B1-4C57-9F53-3D1A3B7E0C11"),
                            .match = "a/b",
                            .replacement = "A/B",
                            .provenance = RuleProvenance{.source = "agent:codex",
                                                         .reason = std::nullopt,
                                                         .addedAt = platform::Date{787654321.125},
                                                         .approvedBy = "user"}};
// The reason here is an empty string, not an absent one, and the expected JSON keeps it as "".
// That is the counterpart of slashRule, whose absent reason leaves no key.
const PendingRuleSuggestion suggestion{.id = *platform::Uuid::parse("0B6B5A40-3A0E-4E0B-8F7C-2B1B3C4D5E6F"),
                                       .match = "kube",
                                       .replacement = "Kubernetes",
                                       .reason = "",
                                       .source = "claude-code",
                                       .proposedAt = platform::Date{787000000.5}};

// One assignment and everything expected of it. The rows use designated initializers, which C++
// requires in declaration order, so moving a field here means reordering it in the rows as well.
// Omitted fields take their defaults: nothing to prepare, no stored key to compare, no post, no
// further check.
struct ObserverRow {
    std::string name;
    /// Puts the store in the row's starting state, without observers.
    std::function<void(SettingsStore&)> prepare = [](SettingsStore&) {};
    // Has no default on purpose of use: run() calls it unconditionally, and calling an empty
    // std::function throws std::bad_function_call.
    std::function<void(SettingsStore&)> assign;
    // The complete log after the assignment, in order, so an empty list demands silence. A line
    // gives the level, the name of the property or function, and the message. The logged text can
    // differ from the stored value: the MLX adapter is logged as mlx-whisper but stored as mlx.
    Lines lines;
    /// Keys and the values a second reader finds; null for an absent key.
    Json stored = Json::object();
    // All notifications in the order posted, each a name with its payload. Left out, it demands
    // that nothing is posted.
    Posts posts = {};
    // For what the other fields cannot express, such as a secret in the keychain or the value of
    // another property. It receives the same harness and store that the assignment used.
    std::function<void(SettingsStoreHarness&, SettingsStore&)> check = [](SettingsStoreHarness&, SettingsStore&) {};
};

// Adds the row player to the shared fixture. The table tests replace the harness for each row,
// while the subscriber test uses the one it is given.
class SettingsStoreObserverTest : public SettingsStoreTest {
protected:
    void run(const ObserverRow& row) {
        // Many rows share one test body, so the trace puts the row's name into each failure
        // message. The checks in run() are EXPECTs, so one failing row does not keep the later
        // ones from running.
        SCOPED_TRACE(row.name);
        // Comes before the store is made, so that preferences, secrets and log lines of one row do
        // not reach the next. The test of equal values relies on this when it expects the
        // preferences to be entirely empty.
        freshHarness();
        auto& store = h().makeStore();
        row.prepare(store);
        // Cleared only after the store is made and prepared, so that lines and posts from those
        // steps are not counted against the assignment. Clearing any earlier would let start-up
        // output into the exact comparisons below.
        h().clearLog();
        h().posted.clear();
        row.assign(store);
        // Compares the whole list, so an extra line, a missing one or a different order fails.
        EXPECT_EQ(h().logLines(), row.lines);
        const Json stored = h().storedPreferences();
        // Only the keys a row names are looked at; another key that was written as well goes
        // unnoticed here. A row that must prove nothing was written compares the whole object in
        // its check.
        for (const auto& [key, value] : row.stored.items()) {
            // Null stands for "must be absent", so a row cannot use it to expect a stored null.
            // The token row uses it to show that the secret did not go to the preferences.
            if (value.is_null()) {
                EXPECT_FALSE(stored.contains(key)) << key;
            } else {
                // A missing key yields the null default, which cannot equal the expected value,
                // since null was handled above. The failure then names the key.
                EXPECT_EQ(stored.value(key, Json()), value) << key;
            }
        }
        EXPECT_EQ(h().posted, row.posts);
        row.check(h(), store);
    }
};

// Shows how one change can lead to another. With the engine choice left alone, a new
// localEngineAdapter logs one line, posts once and leaves the method at Relvane. With thisMac
// chosen it also assigns transcriptionMethod, whose own observer logs, stores and posts, hence two
// lines and two posts. Preference keys are not always the property names: replacements is stored
// under textReplacements, and relvaneProvider under relvaneTranscriptionProvider.
TEST_F(SettingsStoreObserverTest, EachChangeLogsStoresAndAnnouncesAsItsObserverSays) {
    // Out-of-range values are clamped before they are logged and stored: a timeout of 45 becomes
    // 30.0, 0.5 becomes 1.0 and NaN becomes 30.0; a threshold of 11 becomes 10 and -3 becomes 1.
    // Retention days going from 1 to 0 still log and store 1, because the assigned 0 differs from
    // the old value even though the clamped result does not. The vocabulary "Sayloom,
    // Kubernetes\nKubernetes\n" counts 2 terms, since commas and newlines both separate and a
    // repeat counts once, yet the text is stored unchanged.
    const std::vector<ObserverRow> rows = {
        {.name = "hotkey",
         .assign = [](SettingsStore& s) { s.hotkey = "Option+K"; },
         .lines = {"INFO hotkey: Setting changed: hotkey = Option+K"},
         .stored = {{"hotkey", "Option+K"}}},
        {.name = "triggerMode",
         .assign = [](SettingsStore& s) { s.triggerMode = TriggerMode::hold; },
         .lines = {"INFO triggerMode: Setting changed: triggerMode = hold"},
         .stored = {{"triggerMode", "hold"}}},
        {.name = "autoInsert",
         .assign = [](SettingsStore& s) { s.autoInsert = false; },
         .lines = {"INFO autoInsert: Setting changed: autoInsert = false"},
         .stored = {{"autoInsert", false}}},
        {.name = "launchAtLogin without a login item",
         .assign = [](SettingsStore& s) { s.launchAtLogin = true; },
         .lines = {"INFO launchAtLogin: Setting changed: launchAtLogin = true"},
         .stored = {{"launchAtLogin", true}}},
        {.name = "transcriptionMethod",
         .assign = [](SettingsStore& s) { s.transcriptionMethod = "MLX Whisper (Local)"; },
         .lines = {"INFO transcriptionMethod: Setting changed: transcriptionMethod = MLX Whisper (Local)"},
         .stored = {{"transcriptionMethod", "MLX Whisper (Local)"}},
         .posts = {{configurationChanged, {}}}},
        {.name = "selectedTranscriptionModel posts nothing",
         .assign = [](SettingsStore& s) { s.selectedTranscriptionModel = "whisper-large-v3"; },
         .lines = {"INFO selectedTranscriptionModel: Setting changed: selectedTranscriptionModel = whisper-large-v3"},
         .stored = {{"selectedTranscriptionModel", "whisper-large-v3"}}},
        {.name = "selectedLocalEngine",
         .assign = [](SettingsStore& s) { s.selectedLocalEngine = "whisper-base"; },
         .lines = {"INFO selectedLocalEngine: Setting changed: selectedLocalEngine = whisper-base"},
         .stored = {{"selectedLocalEngine", "whisper-base"}},
         .posts = {{configurationChanged, {}}}},
        {.name = "engineChoice posts nothing",
         .assign = [](SettingsStore& s) { s.engineChoice = EngineChoice::thisMac; },
         .lines = {"INFO engineChoice: Setting changed: engineChoice = thisMac"},
         .stored = {{"engineChoice", "thisMac"}}},
        {.name = "localModelSize writes the variant and resets the model state",
         .prepare =
             [](SettingsStore& s) { s.localModelState.setInitialValue(LocalModelDownloadState::ready("m", true)); },
         .assign = [](SettingsStore& s) { s.localModelSize = LocalModelSize::base; },
         .lines = {"INFO localModelSize: Setting changed: localModelSize = whisper-base"},
         .stored = {{"localModelSize", "whisper-base"}, {"onDeviceWhisperModelVariant", "openai_whisper-base"}},
         .check =
             [](SettingsStoreHarness&, SettingsStore& s) {
                 // The row starts from a ready model, so this state can only come from the change
                 // of size: what was ready belonged to the previous size.
                 EXPECT_EQ(s.localModelState.get(), LocalModelDownloadState::notInstalled());
             }},
        {.name = "localEngineAdapter under the cloud",
         .assign = [](SettingsStore& s) { s.localEngineAdapter = LocalEngineAdapter::mlxWhisper; },
         .lines = {"INFO localEngineAdapter: Setting changed: localEngineAdapter = mlx-whisper"},
         .stored = {{"localEngineAdapter", "mlx"}, {"transcriptionMethod", nullptr}},
         .posts = {{configurationChanged, {}}},
         .check = [](SettingsStoreHarness&, SettingsStore& s) { EXPECT_EQ(s.transcriptionMethod.get(), "Relvane"); }},
        {.name = "localEngineAdapter on this computer changes the method too",
         .prepare = [](SettingsStore& s) { s.engineChoice.setInitialValue(EngineChoice::thisMac); },
         .assign = [](SettingsStore& s) { s.localEngineAdapter = LocalEngineAdapter::mlxWhisper; },
         .lines = {"INFO localEngineAdapter: Setting changed: localEngineAdapter = mlx-whisper",
                   "INFO transcriptionMethod: Setting changed: transcriptionMethod = MLX Whisper (Local)"},
         .stored = {{"localEngineAdapter", "mlx"}, {"transcriptionMethod", "MLX Whisper (Local)"}},
         .posts = {{configurationChanged, {}}, {configurationChanged, {}}}},
        {.name = "back to the on-device adapter",
         .prepare =
             [](SettingsStore& s) {
                 // Without this choice the adapter would change alone, and neither the second log
                 // line nor the second post would appear.
                 s.engineChoice.setInitialValue(EngineChoice::thisMac);
                 // The adapter ignores an equal value, so it has to start at the other one for the
                 // assignment to count as a change.
                 s.localEngineAdapter.setInitialValue(LocalEngineAdapter::mlxWhisper);
             },
         .assign = [](SettingsStore& s) { s.localEngineAdapter = LocalEngineAdapter::onDeviceWhisper; },
         .lines = {"INFO localEngineAdapter: Setting changed: localEngineAdapter = ondevice",
                   "INFO transcriptionMethod: Setting changed: transcriptionMethod = On-Device Whisper (Local)"},
         .stored = {{"localEngineAdapter", "ondevice"}, {"transcriptionMethod", "On-Device Whisper (Local)"}},
         .posts = {{configurationChanged, {}}, {configurationChanged, {}}}},
        {.name = "proCloudPreset",
         .assign = [](SettingsStore& s) { s.proCloudPreset = CloudPreset::maxAccuracy; },
         .lines = {"INFO proCloudPreset: Setting changed: proCloudPreset = max_accuracy"},
         .stored = {{"proCloudPreset", "max_accuracy"}}},
        {.name = "agentTrustPolicy",
         .assign = [](SettingsStore& s) { s.agentTrustPolicy = AgentTrustPolicy::autoAddWithUndo; },
         .lines = {"INFO agentTrustPolicy: Setting changed: agentTrustPolicy = auto-apply"},
         .stored = {{"agentTrustPolicy", "auto-apply"}}},
        {.name = "pendingSuggestions",
         .assign = [](SettingsStore& s) { s.pendingSuggestions = {suggestion}; },
         .lines = {},
         .stored = {{"pendingRuleSuggestions",
                     data(R"([{"id":"0B6B5A40-3A0E-4E0B-8F7C-2B1B3C4D5E6F","match":"kube","replacement":"Kubernetes",)"
                          R"("preserveCase":false,"reason":"","source":"claude-code","proposedAt":787000000.5}])")}},
         .posts = {{pendingChanged, 1}}},
        {.name = "pendingSuggestions emptied",
         .prepare = [](SettingsStore& s) { s.pendingSuggestions.setInitialValue({suggestion}); },
         .assign = [](SettingsStore& s) { s.pendingSuggestions = {}; },
         .lines = {},
         .stored = {{"pendingRuleSuggestions", data("[]")}},
         .posts = {{pendingChanged, 0}}},
        {.name = "replacements, in the coder's default form",
         .assign = [](SettingsStore& s) { s.replacements = {slashRule}; },
         .lines = {"INFO replacements: Setting changed: replacements updated (1 rules)"},
         .stored = {{"textReplacements",
                     data(R"([{"id":"6F1C2A7E-55B1-4C57-9F53-3D1A3B7E0C11","match":"a\/b","replacement":"A\/B",)"
                          R"("preserveCase":false,"isEnabled":true,"provenance":{"source":"agent:codex",)"
                          R"("addedAt":787654321.125,"approvedBy":"user"}}])")}}},
        {.name = "vocabulary counts its terms and is stored as typed",
         .assign = [](SettingsStore& s) { s.vocabulary = "Sayloom, Kubernetes\nKubernetes\n"; },
         .lines = {"INFO vocabulary: Setting changed: vocabulary updated (2 terms)"},
         .stored = {{"vocabulary", "Sayloom, Kubernetes\nKubernetes\n"}}},
        {.name = "retention days clamped from 0 when it was 1",
         .prepare = [](SettingsStore& s) { s.recordingsRetentionDays.setInitialValue(1); },
         .assign = [](SettingsStore& s) { s.recordingsRetentionDays = 0; },
         .lines = {"INFO recordingsRetentionDays: Setting changed: recordingsRetentionDays = 1", retentionOff},
         .stored = {{"recordingsRetentionDays", 1}},
         .check = [](SettingsStoreHarness&, SettingsStore& s) { EXPECT_EQ(s.recordingsRetentionDays.get(), 1); }},
        {.name = "retention switched on sweeps",
         .assign = [](SettingsStore& s) { s.recordingsRetentionEnabled = true; },
         .lines = {"INFO recordingsRetentionEnabled: Setting changed: recordingsRetentionEnabled = true"},
         .stored = {{"recordingsRetentionEnabled", true}}},
        {.name = "timeout above the range",
         .assign = [](SettingsStore& s) { s.fallbackTimeoutSeconds = 45; },
         .lines = {"INFO fallbackTimeoutSeconds: Setting changed: fallbackTimeoutSeconds = 30.0"},
         .stored = {{"fallbackTimeoutSeconds", 30.0}},
         .check = [](SettingsStoreHarness&, SettingsStore& s) { EXPECT_EQ(s.fallbackTimeoutSeconds.get(), 30.0); }},
        {.name = "timeout below the range",
         .assign = [](SettingsStore& s) { s.fallbackTimeoutSeconds = 0.5; },
         .lines = {"INFO fallbackTimeoutSeconds: Setting changed: fallbackTimeoutSeconds = 1.0"},
         .stored = {{"fallbackTimeoutSeconds", 1.0}}},
        {.name = "timeout that is no number",
         .assign = [](SettingsStore& s) { s.fallbackTimeoutSeconds = std::numeric_limits<double>::quiet_NaN(); },
         .lines = {"INFO fallbackTimeoutSeconds: Setting changed: fallbackTimeoutSeconds = 30.0"},
         .stored = {{"fallbackTimeoutSeconds", 30.0}}},
        {.name = "timeout with a fraction",
         .assign = [](SettingsStore& s) { s.fallbackTimeoutSeconds = 2.5; },
         .lines = {"INFO fallbackTimeoutSeconds: Setting changed: fallbackTimeoutSeconds = 2.5"},
         .stored = {{"fallbackTimeoutSeconds", 2.5}}},
        {.name = "recovery threshold above the range",
         .assign = [](SettingsStore& s) { s.dualModeRecoveryThreshold = 11; },
         .lines = {"INFO dualModeRecoveryThreshold: Setting changed: dualModeRecoveryThreshold = 10"},
         .stored = {{"dualModeRecoveryThreshold", 10}}},
        {.name = "recovery threshold below the range",
         .assign = [](SettingsStore& s) { s.dualModeRecoveryThreshold = -3; },
         .lines = {"INFO dualModeRecoveryThreshold: Setting changed: dualModeRecoveryThreshold = 1"},
         .stored = {{"dualModeRecoveryThreshold", 1}}},
        {.name = "gateway provider, silent",
         .assign = [](SettingsStore& s) { s.relvaneProvider = "deepinfra"; },
         .lines = {},
         .stored = {{"relvaneTranscriptionProvider", "deepinfra"}}},
        {.name = "gateway token, to the keychain only",
         .assign = [](SettingsStore& s) { s.relvaneAccessToken = "tok-secret-123"; },
         .lines = {"INFO relvaneAccessToken: Setting changed: relvaneAccessToken updated"},
         .stored = {{"relvaneAccessToken", nullptr}},
         .check = [](SettingsStoreHarness& h,
                     SettingsStore&) { EXPECT_EQ(h.secret("relvaneAccessToken"), "tok-secret-123"); }},
        {.name = "emptied Groq key leaves an empty entry",
         .prepare =
             [](SettingsStore& s) {
                 // Set without observers, so the key is in memory but not in the keychain. That is
                 // why the check finds no groqAPIKey item after the key is emptied.
                 s.groqAPIKey.setInitialValue("gsk_before");
                 // A second provider is present to show that emptying the Groq key touches its own
                 // entry and leaves the others alone.
                 s.apiKeys.setInitialValue({{"Groq", "gsk_before"}, {"OpenAI", "sk-openai"}});
             },
         .assign = [](SettingsStore& s) { s.groqAPIKey = ""; },
         .lines = {"INFO groqAPIKey: Setting changed: groqAPIKey updated",
                   "INFO apiKeys: Setting changed: API keys updated"},
         .stored = {{"groqAPIKey", nullptr}, {"apiKeys", nullptr}},
         .check =
             [](SettingsStoreHarness& h, SettingsStore& s) {
                 // The Groq entry stays in the map with an empty value and is not erased. The
                 // change reaches the map through the observer of groqAPIKey, which is why the row
                 // also expects the log line of apiKeys.
                 EXPECT_EQ(s.apiKeys.get(),
                           (std::map<std::string, std::string>{{"Groq", ""}, {"OpenAI", "sk-openai"}}));
                 // None was stored: the empty key makes no item.
                 EXPECT_EQ(h.secret("groqAPIKey"), std::nullopt);
                 // The whole map is a single keychain item holding JSON, and it is stored even
                 // though one of its values is empty. Its text follows the key order of std::map,
                 // Groq before OpenAI.
                 EXPECT_EQ(h.secret("apiKeys"), R"({"Groq":"","OpenAI":"sk-openai"})");
             }},
        {.name = "enableLocalFallback",
         .assign = [](SettingsStore& s) { s.enableLocalFallback = false; },
         .lines = {"INFO enableLocalFallback: Setting changed: enableLocalFallback = false"},
         .stored = {{"enableLocalFallback", false}},
         .posts = {{configurationChanged, {}}}},
        {.name = "fallbackMode",
         .assign = [](SettingsStore& s) { s.fallbackMode = "Cloud Only"; },
         .lines = {"INFO fallbackMode: Setting changed: fallbackMode = Cloud Only"},
         .stored = {{"fallbackMode", "Cloud Only"}},
         .posts = {{configurationChanged, {}}}},
        {.name = "a property without an observer",
         .assign =
             [](SettingsStore& s) {
                 // Three properties are assigned in one row because the same silence is expected
                 // of each: no line and no post.
                 s.selectedService = "OpenAI";
                 s.enableDualMode = false;
                 s.cliPath = "/x";
             },
         .lines = {},
         .stored = {{"selectedService", nullptr}, {"enableDualMode", nullptr}}},
    };
    for (const auto& row : rows) run(row);
}

// The four are apiKeys, relvaneProvider, relvaneModel and cleanDictationDisfluencies. They log or
// store again even when the value is the same; the others must leave no trace.
TEST_F(SettingsStoreObserverTest, AnEqualValueDoesNothingAtAllExceptForTheFourThatDoNotCompare) {
    using Assign = std::function<void(SettingsStore&)>;
    // Each entry assigns a property the value it already holds, read from the fresh store, so the
    // list does not have to repeat any default. A new property whose observer compares old and new
    // values belongs here.
    const std::vector<std::pair<std::string, Assign>> comparing = {
        {"groqAPIKey", [](SettingsStore& s) { s.groqAPIKey = s.groqAPIKey.get(); }},
        {"hotkey", [](SettingsStore& s) { s.hotkey = s.hotkey.get(); }},
        {"triggerMode", [](SettingsStore& s) { s.triggerMode = s.triggerMode.get(); }},
        {"autoInsert", [](SettingsStore& s) { s.autoInsert = s.autoInsert.get(); }},
        {"showOverlay", [](SettingsStore& s) { s.showOverlay = s.showOverlay.get(); }},
        {"launchAtLogin", [](SettingsStore& s) { s.launchAtLogin = s.launchAtLogin.get(); }},
        {"improveGrammar", [](SettingsStore& s) { s.improveGrammar = s.improveGrammar.get(); }},
        {"correctSpelling", [](SettingsStore& s) { s.correctSpelling = s.correctSpelling.get(); }},
        {"correctGrammar", [](SettingsStore& s) { s.correctGrammar = s.correctGrammar.get(); }},
        {"correctContext", [](SettingsStore& s) { s.correctContext = s.correctContext.get(); }},
        {"transcriptionMethod", [](SettingsStore& s) { s.transcriptionMethod = s.transcriptionMethod.get(); }},
        {"liveHotkey", [](SettingsStore& s) { s.liveHotkey = s.liveHotkey.get(); }},
        {"selectedTranscriptionModel",
         [](SettingsStore& s) { s.selectedTranscriptionModel = s.selectedTranscriptionModel.get(); }},
        {"selectedLocalEngine", [](SettingsStore& s) { s.selectedLocalEngine = s.selectedLocalEngine.get(); }},
        {"engineChoice", [](SettingsStore& s) { s.engineChoice = s.engineChoice.get(); }},
        {"localModelSize", [](SettingsStore& s) { s.localModelSize = s.localModelSize.get(); }},
        {"localEngineAdapter", [](SettingsStore& s) { s.localEngineAdapter = s.localEngineAdapter.get(); }},
        {"selectedInputDeviceID", [](SettingsStore& s) { s.selectedInputDeviceID = s.selectedInputDeviceID.get(); }},
        {"proCloudPreset", [](SettingsStore& s) { s.proCloudPreset = s.proCloudPreset.get(); }},
        {"agentTrustPolicy", [](SettingsStore& s) { s.agentTrustPolicy = s.agentTrustPolicy.get(); }},
        {"skipReplacementsInTerminals",
         [](SettingsStore& s) { s.skipReplacementsInTerminals = s.skipReplacementsInTerminals.get(); }},
        {"pendingSuggestions", [](SettingsStore& s) { s.pendingSuggestions = s.pendingSuggestions.get(); }},
        {"recordingsDirectoryPath",
         [](SettingsStore& s) { s.recordingsDirectoryPath = s.recordingsDirectoryPath.get(); }},
        {"recordingsRetentionEnabled",
         [](SettingsStore& s) { s.recordingsRetentionEnabled = s.recordingsRetentionEnabled.get(); }},
        {"recordingsRetentionDays",
         [](SettingsStore& s) { s.recordingsRetentionDays = s.recordingsRetentionDays.get(); }},
        {"relvaneAccessToken", [](SettingsStore& s) { s.relvaneAccessToken = s.relvaneAccessToken.get(); }},
        {"enableLocalFallback", [](SettingsStore& s) { s.enableLocalFallback = s.enableLocalFallback.get(); }},
        {"fallbackTimeoutSeconds", [](SettingsStore& s) { s.fallbackTimeoutSeconds = s.fallbackTimeoutSeconds.get(); }},
        {"fallbackMode", [](SettingsStore& s) { s.fallbackMode = s.fallbackMode.get(); }},
        {"replacements", [](SettingsStore& s) { s.replacements = s.replacements.get(); }},
        {"vocabulary", [](SettingsStore& s) { s.vocabulary = s.vocabulary.get(); }},
        {"dualModeRecoveryThreshold",
         [](SettingsStore& s) { s.dualModeRecoveryThreshold = s.dualModeRecoveryThreshold.get(); }},
    };
    for (const auto& [name, assign] : comparing) {
        // The row names no stored keys, so run() compares none, and the check covers the
        // preferences as a whole. The posts are left at their default, which demands that there
        // are none.
        run({.name = name, .assign = assign, .lines = {}, .check = [](SettingsStoreHarness& h, SettingsStore&) {
                 // Comparing with an empty object also catches a default written under an
                 // unexpected key, and it shows that making a store writes no preferences by
                 // itself.
                 EXPECT_EQ(h.storedPreferences(), Json::object());
                 // Secrets do not show up in the preferences, so the keychain has to be asked
                 // separately whether an equal key or token was stored.
                 EXPECT_EQ(h.secret("groqAPIKey"), std::nullopt);
                 EXPECT_EQ(h.secret("relvaneAccessToken"), std::nullopt);
             }});
    }

    // Reassigning a default here has visible effects. The provider, the model and the disfluency
    // flag are written to the preferences although nothing changed, which also pins their
    // defaults: groq, whisper-large-v3-turbo and false. The keys log an update, but no keychain
    // item results.
    const std::vector<ObserverRow> notComparing = {
        {.name = "apiKeys",
         .assign = [](SettingsStore& s) { s.apiKeys = s.apiKeys.get(); },
         .lines = {"INFO apiKeys: Setting changed: API keys updated"},
         .check = [](SettingsStoreHarness& h, SettingsStore&) { EXPECT_EQ(h.secret("apiKeys"), std::nullopt); }},
        {.name = "relvaneProvider",
         .assign = [](SettingsStore& s) { s.relvaneProvider = s.relvaneProvider.get(); },
         .lines = {},
         .stored = {{"relvaneTranscriptionProvider", "groq"}}},
        {.name = "relvaneModel",
         .assign = [](SettingsStore& s) { s.relvaneModel = s.relvaneModel.get(); },
         .lines = {},
         .stored = {{"relvaneTranscriptionModel", "whisper-large-v3-turbo"}}},
        {.name = "cleanDictationDisfluencies",
         .assign = [](SettingsStore& s) { s.cleanDictationDisfluencies = s.cleanDictationDisfluencies.get(); },
         .lines = {},
         .stored = {{"cleanDictationDisfluencies", false}}},
    };
    for (const auto& row : notComparing) run(row);
}

// Separates announcing from observing: subscribers are told of each assignment, even an equal one,
// while the observer that logs the change acts only when the value differs.
TEST_F(SettingsStoreObserverTest, EveryAssignmentAnnouncesItselfBeforeItIsStoredAndSubscribersSeeTheNewValue) {
    auto& store = h().makeStore();
    // Declared before the two subscriptions, whose handlers hold it by reference, so it is
    // destroyed after them.
    std::vector<std::string> seen;
    // Reads the property from inside the handler, which reveals the moment of the call: it still
    // returns the old value, so the signal comes before the new one is in place.
    auto willChange = store.objectWillChange.connect([&] { seen.push_back("will " + store.hotkey.get()); });
    // Subscribing delivers the current value at once, which accounts for the first entry, "value
    // Option+V", before anything is assigned.
    auto values = store.hotkey.sink([&](const std::string& value) { seen.push_back("value " + value); });
    store.hotkey = "Ctrl+H";
    // The same value a second time: it adds another "will" and "value" pair to the list but no
    // second log line.
    store.hotkey = "Ctrl+H";
    // The first assignment gives "will Option+V" and then "value Ctrl+H", old value before new.
    // The second gives Ctrl+H in both, as the property already held it.
    EXPECT_EQ(seen, (std::vector<std::string>{"value Option+V", "will Option+V", "value Ctrl+H", "will Ctrl+H",
                                              "value Ctrl+H"}));
    EXPECT_EQ(h().logLines("Setting changed"), (Lines{"INFO hotkey: Setting changed: hotkey = Ctrl+H"}));
}

// The timeout rows above depend on this form, for example 30.0 in the log for a clamped 45.
TEST(SettingLogText, DoublesAreWrittenShortestWithAFractionalDigit) {
    // Whole numbers gain ".0", while fractions keep the fewest digits that identify the double, so
    // 0.1 stays "0.1" without the digits of its binary approximation.
    const std::vector<std::pair<double, std::string>> rows = {{15, "15.0"}, {2.5, "2.5"}, {1, "1.0"},
                                                              {30, "30.0"}, {0.1, "0.1"}, {12.345, "12.345"}};
    for (const auto& [value, text] : rows) EXPECT_EQ(settingLogText(value), text) << value;
}

}  // namespace
}  // namespace sayloom::test
