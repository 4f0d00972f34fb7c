/*
 * Starts a settings store over prepared preferences, keychain items, environment variables and a
 * cloud catalogue file, then checks what the store reads and what the start writes back. Every
 * test but the last describes a start as a StartupRow and passes it to the fixture's run, which
 * takes a fresh harness, puts the row's state in place, makes the store and then hands both to the
 * row's expect. State must be there before makeStore, because loading, corrections and seeding all
 * happen while the store is made. The last test works without rows: it forks writers, kills them
 * as their temporary files appear and checks that the next start clears what they left.
 */
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Base/Base64.hpp"
#include "Localization/SLLocalization.hpp"
#include "Settings/CloudTranscriptionCatalog.hpp"
#include "SettingsStoreTest.hpp"

namespace sayloom::test {
namespace {

using Lines = std::vector<std::string>;

// Asks for the folder at each call instead of keeping a path, so it follows whatever
// programSupportFolder() gives at that moment.
const fs::path cloudCatalog() { return programSupportFolder() / "cloud-transcription.json"; }

// The built-in catalogue with another default provider.
std::string catalogDefaultingTo(const std::string& provider) {
    // A copy of the seed, because the replacement below edits the text in place.
    std::string text(CloudTranscriptionCatalog::seed());
    // Has to match the seed's spelling to the character, the one space after the colon included.
    const std::string from = "\"defaultProvider\": \"groq\"";
    auto at = text.find(from);
    // Without a match the seed comes back unchanged, and the tests that expect another provider
    // then fail on the provider they read.
    if (at != std::string::npos) text.replace(at, from.size(), "\"defaultProvider\": \"" + provider + "\"");
    return text;
}

// What is in place before one start, and the checks after it. The rows use designated
// initializers, so they must name the members in the order declared here; the defaults let a row
// give only what it is about.
struct StartupRow {
    std::string name;
    Json preferences = Json::object();
    std::map<std::string, std::string> keychain = {};
    platform::EnvironmentMap environment = {};
    /// The cloud catalogue file before the start; nothing for none.
    std::optional<std::string> catalog = std::nullopt;
    // Has no useful default: run calls it without a check, and an empty std::function throws
    // std::bad_function_call.
    std::function<void(SettingsStoreHarness&, SettingsStore&)> expect;
};

// Adds one way to go through a start, so that rows differ only in their data and checks.
class SettingsStoreStartupTest : public SettingsStoreTest {
protected:
    // Goes through one start from nothing: fresh harness, catalogue, preferences, keychain,
    // environment, store, checks. It leaves the harness and the store alive when it returns, which
    // lets a test go on with a second start over the same state.
    void run(const StartupRow& row) {
        SCOPED_TRACE(row.name);
        freshHarness();
        std::error_code ec;
        // A catalogue found at the start is read, not replaced, so one left here would decide this
        // row's gateway provider and model. The error_code overload reports a failure through ec
        // instead of throwing.
        fs::remove(cloudCatalog(), ec);
        if (row.catalog) writeFile(cloudCatalog(), *row.catalog);
        // A row without preferences writes none at all, so the start meets the harness as it was
        // made rather than a stored empty object.
        if (!row.preferences.empty()) h().writePreferences(row.preferences);
        for (const auto& [account, secret] : row.keychain) h().keychain.save(account, secret);
        // Has to be set before the store is made: the key map and the gateway token take their
        // values from the environment during the start.
        h().environment = row.environment;
        auto& store = h().makeStore();
        // Both references belong to this row's harness; the next run replaces it, so an expect
        // must not keep them.
        row.expect(h(), store);
    }
};

TEST_F(SettingsStoreStartupTest, EmptyPreferencesAndKeychainGiveTheDefaultsAndWriteOnlyTheCatalogues) {
    run({.name = "empty", .expect = [](SettingsStoreHarness& h, SettingsStore& s) {
             EXPECT_EQ(s.selectedService.get(), "Groq");
             EXPECT_EQ(s.selectedModels.get(),
                       (std::map<std::string, std::string>{{"Groq", "llama-3.3-70b-versatile"},
                                                           {"OpenAI", "gpt-4o-mini"},
                                                           {"Anthropic", "claude-3-sonnet-20240229"}}));
             EXPECT_TRUE(s.apiKeys.get().empty());
             // Holds the name of the service, the same as selectedService, and not one of the
             // model names in selectedModels.
             EXPECT_EQ(s.selectedModel.get(), "Groq");
             EXPECT_EQ(s.groqAPIKey.get(), "");
             EXPECT_EQ(s.hotkey.get(), "Option+V");
             EXPECT_EQ(s.liveHotkey.get(), "Option+L");
             EXPECT_EQ(s.triggerMode.get(), TriggerMode::toggle);
             EXPECT_TRUE(s.autoInsert.get());
             EXPECT_TRUE(s.showOverlay.get());
             EXPECT_FALSE(s.launchAtLogin.get());
             EXPECT_FALSE(s.improveGrammar.get());
             EXPECT_TRUE(s.correctSpelling.get());
             EXPECT_FALSE(s.correctGrammar.get());
             EXPECT_TRUE(s.correctContext.get());
             EXPECT_EQ(s.transcriptionMethod.get(), "Relvane");
             EXPECT_EQ(s.selectedTranscriptionModel.get(), "whisper-large-v3-turbo");
             EXPECT_EQ(s.selectedLocalEngine.get(), "whisper-large-v3-turbo");
             // Goes with the transcription method above: Relvane as the method gives the cloud
             // engine unless the fallback mode says local only.
             EXPECT_EQ(s.engineChoice.get(), EngineChoice::proCloud);
             EXPECT_EQ(s.localModelSize.get(), LocalModelSize::turbo);
             EXPECT_EQ(s.localEngineAdapter.get(), LocalEngineAdapter::onDeviceWhisper);
             EXPECT_EQ(s.localModelState.get(), LocalModelDownloadState::notInstalled());
             EXPECT_EQ(s.selectedInputDeviceID.get(), "system-default");
             EXPECT_EQ(s.availableInputDevices.get(),
                       (std::vector<AudioInputDevice>{{"system-default", "System Default"}}));
             EXPECT_EQ(s.proCloudPreset.get(), CloudPreset::balanced);
             EXPECT_EQ(s.agentTrustPolicy.get(), AgentTrustPolicy::ask);
             EXPECT_FALSE(s.skipReplacementsInTerminals.get());
             EXPECT_FALSE(s.cliInstalled.get());
             // The tilde stays in the value as it is; nothing expands it to the home folder here.
             EXPECT_EQ(s.cliPath.get(), "~/.local/bin/sayloom");
             EXPECT_TRUE(s.pendingSuggestions.get().empty());
             EXPECT_EQ(s.legacyMigrationSummary.get(), std::nullopt);
             // Filled in at the start with a path that depends on the machine, yet not stored: the
             // stored preferences are still empty below.
             EXPECT_EQ(s.recordingsDirectoryPath.get(), (programSupportFolder() / "Recordings").string());
             EXPECT_TRUE(fs::is_directory(programSupportFolder() / "Recordings"));
             EXPECT_FALSE(s.recordingsRetentionEnabled.get());
             EXPECT_EQ(s.recordingsRetentionDays.get(), 30);
             // The provider and its model come from the catalogue, here the seed with groq as its
             // default provider; another catalogue gives other values.
             EXPECT_EQ(s.relvaneProvider.get(), "groq");
             EXPECT_EQ(s.relvaneModel.get(), "whisper-large-v3-turbo");
             EXPECT_EQ(s.relvaneAccessToken.get(), "");
             EXPECT_TRUE(s.enableLocalFallback.get());
             EXPECT_EQ(s.fallbackTimeoutSeconds.get(), 15.0);
             EXPECT_TRUE(s.enableDualMode.get());
             EXPECT_EQ(s.fallbackMode.get(), "Adaptive Dual Mode");
             EXPECT_TRUE(s.replacements.get().empty());
             EXPECT_FALSE(s.cleanDictationDisfluencies.get());
             EXPECT_EQ(s.vocabulary.get(), "");
             EXPECT_EQ(s.dualModeRecoveryThreshold.get(), 3);
             // True although the engine choice is the cloud: that choice alone does not rule out a
             // need for the local runtime.
             EXPECT_TRUE(s.needsLocalRuntime());

             // Nothing changed, so nothing was logged, stored or posted; the
             // two catalogues were written.
             EXPECT_EQ(h.logLines("Setting changed"), Lines{});
             // Defaults live in memory only. Were they stored, a user who never chose a value
             // would be held to the default of the day.
             EXPECT_EQ(h.storedPreferences(), Json::object());
             EXPECT_TRUE(h.posted.empty());
             EXPECT_EQ(readFile(cloudCatalog()), std::string(CloudTranscriptionCatalog::seed()));
             EXPECT_TRUE(fs::exists(programSupportFolder() / "local-engines.json"));
         }});
}

TEST_F(SettingsStoreStartupTest, OlderAndOddStoredValuesReadAsTheirCurrentForms) {
    // Parses as JSON but is no list of rules, since the id is a number and the other fields are
    // absent. The suggestions in the same row hold text that does not parse at all; both must end
    // as empty lists.
    const std::string undecodable = "[{\"id\": 12}]";
    const std::vector<StartupRow> rows = {
        {.name = "older forms",
         .preferences = {{"transcriptionMethod", "Apple Speech"},
                         {"proCloudPreset", "Best Accuracy"},
                         {"localEngineAdapter", "mlx"},
                         {"fallbackTimeoutSeconds", 0},
                         {"recordingsRetentionDays", -5},
                         {"dualModeRecoveryThreshold", 0},
                         {"selectedModels", {{"Groq", "llama"}, {"OpenAI", 5}}},
                         {"textReplacements", data(undecodable)},
                         {"pendingRuleSuggestions", data("not json")},
                         {"fallbackMode", "Sometimes"},
                         {"triggerMode", "Hold"},
                         {"agentTrustPolicy", "auto"}},
         .expect =
             [undecodable](SettingsStoreHarness& h, SettingsStore& s) {
                 EXPECT_EQ(s.transcriptionMethod.get(), "Relvane");
                 EXPECT_EQ(s.engineChoice.get(), EngineChoice::proCloud);
                 // An older label for the value that the second row stores as max_accuracy; both
                 // have to lead to the same preset.
                 EXPECT_EQ(s.proCloudPreset.get(), CloudPreset::maxAccuracy);
                 EXPECT_EQ(s.localEngineAdapter.get(), LocalEngineAdapter::mlxWhisper);
                 // Zero is no usable timeout, so the default of 15 is read. The two settings below
                 // behave alike: -5 days reads as 30 and a threshold of 0 as 3.
                 EXPECT_EQ(s.fallbackTimeoutSeconds.get(), 15.0);
                 EXPECT_EQ(s.recordingsRetentionDays.get(), 30);
                 EXPECT_EQ(s.dualModeRecoveryThreshold.get(), 3);
                 // One entry that is not text spoils the whole stored map: beside the number 5 for
                 // OpenAI, the valid "llama" for Groq is dropped too, and all three defaults are
                 // in effect.
                 EXPECT_EQ(s.selectedModels.get().size(), 3u);
                 EXPECT_EQ(s.selectedModels.get().at("Groq"), "llama-3.3-70b-versatile");
                 EXPECT_TRUE(s.replacements.get().empty());
                 EXPECT_TRUE(s.pendingSuggestions.get().empty());
                 EXPECT_EQ(s.fallbackMode.get(), "Adaptive Dual Mode");
                 // The stored word is matched with its case: "Hold" is not known and gives the
                 // default, while "hold" in the next row is read. In the same way "auto" gives
                 // ask, and only "auto-apply" gives the automatic policy.
                 EXPECT_EQ(s.triggerMode.get(), TriggerMode::toggle);
                 EXPECT_EQ(s.agentTrustPolicy.get(), AgentTrustPolicy::ask);
                 // Read differently, written back only by the next assignment.
                 const Json stored = h.storedPreferences();
                 EXPECT_EQ(stored["transcriptionMethod"], "Apple Speech");
                 // The bytes that could not be decoded stay in the preferences, so starting the
                 // program does not by itself destroy a list it cannot read.
                 EXPECT_EQ(stored["textReplacements"], data(undecodable));
                 EXPECT_EQ(h.logLines("Setting changed"), Lines{});
             }},
        {.name = "a long timeout and current forms",
         .preferences = {{"fallbackTimeoutSeconds", 45},
                         {"proCloudPreset", "max_accuracy"},
                         {"localEngineAdapter", "mlx-whisper"},
                         {"recordingsRetentionDays", 7},
                         {"dualModeRecoveryThreshold", 12},
                         {"triggerMode", "hold"},
                         {"agentTrustPolicy", "auto-apply"},
                         {"autoInsert", false},
                         {"correctSpelling", "NO"},
                         {"cleanDictationDisfluencies", true},
                         {"vocabulary", "Sayloom, Kubernetes"},
                         {"recordingsDirectoryPath", "/data/takes"}},
         .expect =
             [](SettingsStoreHarness& h, SettingsStore& s) {
                 // Kept as stored until the next assignment clamps it.
                 EXPECT_EQ(s.fallbackTimeoutSeconds.get(), 45.0);
                 // Above the default of 3 and still kept: a positive stored value is not pulled
                 // back to the default.
                 EXPECT_EQ(s.dualModeRecoveryThreshold.get(), 12);
                 EXPECT_EQ(s.proCloudPreset.get(), CloudPreset::maxAccuracy);
                 EXPECT_EQ(s.localEngineAdapter.get(), LocalEngineAdapter::mlxWhisper);
                 EXPECT_EQ(s.recordingsRetentionDays.get(), 7);
                 EXPECT_EQ(s.triggerMode.get(), TriggerMode::hold);
                 EXPECT_EQ(s.agentTrustPolicy.get(), AgentTrustPolicy::autoAddWithUndo);
                 EXPECT_FALSE(s.autoInsert.get());
                 // Stored as the text "NO", not as a boolean, and still read as false.
                 EXPECT_FALSE(s.correctSpelling.get());
                 EXPECT_TRUE(s.cleanDictationDisfluencies.get());
                 EXPECT_EQ(s.vocabulary.get(), "Sayloom, Kubernetes");
                 EXPECT_EQ(s.recordingsDirectoryPath.get(), "/data/takes");
                 // Still the number 45: reading it has neither clamped nor rewritten it.
                 EXPECT_EQ(h.storedPreferences()["fallbackTimeoutSeconds"], 45);
             }},
    };
    for (const auto& row : rows) run(row);
}

TEST_F(SettingsStoreStartupTest, TheEngineChoiceFollowsTheStoredMethodAndFallbackMode) {
    struct Row {
        Json preferences;
        EngineChoice choice;
        // The method the store shows after the start. A local or cloud word is kept exactly as
        // stored, while the retired "Apple Speech" turns into Relvane.
        std::string method;
    };
    // The stored method decides first: a local one gives thisMac even beside a stored proCloud.
    // With Relvane as the method, a fallback mode of Local Only gives thisMac too. A stored engine
    // choice counts when no method is stored, as in the row with thisMac alone. Words are compared
    // without regard to case or surrounding white space, so " Local\n" is local.
    const std::vector<Row> rows = {
        {{{"transcriptionMethod", "MLX Whisper (Local)"}}, EngineChoice::thisMac, "MLX Whisper (Local)"},
        {{{"transcriptionMethod", "On-Device Whisper (Local)"}}, EngineChoice::thisMac, "On-Device Whisper (Local)"},
        {{{"transcriptionMethod", "Relvane"}, {"fallbackMode", "Local Only"}}, EngineChoice::thisMac, "Relvane"},
        {{{"transcriptionMethod", "Apple Speech"}}, EngineChoice::proCloud, "Relvane"},
        // The method the takes follow wins over an older stored choice; the
        // tool stores the words as given.
        {{{"engineChoice", "proCloud"}, {"transcriptionMethod", "MLX Whisper (Local)"}},
         EngineChoice::thisMac,
         "MLX Whisper (Local)"},
        {{{"transcriptionMethod", "local"}}, EngineChoice::thisMac, "local"},
        {{{"engineChoice", "proCloud"}, {"transcriptionMethod", " Local\n"}}, EngineChoice::thisMac, " Local\n"},
        {{{"engineChoice", "proCloud"}, {"transcriptionMethod", "cloud"}}, EngineChoice::proCloud, "cloud"},
        {{{"engineChoice", "thisMac"}}, EngineChoice::thisMac, "Relvane"},
        {{{"engineChoice", "cloud"}, {"fallbackMode", "Cloud Only"}}, EngineChoice::proCloud, "Relvane"},
    };
    for (const auto& row : rows) {
        // The preferences themselves serve as the row's name, so a failure shows which combination
        // it was. The lambda may hold the row by reference because run calls it before returning.
        run({.name = row.preferences.dump(),
             .preferences = row.preferences,
             .expect = [&](SettingsStoreHarness&, SettingsStore& s) {
                 EXPECT_EQ(s.engineChoice.get(), row.choice);
                 EXPECT_EQ(s.transcriptionMethod.get(), row.method);
             }});
    }
}

TEST_F(SettingsStoreStartupTest, StartUpCorrectsAndCleansUpOnce) {
    // Breaks off where the provider's value should follow, so it cannot parse.
    const std::string invalidCatalog = "{\"version\": 1, \"defaultProvider\": ";
    const std::vector<StartupRow> rows = {
        {.name = "obsolete gateway address",
         .preferences = {{"relvaneBaseURL", "https://old.example"}, {"hotkey", "Ctrl+D"}},
         .expect =
             [](SettingsStoreHarness& h, SettingsStore& s) {
                 EXPECT_EQ(s.hotkey.get(), "Ctrl+D");
                 // The obsolete entry is gone from the stored preferences after the start, and the
                 // entry beside it is untouched.
                 EXPECT_EQ(h.storedPreferences(), (Json{{"hotkey", "Ctrl+D"}}));
             }},
        {.name = "a catalogue of the user's is read, not replaced",
         .catalog = catalogDefaultingTo("deepinfra"),
         .expect =
             [](SettingsStoreHarness&, SettingsStore& s) {
                 EXPECT_EQ(s.relvaneProvider.get(), "deepinfra");
                 // The model belongs to the provider the catalogue names. Keeping the usual
                 // whisper-large-v3-turbo here would pair deepinfra with groq's name for the
                 // model.
                 EXPECT_EQ(s.relvaneModel.get(), "openai/whisper-large-v3-turbo");
                 EXPECT_EQ(readFile(cloudCatalog()), catalogDefaultingTo("deepinfra"));
             }},
        {.name = "stored gateway settings win; the model follows the stored provider",
         .preferences = {{"relvaneTranscriptionProvider", "openrouter"}},
         .expect =
             [](SettingsStoreHarness&, SettingsStore& s) {
                 EXPECT_EQ(s.relvaneProvider.get(), "openrouter");
                 // No catalogue is given, so the default provider is still groq; the model
                 // nevertheless comes from the stored openrouter, since only the provider was
                 // stored.
                 EXPECT_EQ(s.relvaneModel.get(), "assemblyai/universal-3-6-pro");
             }},
        {.name = "an invalid catalogue is kept and gives the built-in gateway defaults",
         .catalog = invalidCatalog,
         .expect =
             [invalidCatalog](SettingsStoreHarness& h, SettingsStore& s) {
                 EXPECT_EQ(s.relvaneProvider.get(), "groq");
                 EXPECT_EQ(s.relvaneModel.get(), "whisper-large-v3-turbo");
                 // The broken text is left as it is, so a half-finished edit of the user's is not
                 // lost to the seed.
                 EXPECT_EQ(readFile(cloudCatalog()), invalidCatalog);
                 EXPECT_EQ(h.logLines("Setting changed"), Lines{});
             }},
        {.name = "a hosted model the service does not offer",
         .preferences = {{"selectedTranscriptionModel", "whisper-large-v2"}},
         .expect =
             [](SettingsStoreHarness& h, SettingsStore& s) {
                 EXPECT_EQ(s.selectedTranscriptionModel.get(), "whisper-large-v3-turbo");
                 // Unlike the older forms, which are only read differently, this correction counts
                 // as a change: it is logged and stored during the start, so the next start finds
                 // an offered model and has nothing to correct.
                 EXPECT_EQ(h.logLines("Setting changed"),
                           Lines{"INFO selectedTranscriptionModel: Setting changed: selectedTranscriptionModel = "
                                 "whisper-large-v3-turbo"});
                 EXPECT_EQ(h.storedPreferences()["selectedTranscriptionModel"], "whisper-large-v3-turbo");
                 // The correction is logged and stored but announced to nobody.
                 EXPECT_TRUE(h.posted.empty());
                 EXPECT_EQ(h.logLines("Stored hosted model"),
                           Lines{"WARN correctAfterLoading: Stored hosted model 'whisper-large-v2' is not offered by "
                                 "the hosted service; reset to whisper-large-v3-turbo"});
             }},
        {.name = "a hosted model of 900,000 characters is named by its start and size",
         .preferences = {{"selectedTranscriptionModel", "\u00e9" + std::string(900'000, 'm')}},
         .expect =
             [](SettingsStoreHarness& h, SettingsStore& s) {
                 EXPECT_EQ(s.selectedTranscriptionModel.get(), "whisper-large-v3-turbo");
                 // The limit counts bytes, not characters. The accented letter takes 2 bytes in
                 // UTF-8, so it and 198 letters make the 200 bytes shown before the ellipsis, and
                 // 2 + 900,000 gives the size of 900002. The log line stays short however long the
                 // stored value is.
                 EXPECT_EQ(h.logLines("Stored hosted model"),
                           Lines{"WARN correctAfterLoading: Stored hosted model '\u00e9" + std::string(198, 'm') +
                                 "\u2026' (900002 bytes) is not offered by the hosted service; reset to "
                                 "whisper-large-v3-turbo"});
             }},
        {.name = "an offered hosted model stays",
         .preferences = {{"selectedTranscriptionModel", "whisper-large-v3"}},
         .expect =
             [](SettingsStoreHarness& h, SettingsStore& s) {
                 EXPECT_EQ(s.selectedTranscriptionModel.get(), "whisper-large-v3");
                 EXPECT_EQ(h.logLines("Setting changed"), Lines{});
                 EXPECT_EQ(h.logLines("Stored hosted model"), Lines{});
             }},
        {.name = "a stored Groq key seeds the key map once",
         .keychain = {{"groqAPIKey", "gsk_seedkey123"}},
         .expect =
             [](SettingsStoreHarness& h, SettingsStore& s) {
                 EXPECT_EQ(s.groqAPIKey.get(), "gsk_seedkey123");
                 EXPECT_EQ(s.apiKeys.get(), (std::map<std::string, std::string>{{"Groq", "gsk_seedkey123"}}));
                 // Exactly one change, that of the map: the Groq key itself was loaded, not
                 // assigned. The line does not hold the key.
                 EXPECT_EQ(h.logLines("Setting changed"), Lines{"INFO apiKeys: Setting changed: API keys updated"});
                 EXPECT_EQ(h.secret("apiKeys"), R"({"Groq":"gsk_seedkey123"})");
             }},
        {.name = "the second DeepInfra variable seeds when the first is empty",
         .environment = {{"PARVOX_DEEPINFRA_API_KEY", ""}, {"DEEPINFRA_API_KEY", "di-second"}},
         .expect =
             [](SettingsStoreHarness&, SettingsStore& s) {
                 EXPECT_EQ(s.apiKeys.get(), (std::map<std::string, std::string>{{"DeepInfra", "di-second"}}));
             }},
        {.name = "an existing entry is never overwritten",
         .keychain = {{"apiKeys", R"({"DeepInfra":"di-kept","Groq":"gsk_kept"})"}, {"groqAPIKey", "gsk_other"}},
         .environment = {{"PARVOX_DEEPINFRA_API_KEY", "di-first"}},
         .expect =
             [](SettingsStoreHarness& h, SettingsStore& s) {
                 EXPECT_EQ(s.apiKeys.get(),
                           (std::map<std::string, std::string>{{"DeepInfra", "di-kept"}, {"Groq", "gsk_kept"}}));
                 // Both the environment and the Groq key offer a value for an entry that exists.
                 // Neither is taken, and as no change is logged, the map was not even assigned
                 // again with the same contents.
                 EXPECT_EQ(h.logLines("Setting changed"), Lines{});
             }},
        {.name = "the gateway token from the environment when none is stored",
         .environment = {{"PARVOX_RELVANE_JWT", "jwt-from-env"}},
         .expect =
             [](SettingsStoreHarness& h, SettingsStore& s) {
                 EXPECT_EQ(s.relvaneAccessToken.get(), "jwt-from-env");
                 // Only a stored older value moves into the keychain.
                 EXPECT_EQ(h.secret("relvaneAccessToken"), std::nullopt);
             }},
    };
    for (const auto& row : rows) run(row);
}

TEST_F(SettingsStoreStartupTest, TheCatalogueSeedIsWrittenWhenMissingAndThenLeftAlone) {
    // The check sits in expect because the file is overwritten right after run returns.
    run({.name = "first start", .expect = [](SettingsStoreHarness&, SettingsStore&) {
             EXPECT_EQ(readFile(cloudCatalog()), std::string(CloudTranscriptionCatalog::seed()));
         }});
    // The user's edit survives the next start.
    const std::string edited = catalogDefaultingTo("openrouter");
    writeFile(cloudCatalog(), edited);
    // The second start is done by hand: run would remove the edited catalogue before making the
    // store. The first store goes before its successor is made, as when the program quits and
    // starts again.
    h().releaseStore();
    auto& store = h().makeStore();
    EXPECT_EQ(store.relvaneProvider.get(), "openrouter");
    EXPECT_EQ(readFile(cloudCatalog()), edited);
}

TEST_F(SettingsStoreStartupTest, StoredListsAreReadBackInFull) {
    // The values differ from what a plain new rule would likely hold, so a field lost on the way
    // shows. The fraction .125 is exact in binary, as is the .5 below, so the dates can be
    // compared for equality without rounding. The slash is a character that JSON may write escaped
    // and must read back plain.
    const Replacement rule{.id = *platform::Uuid::parse("6F1C2A7E-55B1-4C57-9F53-3D1A3B7E0C11"),
                           .match = "sail loom",
                           .replacement = "Sayloom",
                           .preserveCase = true,
                           .isEnabled = false,
                           .provenance = RuleProvenance{.source = "agent:codex",
                                                        .reason = "brand/name",
                                                        .addedAt = platform::Date{787654321.125},
                                                        .approvedBy = "user"}};
    const PendingRuleSuggestion suggestion{.id = *platform::Uuid::parse("0B6B5A40-3A0E-4E0B-8F7C-2B1B3C4D5E6F"),
                                           .match = "kube",
                                           .replacement = "Kubernetes",
                                           .preserveCase = false,
                                           .reason = "",
                                           .source = "claude-code",
                                           .proposedAt = platform::Date{787000000.5}};
    // One rule and one suggestion are stored, but the banner speaks of 1 rule: suggestions are not
    // counted in it.
    run({.name = "lists",
         .preferences = {{"textReplacements", data(encodeStoredList(std::vector<Replacement>{rule}))},
                         {"pendingRuleSuggestions",
                          data(encodeStoredList(std::vector<PendingRuleSuggestion>{suggestion}))}},
         .expect = [&](SettingsStoreHarness&, SettingsStore& s) {
             EXPECT_EQ(s.replacements.get(), std::vector<Replacement>{rule});
             EXPECT_EQ(s.pendingSuggestions.get(), std::vector<PendingRuleSuggestion>{suggestion});
             // One rule and onboarding not completed: the migration banner.
             EXPECT_EQ(
                 s.legacyMigrationSummary.get(),
                 std::optional<std::string>("Sayloom brought over 1 replacement rule from your earlier settings."));
         }});
}

/// The preferences' temporary files in `folder`, with their sizes.
std::map<std::string, std::uintmax_t> startupTemporaryFiles(const fs::path& folder, const std::string& prefix) {
    // Keyed by name, so that a listing taken before a round can be held against one taken after it
    // to pick out the file that round left.
    std::map<std::string, std::uintmax_t> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(prefix))
            found[entry.path().filename().string()] = entry.file_size();
    return found;
}

/// Waits until a file whose name starts with `prefix` is created in the folder
/// `watch` (an inotify descriptor) looks at; false after a minute without one.
bool startupAwaitCreation(int watch, const std::string& prefix) {
    // The kernel writes inotify_event structures into the buffer back to back and they are read in
    // place, hence the alignment. An event is a 16-byte header and a name of at most 256 bytes
    // with its NUL, 272 bytes in all, so 16 KiB has room for at least 60.
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        pollfd ready{.fd = watch, .events = POLLIN, .revents = 0};
        // Zero means the time ran out and a negative result an error; both end the wait. The
        // minute begins again after events for other names.
        if (::poll(&ready, 1, 60'000) <= 0) return false;
        const ssize_t got = ::read(watch, buffer, sizeof buffer);
        if (got <= 0) return false;
        // One read may return several events of different lengths. With a name field of 32 bytes,
        // the next event begins 16 + 32 = 48 bytes further on.
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // A length of zero means that no name follows the header. The name is padded with NUL
            // bytes, and the string stops at the first of them.
            if (event->len > 0 && std::string(event->name).starts_with(prefix)) return true;
            at += sizeof(inotify_event) + event->len;
        }
    }
}

// A writer killed the moment its temporary file appears, while it writes a
// large value into it, leaves that file behind; the next start removes every
// one and reads the preferences as they were.
TEST_F(SettingsStoreStartupTest, WritersKilledMidWriteLeaveNoTemporaryFileAfterTheNextStart) {
    h().writePreferences({{"selectedService", "OpenAI"}});
    const fs::path file = h().preferencesFile();
    // Has to match the names UserDefaults gives its temporary files. If they change, no creation
    // is recognised and the first round fails after its wait.
    const std::string prefix = "." + file.filename().string() + ".tmp.";
    // Two values in turn: a change to the value already stored writes nothing,
    // and a round whose kill came after the rename has left the first one there.
    const std::string values[] = {std::string(4 << 20, 'v'), std::string(4 << 20, 'w')};
    // 4 << 20 is 4,194,304 bytes. A finished temporary file holds this value and the rest of the
    // preferences, so a smaller one was cut off in the middle of the write.
    const std::size_t bigSize = values[0].size();
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Watches the folder, since the temporary file's full name is not known beforehand, and does
    // so before the first fork, so no creation goes by unseen. IN_CREATE does not report the
    // rename that puts a finished file in place.
    ASSERT_GE(::inotify_add_watch(watch, file.parent_path().c_str(), IN_CREATE), 0);

    constexpr int rounds = 10;
    int landed = 0;
    for (int round = 0; round < rounds; ++round) {
        // Leftovers of earlier rounds are still there, because nothing removes them until the
        // store starts; without this listing they would be counted again.
        const auto before = startupTemporaryFiles(file.parent_path(), prefix);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            platform::UserDefaults writer(platform::UserDefaults::applicationDomain, file);
            // Switches n between 0 and 1 without end. The child therefore never returns into the
            // test run; only the kill ends it.
            for (std::size_t n = 0;; n ^= 1) writer.set("big", values[n]);
        }
        // The result is kept and asserted only further down: a failed ASSERT leaves the test at
        // once, and the endless child must be killed and reaped before that.
        const bool created = startupAwaitCreation(watch, prefix);
        ::kill(child, SIGKILL);
        int status = 0;
        // Once this returns the child is gone, so the sizes listed below are final.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(created) << "the writer made no temporary file";
        // Landed mid-write: a new temporary file, not yet holding the whole value.
        for (const auto& [name, size] : startupTemporaryFiles(file.parent_path(), prefix))
            if (!before.contains(name) && size < bigSize) ++landed;
    }
    ::close(watch);
    // How many kills land depends on the machine's timing, so the count is printed, while the
    // check below asks for just one.
    std::printf("kills that landed mid-write: %d of %d\n", landed, rounds);
    // A writer the kill reached only after its rename leaves nothing; on a
    // loaded machine that may happen, but not to every one.
    EXPECT_GE(landed, 1);
    // Proves that there is something to clean up; otherwise the check for an empty folder after
    // the start could pass without any removal. There may be more files than landed, since one
    // killed between its last byte and the rename is whole and not counted.
    ASSERT_GE(startupTemporaryFiles(file.parent_path(), prefix).size(), static_cast<std::size_t>(landed));

    // The same harness and the same preferences file that the children wrote to, so this is the
    // start that finds their leftovers.
    auto& store = h().makeStore();
    EXPECT_TRUE(startupTemporaryFiles(file.parent_path(), prefix).empty());
    // Whether or not a round got as far as its rename, the file in place is a complete one that
    // still holds the entry written before the first round.
    EXPECT_EQ(store.selectedService.get(), "OpenAI") << "the preferences themselves stay whole";
}

}  // namespace
}  // namespace sayloom::test
