#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "Base/NotificationCenter.hpp"
#include "Base/Published.hpp"
#include "Base/UserDefaults.hpp"
#include "Desktop/LoginItem.hpp"
#include "Dictionary/DictionaryDocument.hpp"
#include "Security/Keychain.hpp"
#include "Settings/AgentHarnessTarget.hpp"
#include "Settings/AgentTrustPolicy.hpp"
#include "Settings/AudioInputDevice.hpp"
#include "Settings/CloudPreset.hpp"
#include "Settings/EngineChoice.hpp"
#include "Settings/LocalEngineAdapter.hpp"
#include "Settings/LocalModelDownloadState.hpp"
#include "Settings/LocalModelSize.hpp"
#include "Settings/PendingRuleSuggestion.hpp"
#include "Settings/SettingsConstants.hpp"
#include "Settings/TriggerMode.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom {

/// The failure an install operation reports: a domain, a code and the
/// user-facing description.
struct SettingsError {
    std::string domain;
    int code = 0;
    std::string description;

    friend bool operator==(const SettingsError&, const SettingsError&) = default;
};

/// A value or the error of a settings operation.
template <typename T>
using SettingsResult = std::variant<T, SettingsError>;

/// The application's single observable settings object.
///
/// Every setting is a published property (`platform::Published`): an
/// assignment announces itself on `objectWillChange`, then on the property's
/// publisher, is stored, and then runs the property's change observer. The
/// observer of a persisted setting clamps it where it has a range, does nothing
/// for a value equal to the previous one (except `apiKeys`, `relvaneProvider`,
/// `relvaneModel` and `cleanDictationDisfluencies`, which act on every
/// assignment), logs "Setting changed: <name> = <value>" with the setting's
/// name in the log's function field (the secrets log only a fixed "updated"
/// line), writes the value to the user defaults (the secrets to the keychain
/// only), performs the setting's effects and finally posts its notification.
/// Each assignment has done all of this when it returns.
///
/// Construction loads every setting from the user defaults and the keychain,
/// converting older stored values, without running any observer; the
/// corrections that follow the load are ordinary assignments. The keychain is
/// never waited for: a secret it has not given yet starts empty (or as an
/// older version stored it, in memory only), and is taken from the keychain
/// when its answer comes or when `readUnreadSecrets` asks again, unless the
/// user has set it meanwhile; keys set meanwhile in `apiKeys` are merged into
/// the map the keychain holds.
///
/// Main thread only: created, assigned and operated there (the checks of the
/// sanitizer build enforce it); observers and notifications run on the
/// assigning thread.
class SettingsStore {
public:
    /// What the store works with. `application()` gives the application's own;
    /// tests hand in their own domain, keychain, environment and services.
    struct Dependencies {
        /// The settings domain; must outlive the store. The retention sweep
        /// reads the application's standard domain, whatever this is.
        platform::UserDefaults* userDefaults = nullptr;
        /// Where the three secrets live; must outlive the store.
        Keychain* keychain = nullptr;
        /// The run's environment: the variables that seed the secrets, and the
        /// home folder in which the command-line tool is looked for.
        std::shared_ptr<const AppEnvironment> environment;
        /// The login item; nothing for a process without a bundle identifier,
        /// which leaves the login item alone.
        std::shared_ptr<platform::LoginItem> loginItem;
        /// The microphone list (`AudioInputDevice::availableDevices`).
        std::function<std::vector<AudioInputDevice>()> availableInputDevices;
        /// Whether the local engines can run on this processor. They cannot on
        /// Linux; tests force the other path.
        std::function<bool()> canRunLocalEngines;
        /// Where the store posts; must outlive the store.
        platform::NotificationCenter* notificationCenter = nullptr;

        /// The application's: its standard user defaults, its keychain, the
        /// run's environment, its autostart entry, the sound server's
        /// microphones, no local engines and the default notification centre.
        static Dependencies application();
    };

