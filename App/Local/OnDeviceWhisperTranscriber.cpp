/*
 * Runs local speech recognition in two flows that meet at one loaded runtime. Preparation finds or
 * downloads a model folder, builds a runtime from it and publishes it under the state lock,
 * provided its variant is still the selected one. Transcription loads samples, drops clips with
 * too little speech, then borrows the published runtime to decode. A clip with speech therefore
 * needs a finished preparation first. Changing the variant, unloading or cancelling takes the
 * shared pointers out under the lock and acts on them after releasing it.
 */
#include "Local/OnDeviceWhisperTranscriber.hpp"

#include <cmath>
#include <cstring>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "Base/ElasticQueue.hpp"
#include "Dictionary/PersonalVocabulary.hpp"
#include "Local/OnDeviceWhisperModelVariant.hpp"
#include "Logging/Logger.hpp"
#include "Media/AudioFileServices.hpp"
#include "Media/MediaError.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using OnDeviceKind = OnDeviceWhisperTranscriberError::Kind;

// The last three kinds ignore `detail`. The switch has no default, so the return after it is
// reached just for a value outside the enumeration.
std::string describeOnDeviceError(OnDeviceKind kind, const std::string& detail) {
    const std::string name = OnDeviceWhisperTranscriberError::engineName;
    switch (kind) {
        case OnDeviceKind::audioLoadFailed: return "Could not read audio for local transcription: " + detail;
        case OnDeviceKind::modelPreparationFailed: return "Could not prepare " + name + " model: " + detail;
        case OnDeviceKind::transcriptionFailed: return name + " transcription failed: " + detail;
        case OnDeviceKind::unsupportedHardware: return "On-device " + name + " requires an Apple Silicon Mac.";
        case OnDeviceKind::cancelled: return "Model preparation was cancelled.";
        case OnDeviceKind::modelNotPrepared: return "The local " + name + " model is not prepared yet.";
    }
    return {};
}

// Transcribers created without a queue of their own share this one. The function-local static is
// initialised once even when several threads arrive together.
std::shared_ptr<platform::Executor> sharedWorkQueue() {
    // Transcriptions and preparations wait on the disk and the engine, so they
    // get threads of their own rather than the fixed pool. Never destroyed: a
    // thread that outlives `main` may still ask for it.
    static const auto* queue = new std::shared_ptr<platform::Executor>(
        std::make_shared<platform::ElasticQueue>("com.tollivar.Sayloom.onDeviceWhisper"));
    return *queue;
}

