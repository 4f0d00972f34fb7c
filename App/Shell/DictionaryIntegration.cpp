/*
 * Keeps the settings store's dictionary fields a copy of the dictionary store's document and turns
 * requests from the windows into calls on the services behind them. The document reaches the
 * settings by two paths: directly after a change made here, and through the store's change
 * callback, which queues a copy on the main queue. Both paths share one flag, so a copy or change
 * that begins while another is running does nothing. Installations work on the global queue with
 * captured copies of their paths and hand their results back on the main queue.
 */
#include "Shell/DictionaryIntegration.hpp"

#include <any>

#include "Base/ThreadChecks.hpp"
#include "History/TranscriptionEntry.hpp"
#include "JSON/ParserMessage.hpp"
#include "Local/OnDeviceWhisperTranscriber.hpp"
#include "Logging/Logger.hpp"
#include "Settings/SettingsStore.hpp"
#include "Shell/CommandLineToolInstaller.hpp"
#include "Skill/SkillInstaller.hpp"
#include "Support/AppDirectories.hpp"

namespace sayloom {

namespace {

// The pointer form of `any_cast` gives null for a value of another type instead of throwing, so a
// missing key and a value that is not a `std::string` look the same to the caller. The result
// points into `info` and is valid only as long as that map is.
const std::string* stringIn(const platform::Notification::UserInfo& info, const char* key) {
    auto found = info.find(key);
    return found == info.end() ? nullptr : std::any_cast<std::string>(&found->second);
}

// Joins the terms with line breaks and puts none at the end: "alpha" and "beta" give
// "alpha\nbeta", and an empty list gives an empty text. A break is added only once `out` holds
// something, so an empty term at the front leaves no blank line.
std::string vocabularyLines(const std::vector<std::string>& terms) {
    std::string out;
    for (const auto& term : terms) out += (out.empty() ? "" : "\n") + term;
    return out;
}

}  // namespace

// The constructor is private, which rules out `std::make_shared`. Shared ownership is required,
// because the setup methods hand out `weak_from_this()`, which is empty for an object that no
// `shared_ptr` owns.
std::shared_ptr<DictionaryIntegration> DictionaryIntegration::make(Options options) {
    return std::shared_ptr<DictionaryIntegration>(new DictionaryIntegration(std::move(options)));
}

// Neither tests nor sets the syncing flag: both callers hold it while this runs. Call it only
// under that flag, or a request raised by one of these assignments could start a change in the
// middle of the copy.
void DictionaryIntegration::copyIntoSettingsStore(const DictionaryDocument& document) {
    auto& settings = *options_.settings;
    settings.replacements = document.replacements;
    settings.vocabulary = vocabularyLines(document.vocabulary);
    // The list is built completely before it is assigned, so the settings store gets the new
    // suggestions in one step. A suggestion without a reason gets an empty text.
    std::vector<PendingRuleSuggestion> pending;
    for (const auto& s : document.pendingSuggestions)
        pending.push_back({.id = s.id,
                           .match = s.match,
                           .replacement = s.replacement,
                           .preserveCase = s.preserveCase,
                           .reason = s.reason.value_or(""),
                           .source = s.source,
                           .proposedAt = s.proposedAt});
    settings.pendingSuggestions = std::move(pending);
}

void DictionaryIntegration::syncSettingsStore(const DictionaryDocument& document) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // A plain bool is enough here because the flag is touched on the main thread only. It guards
    // against re-entry, not against other threads: a nested call returns without copying, and the
    // copy already running carries on with its own document.
    if (isSyncingDictionary_) return;
    isSyncingDictionary_ = true;
    copyIntoSettingsStore(document);
    isSyncingDictionary_ = false;
}

// Runs `body` before returning, so callers may capture locals and arguments by reference. When
// `body` throws a `std::exception`, the copy is skipped and the error ends here, without reaching
// the window that asked.
void DictionaryIntegration::performDictionaryMutation(const std::function<void()>& body) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (isSyncingDictionary_) return;
    isSyncingDictionary_ = true;
    try {
        body();
        // Copied at once rather than left to the queued change callback, so the settings already
        // show the new document when this method returns. `syncSettingsStore` could not be used
        // here: the flag is set, and it would return without copying.
        copyIntoSettingsStore(options_.dictionaryStore->document());
    } catch (const std::exception& error) {
        Logger::log(std::string("DictionaryStore mutation failed: ") + error.what(), Logger::Level::warn);
    }
    // Reached after success and after a caught failure alike. If the flag stayed set, every later
    // copy and change would be ignored.
    isSyncingDictionary_ = false;
}