    // The four notification names.
    static constexpr const char* transcriptionConfigurationChanged = "SayloomTranscriptionConfigurationChanged";
    /// The object is the new number of pending suggestions, as an `int`.
    static constexpr const char* pendingSuggestionsChanged = "SayloomPendingSuggestionsChanged";
    /// Posted by the history window; user info "match" and "replacement" (strings).
    static constexpr const char* addReplacementFromHistoryNotification = "SayloomAddReplacementFromHistory";
    /// Posted by the history window; the object is the history entry, user info
    /// "engine" the raw value of an `EngineChoice`.
    static constexpr const char* reprocessFromHistoryNotification = "SayloomReprocessFromHistory";

    /// The key under which the `localModelSize` observer writes the on-device
    /// model variant.
    static constexpr const char* onDeviceWhisperModelVariantKey = "onDeviceWhisperModelVariant";

    /// The application's store (`Dependencies::application()`).
    SettingsStore();
    explicit SettingsStore(Dependencies dependencies);
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    template <typename T>
    using Published = platform::Published<T>;

    /// Fired before every assignment to any property.
    platform::Signal<> objectWillChange;

    // The settings, in declaration order.
    Published<std::string> selectedService{objectWillChange, {}};
    Published<std::map<std::string, std::string>> selectedModels{objectWillChange, {}};
    Published<std::map<std::string, std::string>> apiKeys{objectWillChange, {}};
    Published<std::string> selectedModel{objectWillChange, {}};
    Published<std::string> groqAPIKey{objectWillChange, {}};
    Published<std::string> hotkey{objectWillChange, {}};
    Published<TriggerMode> triggerMode{objectWillChange, TriggerMode::toggle};
    Published<bool> autoInsert{objectWillChange, true};
    Published<bool> showOverlay{objectWillChange, true};
    Published<bool> launchAtLogin{objectWillChange, false};
    Published<bool> improveGrammar{objectWillChange, false};
    Published<bool> correctSpelling{objectWillChange, true};
    Published<bool> correctGrammar{objectWillChange, false};
    Published<bool> correctContext{objectWillChange, true};
    Published<std::string> transcriptionMethod{objectWillChange, {}};
    Published<std::string> liveHotkey{objectWillChange, {}};
    Published<std::string> selectedTranscriptionModel{objectWillChange, {}};
    Published<std::string> selectedLocalEngine{objectWillChange, {}};
    Published<EngineChoice> engineChoice{objectWillChange, EngineChoice::proCloud};
    Published<LocalModelSize> localModelSize{objectWillChange, LocalModelSize::turbo};
    Published<LocalEngineAdapter> localEngineAdapter{objectWillChange, LocalEngineAdapter::onDeviceWhisper};
    Published<LocalModelDownloadState> localModelState{objectWillChange, {}};
    Published<std::string> selectedInputDeviceID{objectWillChange, {}};
    Published<std::vector<AudioInputDevice>> availableInputDevices{objectWillChange, {}};
    Published<CloudPreset> proCloudPreset{objectWillChange, CloudPreset::balanced};
    Published<AgentTrustPolicy> agentTrustPolicy{objectWillChange, AgentTrustPolicy::ask};
    Published<bool> skipReplacementsInTerminals{objectWillChange, false};
    Published<bool> cliInstalled{objectWillChange, false};
    Published<std::string> cliPath{objectWillChange, {}};
    Published<std::vector<PendingRuleSuggestion>> pendingSuggestions{objectWillChange, {}};
    Published<std::optional<std::string>> legacyMigrationSummary{objectWillChange, {}};
    Published<std::string> recordingsDirectoryPath{objectWillChange, {}};
    Published<bool> recordingsRetentionEnabled{objectWillChange, false};
    Published<std::int64_t> recordingsRetentionDays{objectWillChange, 30};
    Published<std::string> relvaneProvider{objectWillChange, {}};
    Published<std::string> relvaneModel{objectWillChange, {}};
    Published<std::string> relvaneAccessToken{objectWillChange, {}};
    Published<bool> enableLocalFallback{objectWillChange, true};
    Published<double> fallbackTimeoutSeconds{objectWillChange, 15};
    Published<bool> enableDualMode{objectWillChange, true};
    Published<std::string> fallbackMode{objectWillChange, {}};
    Published<std::vector<Replacement>> replacements{objectWillChange, {}};
    Published<bool> cleanDictationDisfluencies{objectWillChange, false};
    Published<std::string> vocabulary{objectWillChange, {}};
    Published<std::int64_t> dualModeRecoveryThreshold{objectWillChange, 3};