// Gives one spelling per path so that paths can be compared as text: "/a/b/../c/" becomes "/a/c".
// A lone "/" is kept. The disk is not consulted, so symbolic links are not resolved.
std::string standardPathText(const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Deletes the direct children of `folder` whose path text is not in `complete`. A folder that
// cannot be opened, such as one that does not exist, is left alone.
void tidyFolder(const fs::path& folder, bool keepModelsFolder, const std::unordered_set<std::string>& complete) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return;
    // Paths are gathered first and removed afterwards, because changing a directory while
    // iterating over it leaves unspecified which entries the iterator reports.
    std::vector<fs::path> doomed;
    for (const auto& entry : entries) {
        std::string name = entry.path().filename().string();
        if (keepModelsFolder && name == "models") continue;
        // Names starting with a dot are removed even when their path is listed as complete.
        bool hidden = name.starts_with(".");
        if (!hidden && complete.contains(standardPathText(entry.path()))) continue;
        doomed.push_back(entry.path());
    }
    for (const auto& path : doomed) {
        // remove_all takes a symbolic link itself, never what it leads to.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

}  // namespace

// The text is built once and stored, so `what()` can hand out a pointer into it without
// allocating. It reads `detail_`, not the moved-from parameter, which relies on `description_`
// being declared last.
OnDeviceWhisperTranscriberError::OnDeviceWhisperTranscriberError(OnDeviceKind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), description_(describeOnDeviceError(kind_, detail_)) {}

std::shared_ptr<OnDeviceWhisperTranscriber> OnDeviceWhisperTranscriber::make(
    OnDeviceWhisperTranscriberOptions options) {
    // The constructor is private, so `std::make_shared` cannot reach it. Shared ownership is
    // required because the queued tasks obtain their weak reference through `weak_from_this`.
    return std::shared_ptr<OnDeviceWhisperTranscriber>(new OnDeviceWhisperTranscriber(std::move(options)));
}

// Fills each unset callback and the queue, so later code calls them without checking for empty.
// `options_` is not changed after this, which is why other methods read it without the lock.
OnDeviceWhisperTranscriber::OnDeviceWhisperTranscriber(OnDeviceWhisperTranscriberOptions options)
    : options_(std::move(options)), selectedVariant_(OnDeviceWhisperModelVariant::resolve(options_.modelVariant)) {
    if (!options_.keywordsProvider) options_.keywordsProvider = [] { return PersonalVocabulary::storedKeywords(); };
    if (!options_.audioLoader) options_.audioLoader = &OnDeviceWhisperTranscriber::loadAudio;
    if (!options_.runtimeFactory) {
        options_.runtimeFactory = [](const fs::path&,
                                     const fs::path&) -> std::shared_ptr<OnDeviceWhisperDecodingRuntime> {
            throw OnDeviceWhisperTranscriberError(OnDeviceKind::unsupportedHardware);
        };
    }
    if (!options_.modelDownloader) {
        options_.modelDownloader = [](const std::string&, const fs::path&,
                                      const OnDeviceWhisperTranscriberOptions::ProgressHandler&) -> fs::path {
            throw OnDeviceWhisperTranscriberError(OnDeviceKind::unsupportedHardware);
        };
    }
    if (!options_.workQueue) options_.workQueue = sharedWorkQueue();
}

std::string OnDeviceWhisperTranscriber::selectedVariant() const {
    std::lock_guard guard(stateLock_);
    return selectedVariant_;
}

std::optional<std::string> OnDeviceWhisperTranscriber::loadedVariant() const {
    std::lock_guard guard(stateLock_);
    return loadedVariant_;
}

// Reports the held handle, not running work: after a cancellation this is false even while the
// queued task is still on its way to its next check.
bool OnDeviceWhisperTranscriber::isPreparing() const {
    std::lock_guard guard(stateLock_);
    return preparationTask_ != nullptr;
}

// The name is resolved before comparing, so choosing "turbo" while "openai_whisper-large-v3_turbo"
// is selected changes nothing and keeps the runtime.
void OnDeviceWhisperTranscriber::selectVariant(const std::string& variant) {
    std::string resolved = OnDeviceWhisperModelVariant::resolve(variant);
    std::shared_ptr<OnDeviceWhisperDecodingRuntime> displaced;
    std::shared_ptr<PreparationTask> preparation;
    {
        std::lock_guard guard(stateLock_);
        bool changed = resolved != selectedVariant_;
        selectedVariant_ = resolved;
        if (!changed || loadedVariant_ == resolved) return;
        // Runtime and variant name are cleared under the same lock, so no reader sees a name
        // without its runtime. Cancelling and unloading wait until the lock is released, since
        // unloading may be slow.
        displaced = std::exchange(runtime_, nullptr);
        loadedVariant_.reset();
        preparation = std::exchange(preparationTask_, nullptr);
    }
    if (preparation) preparation->cancel();
    if (displaced) options_.workQueue->async([displaced] { displaced->unload(); });
}

void OnDeviceWhisperTranscriber::prepareModel(OnDeviceWhisperTranscriberOptions::ProgressHandler progress,
                                              std::function<void(const PreparationResult&)> completion) {
    auto task = std::make_shared<PreparationTask>();
    std::string variant;
    {
        std::lock_guard guard(stateLock_);
        variant = selectedVariant_;
        // The variant is captured together with storing the handle, so a later `selectVariant`
        // finds this handle and can cancel it. On other processors no handle is stored, yet the
        // task is still queued so that the error arrives through `completion` on the work queue.
        if (options_.processor.isAppleSilicon()) preparationTask_ = task;
    }
    options_.workQueue->async(
        [weak = weak_from_this(), task, variant, progress = std::move(progress), completion = std::move(completion)] {
            auto self = weak.lock();
            if (!self) return;
            PreparationResult result = self->prepare(variant, task, progress);
            {
                std::lock_guard guard(self->stateLock_);
                // The handle is cleared just when it is still this task's; otherwise a preparation
                // started meanwhile would lose its handle and could no longer be cancelled. This
                // happens before `completion`, which can therefore see `isPreparing()` as false.
                if (self->preparationTask_ == task) self->preparationTask_.reset();
            }
            if (completion) completion(result);
        });
}

// Cancellation is cooperative: the flag is read between steps and in the progress callback, so a
// download or a runtime creation in progress is not interrupted by it.
OnDeviceWhisperTranscriber::PreparationResult OnDeviceWhisperTranscriber::prepare(
    const std::string& variant, const std::shared_ptr<PreparationTask>& task,
    const OnDeviceWhisperTranscriberOptions::ProgressHandler& progress) {
    if (!options_.processor.isAppleSilicon()) return OnDeviceWhisperTranscriberError(OnDeviceKind::unsupportedHardware);
    auto cancelled = [&] { return task->isCancelled(); };
    try {
        std::optional<fs::path> folder = findCompleteModel(variant);
        if (!folder) {
            folder = options_.modelDownloader(variant, options_.modelsDirectory, [&](double fraction) {
                // Progress stops reaching the caller once the task is cancelled, even if the
                // downloader keeps reporting.
                if (!cancelled() && progress) progress(fraction);
            });
        }
        if (cancelled()) return OnDeviceWhisperTranscriberError(OnDeviceKind::cancelled);
        auto runtime = options_.runtimeFactory(*folder, options_.modelsDirectory / "tokenizers");
        std::lock_guard guard(stateLock_);
        // Checked again under the lock because creating the runtime takes time. The variant
        // comparison is needed besides the flag: `selectVariant` changes the selection under the
        // lock but sets the flag after releasing it, and in that gap an outdated runtime would be
        // published.
        if (cancelled() || selectedVariant_ != variant) return OnDeviceWhisperTranscriberError(OnDeviceKind::cancelled);
        runtime_ = std::move(runtime);
        loadedVariant_ = variant;
        return std::monostate{};
    } catch (const OnDeviceWhisperTranscriberError& error) {
        // After a cancellation any failure is reported as `cancelled`, whatever the interrupted
        // step threw. Otherwise hardware and cancellation errors keep their kind, and other kinds
        // are wrapped as a preparation failure carrying their description.
        if (cancelled()) return OnDeviceWhisperTranscriberError(OnDeviceKind::cancelled);
        if (error.kind() == OnDeviceKind::unsupportedHardware || error.kind() == OnDeviceKind::cancelled) return error;
        return OnDeviceWhisperTranscriberError(OnDeviceKind::modelPreparationFailed, error.description());
    } catch (const std::exception& error) {
        if (cancelled()) return OnDeviceWhisperTranscriberError(OnDeviceKind::cancelled);
        return OnDeviceWhisperTranscriberError(OnDeviceKind::modelPreparationFailed, error.what());
    }
}

// Scans the disk on each call and takes the first complete model whose folder name equals the
// variant exactly. Without a detector configuration nothing is found, so the preparation goes on
// to the downloader.
std::optional<fs::path> OnDeviceWhisperTranscriber::findCompleteModel(const std::string& variant) const {
    if (!options_.detectorConfiguration) return std::nullopt;
    for (const auto& model : LocalModelDetector(*options_.detectorConfiguration).scan().onDeviceWhisperModels()) {
        if (model.path.filename() == variant) return model.path;
    }
    return std::nullopt;
}

void OnDeviceWhisperTranscriber::transcribe(const fs::path& audioFileURL, const TranscriptionOptions& options,
                                            Completion completion) {
    if (options.speedUp) {
        Logger::log("OnDeviceWhisperTranscriber ignores speedUp: on-device transcription decodes uncompressed audio.",
                    Logger::Level::warn);
    }
    options_.workQueue->async([weak = weak_from_this(), audioFileURL, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        // A placeholder, replaced by either the transcript or the error before it is handed on.
        TranscriptionResult result = TranscriptionResult::success({});
        try {
            result = TranscriptionResult::success(self->transcribeFile(audioFileURL));
        } catch (const OnDeviceWhisperTranscriberError& error) {
            result = TranscriptionResult::failure(error);
        }
        // The strong reference is given up before calling out, so a long-running completion does
        // not keep the transcriber and its runtime alive.
        self.reset();
        completion(std::move(result));
    });
}

// The `try` covers the loader alone, so errors from the speech gate and the decoder keep their own
// kind instead of becoming `audioLoadFailed`.
std::string OnDeviceWhisperTranscriber::transcribeFile(const fs::path& audioFileURL) {
    std::vector<float> samples;
    try {
        samples = options_.audioLoader(audioFileURL);
    } catch (const std::exception& error) {
        throw OnDeviceWhisperTranscriberError(OnDeviceKind::audioLoadFailed, error.what());
    }
    return transcribeSamples(samples, audioFileURL.filename().string());
}

std::string OnDeviceWhisperTranscriber::transcribeSamples(const std::vector<float>& samples,
                                                          const std::string& clipLabel) {
    SpeechAnalysis analysis = analyzeSpeech(samples, 16000, speechThreshold);
    // Six frames of 20 ms are 120 ms of speech in total, and they need not be adjacent. The gate
    // comes before the hardware and runtime checks, so a silent clip gives empty text even with no
    // model prepared.
    if (analysis.speechFrames < minimumSpeechFrames) {
        Logger::log("OnDeviceWhisperTranscriber: skipped non-speech clip " + clipLabel +
                    " (speechFrames=" + std::to_string(analysis.speechFrames) + "); decode not invoked");
        return {};
    }
    if (!options_.processor.isAppleSilicon()) throw OnDeviceWhisperTranscriberError(OnDeviceKind::unsupportedHardware);
    std::shared_ptr<OnDeviceWhisperDecodingRuntime> runtime;
    {
        std::lock_guard guard(stateLock_);
        // Copying the pointer keeps the runtime object alive during the decode, which runs without
        // the lock. With nothing loaded, the empty `loadedVariant_` equals no string, so the
        // pointer stays null.
        if (loadedVariant_ == selectedVariant_) runtime = runtime_;
    }
    if (!runtime) throw OnDeviceWhisperTranscriberError(OnDeviceKind::modelNotPrepared);
    try {
        // Keywords are fetched for each decode, so a changed vocabulary applies from the next
        // clip. A failure of the provider is also reported as `transcriptionFailed`.
        return runtime->decode(samples, options_.keywordsProvider());
    } catch (const std::exception& error) {
        throw OnDeviceWhisperTranscriberError(OnDeviceKind::transcriptionFailed, error.what());
    }
}

// Splits the samples into 20 ms frames, counts a frame as speech when its RMS reaches `threshold`,
// and judges the ending from the last 100 frames, which span two seconds.
OnDeviceWhisperTranscriber::SpeechAnalysis OnDeviceWhisperTranscriber::analyzeSpeech(const float* samples,
                                                                                     std::size_t count,
                                                                                     double sampleRate,
                                                                                     float threshold) {
    const double length = std::round(sampleRate * 0.02);
    // Written as a negation so that a NaN rate is rejected too. A clip shorter than one frame has
    // nothing to measure, and returning here also keeps the divisions below from dividing by zero.
    if (!(length > 0) || static_cast<double>(count) < length) return {0, 0, true};
    const auto frameLength = static_cast<std::size_t>(length);
    // Integer division drops an unfinished last frame: at 16000 Hz a frame is 320 samples, so 1000
    // samples give 3 frames and the last 40 are not analysed.
    const std::size_t frames = count / frameLength;
    // The minimum prevents unsigned wrap-around for short clips: 150 frames start the window at
    // 50, 60 frames start it at 0.
    const std::size_t windowStart = frames - std::min<std::size_t>(frames, 100);
    const auto divisor = static_cast<float>(frameLength);

    std::size_t speechFrames = 0;
    std::size_t windowSpeech = 0;
    std::size_t lastSpeech = 0;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const float* start = samples + frame * frameLength;
        float sum = 0;
        for (std::size_t i = 0; i < frameLength; ++i) sum += start[i] * start[i];
        if (std::sqrt(sum / divisor) >= threshold) {
            ++speechFrames;
            lastSpeech = frame;
            if (frame >= windowStart) ++windowSpeech;
        }
    }
    if (speechFrames == 0) return {frames, 0, true};
    const double trailingSilence = static_cast<double>(frames - 1 - lastSpeech) * 0.02;
    const std::size_t window = frames - windowStart;
    const double share = static_cast<double>(windowSpeech) / static_cast<double>(window);
    // Either sign is enough. With 150 frames and the last speech in frame 99, 50 silent frames
    // make 1.0 s, which meets the 0.8 s limit. With speech up to the end but in just 24 of the
    // last 100 frames, the share of 0.24 is below a quarter.
    return {frames, speechFrames, trailingSilence >= 0.8 || share < 0.25};
}

