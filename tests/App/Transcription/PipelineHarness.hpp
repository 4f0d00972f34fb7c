#pragma once

// What the pipeline tests share: a private home with its settings, history,
// feature flags and offline queue; time that moves only when told; a loopback
// cloud whose every answer the test releases when it chooses; a stand-in for
// the whole-file MLX engine (the real one refuses off Apple silicon) that
// succeeds, fails or waits when told; and an orchestrator over all of them
// whose callbacks are recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "DetachedSettingsStore.hpp"
#include "DispatchHarness.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "LogLines.hpp"
#include "LoopbackHttpServer.hpp"
#include "MemorySecretStore.hpp"
#include "OfflineQueue/OfflineTranscriptionQueue.hpp"
#include "Security/Keychain.hpp"
#include "Settings/FeatureFlags.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Transcription/ClipboardManager.hpp"
#include "Transcription/TranscriptionOrchestrator.hpp"

namespace sayloom::test {

/// The loopback cloud: every request waits until the test releases an answer
/// (or was told to answer at once), so that the cloud's timing is the test's.
class PipelineCloud {
public:
    PipelineCloud()
        : server_([this](const LoopbackHttpServer::Request&) {
              std::unique_lock lock(mutex_);
              ++waiting_;
              changed_.notify_all();
              // A safety net for a broken test, not a measurement.
              changed_.wait_for(lock, std::chrono::seconds(60), [this] { return !answers_.empty() || immediate_; });
              --waiting_;
              if (answers_.empty()) return immediate_ ? *immediate_ : LoopbackHttpServer::Reply{.status = 599};
              auto reply = answers_.front();
              answers_.pop_front();
              return reply;
          }) {}

    ~PipelineCloud() {
        {
            std::lock_guard lock(mutex_);
            immediate_ = LoopbackHttpServer::Reply{.status = 599};
        }
        changed_.notify_all();
    }

    static LoopbackHttpServer::Reply text(const std::string& text) {
        return {.headers = {{"Content-Type", "application/json"}}, .body = R"({"text":")" + text + R"("})"};
    }
    /// A refusal that neither cloud client tries again.
    static LoopbackHttpServer::Reply refusal() {
        return {.status = 400,
                .headers = {{"Content-Type", "application/json"}},
                .body = R"({"error":{"message":"bad audio"}})"};
    }

    /// Every request from now on is answered at once with `reply`.
    void answerAll(LoopbackHttpServer::Reply reply) {
        {
            std::lock_guard lock(mutex_);
            immediate_ = std::move(reply);
        }
        changed_.notify_all();
    }
    /// Releases one waiting (or the next) request with `reply`.
    void answer(LoopbackHttpServer::Reply reply) {
        {
            std::lock_guard lock(mutex_);
            answers_.push_back(std::move(reply));
        }
        changed_.notify_all();
    }
    /// Waits (pumping the main queue) until `count` requests have arrived.
    bool awaitRequests(std::size_t count) {
        return platform::MainQueue::runUntil([&] { return server_.requestCount() >= count; }, std::chrono::seconds(60));
    }

    LoopbackHttpServer& server() { return server_; }
    std::string root() const { return server_.url(""); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<LoopbackHttpServer::Reply> answers_;
    std::optional<LoopbackHttpServer::Reply> immediate_;
    int waiting_ = 0;
    LoopbackHttpServer server_;
};

/// The error of the stand-in local engine.
class PipelineLocalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Stands in for the whole-file MLX engine: answers at once as told, or holds
/// the completion until the test releases it.
struct PipelineLocalEngine {
    enum class Mode { succeed, fail, hold };
    Mode mode = Mode::succeed;
    std::vector<std::filesystem::path> files;
    std::vector<AudioTranscriptionAPI::Completion> held;

