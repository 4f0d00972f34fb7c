#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/NotificationCenter.hpp"
#include "Dictionary/DictionaryStore.hpp"
#include "Settings/EngineChoice.hpp"

namespace sayloom {

class SettingsStore;

/// Keeps the settings store's copy of the dictionary (its rules, vocabulary
/// and pending suggestions) in step with the dictionary file, whichever
/// process or thread changed it, and carries the windows' requests (rules,
/// vocabulary, proposals, tool and skill installation, model download,
/// re-transcription) to the parts that serve them.
///
/// Threads: a main-queue object. Every method runs on the main queue; the
/// store's change callback may come on any thread and only queues a copy
/// there. Installation work runs on the global queue and reports back on the
/// main queue. Closures hold this object weakly and do nothing once it is gone.
class DictionaryIntegration : public std::enable_shared_from_this<DictionaryIntegration> {
public:
    struct Options {
        /// Must outlive this object.
        SettingsStore* settings = nullptr;
        std::shared_ptr<DictionaryStore> dictionaryStore = nullptr;
        /// Where the history window posts its two requests; must outlive this.
        platform::NotificationCenter* notificationCenter = nullptr;
        /// The application passes `MainQueue::shared()`.
        platform::Executor* mainQueue = nullptr;
        /// Starts a re-transcription (main queue); empty until the pipeline exists.
        std::function<void(const std::filesystem::path& recording, EngineChoice engine)> reprocess = {};
        /// The recordings folder, searched for the newest recording.
        std::filesystem::path recordingsDirectory = {};
        /// The home folder under which the tool's links and the skills go.
        std::filesystem::path homeDirectory = {};
        /// The command-line tool the links point at.
        std::filesystem::path toolPath = {};
    };

    static std::shared_ptr<DictionaryIntegration> make(Options options);
    DictionaryIntegration(const DictionaryIntegration&) = delete;
    DictionaryIntegration& operator=(const DictionaryIntegration&) = delete;

    /// Copies the document in, records the older storage's import summary,
    /// follows the store's changes and observes the history window's requests.
    void setupDictionaryIntegration();
    /// Installs the settings store's action callbacks.
    void setupSettingsStoreIntegrations();

    /// Assigns rules, vocabulary (one term a line) and pending suggestions, in
    /// this order; nothing while a copy or a change is already running.
    void syncSettingsStore(const DictionaryDocument& document);
    /// Runs one dictionary change, then copies the document in; nothing while
    /// a copy or change runs. A failure is one warning line and leaves the
    /// settings store as it was.
    void performDictionaryMutation(const std::function<void()>& body);

private:
    explicit DictionaryIntegration(Options options) : options_(std::move(options)) {}

    void copyIntoSettingsStore(const DictionaryDocument& document);
    void addReplacementFromHistory(const platform::Notification& notification);
    void reprocessFromHistory(const platform::Notification& notification);

    Options options_;
    bool isSyncingDictionary_ = false;
    std::vector<platform::NotificationCenter::Observation> integrationObservers_;
};

}  // namespace sayloom
