/*
 * Carries out the user-level actions on the settings: probing the machine, switching engine,
 * installing tools, editing rules and vocabulary, and resetting. List edits copy the current value
 * out of a property, change the copy and assign it back whole, then call the matching optional
 * hook, so a hook finds the new state in place. Approved suggestions and new replacement rules
 * share one path into the vocabulary, which is kept as a text and parsed into terms for each edit.
 * Most of these methods assert the main thread. A reset depends on its order: stored values and
 * secrets go first, the defaults are assigned next, and callers waiting for a secret run last.
 */
#include <algorithm>
#include <array>
#include <system_error>

#include "Base/AtomicFile.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/FileIO.hpp"
#include "Base/Paths.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"
#include "Dictionary/DictationTextFilter.hpp"
#include "Dictionary/PersonalVocabulary.hpp"
#include "Localization/SLLocalization.hpp"
#include "Logging/Logger.hpp"
#include "Security/Keychain.hpp"
#include "Settings/SettingsStore.hpp"
#include "Skill/SkillTemplate.hpp"
#include "Support/AppDirectories.hpp"

namespace sayloom {

namespace {

using platform::unicode::CharacterSet;

std::string trimmedTerm(const std::string& term) {
    return platform::unicode::trim(term, CharacterSet::whitespacesAndNewlines);
}

// Folds both sides, so "GitHub" and "github" count as one term whichever of them is on the list.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return platform::unicode::caseFolded(a) == platform::unicode::caseFolded(b);
}

// Puts one term on each line with no newline at the end: {"Groq", "Metal"} gives "Groq\nMetal",
// and an empty list gives an empty text.
std::string joinedTerms(const std::vector<std::string>& terms) {
    std::string text;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i > 0) text += '\n';
        text += terms[i];
    }
    return text;
}

// The rule gets an id of its own, so the suggestion's id cannot be used later to find or remove
// it. Its `addedAt` is the time of the proposal, not of the approval.
Replacement approvedRule(const PendingRuleSuggestion& suggestion) {
    // The source keeps the "agent:" mark that says who proposed the rule.
    return Replacement{
        .id = platform::Uuid::random(),
        .match = suggestion.match,
        .replacement = suggestion.replacement,
        .preserveCase = suggestion.preserveCase,
        .isEnabled = true,
        .provenance = RuleProvenance{.source = "agent:" + suggestion.source,
                                     .reason = suggestion.reason,
                                     .addedAt = suggestion.proposedAt,
                                     .approvedBy = "user"},
    };
}

// The keys that a reset removes, in this order.
const std::vector<std::string>& resetKeys() {
    // The keychain account names are here too because older versions kept those secrets in the
    // preferences under the same names; without them a reset would leave such a copy behind in the
    // clear.
    static const std::vector<std::string> keys = {
        KeychainAccount::groqAPIKey,
        KeychainAccount::deepinfraAPIKey,
        KeychainAccount::relvaneAccessToken,
        "hotkey",
        "liveHotkey",
        "triggerMode",
        "launchAtLogin",
        "selectedTranscriptionModel",
        "transcriptionMethod",
        "selectedService",
        "selectedModels",
        KeychainAccount::apiKeys,
        "engineChoice",
        "localModelSize",
        "localEngineAdapter",
        "selectedInputDeviceID",
        "openRouterSelectedModel",
        "proCloudPreset",
        "agentTrustPolicy",
        "skipReplacementsInTerminals",
        "pendingRuleSuggestions",
        "correctSpelling",
        "correctGrammar",
        "correctContext",
        "recordingsDirectoryPath",
        "recordingsRetentionEnabled",
        "recordingsRetentionDays",
        "textReplacements",
        "hasCompletedOnboarding",
        "localSetupVerifiedModel",
        PersonalVocabulary::defaultsKey,
        DictationTextFilter::defaultsKey,
        "relvaneTranscriptionProvider",
        "relvaneTranscriptionModel",
        "fallbackMode",
        "enableLocalFallback",
        "fallbackTimeoutSeconds",
    };
    return keys;
}

}  // namespace

// Takes a fresh device list, then checks the selection against it by id. A device that has been
// unplugged would otherwise stay selected.
void SettingsStore::refreshAudioInputs() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    availableInputDevices = dependencies_.availableInputDevices();
    const auto& devices = availableInputDevices.get();
    if (std::any_of(devices.begin(), devices.end(),
                    [&](const AudioInputDevice& d) { return d.id == selectedInputDeviceID.get(); }))
        return;
    selectedInputDeviceID = AudioInputDevice::systemDefaultID;
}