// The selected variant stays as it is, so a later `prepareModel` loads the same model again. A
// preparation under way is not cancelled.
void OnDeviceWhisperTranscriber::unloadModel() {
    std::shared_ptr<OnDeviceWhisperDecodingRuntime> runtime;
    {
        std::lock_guard guard(stateLock_);
        runtime = std::exchange(runtime_, nullptr);
        loadedVariant_.reset();
    }
    if (runtime) runtime->unload();
}

void OnDeviceWhisperTranscriber::cancelPreparation() {
    std::shared_ptr<PreparationTask> task;
    {
        std::lock_guard guard(stateLock_);
        task = std::exchange(preparationTask_, nullptr);
    }
    if (task) task->cancel();
    cleanupIncompleteModels(options_.modelsDirectory);
}

// Asks the detector which models inside this folder are complete and treats that answer as the
// list to keep. The other cache locations point to a placeholder inside the folder, so the scan is
// not directed at caches elsewhere.
void OnDeviceWhisperTranscriber::cleanupIncompleteModels(const fs::path& modelsFolder) {
    std::error_code error;
    if (!fs::is_directory(modelsFolder, error)) return;
    LocalModelDetector::Configuration configuration{.appSupportModelsDirectory = modelsFolder,
                                                    .sharedOnDeviceWhisperCacheDirectory = modelsFolder / "__unused__",
                                                    .huggingFaceHubCacheDirectory = modelsFolder / "__unused__",
                                                    .mlxWhisperExecutableCandidates = {},
                                                    .ffmpegExecutableCandidates = {},
                                                    .isAppleSilicon = false,
                                                    .homeDirectory = {}};
    std::unordered_set<std::string> complete;
    for (const auto& model : LocalModelDetector(configuration).scan().onDeviceWhisperModels()) {
        complete.insert(standardPathText(model.path));
    }
    // The "models" folder survives the first pass because downloads lie deeper inside it, and
    // removing it would delete finished ones as well. The second pass tidies that deeper folder
    // and needs no such exception.
    tidyFolder(modelsFolder, true, complete);
    tidyFolder(modelsFolder / "models" / std::string(LocalModelDetector::onDeviceModelRepositoryOwner) /
                   std::string(LocalModelDetector::onDeviceModelRepositoryName),
               false, complete);
}

