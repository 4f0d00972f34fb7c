/*
 * Connects the IPC server's handlers to the settings, the dictionary and the application. A
 * handler answers at once from what it can read without the main queue, such as the settings
 * mirror or a file's status, and leaves the rest to a block queued there. The handlers share one
 * constant options block, in which the application is held weakly and locked again when a queued
 * block runs. The mirror has to exist before the handlers are made, because they read the policy
 * and the default engine through it.
 */
#include "IPC/LocalIPCWiring.hpp"

#include <utility>

#include "Base/FileIO.hpp"
#include "Base/SystemInformation.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"
#include "Local/OnDeviceWhisperModelVariant.hpp"
#include "Logging/Logger.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppDirectories.hpp"

namespace sayloom {

namespace {

// Any policy other than `autoAddWithUndo` becomes `ask`, so a policy value added later asks until
// it gets its own case here.
AgentProposalPolicy proposalPolicy(AgentTrustPolicy policy) {
    return policy == AgentTrustPolicy::autoAddWithUndo ? AgentProposalPolicy::autoApply : AgentProposalPolicy::ask;
}

IPCErrorPayload unavailable() { return {"unavailable", "App unavailable."}; }

}  // namespace

std::shared_ptr<IPCSettingsMirror> IPCSettingsMirror::follow(SettingsStore& settings) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // The constructor is private, so `std::make_shared` cannot reach it and the object is made
    // with `new`.
    std::shared_ptr<IPCSettingsMirror> mirror(
        new IPCSettingsMirror(proposalPolicy(settings.agentTrustPolicy.get()), settings.engineChoice.get()));
    // The sinks capture a plain pointer because a shared one would form a cycle: the mirror holds
    // the connections, and they would hold the mirror. The connections are the last members of the
    // class, so they are destroyed first, while the lock and the values the sinks write still
    // exist.
    auto* raw = mirror.get();
    mirror->policyConnection_ = settings.agentTrustPolicy.sink([raw](const AgentTrustPolicy& policy) {
        std::lock_guard lock(raw->lock_);
        raw->policy_ = proposalPolicy(policy);
    });
    mirror->engineConnection_ = settings.engineChoice.sink([raw](const EngineChoice& engine) {
        std::lock_guard lock(raw->lock_);
        raw->engine_ = engine;
    });
    return mirror;
}

std::shared_ptr<IPCSettingsMirror> IPCSettingsMirror::fixed(AgentProposalPolicy policy, EngineChoice engine) {
    return std::shared_ptr<IPCSettingsMirror>(new IPCSettingsMirror(policy, engine));
}

AgentProposalPolicy IPCSettingsMirror::agentPolicy() const {
    std::lock_guard lock(lock_);
    return policy_;
}

EngineChoice IPCSettingsMirror::engineChoice() const {
    std::lock_guard lock(lock_);
    return engine_;
}

// The whole word must match once lower-cased: "ThisMac" becomes "thismac" and gives `thisMac`,
// while " local" with its leading space gives nothing.
std::optional<EngineChoice> LocalIPCWiring::engineFromWord(const std::string& word) {
    // No on-device speech engine component runs on this platform, so its name
    // is no third word for this computer.
    const auto lowered = platform::unicode::lowercased(word);
    if (lowered == "local" || lowered == "thismac") return EngineChoice::thisMac;
    if (lowered == "cloud" || lowered == "pro") return EngineChoice::proCloud;
    return std::nullopt;
}

void LocalIPCWiring::setUpLocalEngine(SettingsStore& settings, const std::optional<std::string>& model) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (model) {
        // Sizes are compared by the variant they resolve to and not by their text, so different
        // words for one model select the same size.
        const auto wanted = OnDeviceWhisperModelVariant::resolve(*model);
        for (auto size : allCases<LocalModelSize>()) {
            if (OnDeviceWhisperModelVariant::resolve(rawValue(size)) != wanted) continue;
            settings.localModelSize = size;
            break;
        }
    }
    // The size is set before the engine, so code that reacts to the engine change already reads
    // the new size.
    settings.selectEngineChoice(EngineChoice::thisMac);
    // The store leaves the engine as it was where no local engine runs; the
    // caller was told the setup started, so the log says why nothing did.
    if (settings.engineChoice.get() != EngineChoice::thisMac)
        Logger::log("Local engine setup refused: no local engine runs on this processor (" +
                        platform::kernelIdentity().machine + "); the engine stays " +
                        std::string(rawValue(settings.engineChoice.get())) + ".",
                    Logger::Level::warn);
}