// The first executable found wins, so the order of the candidates is their priority: a copy in the
// home directory hides one in /usr/local/bin.
void SettingsStore::detectLocalCLI() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    static constexpr std::array<const char*, 4> candidates = {"~/.local/bin/sayloom", "~/.local/bin/sl",
                                                              "/usr/local/bin/sayloom", "/opt/homebrew/bin/sayloom"};
    for (const char* candidate : candidates) {
        if (platform::isExecutable(platform::expandTilde(candidate, home()))) {
            cliInstalled = true;
            // The path is kept with its tilde; the expanded form serves the check alone. Code that
            // opens `cliPath` has to expand it first.
            cliPath = candidate;
            return;
        }
    }
    // `cliPath` gets a path even when nothing was found, so `cliInstalled` is what tells whether
    // the tool exists.
    cliInstalled = false;
    cliPath = "~/.local/bin/sayloom";
}

// Rules that exist before onboarding is complete are taken as carried over from an earlier setup.
// A summary already set is kept, so a second call does not recount.
void SettingsStore::detectLegacyMigrationBannerIfNeeded() {
    if (legacyMigrationSummary.get()) return;
    if (defaults_.boolValue("hasCompletedOnboarding")) return;
    const auto count = replacements.get().size();
    if (count == 0) return;
    legacyMigrationSummary = count == 1 ? SLLocalization::text("onboarding.migration.summary_one", 1)
                                        : SLLocalization::text("onboarding.migration.summary_other", count);
}

void SettingsStore::syncLaunchAtLoginStatus() {
    // A login item turned off outside the application is not copied back.
    if (dependencies_.loginItem && dependencies_.loginItem->isEnabled() && !launchAtLogin.get()) launchAtLogin = true;
}

// Without a login item this does nothing. A `LoginItemError` ends here as a warning; another type
// of exception would reach the caller.
void SettingsStore::applyLaunchAtLogin(bool enabled) {
    if (!dependencies_.loginItem) return;
    try {
        if (enabled) {
            dependencies_.loginItem->registerItem();
        } else {
            dependencies_.loginItem->unregisterItem();
        }
    } catch (const platform::LoginItemError& error) {
        // The setting keeps the user's choice; the next change tries again.
        Logger::log("Launch at login update failed: " + error.description(), Logger::Level::warn);
    }
}

// Sets the engine together with the method and fallback that depend on it, so that these do not
// contradict each other. Choosing this Mac where local engines cannot run returns before anything
// is changed.
void SettingsStore::selectEngineChoice(EngineChoice choice) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (choice == EngineChoice::thisMac) {
        if (!dependencies_.canRunLocalEngines()) return;
        engineChoice = EngineChoice::thisMac;
        storeEngineChoice();
        // The adapter chosen earlier decides which local method is used: `mlxWhisper` keeps its
        // own, and every other adapter gives `onDeviceWhisper`.
        transcriptionMethod = std::string(localEngineAdapter.get() == LocalEngineAdapter::mlxWhisper
                                              ? TranscriptionMethod::mlxWhisper
                                              : TranscriptionMethod::onDeviceWhisper);
        fallbackMode = std::string(FallbackMode::localOnly);
        enableLocalFallback = true;
        return;
    }
    engineChoice = EngineChoice::proCloud;
    storeEngineChoice();
    transcriptionMethod = std::string(TranscriptionMethod::relvane);
    // `localOnly` would contradict a cloud engine, so it becomes `adaptiveDualMode`. Any other
    // mode is left as it is, along with the fallback switch.
    if (fallbackMode.get() == FallbackMode::localOnly) {
        fallbackMode = std::string(FallbackMode::adaptiveDualMode);
        enableLocalFallback = true;
    }
}

