#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Detection/LocalModelDetector.hpp"
#include "Local/ProcessorCheck.hpp"
#include "TranscriptionAPI/AudioTranscriptionAPI.hpp"

namespace sayloom {

/// Why the on-device engine could not give a transcript, with the text the
/// user is shown. The engine is named "Whisper" in every text.
class OnDeviceWhisperTranscriberError : public std::exception {
public:
    enum class Kind {
        audioLoadFailed,
        modelPreparationFailed,
        transcriptionFailed,
        unsupportedHardware,
        cancelled,
        modelNotPrepared
    };

    /// The engine's one display name.
    static constexpr const char* engineName = "Whisper";

    /// `detail` is the underlying description for the first three kinds and
    /// empty for the others.
    explicit OnDeviceWhisperTranscriberError(Kind kind, std::string detail = {});

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const OnDeviceWhisperTranscriberError& a, const OnDeviceWhisperTranscriberError& b) {
        return a.kind_ == b.kind_ && a.detail_ == b.detail_;
    }

private:
    Kind kind_;
    std::string detail_;
    std::string description_;
};

/// A loaded engine runtime: decodes 16 kHz mono samples and releases its
/// models. Calls come from one task at a time.
class OnDeviceWhisperDecodingRuntime {
public:
    virtual ~OnDeviceWhisperDecodingRuntime() = default;
    /// The text of `samples`, with `keywords` as the decoder's vocabulary.
    /// Throws on an engine failure.
    virtual std::string decode(const std::vector<float>& samples, const std::vector<std::string>& keywords) = 0;
    /// Clears the transcription state, then unloads the models.
    virtual void unload() = 0;
};

/// What a transcriber works with. Every creator passes the `Models` folder of
/// the application-support folder and the processor check of the machine.
struct OnDeviceWhisperTranscriberOptions {
    using AudioLoader = std::function<std::vector<float>(const std::filesystem::path&)>;
    using RuntimeFactory = std::function<std::shared_ptr<OnDeviceWhisperDecodingRuntime>(
        const std::filesystem::path& modelFolder, const std::filesystem::path& tokenizerFolder)>;
    using ProgressHandler = std::function<void(double fraction)>;
    using ModelDownloader = std::function<std::filesystem::path(
        const std::string& variant, const std::filesystem::path& downloadBase, const ProgressHandler& progress)>;

    /// Resolved with `OnDeviceWhisperModelVariant::resolve`.
    std::optional<std::string> modelVariant = std::nullopt;
    std::filesystem::path modelsDirectory = {};
    /// Where a preparation looks for a complete model already on disk.
    std::optional<LocalModelDetector::Configuration> detectorConfiguration = std::nullopt;
    ProcessorCheck processor = {};
    /// The decoder's vocabulary; the stored personal vocabulary by default.
    std::function<std::vector<std::string>()> keywordsProvider = {};
    /// Reads a recording as 16 kHz mono samples, or throws; the media layer's
    /// reader by default.
    AudioLoader audioLoader = {};
    /// Creates a loaded runtime, or throws; there is no Core ML here, so the
    /// default throws `unsupportedHardware`.
    RuntimeFactory runtimeFactory = {};
    /// Downloads one variant into the download base and returns its folder, or
    /// throws; the default throws `unsupportedHardware`.
    ModelDownloader modelDownloader = {};
    /// Where transcriptions and preparations run; a shared elastic queue when
    /// not set. Tests hand in their own to order events.
    std::shared_ptr<platform::Executor> workQueue = nullptr;
};

