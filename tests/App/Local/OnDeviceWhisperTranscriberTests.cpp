/*
 * Checks the on-device transcriber from its speech gate through model preparation to decoding and
 * cleanup. Tests that need a prepared model inject a processor check that says yes, a downloader
 * held at a gate and a fake runtime, while others keep the defaults, which refuse to decode on the
 * processor that runs the tests. The fixture owns the promises, the work queue and the recorded
 * calls that the injected lambdas share. Tests that interrupt a preparation call prepare, act
 * while the download is held, and call releaseDownload before they read the result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/DispatchQueue.hpp"
#include "Local/OnDeviceWhisperTranscriber.hpp"
#include "Local/SyntheticTestAudio.hpp"
#include "LogLines.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using Transcriber = OnDeviceWhisperTranscriber;
using OnDeviceKind = OnDeviceWhisperTranscriberError::Kind;

const std::string onDeviceTurbo = "openai_whisper-large-v3_turbo";

// `frames` frames of 320 samples, each loud (0.1) when `speech(frame)`.
std::vector<float> onDeviceClip(std::size_t frames, const std::function<bool(std::size_t)>& speech) {
    // At 16 kHz a frame of 320 samples lasts 20 ms, so 50 frames make one second.
    std::vector<float> samples(frames * 320, 0.0f);
    for (std::size_t frame = 0; frame < frames; ++frame)
        if (speech(frame)) std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(frame * 320), 320, 0.1f);
    return samples;
}

// A runtime that counts its unloads and answers with the keywords it got.
struct OnDeviceFakeRuntime : OnDeviceWhisperDecodingRuntime {
    // The echoed keywords show that the provider's words reached the runtime: the one keyword
    // "Sayloom" gives "decoded Sayloom". With fail set it throws a plain runtime_error, which the
    // transcriber has to wrap in its own error type.
    std::string decode(const std::vector<float>&, const std::vector<std::string>& keywords) override {
        if (fail) throw std::runtime_error("engine broke");
        std::string text = "decoded";
        for (const auto& k : keywords) text += " " + k;
        return text;
    }
    void unload() override { ++unloads; }
    // Atomic because the unload runs on the work queue while the test thread reads the count.
    std::atomic<int> unloads = 0;
    bool fail = false;
};

class OnDeviceWhisperTranscriberTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable has to be set before install, so that the environment handed over already
        // points the support folder, and with it the log, into the temporary home.
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", support().string());
        fs::create_directories(support());
        fs::create_directories(models());
        AppEnvironment::install(home_.environment());
    }

    fs::path support() const { return home_.path() / "support"; }
    fs::path models() const { return support() / "Models"; }
    test::LogLines log() const { return test::LogLines(support()); }

    // A transcriber on Apple silicon whose downloads wait for `releaseDownload`.
    std::shared_ptr<Transcriber> appleSilicon(std::optional<std::string> variant = std::nullopt) {
        return Transcriber::make({
            .modelVariant = std::move(variant),
            .modelsDirectory = models(),
            .processor = ProcessorCheck([] { return true; }),
            .keywordsProvider = [] { return std::vector<std::string>{"Sayloom"}; },
            .runtimeFactory =
                [this](const fs::path& folder, const fs::path&) {
                    // Each folder is recorded, so an empty list proves that no runtime was made.
                    // The same runtime_ is returned on each call, which lets a test count its
                    // unloads or make it fail.
                    runtimeFolders_.push_back(folder);
                    return runtime_;
                },
            .modelDownloader =
                [this](const std::string& variant, const fs::path& base,
                       const OnDeviceWhisperTranscriberOptions::ProgressHandler& progress) {
                    // A promise can be fulfilled only once, so a test may run one download through
                    // this fixture; a second would throw here.
                    downloadStarted_.set_value();
                    progress(0.5);
                    // Holds the download open until releaseDownload, which gives the test time to
                    // select or cancel in the middle of a preparation.
                    downloadGate_.wait();
                    return base / variant;
                },
            .workQueue = queue_,
        });
    }

    std::future<Transcriber::PreparationResult> prepare(Transcriber& transcriber) {
        // Shared ownership lets the callback fulfil the promise after this function has returned.
        auto promise = std::make_shared<std::promise<Transcriber::PreparationResult>>();
        transcriber.prepareModel([this](double f) { fractions_.push_back(f); },
                                 [promise](const Transcriber::PreparationResult& r) { promise->set_value(r); });
        // Returning only once the downloader runs makes sure that the caller acts on a preparation
        // under way. The wait would never end if the preparation were refused before its download.
        downloadStartedFuture_.wait();
        // The result may already be set at this point, as when the gate was opened beforehand; the
        // promise keeps it for the future.
        return promise->get_future();
    }
    void releaseDownload() { releaseDownload_.set_value(); }
    // Gives nothing when the preparation succeeded, so tests check success with EXPECT_FALSE on
    // it.
    static std::optional<OnDeviceWhisperTranscriberError> errorOf(const Transcriber::PreparationResult& result) {
        if (const auto* e = std::get_if<OnDeviceWhisperTranscriberError>(&result)) return *e;
        return std::nullopt;
    }
    // The empty block gets its turn after the blocks queued before it, so once sync returns their
    // effects can be checked.
    void flushQueue() {
        queue_->sync([] {});
    }

    test::TempHome home_;
    std::shared_ptr<platform::DispatchQueue> queue_ = std::make_shared<platform::DispatchQueue>("on-device test");
    std::shared_ptr<OnDeviceFakeRuntime> runtime_ = std::make_shared<OnDeviceFakeRuntime>();
    std::vector<fs::path> runtimeFolders_;
    std::vector<double> fractions_;
    std::promise<void> downloadStarted_;
    // Has to be declared after its promise: members are initialised in declaration order, and this
    // one takes the future from downloadStarted_. The same holds for the gate below.
    std::shared_future<void> downloadStartedFuture_ = downloadStarted_.get_future().share();
    std::promise<void> releaseDownload_;
    std::shared_future<void> downloadGate_ = releaseDownload_.get_future().share();
};

// The expected values are the whole frames, the speech frames and a flag. In the rows the flag is
// true for a clip without speech, for one that ends in 0.8 s of silence and for one whose last 100
// frames hold little speech.
TEST_F(OnDeviceWhisperTranscriberTest, SpeechAnalysisTable) {
    struct Row {
        const char* name;
        std::vector<float> samples;
        Transcriber::SpeechAnalysis expected;
    };
    // With speech in the first 20 frames, 59 frames leave 39 silent ones (0.78 s) and the flag
    // stays false, while 60 leave 40 (0.8 s) and set it. The pattern f % 5 == 4 ends on a speech
    // frame, number 199, so there the flag comes from the 20 speech frames among the last 100 and
    // not from closing silence; 50 among 100 leave it false.
    std::vector<Row> rows{
        {"shorter than a frame", std::vector<float>(319, 0.5f), {0, 0, true}},
        {"silence", onDeviceClip(50, [](std::size_t) { return false; }), {50, 0, true}},
        {"speech to the end", onDeviceClip(50, [](std::size_t) { return true; }), {50, 50, false}},
        {"0.78 s of silence after speech", onDeviceClip(59, [](std::size_t f) { return f < 20; }), {59, 20, false}},
        {"0.8 s of silence after speech", onDeviceClip(60, [](std::size_t f) { return f < 20; }), {60, 20, true}},
        {"a fifth of the last 100 frames",
         onDeviceClip(200, [](std::size_t f) { return f % 5 == 4; }),
         {200, 40, true}},
        {"half of the last 100 frames", onDeviceClip(200, [](std::size_t f) { return f % 2 == 1; }), {200, 100, false}},
        {"a tail under a frame is not analysed",
         [] {
             auto clip = onDeviceClip(3, [](std::size_t) { return false; });
             // Adds 319 loud samples, one short of a fourth frame, so they must change neither
             // count.
             clip.resize(clip.size() + 319, 0.5f);
             return clip;
         }(),
         {3, 0, true}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Transcriber::analyzeSpeech(row.samples, 16000, Transcriber::speechThreshold), row.expected)
            << row.name;
    }
    // A frame whose root mean square equals the threshold is speech.
    EXPECT_EQ(Transcriber::analyzeSpeech(std::vector<float>(320, 0.5f), 16000, 0.5f),
              (Transcriber::SpeechAnalysis{1, 1, false}));
    // The frame length follows the sample rate: 20 ms at 22050 Hz are 441 samples, so these make
    // exactly one frame.
    EXPECT_EQ(Transcriber::analyzeSpeech(std::vector<float>(441, 0.5f), 22050, 0.5f).frames, 1u);
}

// The gate lets a clip through from six speech frames on. Fewer give an empty text without an
// error; with six, the processor's refusal shows that the gate was passed.
TEST_F(OnDeviceWhisperTranscriberTest, TheSpeechGateDecidesWhetherTheDecoderIsAsked) {
    auto transcriber = Transcriber::make({.modelsDirectory = models()});
    EXPECT_EQ(transcriber->transcribeSamples(std::vector<float>(319, 0.5f), "short.wav"), "");
    EXPECT_EQ(transcriber->transcribeSamples(onDeviceClip(40, [](std::size_t f) { return f < 5; }), "five.wav"), "");
    try {
        transcriber->transcribeSamples(onDeviceClip(40, [](std::size_t f) { return f < 6; }), "six.wav");
        ADD_FAILURE() << "six speech frames reach the decoder";
    } catch (const OnDeviceWhisperTranscriberError& error) {
        EXPECT_EQ(error.kind(), OnDeviceKind::unsupportedHardware);
        EXPECT_EQ(error.description(), "On-device Whisper requires an Apple Silicon Mac.");
    }
    auto lines = log();
    EXPECT_EQ(lines.count("OnDeviceWhisperTranscriber: skipped non-speech clip short.wav (speechFrames=0); decode "
                          "not invoked",
                          "INFO"),
              1u);
    EXPECT_EQ(lines.count("skipped non-speech clip five.wav (speechFrames=5); decode not invoked", "INFO"), 1u);
    EXPECT_EQ(lines.count("six.wav"), 0u);
}

TEST_F(OnDeviceWhisperTranscriberTest, RealRecordingsThroughTheDefaultLoader) {
    fs::path folder = home_.path() / "clips";
    fs::create_directories(folder);
    fs::path speech = SyntheticTestAudio::create({.asWave = true, .folder = folder});
    // A second of digital silence, as the speech program's own container.
    fs::path silence = folder / "silence.wav";
    // With -n sox reads no input file and generates silence, and trim 0 1 ends that endless stream
    // after one second.
    auto run = platform::ChildProcess::runToEnd(
        {.program = "/usr/bin/sox",
         .arguments = {"-n", "-r", "22050", "-c", "1", "-b", "16", silence.string(), "trim", "0", "1"}},
        {.timeLimit = std::chrono::seconds(60)});
    ASSERT_TRUE(run.exit.succeeded());

    auto transcriber = Transcriber::make({.modelsDirectory = models()});
    struct Row {
        fs::path file;
        std::optional<OnDeviceKind> error;
    };
    // The speech passes the gate and meets the processor check, the silence is stopped at the gate
    // and succeeds with an empty text, and the missing file already fails while it is loaded.
    for (const Row& row : {Row{speech, OnDeviceKind::unsupportedHardware}, Row{silence, std::nullopt},
                           Row{folder / "missing.wav", OnDeviceKind::audioLoadFailed}}) {
        SCOPED_TRACE(row.file.filename().string());
        std::promise<TranscriptionResult> done;
        transcriber->transcribe(row.file, {}, [&](TranscriptionResult r) { done.set_value(std::move(r)); });
        // Waiting here keeps done in scope until the callback, which holds it by reference, has
        // delivered its result.
        TranscriptionResult result = done.get_future().get();
        if (row.error) {
            const auto* error = result.errorAs<OnDeviceWhisperTranscriberError>();
            ASSERT_TRUE(error) << result.errorDescription();
            EXPECT_EQ(error->kind(), *row.error);
        } else {
            EXPECT_TRUE(result.succeeded()) << result.errorDescription();
            EXPECT_EQ(result.text(), "");
        }
    }
    EXPECT_EQ(log().count("skipped non-speech clip silence.wav (speechFrames=0); decode not invoked", "INFO"), 1u);
    EXPECT_EQ(log().count(speech.filename().string()), 0u);
    auto missing = Transcriber::make({.modelsDirectory = models()});
    try {
        missing->transcribeFile(folder / "missing.wav");
    } catch (const OnDeviceWhisperTranscriberError& error) {
        EXPECT_TRUE(error.description().starts_with("Could not read audio for local transcription: "));
    }
}

TEST_F(OnDeviceWhisperTranscriberTest, SpeedUpOnlyLogsAWarningPerCall) {
    // The replaced loader returns one second of zeros, so clip.wav need not exist and the gate
    // answers without a decoder.
    auto transcriber = Transcriber::make(
        {.modelsDirectory = models(), .audioLoader = [](const fs::path&) { return std::vector<float>(16000, 0); }});
    // The second pass shows that the warning is repeated for each call and not given once per
    // transcriber.
    for (int i = 0; i < 2; ++i) {
        std::promise<TranscriptionResult> done;
        transcriber->transcribe("clip.wav", {.speedUp = true}, [&](TranscriptionResult r) { done.set_value(r); });
        EXPECT_EQ(done.get_future().get().text(), "");
    }
    EXPECT_EQ(log().count("OnDeviceWhisperTranscriber ignores speedUp: on-device transcription decodes "
                          "uncompressed audio.",
                          "WARN"),
              2u);
}

TEST_F(OnDeviceWhisperTranscriberTest, AReleasedTranscriberStaysSilent) {
    std::promise<void> hold;
    // Blocks the queue so that the transcribe job is still waiting when the transcriber is
    // released. Without this the job could run first and would then have reason to call back.
    queue_->async([gate = hold.get_future().share()] { gate.wait(); });
    std::atomic<bool> called = false;
    {
        auto transcriber = Transcriber::make({.modelsDirectory = models(), .workQueue = queue_});
        transcriber->transcribe("clip.wav", {}, [&](TranscriptionResult) { called = true; });
    }
    hold.set_value();
    // Waits until the queued job has had its turn, so an unset flag means silence and not just a
    // late callback.
    flushQueue();
    EXPECT_FALSE(called);
}

TEST_F(OnDeviceWhisperTranscriberTest, OnThisProcessorPreparationIsRefusedAtOnce) {
    bool downloaded = false;
    auto transcriber = Transcriber::make(
        {.modelsDirectory = models(),
         .modelDownloader =
             [&](const std::string&, const fs::path&, const OnDeviceWhisperTranscriberOptions::ProgressHandler&) {
                 downloaded = true;
                 return fs::path();
             },
         .workQueue = queue_});
    std::optional<Transcriber::PreparationResult> result;
    transcriber->prepareModel({}, [&](const Transcriber::PreparationResult& r) { result = r; });
    // The callback may run on the queue, so the result is read only after the flush.
    flushQueue();
    ASSERT_TRUE(result);
    EXPECT_EQ(errorOf(*result), OnDeviceWhisperTranscriberError(OnDeviceKind::unsupportedHardware));
    EXPECT_FALSE(downloaded);
    EXPECT_FALSE(transcriber->isPreparing());
    EXPECT_EQ(transcriber->loadedVariant(), std::nullopt);
    // The defaults have no Core ML behind them either.
    auto defaults = Transcriber::make(
        {.modelsDirectory = models(), .processor = ProcessorCheck([] { return true; }), .workQueue = queue_});
    defaults->prepareModel({}, [&](const Transcriber::PreparationResult& r) { result = r; });
    flushQueue();
    EXPECT_EQ(errorOf(*result), OnDeviceWhisperTranscriberError(OnDeviceKind::unsupportedHardware));
}

TEST_F(OnDeviceWhisperTranscriberTest, SelectingTheSameVariantKeepsTheRunningPreparation) {
    auto transcriber = appleSilicon();
    auto done = prepare(*transcriber);
    // The padded, capitalised name resolves to the variant already being prepared, so the download
    // goes on and its result still counts.
    transcriber->selectVariant("  Turbo ");
    EXPECT_TRUE(transcriber->isPreparing());
    releaseDownload();
    auto result = done.get();
    EXPECT_FALSE(errorOf(result));
    EXPECT_EQ(transcriber->loadedVariant(), onDeviceTurbo);
    // A single entry means that the model was loaded once, from the folder that the downloader
    // returned.
    EXPECT_EQ(runtimeFolders_, std::vector<fs::path>{models() / onDeviceTurbo});
    EXPECT_EQ(fractions_, std::vector<double>{0.5});
    EXPECT_EQ(transcriber->transcribeSamples(onDeviceClip(10, [](std::size_t) { return true; }), "a.wav"),
              "decoded Sayloom");

    // Another variant drops the runtime and unloads it off the caller's path.
    transcriber->selectVariant("base");
    EXPECT_EQ(transcriber->selectedVariant(), "openai_whisper-base");
    EXPECT_EQ(transcriber->loadedVariant(), std::nullopt);
    // selectVariant clears loadedVariant at once but leaves the unload to the queue, so the count
    // is certain only after a flush.
    flushQueue();
    EXPECT_EQ(runtime_->unloads, 1);
    try {
        // Selecting a variant does not prepare it: a clip that passes the gate now fails until
        // prepareModel has run for the new choice.
        transcriber->transcribeSamples(onDeviceClip(10, [](std::size_t) { return true; }), "b.wav");
        ADD_FAILURE();
    } catch (const OnDeviceWhisperTranscriberError& error) {
        EXPECT_EQ(error.kind(), OnDeviceKind::modelNotPrepared);
        EXPECT_EQ(error.description(), "The local Whisper model is not prepared yet.");
    }
}

TEST_F(OnDeviceWhisperTranscriberTest, ANewVariantCancelsTheRunningPreparation) {
    auto transcriber = appleSilicon();
    auto done = prepare(*transcriber);
    transcriber->selectVariant("large");
    // The downloader is still held at its gate here, so cancelling does not wait for the download
    // to end.
    EXPECT_FALSE(transcriber->isPreparing());
    releaseDownload();
    // The late download is reported as cancelled, and the empty folder list below shows that its
    // model was not handed to the runtime factory.
    EXPECT_EQ(errorOf(done.get()), OnDeviceWhisperTranscriberError(OnDeviceKind::cancelled));
    EXPECT_EQ(transcriber->loadedVariant(), std::nullopt);
    EXPECT_TRUE(runtimeFolders_.empty());
}

TEST_F(OnDeviceWhisperTranscriberTest, CancelPreparationCancelsAndTidies) {
    test::writeFile(models() / "stray.part", "x");
    auto transcriber = appleSilicon("base");
    auto done = prepare(*transcriber);
    transcriber->cancelPreparation();
    // Checked before the download is released: the tidying is done by the time cancelPreparation
    // returns.
    EXPECT_FALSE(fs::exists(models() / "stray.part"));
    EXPECT_FALSE(transcriber->isPreparing());
    releaseDownload();
    auto error = errorOf(done.get());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Model preparation was cancelled.");
}

TEST_F(OnDeviceWhisperTranscriberTest, EngineFailuresAreWrapped) {
    runtime_->fail = true;
    auto transcriber = appleSilicon();
    // The gate is opened before prepare, so the download runs straight through. Preparation
    // succeeds all the same, because the fake fails in decode and not when it is created.
    releaseDownload();
    auto done = prepare(*transcriber);
    ASSERT_FALSE(errorOf(done.get()));
    try {
        transcriber->transcribeSamples(onDeviceClip(10, [](std::size_t) { return true; }), "a.wav");
        ADD_FAILURE();
    } catch (const OnDeviceWhisperTranscriberError& error) {
        EXPECT_EQ(error.description(), "Whisper transcription failed: engine broke");
    }
    EXPECT_EQ(OnDeviceWhisperTranscriberError(OnDeviceKind::modelPreparationFailed, "disk full").description(),
              "Could not prepare Whisper model: disk full");
}

// A folder that holds a complete model: the three component models.
void onDeviceCompleteModel(const fs::path& folder) {
    // Empty folders are enough here, since cleanup keeps a model whose three component folders
    // merely exist.
    for (const char* component : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"})
        fs::create_directories(folder / component);
}

TEST_F(OnDeviceWhisperTranscriberTest, CleanupKeepsCompleteModelsAndRemovesLinksAsLinks) {
    fs::path outside = home_.path() / "outside";
    test::writeFile(outside / "keep.txt", "mine");
    // Models can lie directly in the models folder or in this nested one. Cleanup has to keep
    // complete models in both places, along with the folders that lead to them.
    fs::path download = models() / "models" / "argmaxinc" / "whisperkit-coreml";

    onDeviceCompleteModel(models() / "openai_whisper-base");
    onDeviceCompleteModel(download / onDeviceTurbo);
    // With one of the three components this model is incomplete and has to go.
    fs::create_directories(models() / "openai_whisper-large-v3" / "MelSpectrogram.mlmodelc");
    fs::create_directories(models() / ".cache" / "x");
    test::writeFile(models() / ".lock", "");
    test::writeFile(models() / "notes.txt", "");
    fs::create_directory_symlink(outside, models() / "linked");
    // The outer models folder stays because it leads to a complete model; this inner one of the
    // same name holds nothing and is removed.
    fs::create_directories(download / "models");
    fs::create_directories(download / ".cache");

    // cancelPreparation tidies the folder even when no preparation is running.
    Transcriber::make({.modelsDirectory = models()})->cancelPreparation();

    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(models())) {
        // The component folders are left out so that the list names each kept model once.
        if (entry.path().filename().string().ends_with(".mlmodelc")) continue;
        left.push_back(fs::relative(entry.path(), models()).string());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{"models", "models/argmaxinc", "models/argmaxinc/whisperkit-coreml",
                                        "models/argmaxinc/whisperkit-coreml/" + onDeviceTurbo, "openai_whisper-base"}));
    EXPECT_EQ(test::readFile(outside / "keep.txt"), "mine") << "the link's target stays";

    // A missing folder is no failure.
    Transcriber::cleanupIncompleteModels(home_.path() / "nowhere");
}

}  // namespace
}  // namespace sayloom