// Collects the reader's buffers into one vector, so memory use grows with the length of the
// recording.
std::vector<float> OnDeviceWhisperTranscriber::loadAudio(const fs::path& file) {
    platform::AudioFormat format{.sampleFormat = platform::SampleFormat::float32, .sampleRate = 16000, .channels = 1};
    auto reader = platform::AudioFileServices::shared().makeReader(file, format);
    if (!reader->startReading()) {
        throw platform::MediaException(
            reader->error().value_or(platform::MediaError(platform::MediaErrorCode::decodeFailed)));
    }
    std::vector<float> samples;
    while (auto buffer = reader->copyNextSampleBuffer()) {
        auto block = buffer->block(0);
        std::size_t first = samples.size();
        samples.resize(first + block.size() / sizeof(float));
        // Bytes are copied rather than read through a float pointer, so the block needs no
        // particular alignment. The size is rounded down to whole floats to match the resize
        // above.
        std::memcpy(samples.data() + first, block.data(), block.size() / sizeof(float) * sizeof(float));
    }
    // The loop ends on an empty buffer, which alone does not prove that the file was read to its
    // end. Without this check a recording that broke off midway would be transcribed as if it were
    // whole.
    if (reader->status() != platform::AudioReaderStatus::completed) {
        throw platform::MediaException(
            reader->error().value_or(platform::MediaError(platform::MediaErrorCode::decodeFailed)));
    }
    return samples;
}

}  // namespace sayloom