    std::function<void(const std::filesystem::path&, AudioTranscriptionAPI::Completion)> engine() {
        return [this](const std::filesystem::path& file, AudioTranscriptionAPI::Completion completion) {
            files.push_back(file);
            switch (mode) {
                case Mode::succeed: completion(TranscriptionResult::success("local words")); break;
                case Mode::fail:
                    completion(TranscriptionResult::failure(PipelineLocalError("local engine failed")));
                    break;
                case Mode::hold: held.push_back(std::move(completion)); break;
            }
        };
    }
    void release(bool succeed) {
        ASSERT_FALSE(held.empty()) << "no local run is waiting";
        auto completion = std::move(held.front());
        held.erase(held.begin());
        completion(succeed ? TranscriptionResult::success("local words")
                           : TranscriptionResult::failure(PipelineLocalError("local engine failed")));
    }
};

struct PipelineHarnessOptions {
    bool admin = false;
    /// The stored feature flags.
    std::vector<std::string> flags = {};
    /// False: the real whole-file engine (which refuses on Linux) and the
    /// machine's own processor check; true: the stand-in, on a processor
    /// that runs local engines.
    bool standInLocalEngine = true;
    std::shared_ptr<platform::AudioCaptureSystem> captureSystem = nullptr;
};

class PipelineHarness {
public:
    explicit PipelineHarness(PipelineHarnessOptions options = {}) {
        platform::MainQueue::adoptCurrentThread();
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", support().string());
        home_.setEnv("TMPDIR", (home_.path() / "tmp").string());
        for (const char* name : {"PARVOX_GROQ_API_KEY_2", "PARVOX_DEEPINFRA_API_KEY", "DEEPINFRA_API_KEY",
                                 "PARVOX_RELVANE_JWT", "SAYLOOM_ADMIN"})
            home_.setEnv(name, std::nullopt);
        home_.setEnv("PARVOX_GROQ_API_KEY", "gsk_" + std::string(52, 'p'));
        home_.setEnv("SAYLOOM_CLOUD_API_URL", cloud.server().url("/"));
        if (options.admin) home_.setEnv("SAYLOOM_ADMIN", "true");
        std::filesystem::create_directories(home_.path() / "tmp");
        std::filesystem::create_directories(support());
        environment_ = home_.environment();
        AppEnvironment::install(environment_);
        defaults_ = std::make_unique<platform::UserDefaults>(platform::UserDefaults::applicationDomain,
                                                             platform::Paths::from(environment_));
        platform::Json flags = platform::Json::array();
        for (const auto& flag : options.flags) flags.push_back(flag);
        defaults_->set(FeatureFlags::userDefaultsKey, flags);
        flags_ = std::make_unique<FeatureFlags>(*defaults_, environment_);
        history_ = TranscriptionHistoryStore::create(
            {.userDefaults = *defaults_, .appSupportDirectory = support(), .scheduler = scheduler});
        settings_ = makeDetachedSettingsStore(*defaults_, keychain_, environment_, center);
        settings_->relvaneAccessToken = "cloud-token";
        // Only transcriptions reach the loopback.
        settings_->correctSpelling = false;
        settings_->correctGrammar = false;
        settings_->correctContext = false;
        clipboard_ = std::make_unique<ClipboardManager>(
            [] { return false; }, [this](const std::string& text) { pasted.push_back(text); }, [] {});
        // Its probe goes where nobody listens: the queue stays offline and
        // only stores what it is given.
        offlineQueue_ = OfflineTranscriptionQueue::create(
            {.folder = support() / OfflineTranscriptionQueue::folderName,
             .scheduler = &scheduler,
             .pasteboard = [](const std::string&) {},
             .serviceRoot = "http://127.0.0.1:9",
             .historyStore = history_.get(),
             .groqAPIKey = [this] { return settings_->storedSecret(KeychainAccount::groqAPIKey); },
             .userDefaults = defaults_.get(),
             .featureFlags = flags_.get(),
             .environment = environment_});
        orchestrator = TranscriptionOrchestrator::make(
            settings_,
            {.scheduler = &scheduler,
             .featureFlags = flags_.get(),
             .historyStore = history_.get(),
             .inputContextPolicy =
                 [](bool) {
                     return InputContextPolicy{true, true, std::nullopt};
                 },
             .clipboard = clipboard_.get(),
             .accessibilityCheck = [] { return false; },
             .environment = environment_,
             .groqServiceRoot = cloud.root(),
             .relvaneBaseURL = cloud.root(),
             .processor = options.standInLocalEngine ? ProcessorCheck([] { return true; }) : ProcessorCheck(),
             .userDefaults = defaults_.get(),
             .captureSystem = options.captureSystem,
             .notificationCenter = &center,
             .offlineQueue = offlineQueue_.get(),
             .localMLXEngine = options.standInLocalEngine ? local.engine() : nullptr});
        orchestrator->onBadgeStateChanged = [this](StatusBadgeState state) { badges.push_back(state); };
        orchestrator->onTranscriptionError = [this](const std::exception& error) { errors.push_back(error.what()); };
        orchestrator->onMicrophoneAccessDenied = [this] { ++microphoneDenials; };
        orchestrator->onLowMicSignal = [this](const std::string& name) { lowSignals.push_back(name); };
    }