void DictionaryIntegration::setupDictionaryIntegration() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    auto& store = *options_.dictionaryStore;
    // An unreadable file leaves the lists empty and refuses every change:
    // the user learns why from this line, not from an empty dictionary.
    // The reader's account, without the file's own bytes that it may quote.
    if (const auto error = store.lastLoadError())
        Logger::log("Cannot read the dictionary " + store.fileURL().string() + ": " +
                        json_text::withoutQuotedInput(*error) +
                        "; it is kept as it is and changes are refused until it is repaired",
                    Logger::Level::warn);
    syncSettingsStore(store.document());
    // The summary is written only when at least one rule was imported. One rule gives "Imported 1
    // replacement & settings from v1", three give "Imported 3 replacements & settings from v1".
    if (store.didMigrateFromV1() && store.migratedRulesCount() > 0) {
        const int count = store.migratedRulesCount();
        options_.settings->legacyMigrationSummary =
            "Imported " + std::to_string(count) + " replacement" + (count == 1 ? "" : "s") + " & settings from v1";
    }
    std::weak_ptr<DictionaryIntegration> weakSelf = weak_from_this();
    auto* mainQueue = options_.mainQueue;
    // Always a hop, also from the main thread: the copy runs after the change
    // that caused it has finished.
    store.setOnChange([weakSelf, mainQueue](const DictionaryDocument& document) {
        // The queued closure owns a copy of the document, since the reference may not last beyond
        // the callback. The weak pointer is locked only when the closure runs on the main queue,
        // so a pending copy does not keep this object alive.
        mainQueue->async([weakSelf, document] {
            if (auto self = weakSelf.lock()) self->syncSettingsStore(document);
        });
    });
    auto& center = *options_.notificationCenter;
    // The observations are kept in a member, so they last as long as this object. Delivery is
    // asked for on the main queue, which the handlers need because a change asserts the main
    // thread.
    integrationObservers_.push_back(center.addObserver(SettingsStore::addReplacementFromHistoryNotification, mainQueue,
                                                       [weakSelf](const platform::Notification& n) {
                                                           if (auto self = weakSelf.lock())
                                                               self->addReplacementFromHistory(n);
                                                       }));
    integrationObservers_.push_back(center.addObserver(SettingsStore::reprocessFromHistoryNotification, mainQueue,
                                                       [weakSelf](const platform::Notification& n) {
                                                           if (auto self = weakSelf.lock())
                                                               self->reprocessFromHistory(n);
                                                       }));
}

void DictionaryIntegration::addReplacementFromHistory(const platform::Notification& notification) {
    const auto* match = stringIn(notification.userInfo, "match");
    const auto* replacement = stringIn(notification.userInfo, "replacement");
    // Both texts are required; a notification that lacks one, or carries it under another type, is
    // ignored without a log line.
    if (!match || !replacement) return;
    auto store = options_.dictionaryStore;
    performDictionaryMutation([&] {
        store->addManualReplacement(*match, *replacement,
                                    {.source = "history",
                                     .reason = "Added from Transcription History",
                                     .approvedBy = "user",
                                     .addToVocabulary = true});
    });
}

void DictionaryIntegration::reprocessFromHistory(const platform::Notification& notification) {
    // The entry must have been posted by value as a `TranscriptionEntry`; anything else gives
    // null. The request is also dropped when the entry has no audio file, the engine text is
    // missing or names no known engine, or no `reprocess` function was supplied.
    const auto* entry = std::any_cast<TranscriptionEntry>(&notification.object);
    const auto* engineText = stringIn(notification.userInfo, "engine");
    if (!entry || !entry->audioFilePath || !engineText) return;
    auto engine = fromRawValue<EngineChoice>(*engineText);
    if (!engine || !options_.reprocess) return;
    options_.reprocess(*entry->audioFilePath, *engine);
}