LocalIPCServer::Handlers LocalIPCWiring::makeHandlers(Options options) {
    // `settings`, `dictionaryStore` and `mainQueue` are used without a null check, so the caller
    // must set all three. The queue is a plain pointer and must outlive every handler and queued
    // block.
    auto shared = std::make_shared<const Options>(std::move(options));
    LocalIPCServer::Handlers handlers;

    handlers.agentPolicyProvider = [shared] {
        if (shared->application.expired()) return AgentProposalPolicy::ask;
        return shared->settings->agentPolicy();
    };

    // Copies the document into the settings store, then runs `then`, on the
    // main queue; nothing when the application is gone by then.
    auto followUp = [shared](std::function<void(LocalIPCApplication&)> then) {
        // The application is locked inside the block, since it may go away between queueing and
        // running; the strong pointer then keeps it alive until the block ends.
        shared->mainQueue->async([shared, then = std::move(then)] {
            auto application = shared->application.lock();
            if (!application) return;
            // The document is read when the block runs, not when it was queued, so after several
            // quick changes even the first block copies the newest state.
            application->syncSettingsStore(shared->dictionaryStore->document());
            if (then) then(*application);
        });
    };
    // The outcome is captured by value because the reference ends with the call. The store is
    // synced before the notification is posted.
    handlers.onProposalOutcome = [followUp](const ProposalOutcome& outcome) {
        followUp([outcome](LocalIPCApplication& application) { application.postAgentProposalNotification(outcome); });
    };
    // The arguments of these four handlers are ignored because the whole document is copied
    // anyway; `nullptr` gives an empty function, which the follow-up skips.
    handlers.onRuleApproved = [followUp](const std::vector<Replacement>&) { followUp(nullptr); };
    handlers.onRuleRemoved = [followUp](const std::vector<Replacement>&) { followUp(nullptr); };
    handlers.onVocabularyAdded = [followUp](const std::vector<std::string>&) { followUp(nullptr); };
    handlers.onVocabularyRemoved = [followUp](const std::string&, bool) { followUp(nullptr); };

    // "started" means only that the setup was queued; a refusal by the settings store comes later
    // and reaches the log, not the caller.
    handlers.onSetupLocal = [shared](const std::optional<std::string>& model) -> IPCResult<JSONValue::Object> {
        if (shared->application.expired()) return unavailable();
        shared->mainQueue->async([shared, model] {
            if (auto application = shared->application.lock()) application->setUpLocalEngine(model);
        });
        return JSONValue::Object{{"started", true}, {"engine", "local"}};
    };

    handlers.onReprocess = [shared](const std::optional<std::string>& target,
                                    const std::optional<std::string>& engine) -> IPCResult<JSONValue::Object> {
        if (shared->application.expired()) return unavailable();
        std::optional<std::filesystem::path> recording;
        // No target, an empty one and "last" all mean the newest recording. If the folder has
        // none, `recording` stays empty and the check below answers "recording_not_found".
        if (!target || target->empty() || *target == "last") {
            auto latest = AppDirectories::latestRecordings(shared->recordingsDirectory, 1);
            if (!latest.empty()) recording = latest.front().url;
        } else {
            recording = std::filesystem::path(*target);  // as received: relative to the current folder, no "~"
        }
        // Only a regular file counts, told by its status, which opens nothing
        // (a FIFO would block whoever opened it).
        const auto status = recording ? platform::fileStatus(*recording) : std::nullopt;
        if (!status || status->type != platform::FileStatus::Type::regular)
            return IPCErrorPayload("recording_not_found", "No recording found to reprocess.");
        // The mirrored setting is the default and a given word overrides it. An unknown word is an
        // error and does not fall back to the setting. The recording was checked first, so a
        // request wrong in both answers "recording_not_found".
        EngineChoice choice = shared->settings->engineChoice();
        if (engine) {
            auto chosen = engineFromWord(*engine);
            if (!chosen)
                return IPCErrorPayload("invalid_engine",
                                       "Invalid engine '" + *engine + "'. Expected 'local' or 'cloud'.");
            choice = *chosen;
        }
        // File and engine are fixed here, so a settings change before the block runs does not
        // alter what the reply reports.
        shared->mainQueue->async([shared, file = *recording, choice] {
            if (auto application = shared->application.lock()) application->reprocess(file, choice);
        });
        return JSONValue::Object{
            {"started", true}, {"file", recording->string()}, {"engine", std::string(rawValue(choice))}};
    };
    return handlers;
}

}  // namespace sayloom
