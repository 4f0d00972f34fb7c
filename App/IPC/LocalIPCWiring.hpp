#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Base/DispatchQueue.hpp"
#include "Base/Signal.hpp"
#include "IPC/LocalIPCServer.hpp"
#include "Settings/AgentTrustPolicy.hpp"
#include "Settings/EngineChoice.hpp"

namespace sayloom {

class SettingsStore;

/// The two settings that IPC answers read on the client queue (the agent
/// proposal policy and the engine choice), copied under a lock as the settings
/// store changes them, so that reading them never waits for the main queue.
class IPCSettingsMirror {
public:
    /// Main queue: copies the store's current values and follows its changes
    /// for as long as the mirror lives. The store must outlive the mirror.
    static std::shared_ptr<IPCSettingsMirror> follow(SettingsStore& settings);
    /// A fixed copy, for a program without a settings store.
    static std::shared_ptr<IPCSettingsMirror> fixed(AgentProposalPolicy policy, EngineChoice engine);

    /// Any thread; the value the settings store held at its last change.
    AgentProposalPolicy agentPolicy() const;
    EngineChoice engineChoice() const;

private:
    IPCSettingsMirror(AgentProposalPolicy policy, EngineChoice engine) : policy_(policy), engine_(engine) {}

    mutable std::mutex lock_;
    AgentProposalPolicy policy_;
    EngineChoice engine_;
    platform::Signal<const AgentTrustPolicy&>::Connection policyConnection_;
    platform::Signal<const EngineChoice&>::Connection engineConnection_;
};

/// What the IPC closures ask of the application. Every method runs on the
/// main queue, in a block the closures queued there; none is ever awaited.
class LocalIPCApplication {
public:
    virtual ~LocalIPCApplication() = default;
    /// Copies the dictionary document into the settings store.
    virtual void syncSettingsStore(const DictionaryDocument& document) = 0;
    /// Announces a proposal that the dictionary queued or applied.
    virtual void postAgentProposalNotification(const ProposalOutcome& outcome) = 0;
    /// Selects the local engine, and the model size `model` names when given.
    virtual void setUpLocalEngine(const std::optional<std::string>& model) = 0;
    /// Starts a re-transcription of the recording with the engine.
    virtual void reprocess(const std::filesystem::path& recording, EngineChoice engine) = 0;
};

/// The application's closures for its IPC server: each answers on the client
/// queue at once and hands its follow-up to the main queue without waiting
/// for it. Every closure holds the application weakly: once it is gone the
/// follow-ups do nothing, the policy is "ask", and "setup.local" and
/// "reprocess" answer "unavailable".
struct LocalIPCWiring {
    LocalIPCWiring() = delete;

    struct Options {
        std::weak_ptr<LocalIPCApplication> application = {};
        /// The store whose document the follow-ups copy.
        std::shared_ptr<DictionaryStore> dictionaryStore = nullptr;
        std::shared_ptr<const IPCSettingsMirror> settings = nullptr;
        /// Where the follow-ups run; the application passes `MainQueue::shared()`.
        platform::Executor* mainQueue = nullptr;
        /// The recordings folder, searched for the newest recording.
        std::filesystem::path recordingsDirectory = {};
    };

    static LocalIPCServer::Handlers makeHandlers(Options options);

    /// The engine a "reprocess" word selects, lower-cased: "local" and
    /// "thismac" this computer, "cloud" and "pro" the cloud; nothing otherwise.
    static std::optional<EngineChoice> engineFromWord(const std::string& word);

    /// Main queue: what "setup.local" does to the settings. A model word is
    /// resolved as the on-device models are ("turbo", "base", "large", the full
    /// ids, any case; empty text is the turbo model) and selects the first size
    /// that resolves the same; a word no size matches leaves the size as it was.
    /// Then selects this computer as the engine, which the settings store may
    /// refuse on this processor; a refusal is logged as a warning.
    static void setUpLocalEngine(SettingsStore& settings, const std::optional<std::string>& model);
};

}  // namespace sayloom