/// The transcriber of the on-device Whisper engine: owns the chosen model
/// variant, at most one loaded runtime and the preparation that makes one, the
/// tidying of the models folder, and a speech gate that keeps clips without
/// speech away from the decoder.
///
/// The engine needs Apple silicon: on any other processor a preparation ends
/// at once with `unsupportedHardware` and so does every clip that passes the
/// gate; a clip without speech gives empty text everywhere.
///
/// Owned by `std::shared_ptr` (`make`); tasks hold it weakly. All calls are
/// safe on any thread; one lock guards the variant, the runtime and the
/// preparation, and is never held while calling out.
class OnDeviceWhisperTranscriber : public AudioTranscriptionAPI,
                                   public std::enable_shared_from_this<OnDeviceWhisperTranscriber> {
public:
    /// (frames analysed, speech frames, no usable speech at the end).
    struct SpeechAnalysis {
        std::size_t frames = 0;
        std::size_t speechFrames = 0;
        bool endsWithoutSpeech = true;

        friend bool operator==(const SpeechAnalysis&, const SpeechAnalysis&) = default;
    };

    /// The cancellable handle of one preparation.
    class PreparationTask {
    public:
        void cancel() { cancelled_ = true; }
        bool isCancelled() const { return cancelled_; }

    private:
        std::atomic<bool> cancelled_ = false;
    };

    using PreparationResult = std::variant<std::monostate, OnDeviceWhisperTranscriberError>;

    static std::shared_ptr<OnDeviceWhisperTranscriber> make(OnDeviceWhisperTranscriberOptions options);

    /// The RMS a 20 ms frame needs to count as speech, and the speech frames a
    /// clip needs to reach the decoder.
    static constexpr float speechThreshold = 0.006f;
    static constexpr std::size_t minimumSpeechFrames = 6;

    /// The variant the creator or the last `selectVariant` chose.
    std::string selectedVariant() const;
    /// The variant of the loaded runtime, if any.
    std::optional<std::string> loadedVariant() const;
    /// Whether a preparation is held.
    bool isPreparing() const;

    /// Records a new choice; a runtime or a preparation of another variant is
    /// dropped (the runtime unloaded on the work queue, without waiting).
    void selectVariant(const std::string& variant);

    /// Starts preparing the selected variant on the work queue: a complete
    /// model already on disk, else a download, then the runtime. `progress`
    /// gets fractions 0 to 1; `completion` runs once on the work queue with
    /// nothing or the error (`unsupportedHardware` at once on a processor other
    /// than Apple silicon, `cancelled`, `modelPreparationFailed`).
    void prepareModel(OnDeviceWhisperTranscriberOptions::ProgressHandler progress,
                      std::function<void(const PreparationResult&)> completion);

    /// Transcribes on the work queue, holding the transcriber weakly: a
    /// transcriber released before the task runs never calls `completion`.
    /// `improveGrammar` and `maxRetries` are ignored; `speedUp` only logs a
    /// warning. The completion runs on the task's thread.
    void transcribe(const std::filesystem::path& audioFileURL, const TranscriptionOptions& options,
                    Completion completion) override;

    /// Blocking: loads the file and runs `transcribeSamples`; a loader failure
    /// throws `audioLoadFailed`.
    std::string transcribeFile(const std::filesystem::path& audioFileURL);
    /// Blocking: the speech gate, then the decoder. A clip with fewer than six
    /// speech frames gives "" and an INFO line; otherwise throws
    /// `unsupportedHardware` on a processor other than Apple silicon,
    /// `modelNotPrepared` without a runtime of the selected variant, or
    /// `transcriptionFailed`.
    std::string transcribeSamples(const std::vector<float>& samples, const std::string& clipLabel);

    /// One pass over the samples in 20 ms frames. Pure.
    static SpeechAnalysis analyzeSpeech(const float* samples, std::size_t count, double sampleRate, float threshold);
    static SpeechAnalysis analyzeSpeech(const std::vector<float>& samples, double sampleRate, float threshold) {
        return analyzeSpeech(samples.data(), samples.size(), sampleRate, threshold);
    }

    /// Forgets the runtime and unloads it on the calling thread.
    void unloadModel();
    /// Cancels a running preparation, then tidies the models folder on the
    /// calling thread (also when nothing was running).
    void cancelPreparation();

    /// Removes from `modelsFolder`, and from the default repository's download
    /// folder inside it, every entry that is not a complete model (keeping the
    /// "models" folder of the former). Never fails; links are removed as links.
    static void cleanupIncompleteModels(const std::filesystem::path& modelsFolder);

    /// The media layer's reader: the whole file as 16 kHz mono float samples.
    /// Throws `platform::MediaException`.
    static std::vector<float> loadAudio(const std::filesystem::path& file);

private:
    explicit OnDeviceWhisperTranscriber(OnDeviceWhisperTranscriberOptions options);

    PreparationResult prepare(const std::string& variant, const std::shared_ptr<PreparationTask>& task,
                              const OnDeviceWhisperTranscriberOptions::ProgressHandler& progress);
    std::optional<std::filesystem::path> findCompleteModel(const std::string& variant) const;

    OnDeviceWhisperTranscriberOptions options_;
    mutable std::mutex stateLock_;
    std::string selectedVariant_;                              // guarded by stateLock_
    std::shared_ptr<OnDeviceWhisperDecodingRuntime> runtime_;  // guarded by stateLock_
    std::optional<std::string> loadedVariant_;                 // guarded by stateLock_
    std::shared_ptr<PreparationTask> preparationTask_;         // guarded by stateLock_
};

}  // namespace sayloom