void DictionaryIntegration::setupSettingsStoreIntegrations() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    auto& settings = *options_.settings;
    std::weak_ptr<DictionaryIntegration> weakSelf = weak_from_this();
    auto store = options_.dictionaryStore;
    // A dictionary change requested by a window.
    auto change = [weakSelf](std::function<void()> body) {
        if (auto self = weakSelf.lock()) self->performDictionaryMutation(body);
    };
    settings.onApprovePendingRule = [change, store](const PendingRuleSuggestion& s) {
        change([&] { store->approveSuggestion(s.id, "user"); });
    };
    settings.onDismissPendingRule = [change, store](const PendingRuleSuggestion& s) {
        change([&] { store->dismissSuggestion(s.id); });
    };
    settings.onApproveAllPendingRules = [change, store] { change([&] { store->approveAllSuggestions("user"); }); };
    settings.onDismissAllPendingRules = [change, store] { change([&] { store->dismissAllSuggestions(); }); };
    settings.onAddReplacementRule = [change, store, weakSelf](const Replacement& rule) {
        auto self = weakSelf.lock();
        // Looked up before the change: a replacement that is already a vocabulary term is passed
        // on with `addToVocabulary` set, any other with it cleared. This overrides whatever the
        // options derived from the rule held.
        const bool toVocabulary = self && self->options_.settings->containsVocabularyTerm(rule.replacement);
        auto options = manualReplacementOptionsKeeping(rule);
        options.addToVocabulary = toVocabulary;
        change([&] { store->addManualReplacement(rule.match, rule.replacement, options); });
    };
    settings.onRemoveReplacementRule = [change, store](const Replacement& rule) {
        change([&] { store->removeReplacement(rule.id); });
    };
    settings.onAddVocabularyTerm = [change, store](const std::string& term) {
        change([&] { store->addVocabularyTerms({term}); });
    };
    settings.onRemoveVocabularyTerm = [change, store](const std::string& term) {
        change([&] { store->removeVocabularyTerm(term); });
    };

    auto* mainQueue = options_.mainQueue;
    const auto home = options_.homeDirectory;
    const auto tool = options_.toolPath;
    // Captures the queue and copies of the paths but not this object, so an installation under way
    // finishes and reports even if the object is destroyed meanwhile. The completion must be
    // callable from the main queue.
    settings.onInstallCLI = [mainQueue, home, tool](std::function<void(SettingsResult<std::string>)> completion) {
        platform::DispatchQueue::global().async([=] {
            auto installed = CommandLineToolInstaller::install({.homeDirectory = home, .toolPath = tool});
            // The empty text is only a starting value; one of the two branches below replaces it,
            // as the outcome is either the installed path or an error.
            SettingsResult<std::string> result = std::string();
            if (auto* path = std::get_if<std::string>(&installed))
                result = *path;
            else {
                const auto& error = std::get<CommandLineToolInstallError>(installed);
                result = SettingsError{error.errorDomain(), error.code(), error.description()};
            }
            mainQueue->async([completion, result] { completion(result); });
        });
    };
    settings.onInstallAgentSkills = [mainQueue, home](std::vector<AgentHarnessTarget> targets,
                                                      std::function<void(SettingsResult<int>)> completion) {
        platform::DispatchQueue::global().async([=] {
            std::vector<SkillTarget> skills;
            // Targets are matched by position: the enum value is the index into
            // `SkillTarget::allCases()`, so value 1 takes the second case. The two orders must
            // stay the same and the list must cover every enum value, or skills go to the wrong
            // place or the index runs past the end.
            for (auto target : targets) skills.push_back(SkillTarget::allCases()[static_cast<std::size_t>(target)]);
            SettingsResult<int> result = 0;
            try {
                // The number reported is how many items `install` returned, not how many targets
                // were requested.
                result = static_cast<int>(SkillInstaller(home).install(skills).size());
            } catch (const SkillInstallerError& error) {
                result = SettingsError{"SkillInstallerError", 0, error.description()};
            }
            mainQueue->async([completion, result] { completion(result); });
        });
    };
    // The on-device engines need a processor this platform never has: every
    // request fails at once, on the main queue, without progress.
    settings.onDownloadLocalModel = [mainQueue](LocalModelSize, SettingsStore::DownloadProgress,
                                                std::function<void(SettingsResult<std::string>)> completion) {
        const OnDeviceWhisperTranscriberError error(OnDeviceWhisperTranscriberError::Kind::unsupportedHardware);
        SettingsResult<std::string> result = SettingsError{"OnDeviceWhisperTranscriberError", 0, error.description()};
        mainQueue->async([completion, result] { completion(result); });
    };
    // No download is ever started, so there is nothing to cancel; the callback is still set so
    // that it can be called.
    settings.onCancelLocalModelDownload = [] {};
    settings.onReprocessAudioWithEngine = [weakSelf](std::optional<std::filesystem::path> url, EngineChoice engine) {
        auto self = weakSelf.lock();
        if (!self) return;
        // Without a path the newest recording is taken: one entry is requested from the recordings
        // folder, and an empty result ends the request silently.
        if (!url) {
            auto latest = AppDirectories::latestRecordings(self->options_.recordingsDirectory, 1);
            if (latest.empty()) return;
            url = latest.front().url;
        }
        if (self->options_.reprocess) self->options_.reprocess(*url, engine);
    };
}

}  // namespace sayloom
