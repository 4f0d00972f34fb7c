/*
 * Brings the settings store to life: it completes its dependencies, installs the change observers,
 * fills the published properties and then corrects what no longer fits. Loading works from one
 * snapshot of the user defaults and one set of keychain answers, and sets initial values, so
 * nothing is announced or written back for them. Some values depend on earlier ones: the gateway
 * model on the provider, and the engine choice on the stored method and fallback mode. The
 * corrections come last because they are ordinary assignments that work on loaded values.
 */
#include "Settings/SettingsStore.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "Base/AtomicFile.hpp"
#include "Base/FileIO.hpp"
#include "Base/JsonParsing.hpp"
#include "Base/ProgramLocation.hpp"
#include "Base/ThreadChecks.hpp"
#include "Dictionary/DictationTextFilter.hpp"
#include "Dictionary/PersonalVocabulary.hpp"
#include "Local/LocalEngineCatalog.hpp"
#include "Local/ModelManager.hpp"
#include "Localization/SLLocalization.hpp"
#include "Logging/Logger.hpp"
#include "Security/Keychain.hpp"
#include "Settings/CloudTranscriptionCatalog.hpp"
#include "Support/AppDirectories.hpp"

namespace sayloom {

namespace {

using platform::Json;
using platform::UserDefaults;

constexpr const char* defaultHotkey = DefaultHotkey::record;
constexpr const char* defaultLiveHotkey = DefaultHotkey::live;
// Used in three places: as the hosted model when none is stored, as its replacement when the
// stored one is not offered, and as the gateway's model when neither the defaults nor the
// catalogue give one.
constexpr const char* defaultTranscriptionModel = "whisper-large-v3-turbo";
constexpr const char* defaultCLIPath = "~/.local/bin/sayloom";

// A stored text quoted for one log line; a very long one (anything can be
// stored through the IPC) is cut on a character boundary and its size given.
std::string storedValueForLog(const std::string& value) {
    // The limit counts bytes, not characters. If a two-byte character starts at byte 199, byte 200
    // is its second half, so the cut moves back to 199 and the character is left out whole.
    constexpr std::size_t shown = 200;
    if (value.size() <= shown) return "'" + value + "'";
    std::size_t cut = shown;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    return "'" + value.substr(0, cut) + "\u2026' (" + std::to_string(value.size()) + " bytes)";
}

}  // namespace

// Readers over one snapshot of the domain, with the conversions of
// `UserDefaults`: the domain is read once for the whole start-up.
class SettingsStore::StoredValues {
public:
    // The snapshot does not follow the domain: a key removed or written after this point still
    // reads here as it was.
    explicit StoredValues(Json all) : all_(std::move(all)) {}

    // A stored null counts as absent, so every reader below treats it like a missing key. The
    // pointer leads into the snapshot and must not be kept longer than this object.
    const Json* find(const std::string& key) const {
        auto it = all_.find(key);
        return it == all_.end() || it->is_null() ? nullptr : &*it;
    }
    bool has(const std::string& key) const { return find(key) != nullptr; }
    std::optional<std::string> text(const std::string& key) const {
        auto* v = find(key);
        return v ? UserDefaults::stringFrom(*v) : std::nullopt;
    }
    // An empty stored text is a value and is returned as such; the fallback stands in only when
    // the key is missing or its value gives no text.
    std::string text(const std::string& key, std::string fallback) const {
        return text(key).value_or(std::move(fallback));
    }
    /// The stored Boolean when the key exists, else `fallback`.
    bool flag(const std::string& key, bool fallback = false) const {
        auto* v = find(key);
        return v ? UserDefaults::boolFrom(*v) : fallback;
    }
    // Zero means either a stored 0 or no key at all. Callers for which the difference matters have
    // to ask `has`; those in this start-up replace zero with their own default.
    std::int64_t integer(const std::string& key) const {
        auto* v = find(key);
        return v ? UserDefaults::integerFrom(*v) : 0;
    }
    double number(const std::string& key) const {
        auto* v = find(key);
        return v ? UserDefaults::doubleFrom(*v) : 0;
    }
    std::optional<std::string> data(const std::string& key) const {
        auto* v = find(key);
        return v ? UserDefaults::dataFrom(*v) : std::nullopt;
    }
    /// A dictionary whose every value is a text; otherwise nothing at all.
    std::optional<std::map<std::string, std::string>> textMap(const std::string& key) const {
        auto* v = find(key);
        return v ? textMapOfJson(*v) : std::nullopt;
    }