    // The action callbacks, empty until the application installs them; the
    // operations below and the windows call them on the main thread.
    using DownloadProgress = std::function<void(double fraction, const std::string& message)>;
    std::function<void(LocalModelSize, DownloadProgress, std::function<void(SettingsResult<std::string>)>)>
        onDownloadLocalModel;
    std::function<void()> onCancelLocalModelDownload;
    std::function<void(std::function<void(SettingsResult<std::string>)>)> onInstallCLI;
    std::function<void(std::vector<AgentHarnessTarget>, std::function<void(SettingsResult<int>)>)> onInstallAgentSkills;
    std::function<void(const PendingRuleSuggestion&)> onApprovePendingRule;
    std::function<void(const PendingRuleSuggestion&)> onDismissPendingRule;
    std::function<void()> onApproveAllPendingRules;
    std::function<void()> onDismissAllPendingRules;
    std::function<void(const Replacement&)> onAddReplacementRule;
    std::function<void(const Replacement&)> onRemoveReplacementRule;
    std::function<void(const std::string&)> onAddVocabularyTerm;
    std::function<void(const std::string&)> onRemoveVocabularyTerm;
    std::function<void()> onCheckForUpdates;
    std::function<void(std::optional<std::filesystem::path>, EngineChoice)> onReprocessAudioWithEngine;

    /// Whether the current settings need a local transcription runtime: a
    /// local method, "Local Only", or "Adaptive Dual Mode" with the local
    /// fallback on.
    bool needsLocalRuntime() const;

    // Operations; main thread, finished when they return unless said otherwise.

    /// Reads the microphone list again; a selected microphone that is gone
    /// gives way to "system-default".
    void refreshAudioInputs();
    /// Looks for an executable command-line tool at "~/.local/bin/sayloom",
    /// "~/.local/bin/sl", "/usr/local/bin/sayloom" and
    /// "/opt/homebrew/bin/sayloom", in this order, and records the first (as
    /// written, "~" kept), else "~/.local/bin/sayloom" as not installed.
    void detectLocalCLI();
    /// Chooses the engine family and stores it. `thisMac` does nothing where
    /// the local engines cannot run; `proCloud` selects the cloud method and
    /// turns "Local Only" into "Adaptive Dual Mode" with the local fallback on.
    void selectEngineChoice(EngineChoice choice);
    /// Installs the command-line tool through `onInstallCLI` when it is set:
    /// its result reaches `completion` later, on the main queue, after a
    /// successful path has been recorded (not when the store is gone by
    /// then). Without the callback: `detectLocalCLI`, then `completion` at
    /// once with the path, or with the error "Sayloom" 1 when no tool is there.
    void installCLI(std::function<void(SettingsResult<std::string>)> completion);
    /// Installs the skill document through `onInstallAgentSkills` when it is
    /// set; otherwise writes it for each target in order (folders made,
    /// written atomically) and reports the number written, or the first error.
    void installAgentSkills(std::vector<AgentHarnessTarget> targets,
                            std::function<void(SettingsResult<int>)> completion);