// With a hook the completion runs later on the main queue; without one it runs before this method
// returns. Callers must cope with both.
void SettingsStore::installCLI(std::function<void(SettingsResult<std::string>)> completion) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (onInstallCLI) {
        // The installation may outlast the store, so the callback holds a weak reference and skips
        // the properties once the store is gone. The completion is still called then.
        std::weak_ptr<SettingsStore*> weakStore = alive_;
        onInstallCLI([weakStore, completion = std::move(completion)](SettingsResult<std::string> result) {
            // The hook may answer on any thread, while the properties belong to the main one. They
            // are updated before the completion runs, so it can read them; an error leaves both
            // unchanged.
            platform::MainQueue::shared().async([weakStore, completion, result = std::move(result)] {
                if (auto store = weakStore.lock(); store && std::holds_alternative<std::string>(result)) {
                    (*store)->cliInstalled = true;
                    (*store)->cliPath = std::get<std::string>(result);
                }
                if (completion) completion(result);
            });
        });
        return;
    }
    // With no installer to call, this can merely look for a tool that is already there. Finding
    // one counts as success.
    detectLocalCLI();
    if (!completion) return;
    if (cliInstalled.get()) {
        completion(cliPath.get());
    } else {
        completion(SettingsError{"Sayloom", 1, SLLocalization::text("errors.cli_not_bundled")});
    }
}

// A hook takes over the whole job, completion included. Otherwise the same document is written for
// each target in turn, and the first failure ends the run: if the second of three fails, the first
// file stays, the third is not tried, and the completion gets the error.
void SettingsStore::installAgentSkills(std::vector<AgentHarnessTarget> targets,
                                       std::function<void(SettingsResult<int>)> completion) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (onInstallAgentSkills) {
        onInstallAgentSkills(std::move(targets), std::move(completion));
        return;
    }
    // Captures by reference, which holds because every call happens before this method returns. It
    // must not be stored or passed to asynchronous work.
    const auto report = [&](SettingsResult<int> result) {
        if (completion) completion(std::move(result));
    };
    for (auto target : targets) {
        const std::filesystem::path document = platform::expandTilde(std::string(skillDocumentPath(target)), home());
        std::error_code ec;
        // The `error_code` form turns a failure into a result instead of an exception. A directory
        // that already exists is not an error.
        std::filesystem::create_directories(document.parent_path(), ec);
        if (ec) return report(SettingsError{"Sayloom", ec.value(), ec.message()});
        if (auto failure = platform::writeFileAtomically(document, SkillTemplate::canonicalMarkdown()))
            return report(SettingsError{"Sayloom", failure->errorNumber, failure->description()});
    }
    // Counts the targets asked for, so an empty list reports success with 0 and a target given
    // twice counts twice.
    report(static_cast<int>(targets.size()));
}

// The suggestion is removed by id, but the rule is built from the argument. Approving one that is
// no longer pending therefore still adds a rule, and doing so twice adds two.
void SettingsStore::approvePendingSuggestion(const PendingRuleSuggestion& suggestion) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    auto pending = pendingSuggestions.get();
    std::erase_if(pending, [&](const auto& s) { return s.id == suggestion.id; });
    pendingSuggestions = std::move(pending);
    auto rules = replacements.get();
    rules.push_back(approvedRule(suggestion));
    replacements = std::move(rules);
    addVocabularyTermIfMissing(suggestion.replacement);
    if (onApprovePendingRule) onApprovePendingRule(suggestion);
}

// Matches by id alone and leaves the rules and the vocabulary untouched. The hook is called even
// if nothing was pending under that id.
void SettingsStore::dismissPendingSuggestion(const PendingRuleSuggestion& suggestion) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    auto pending = pendingSuggestions.get();
    std::erase_if(pending, [&](const auto& s) { return s.id == suggestion.id; });
    pendingSuggestions = std::move(pending);
    if (onDismissPendingRule) onDismissPendingRule(suggestion);
}

void SettingsStore::approveAllPendingSuggestions() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // A real copy, since the next line empties the list that the loop still has to walk.
    const auto kept = pendingSuggestions.get();
    pendingSuggestions = {};
    for (const auto& suggestion : kept) {
        // Read again on each pass, so a change that the vocabulary hook made to the rules during
        // the previous pass is not overwritten.
        auto rules = replacements.get();
        rules.push_back(approvedRule(suggestion));
        replacements = std::move(rules);
        addVocabularyTermIfMissing(suggestion.replacement);
    }
    // Called once for the whole batch, even an empty one; `onApprovePendingRule` is not called for
    // the single suggestions.
    if (onApproveAllPendingRules) onApproveAllPendingRules();
}