    const Json& all() const { return all_; }

private:
    Json all_;
};

namespace {

template <typename E>
std::optional<E> enumFromStored(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return fromRawValue<E>(*text);
}

// The comparison is exact, including case: a stored "local only" is not accepted and loads as
// "Adaptive Dual Mode".
bool isFallbackMode(std::string_view mode) {
    return mode == FallbackMode::adaptiveDualMode || mode == FallbackMode::cloudOnly || mode == FallbackMode::localOnly;
}

std::optional<CloudTranscriptionCatalog::Document> readCloudCatalog() {
    try {
        const auto file = CloudTranscriptionCatalog::fileURL();
        if (!platform::fileStatus(file)) {
            // A result that tests true ends the attempt with nothing. Otherwise the seed just
            // written is read back and decoded below, by the same path as a file that was already
            // there.
            if (platform::writeFileAtomically(file, CloudTranscriptionCatalog::seed())) return std::nullopt;
        }
        auto bytes = platform::readFileBytes(file);
        if (!bytes) return std::nullopt;
        return CloudTranscriptionCatalog::decode(*bytes);
    } catch (const std::exception&) {
        // Any failure leaves the gateway settings to their built-in defaults.
        return std::nullopt;
    }
}

}  // namespace

// The environment is fetched once, so the store and the login item's autostart directory come from
// the same paths. If the running program's path cannot be determined, the login item is given an
// empty one.
SettingsStore::Dependencies SettingsStore::Dependencies::application() {
    auto environment = AppEnvironment::current();
    return {
        .userDefaults = &UserDefaults::standard(),
        .keychain = &Keychain::shared(),
        .environment = environment,
        .loginItem = platform::LoginItem::make(
            {.autostartDirectory = platform::LoginItem::autostartDirectory(environment->paths().xdgConfigHome),
             .identifier = UserDefaults::applicationDomain,
             .name = "Sayloom",
             .executable = platform::runningProgramPath().value_or(std::filesystem::path())}),
        .availableInputDevices = [] { return AudioInputDevice::availableDevices(); },
        .canRunLocalEngines = [] { return false; },
        .notificationCenter = &platform::NotificationCenter::defaultCenter(),
    };
}

SettingsStore::SettingsStore() : SettingsStore(Dependencies::application()) {}

// The user defaults and the keychain are dereferenced in the initialiser list, before any gap is
// filled, so a caller must supply both. The environment, microphone list, engine check and
// notification centre may be left empty and get the application's own; an empty login item stays
// empty.
SettingsStore::SettingsStore(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      defaults_(*dependencies_.userDefaults),
      keychain_(*dependencies_.keychain),
      alive_(std::make_shared<SettingsStore*>(this)) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (!dependencies_.environment) dependencies_.environment = AppEnvironment::current();
    if (!dependencies_.availableInputDevices)
        dependencies_.availableInputDevices = [] { return AudioInputDevice::availableDevices(); };
    if (!dependencies_.canRunLocalEngines) dependencies_.canRunLocalEngines = [] { return false; };
    if (!dependencies_.notificationCenter)
        dependencies_.notificationCenter = &platform::NotificationCenter::defaultCenter();
    // The order matters: loading sets initial values without running the observers, while the
    // corrections are assignments that need the observers in place to be stored and take effect.
    installObservers();
    load();
    correctAfterLoading();
}

SettingsStore::~SettingsStore() { alive_.reset(); }

std::filesystem::path SettingsStore::home() const { return dependencies_.environment->paths().home; }

void SettingsStore::load() {
    // In-memory starting values.
    localModelState.setInitialValue(LocalModelDownloadState::notInstalled());
    // Until `refreshAudioInputs` runs at the end of start-up, the list holds just the system
    // default, so it is not empty in between.
    availableInputDevices.setInitialValue(
        {{AudioInputDevice::systemDefaultID, SLLocalization::text("settings.main.microphone.system_default")}});
    cliInstalled.setInitialValue(false);
    cliPath.setInitialValue(defaultCLIPath);
    legacyMigrationSummary.setInitialValue(std::nullopt);

    // A change cut short by a kill leaves its temporary file behind; no later
    // write would remove it.
    defaults_.removeStaleTemporaryFiles();
    StoredValues stored(defaults_.dictionary());
    // An obsolete key, gone after every start.
    if (stored.has("relvaneBaseURL")) defaults_.remove("relvaneBaseURL");

    selectedService.setInitialValue(stored.text("selectedService", "Groq"));
    // The stored map is taken whole or not at all: {"Groq": "a", "OpenAI": 1} has a value that is
    // no text, so the three built-in entries replace it, "Groq" included.
    selectedModels.setInitialValue(stored.textMap("selectedModels")
                                       .value_or(std::map<std::string, std::string>{
                                           {"Groq", "llama-3.3-70b-versatile"},
                                           {"OpenAI", "gpt-4o-mini"},
                                           {"Anthropic", "claude-3-sonnet-20240229"},
                                       }));
    // Comes before the secrets are read, so that removals still owed from an earlier reset are
    // known by the time the keychain's answers are used.
    resumePendingRemovals(stored.all());
    // One read serves the three secrets loaded during start-up; each `loadSecret` call picks its
    // account from these answers and also gets the snapshot, where an older version may have left
    // a copy.
    const auto secrets = readSecretsAtStart();
    apiKeys.setInitialValue(apiKeysFromText(loadSecret(KeychainAccount::apiKeys, secrets, stored.all())));
    selectedModel.setInitialValue(stored.text("selectedModel", "Groq"));
    groqAPIKey.setInitialValue(loadSecret(KeychainAccount::groqAPIKey, secrets, stored.all()).value_or(""));
    hotkey.setInitialValue(stored.text("hotkey", defaultHotkey));
    triggerMode.setInitialValue(stored.text("triggerMode") == "hold" ? TriggerMode::hold : TriggerMode::toggle);
    autoInsert.setInitialValue(stored.flag("autoInsert", true));
    showOverlay.setInitialValue(stored.flag("showOverlay", true));
    launchAtLogin.setInitialValue(stored.flag("launchAtLogin"));
    improveGrammar.setInitialValue(stored.flag("improveGrammar", false));
    correctSpelling.setInitialValue(stored.flag("correctSpelling", true));
    correctGrammar.setInitialValue(stored.flag("correctGrammar", false));
    correctContext.setInitialValue(stored.flag("correctContext", true));
    // The stored text is kept beside the converted one because the engine choice later needs to
    // know what was really stored. A missing method and "Apple Speech" load as "Relvane"; other
    // text is kept as it is, even if it names no engine.
    const auto storedMethod = stored.text("transcriptionMethod");
    transcriptionMethod.setInitialValue(!storedMethod || *storedMethod == TranscriptionMethod::appleSpeech
                                            ? std::string(TranscriptionMethod::relvane)
                                            : *storedMethod);
    liveHotkey.setInitialValue(stored.text("liveHotkey", defaultLiveHotkey));
    selectedTranscriptionModel.setInitialValue(stored.text("selectedTranscriptionModel", defaultTranscriptionModel));

    LocalEngineCatalog::installSeedIfMissing();
    // The loaded value is the id of the engine the catalogue returns, not the stored text, so the
    // two can differ. The seed is installed first to give this lookup a catalogue to read.
    selectedLocalEngine.setInitialValue(LocalEngineCatalog::engine(stored.text("selectedLocalEngine")).id);

    loadRemainingSettings(stored, storedMethod, secrets);
}

void SettingsStore::loadRemainingSettings(const StoredValues& stored, const std::optional<std::string>& storedMethod,
                                          const Keychain::Answers& secrets) {
    localModelSize.setInitialValue(
        enumFromStored<LocalModelSize>(stored.text("localModelSize")).value_or(LocalModelSize::turbo));
    localEngineAdapter.setInitialValue(localEngineAdapterFromStoredValue(stored.text("localEngineAdapter", "")));
    localModelState.setInitialValue(LocalModelDownloadState::notInstalled());
    selectedInputDeviceID.setInitialValue(stored.text("selectedInputDeviceID", AudioInputDevice::systemDefaultID));
    const auto preset = stored.text("proCloudPreset");
    // Two stored texts select maximum accuracy, "max_accuracy" and the differently worded "Best
    // Accuracy". A missing value equals neither and gives the balanced preset.
    proCloudPreset.setInitialValue(preset == "max_accuracy" || preset == "Best Accuracy" ? CloudPreset::maxAccuracy
                                                                                         : CloudPreset::balanced);
    agentTrustPolicy.setInitialValue(stored.text("agentTrustPolicy") == "auto-apply" ? AgentTrustPolicy::autoAddWithUndo
                                                                                     : AgentTrustPolicy::ask);
    skipReplacementsInTerminals.setInitialValue(stored.flag("skipReplacementsInTerminals"));

    std::vector<PendingRuleSuggestion> suggestions;
    if (auto bytes = stored.data("pendingRuleSuggestions")) {
        try {
            // The list is assigned only after all of it has decoded, so one bad element leaves it
            // empty, not cut short.
            suggestions = pendingRuleSuggestionsFromJson(platform::parseJson(*bytes));
        } catch (const std::exception&) {
            // Undecodable: an empty list; the stored data stays until the next write.
        }
    }
    pendingSuggestions.setInitialValue(std::move(suggestions));

    // A stored folder is taken as written, without being created here. The default folder is
    // created at once but its path is not stored, so it is worked out again at each start until a
    // folder is set.
    if (auto folder = stored.text("recordingsDirectoryPath")) {
        recordingsDirectoryPath.setInitialValue(*folder);
    } else {
        auto recordings = AppDirectories::appSupportDirectory() / "Recordings";
        AppDirectories::ensureDirectoryExists(recordings);
        recordingsDirectoryPath.setInitialValue(recordings.string());
    }
    recordingsRetentionEnabled.setInitialValue(stored.flag("recordingsRetentionEnabled"));
    const auto days = stored.integer("recordingsRetentionDays");
    // A missing key, 0 and negative numbers all become 30 days; 1 is the smallest value kept.
    recordingsRetentionDays.setInitialValue(days >= 1 ? days : 30);

    // Provider and model are passed as optionals because the catalogue may fill only what was
    // never stored.
    loadGatewaySettings(stored.text("relvaneTranscriptionProvider"), stored.text("relvaneTranscriptionModel"));
    // The environment variable counts only when no token is found at all. A token stored as empty
    // text stays empty and is not replaced by it.
    relvaneAccessToken.setInitialValue(
        loadSecret(KeychainAccount::relvaneAccessToken, secrets, stored.all())
            .value_or(dependencies_.environment->value("PARVOX_RELVANE_JWT").value_or("")));

    enableLocalFallback.setInitialValue(stored.flag("enableLocalFallback", true));
    const double timeout = stored.number("fallbackTimeoutSeconds");
    // Zero stands for "not set" and becomes 15 seconds; other values, such as 2.5, load unchanged.
    fallbackTimeoutSeconds.setInitialValue(timeout != 0 ? timeout : 15);
    enableDualMode.setInitialValue(stored.flag("enableDualMode", true));
    const auto storedMode = stored.text("fallbackMode");
    fallbackMode.setInitialValue(
        storedMode && isFallbackMode(*storedMode) ? *storedMode : std::string(FallbackMode::adaptiveDualMode));

    std::vector<Replacement> rules;
    if (auto bytes = stored.data("textReplacements")) {
        try {
            JSONDecoder decoder;
            rules = replacementsFromJson(decoder.parse(*bytes), decoder);
        } catch (const std::exception&) {
            // Undecodable: an empty list; the stored data stays until the next write.
        }
    }
    replacements.setInitialValue(std::move(rules));
    cleanDictationDisfluencies.setInitialValue(stored.flag(DictationTextFilter::defaultsKey));
    vocabulary.setInitialValue(stored.text(PersonalVocabulary::defaultsKey, ""));
    const auto threshold = stored.integer("dualModeRecoveryThreshold");
    dualModeRecoveryThreshold.setInitialValue(threshold >= 1 ? threshold : 3);

    // Last: it needs the method and the fallback mode as they were stored.
    // A method that names a local engine sends every take there, whatever
    // choice was stored before it (the tool stores the method alone), so the
    // choice the settings show is that engine's.
    if (storedMethod && TranscriptionMethod::namesLocalEngine(*storedMethod)) {
        // For example, a stored method "mlx" together with a stored choice "proCloud" loads as
        // `thisMac`.
        engineChoice.setInitialValue(EngineChoice::thisMac);
    } else if (auto choice = enumFromStored<EngineChoice>(stored.text("engineChoice"))) {
        engineChoice.setInitialValue(*choice);
    } else if (storedMode == FallbackMode::localOnly) {
        // Reached only without a usable stored choice. The test uses the stored mode, not the
        // loaded one, which may already be a default.
        engineChoice.setInitialValue(EngineChoice::thisMac);
    } else {
        engineChoice.setInitialValue(EngineChoice::proCloud);
    }
}

void SettingsStore::loadGatewaySettings(std::optional<std::string> provider, std::optional<std::string> model) {
    // The catalogue is read (and its seed written) whatever is stored.
    const auto catalog = readCloudCatalog();
    // The provider is settled first, in the order stored value, catalogue default, "groq", because
    // the model's default is looked up under it.
    if (!provider && catalog && !catalog->defaultProvider.empty()) provider = catalog->defaultProvider;
    relvaneProvider.setInitialValue(provider.value_or("groq"));
    if (!model && catalog) {
        auto it = std::find_if(catalog->providers.begin(), catalog->providers.end(),
                               [&](const auto& p) { return p.id == relvaneProvider.get(); });
        // The first model listed for the provider acts as its default. A provider the catalogue
        // does not know, or one without models, leaves the model to the built-in name. A stored
        // model is kept without being compared with the provider's list.
        if (it != catalog->providers.end() && !it->models.empty()) model = it->models.front().id;
    }
    relvaneModel.setInitialValue(model.value_or(defaultTranscriptionModel));
}

void SettingsStore::correctAfterLoading() {
    // The hosted model must be one the hosted service offers.
    const auto models = ModelManager::shared().transcriptionModelsForService("Groq");
    const bool offered = std::any_of(models.begin(), models.end(),
                                     [&](const auto& m) { return m.id == selectedTranscriptionModel.get(); });
    if (!offered) {
        // An acknowledged choice is undone here: say so, naming what was stored.
        Logger::log("Stored hosted model " + storedValueForLog(selectedTranscriptionModel.get()) +
                        " is not offered by the hosted service; reset to " + defaultTranscriptionModel,
                    Logger::Level::warn);
        selectedTranscriptionModel = defaultTranscriptionModel;
        // The replacement is also written to the defaults directly, so the next start reads this
        // model instead of the rejected one.
        defaults_.set("selectedTranscriptionModel", defaultTranscriptionModel);
    }

    seedAPIKeys();

    localModelState = LocalModelDownloadState::notInstalled();

    detectLocalCLI();
    // Needs the loaded microphone id, which it compares with the devices present now and resets to
    // the system default if that device is gone.
    refreshAudioInputs();
    syncLaunchAtLoginStatus();
    // Depends on the replacement rules having been loaded: with none, no migration text is set.
    detectLegacyMigrationBannerIfNeeded();
}

}  // namespace sayloom