    // The dictionary edits: the store's own lists change first, then the
    // matching callback is called when installed.
    void approvePendingSuggestion(const PendingRuleSuggestion& suggestion);
    void dismissPendingSuggestion(const PendingRuleSuggestion& suggestion);
    void approveAllPendingSuggestions();
    void dismissAllPendingSuggestions();
    void addReplacement(const Replacement& rule, bool addToVocabulary);
    void removeReplacement(const Replacement& rule);
    /// Adds the trimmed term unless some term equals it ignoring case; the
    /// vocabulary is rewritten one term per line.
    void addVocabularyTermIfMissing(const std::string& term);
    /// Removes the terms exactly equal to `term` (case-sensitive, untrimmed);
    /// the vocabulary is reassigned, one term per line, even when nothing was
    /// removed, and the callback called with `term` as given.
    void removeVocabularyTerm(const std::string& term);
    /// Whether some term equals the trimmed text ignoring case.
    bool containsVocabularyTerm(const std::string& term) const;

    /// Removes the settings' keys (and the secrets from the keychain), assigns
    /// the defaults through the observers and chooses the cloud. The
    /// dictionary file is left as it is. The keychain is asked once to unlock
    /// for the removals; what it does not take is held in memory until it
    /// does.
    void resetAllSettings();

    /// Asks the keychain again, without waiting, for the secrets it has not
    /// given since the start (a keyring unlocked late, a read that failed or
    /// found the item locked): each is taken when its answer comes. Changes
    /// the keychain refused are sent again once it answers unlocked. For the
    /// moments a secret is needed: with `Prompt::allowed` where the user just
    /// asked for something that needs one (a press that starts a take, the
    /// settings window), never at the press that stops a take, whose paste
    /// needs the keyboard.
    void readUnreadSecrets(Keychain::Prompt prompt);
    /// Whether the keychain has not given `account` (a `KeychainAccount`) yet.
    bool secretIsUnread(const std::string& account) const;
    /// The stored secret of `account` as the store serves it: what the
    /// keychain has given or been given, else, while the keychain has not
    /// given it, the copy an older version kept in the preferences; nothing
    /// when none is stored (an empty one is empty text). Never asks the
    /// keyring.
    std::optional<std::string> storedSecret(const std::string& account) const;
    /// Runs `answered` once the keychain has answered the start's read (with
    /// the secrets, or a failure that leaves them unread), at once when it
    /// has; never when the store goes first. For what is made from a secret
    /// in effect, not from the value known when the store was made.
    void whenSecretsAnswered(std::function<void()> answered);
    /// Runs `read` once `account` (a `KeychainAccount`) is no longer unread:
    /// the keychain gave it (or said none is stored), the user set it, or a
    /// reset emptied it; at once when it is not unread. Never when the store
    /// goes first. For what must not mistake a secret the keyring holds but
    /// has not given (its unlock prompt dismissed) for none.
    void whenSecretRead(const std::string& account, std::function<void()> read);

    /// The preferences key of the keychain removals that Reset All Settings
    /// asked for and the keyring has not taken yet (account names only).
    static constexpr const char* pendingKeychainRemovalsKey = "pendingKeychainRemovals";
    /// Beside them, when the reset asked for them (a date, in whole
    /// seconds): an item stored or changed later is not theirs to take. A
    /// list without it takes every item of its accounts.
    static constexpr const char* pendingKeychainRemovalsDateKey = "pendingKeychainRemovalsDate";

    /// Sets the onboarding's migration text when none is set, onboarding has
    /// not completed and there are replacement rules. Start-up and each
    /// showing of the settings window run it.
    void detectLegacyMigrationBannerIfNeeded();
    /// Turns `launchAtLogin` on when the login item is enabled outside the
    /// application; an item turned off elsewhere is not copied back.
    void syncLaunchAtLoginStatus();

private:
    struct Observers;
    class StoredValues;