    ~PipelineHarness() {
        orchestrator.reset();
        platform::MainQueue::drain();
    }

    SettingsStore& settings() { return *settings_; }
    platform::UserDefaults& defaults() { return *defaults_; }
    TranscriptionHistoryStore& history() { return *history_; }
    OfflineTranscriptionQueue& offlineQueue() { return *offlineQueue_; }
    const platform::EnvironmentMap& environment() const { return environment_; }
    std::filesystem::path support() const { return home_.path() / "support"; }
    std::filesystem::path home() const { return home_.path(); }
    LogLines log() const { return LogLines(support()); }

    /// About three seconds of espeak-ng's speech as AAC, as a take is written;
    /// made once per test program and copied into each home.
    std::filesystem::path spokenTake(const std::string& name = "recording_1.m4a") {
        const auto folder = home_.path() / "recordings";
        std::filesystem::create_directories(folder);
        const auto take = folder / name;
        static std::string bytes;
        if (bytes.empty()) {
            const auto wave = folder / "speech.wav";
            dispatchRun("/usr/bin/espeak-ng", {"-w", wave.string(), "Every word of this take goes somewhere."},
                        environment_);
            dispatchRun("/usr/bin/ffmpeg",
                        {"-nostdin", "-loglevel", "error", "-y", "-i", wave.string(), "-ac", "1", "-ar", "16000",
                         "-c:a", "aac", "-b:a", "32k", take.string()},
                        environment_);
            std::filesystem::remove(wave);
            bytes = readFile(take);
        } else {
            writeFile(take, bytes);
        }
        return take;
    }

    /// Pumps the main queue until `done` (a safety net for a broken test).
    static bool pumpUntil(const std::function<bool()>& done) {
        return platform::MainQueue::runUntil(done, std::chrono::seconds(60));
    }
    /// Moves time on and runs what fell due.
    void advance(std::chrono::duration<double> by) {
        scheduler.advance(std::chrono::duration_cast<platform::Duration>(by));
        platform::MainQueue::drain();
    }
    /// Whether the run has ended: pasted text or a reported error.
    bool settled() const { return !pasted.empty() || !errors.empty(); }

    platform::ManualScheduler scheduler;
    platform::NotificationCenter center;
    PipelineCloud cloud;
    PipelineLocalEngine local;
    std::shared_ptr<TranscriptionOrchestrator> orchestrator;
    std::vector<StatusBadgeState> badges;
    std::vector<std::string> pasted;
    std::vector<std::string> errors;
    std::vector<std::string> lowSignals;
    int microphoneDenials = 0;

private:
    TempHome home_;
    platform::EnvironmentMap environment_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    Keychain keychain_{std::make_shared<MemorySecretStore>()};
    std::unique_ptr<FeatureFlags> flags_;
    std::shared_ptr<TranscriptionHistoryStore> history_;
    std::shared_ptr<SettingsStore> settings_;
    std::unique_ptr<ClipboardManager> clipboard_;
    std::shared_ptr<OfflineTranscriptionQueue> offlineQueue_;
};

}  // namespace sayloom::test
