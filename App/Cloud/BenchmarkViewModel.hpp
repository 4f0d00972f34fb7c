#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Audio/AudioRecorder.hpp"
#include "Base/Published.hpp"
#include "Base/Signal.hpp"
#include "Cloud/GroqAPI.hpp"
#include "Settings/SettingsStore.hpp"

namespace sayloom {

/// One model's row of a comparison.
struct BenchmarkResult {
    /// Unique in the list; part of the temporary copy's name.
    std::string id;
    /// The hosted model's id, sent as the request's model.
    std::string modelName;
    std::string transcription = {};
    /// Seconds the model took, creating its client included; 0 until it answers.
    double transcriptionTime = 0;
    bool isProcessing = false;
    /// Why the model gave no transcript.
    std::optional<std::string> error = std::nullopt;

    friend bool operator==(const BenchmarkResult&, const BenchmarkResult&) = default;
};

/// Compares the hosted speech-to-text models on one take: records it, sends a
/// copy to every model at once through its own `GroqAPI` client, and fills in
/// each row's transcript, time and error as the answers arrive.
///
/// The rows belong to the main queue: `startRecording` and `stopRecording`
/// are called there, and every change made elsewhere is posted there. A late
/// answer of an earlier take still fills in the row at its index.
class BenchmarkViewModel : public std::enable_shared_from_this<BenchmarkViewModel> {
public:
    struct Options {
        /// The rows to compare; the hosted provider's transcription models of
        /// the shipped model list when empty.
        std::vector<BenchmarkResult> rows = {};
        /// The service root; requests go to it + "/openai/v1".
        std::string serviceRoot = GroqAPI::defaultServiceRoot;
        /// The current key setting, asked on the main thread; "" when not
        /// given.
        std::function<std::string()> apiKey = {};
        /// What each client is made with besides its key, root and keywords
        /// (the run's environment, flags and preferences by default).
        GroqAPI::Options client = {};
        /// Where the copies go; the private temporary folder when empty.
        std::filesystem::path temporaryFolder = {};
        /// The recorder of the takes; a new one when not set.
        std::shared_ptr<AudioRecorder> recorder = nullptr;
    };

    /// Sends with the current value of `settings.groqAPIKey`, as dictation
    /// does; `settings` must outlive the model.
    static std::shared_ptr<BenchmarkViewModel> make(const SettingsStore& settings);
    static std::shared_ptr<BenchmarkViewModel> make(Options options);

    platform::Signal<> objectWillChange;
    /// One row per model, in display order. Main queue.
    platform::Published<std::vector<BenchmarkResult>> benchmarkResults{objectWillChange, {}};
    /// Records the takes; without one nothing is recorded. Main queue.
    std::shared_ptr<AudioRecorder> audioRecorder;

    /// Clears every row's outcome and starts a take. Main queue.
    void startRecording();
    /// Ends the take and sends the recording to every model. Main queue.
    void stopRecording();

private:
    explicit BenchmarkViewModel(Options options);

    void processAudioWithAllModels(const std::filesystem::path& audioURL);
    void processWithModel(const std::filesystem::path& audioURL, std::size_t modelIndex, const std::string& modelName,
                          const std::string& key);
    /// Posts a change of row `index` to the main queue; dropped when the row is
    /// gone by then.
    void updateRow(std::size_t index, std::function<void(BenchmarkResult&)> change);

    Options options_;
};

}  // namespace sayloom