void SettingsStore::dismissAllPendingSuggestions() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    pendingSuggestions = {};
    if (onDismissAllPendingRules) onDismissAllPendingRules();
}

// Appends without looking for an equal rule, so duplicates are possible here. The vocabulary does
// its own check for them.
void SettingsStore::addReplacement(const Replacement& rule, bool addToVocabulary) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    auto rules = replacements.get();
    rules.push_back(rule);
    replacements = std::move(rules);
    if (addToVocabulary) addVocabularyTermIfMissing(rule.replacement);
    if (onAddReplacementRule) onAddReplacementRule(rule);
}

// Removes by id, so a rule with the same texts but another id stays. The vocabulary term that came
// with the rule is not taken out.
void SettingsStore::removeReplacement(const Replacement& rule) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    auto rules = replacements.get();
    std::erase_if(rules, [&](const auto& r) { return r.id == rule.id; });
    replacements = std::move(rules);
    if (onRemoveReplacementRule) onRemoveReplacementRule(rule);
}

// The spelling already on the list wins: with "GitHub" there, " github " is trimmed, matches, and
// changes nothing. The hook runs only for a term really added, and gets it trimmed.
void SettingsStore::addVocabularyTermIfMissing(const std::string& term) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const auto trimmed = trimmedTerm(term);
    if (trimmed.empty()) return;
    auto terms = PersonalVocabulary::keywords(vocabulary.get());
    if (std::any_of(terms.begin(), terms.end(), [&](const auto& t) { return equalIgnoringCase(t, trimmed); })) return;
    terms.push_back(trimmed);
    vocabulary = joinedTerms(terms);
    if (onAddVocabularyTerm) onAddVocabularyTerm(trimmed);
}

void SettingsStore::removeVocabularyTerm(const std::string& term) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // Exact and case-sensitive: the dictionary window removes the term it shows.
    auto terms = PersonalVocabulary::keywords(vocabulary.get());
    // Removes every exact copy. "github" leaves "GitHub" in place, although
    // `containsVocabularyTerm` answers true for it.
    std::erase(terms, term);
    vocabulary = joinedTerms(terms);
    if (onRemoveVocabularyTerm) onRemoveVocabularyTerm(term);
}

// Uses the same trimming and folding as `addVocabularyTermIfMissing`, so true means that adding
// the term would do nothing. A blank term is never contained.
bool SettingsStore::containsVocabularyTerm(const std::string& term) const {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const auto trimmed = trimmedTerm(term);
    if (trimmed.empty()) return false;
    const auto terms = PersonalVocabulary::keywords(vocabulary.get());
    return std::any_of(terms.begin(), terms.end(), [&](const auto& t) { return equalIgnoringCase(t, trimmed); });
}

void SettingsStore::resetAllSettings() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    defaults_.remove(resetKeys());
    // Comes before the key properties are emptied below: it clears the unread marks, so that
    // emptying the map is not recorded as the user's edits to merge into a late answer from the
    // keychain.
    removeSecretsForReset();

    hotkey = "Option+V";
    triggerMode = TriggerMode::toggle;
    autoInsert = true;
    showOverlay = true;
    launchAtLogin = false;
    cleanDictationDisfluencies = false;
    correctSpelling = true;
    correctGrammar = false;
    correctContext = true;
    replacements = {};
    vocabulary = std::string();
    pendingSuggestions = {};
    apiKeys = {};
    groqAPIKey = std::string();
    proCloudPreset = CloudPreset::balanced;
    agentTrustPolicy = AgentTrustPolicy::ask;
    skipReplacementsInTerminals = false;
    auto recordings = AppDirectories::appSupportDirectory() / "Recordings";
    // The folder is created before its path becomes the setting. Recordings in a folder chosen
    // earlier are not moved or deleted here.
    AppDirectories::ensureDirectoryExists(recordings);
    recordingsDirectoryPath = recordings.string();
    recordingsRetentionEnabled = false;
    recordingsRetentionDays = 30;

    // Goes through the selector so that the transcription method follows the engine. It has to
    // come after the stored keys are removed, or the choice it stores would be wiped with them.
    selectEngineChoice(EngineChoice::proCloud);
    // The dictionary file is the dictionary store's: a reset leaves it alone.
    // What waited for a secret the keychain had not given takes the reset's.
    runSecretReadWaiters();
}

}  // namespace sayloom
