#pragma once

// What the dispatch tests share: a private home with the application's
// folders and settings, an orchestrator over them whose cloud clients point
// at loopback addresses, a spoken take made by espeak-ng and ffmpeg, and the
// one outcome of a dispatch with the queue it arrived on.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/UserDefaults.hpp"
#include "Desktop/SecretStore.hpp"
#include "DetachedSettingsStore.hpp"
#include "LogLines.hpp"
#include "MemorySecretStore.hpp"
#include "Security/Keychain.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Transcription/TranscriptionOrchestrator.hpp"

namespace sayloom::test {

/// Runs a program (by its full path) to its end and returns its standard
/// output; a failed start or exit fails the test.
inline std::string dispatchRun(const std::filesystem::path& program, std::vector<std::string> arguments,
                               const platform::EnvironmentMap& environment) {
    auto result = platform::ChildProcess::runToEnd(
        {.program = program, .arguments = std::move(arguments), .environment = environment},
        {.timeLimit = std::chrono::seconds(60)});
    EXPECT_TRUE(result.exit.succeeded()) << program << " " << result.exit.description();
    return result.standardOutput;
}

/// The duration of an audio file as ffprobe reads it, in seconds.
inline double dispatchDuration(const std::filesystem::path& file, const platform::EnvironmentMap& environment) {
    const std::string out =
        dispatchRun("/usr/bin/ffprobe",
                    {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()}, environment);
    try {
        return std::stod(out);
    } catch (const std::exception&) {
        ADD_FAILURE() << "no duration for " << file << ": " << out;
        return 0;
    }
}

/// The one outcome of a dispatch and where it came.
struct DispatchOutcome {
    int calls = 0;
    bool offMainThread = false;
    std::optional<TranscriptionResult> result;

    TranscriptionOrchestrator::TranscriptionCompletion completion() {
        return [this](TranscriptionResult delivered) {
            ++calls;
            offMainThread = offMainThread || !platform::isMainThread();
            result.emplace(std::move(delivered));
        };
    }

    /// Pumps the main queue until the outcome is there (the limit is a safety
    /// net for a broken test), then a little more, so that a second delivery
    /// would show.
    const TranscriptionResult& wait() {
        const bool arrived =
            platform::MainQueue::runUntil([this] { return result.has_value(); }, std::chrono::seconds(60));
        if (!arrived) {
            ADD_FAILURE() << "no completion";
            result.emplace(TranscriptionResult::success("<none>"));
        }
        platform::MainQueue::drain();
        return *result;
    }
};

/// A private home with its own settings, in which orchestrators are made:
/// the settings' keychain over `secrets` (in memory when none is given), and
/// `preferences` stored before the settings load.
class DispatchHarness {
public:
    explicit DispatchHarness(std::shared_ptr<platform::SecretStore> secrets = nullptr,
                             const platform::Json& preferences = platform::Json::object())
        : keychain_(secrets ? std::move(secrets) : std::make_shared<MemorySecretStore>()) {
        platform::MainQueue::adoptCurrentThread();
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", support().string());
        home_.setEnv("TMPDIR", (home_.path() / "tmp").string());
        // Keys and addresses of the machine running the tests stay out.
        for (const char* name : {"PARVOX_GROQ_API_KEY", "PARVOX_GROQ_API_KEY_2", "PARVOX_DEEPINFRA_API_KEY",
                                 "DEEPINFRA_API_KEY", "PARVOX_RELVANE_JWT"})
            home_.setEnv(name, std::nullopt);
        std::filesystem::create_directories(home_.path() / "tmp");
        environment_ = home_.environment();
        AppEnvironment::install(environment_);
        defaults_ = std::make_unique<platform::UserDefaults>(platform::UserDefaults::applicationDomain,
                                                             platform::Paths::from(environment_));
        for (const auto& [key, value] : preferences.items()) defaults_->set(key, value);
        settings_ = test::makeDetachedSettingsStore(*defaults_, keychain_, environment_, center_);
    }

    /// An orchestrator whose clients see this home's environment with
    /// `variables` on top, and the given loopback roots.
    std::shared_ptr<TranscriptionOrchestrator> make(const platform::EnvironmentMap& variables = {},
                                                    const std::string& serviceRoot = "http://127.0.0.1:9") {
        return make(variables, serviceRoot, {});
    }

    /// The same on a processor that runs local engines, whose whole-file
    /// engine is a stand-in: it notes each file in `localFiles` and answers
    /// "local words".
    std::shared_ptr<TranscriptionOrchestrator> makeWithLocalEngine(const platform::EnvironmentMap& variables = {}) {
        return make(
            variables, "http://127.0.0.1:9",
            {.processor = ProcessorCheck([] { return true; }),
             .localMLXEngine = [this](const std::filesystem::path& file, AudioTranscriptionAPI::Completion completion) {
                 localFiles.push_back(file);
                 completion(TranscriptionResult::success("local words"));
             }});
    }

    SettingsStore& settings() { return *settings_; }
    platform::UserDefaults& defaults() { return *defaults_; }
    const platform::EnvironmentMap& environment() const { return environment_; }
    std::filesystem::path support() const { return home_.path() / "support"; }
    std::filesystem::path temporaryFolder() const { return home_.path() / "tmp"; }
    LogLines log() const { return LogLines(support()); }

    /// About three seconds of espeak-ng's speech as AAC in .m4a, as the
    /// recorder writes a take.
    std::filesystem::path spokenTake() {
        const auto folder = home_.path() / "recordings";
        std::filesystem::create_directories(folder);
        const auto wave = folder / "speech.wav";
        const auto take = folder / "recording_1.m4a";
        dispatchRun("/usr/bin/espeak-ng",
                    {"-w", wave.string(), "Every word of this take goes to the cloud at one and a half speed."},
                    environment_);
        dispatchRun("/usr/bin/ffmpeg",
                    {"-nostdin", "-loglevel", "error", "-y", "-i", wave.string(), "-ac", "1", "-ar", "16000", "-c:a",
                     "aac", "-b:a", "32k", take.string()},
                    environment_);
        return take;
    }

    std::vector<StatusBadgeState> badges;
    std::vector<std::filesystem::path> localFiles;

private:
    std::shared_ptr<TranscriptionOrchestrator> make(const platform::EnvironmentMap& variables,
                                                    const std::string& serviceRoot,
                                                    TranscriptionOrchestrator::Dependencies dependencies) {
        platform::EnvironmentMap environment = environment_;
        for (const auto& [name, value] : variables) environment[name] = value;
        dependencies.environment = environment;
        dependencies.groqServiceRoot = serviceRoot;
        dependencies.relvaneBaseURL = serviceRoot;
        auto orchestrator = TranscriptionOrchestrator::make(settings_, std::move(dependencies));
        orchestrator->onBadgeStateChanged = [this](StatusBadgeState state) { badges.push_back(state); };
        return orchestrator;
    }

    TempHome home_;
    platform::EnvironmentMap environment_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    Keychain keychain_;
    platform::NotificationCenter center_;
    std::shared_ptr<SettingsStore> settings_;
};

}  // namespace sayloom::test