    // Start-up.
    void load();
    void loadRemainingSettings(const StoredValues& stored, const std::optional<std::string>& storedMethod,
                               const Keychain::Answers& secrets);
    void loadGatewaySettings(std::optional<std::string> provider, std::optional<std::string> model);
    Keychain::Answers readSecretsAtStart();
    std::optional<std::string> loadSecret(const char* account, const Keychain::Answers& answers,
                                          const platform::Json& stored);
    void migrateOlderSecret(const std::string& account, const std::string& secret);
    void forgetOlderSecretOnceTaken(const std::string& account);
    static std::map<std::string, std::string> apiKeysFromText(const std::optional<std::string>& text);
    /// The map of keys in `text`, or why it is none (never a part of it).
    static std::variant<std::map<std::string, std::string>, std::string> parseAPIKeys(const std::string& text);
    Keychain::Lookup checkedLookup(const std::string& account, Keychain::Lookup lookup);
    void noteUnusable(const Keychain::Answers& answers);
    void secretsAnswered();
    void runSecretReadWaiters();
    void removeSecretsForReset();
    void resumePendingRemovals(const platform::Json& stored);
    void holdRemovalsAcrossQuit(const std::vector<std::string>& accounts);
    void removalTaken(const std::string& account);
    static std::set<std::string> pendingRemovals(const platform::Json& stored);
    static std::optional<std::chrono::sys_seconds> pendingRemovalsAskedAt(const platform::Json& stored);
    void storePendingRemovals(const std::set<std::string>& accounts);
    /// A JSON object whose every value is a text, as a map; otherwise nothing.
    static std::optional<std::map<std::string, std::string>> textMapOfJson(const platform::Json& value);
    static std::optional<std::string> olderSecret(const std::string& account, const platform::Json& stored);
    void correctAfterLoading();
    void seedAPIKeys();
    void noteAPIKeysChangedWhileUnread(const std::map<std::string, std::string>& previous);

    // Secrets the keychain answers late.
    void takeLateSecrets(const Keychain::Answers& answers);
    void takeLateSecret(const std::string& account, const Keychain::Lookup& lookup);
    void takeLateAPIKeys(const std::optional<std::string>& held, const std::optional<std::string>& older);
    void secretAssigned(const std::string& account);
    void installObservers();

    // Operations used by start-up and the observers.
    void applyLaunchAtLogin(bool enabled);

    // Persisting.
    void saveReplacements();
    void savePendingSuggestions();
    void saveAPIKeys();
    // Writes the engine choice also when it did not change: a choice the
    // user made is kept as made, not derived again at the next start.
    void storeEngineChoice();
    void post(const char* name, std::any object = {});

    std::filesystem::path home() const;

    Dependencies dependencies_;
    platform::UserDefaults& defaults_;
    Keychain& keychain_;
    // The secrets the keychain has not given yet; among them, those whose
    // item it holds cannot be used (not asked for again this run).
    std::set<std::string> unreadSecrets_;
    std::set<std::string> unusableSecrets_;
    bool secretsAnswered_ = false;
    std::vector<std::function<void()>> waitingForSecrets_;
    std::vector<std::pair<std::string, std::function<void()>>> waitingForReads_;
    // Entries of the map of keys assigned while the keychain had not given
    // it: a key, or nothing for one removed.
    std::map<std::string, std::optional<std::string>> apiKeysChangedWhileUnread_;
    // Lets the delayed completion of `installCLI` and the keychain's late
    // answers see that the store is gone.
    std::shared_ptr<SettingsStore*> alive_;
};

/// The text of a setting's value in the change log: "true"/"false", decimal
/// integers, and a double in its shortest exact form with at least one
/// fractional digit ("15.0", "2.5").
std::string settingLogText(double value);

/// The JSON coder's default form of the stored lists: one line, members in
/// declaration order, "/" escaped, dates as seconds since 2001-01-01.
std::string encodeStoredList(const std::vector<Replacement>& rules);
std::string encodeStoredList(const std::vector<PendingRuleSuggestion>& suggestions);

}  // namespace sayloom
