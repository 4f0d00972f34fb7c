/*
 * Runs the local setup as a chain of steps on the main queue: processor check, runtime
 * preparation, spoken clip, transcription, comparison with the expected sentence. The clip and its
 * transcription are started on a background queue and post their results back to the main queue.
 * Each step carries the number of its run and stops when that run was cancelled or replaced, so
 * late reports change nothing. A run ends through `finish` or `cancel`, which set the final state
 * and then hand over the stored completion. A refresh only looks for an existing runtime and
 * compares the stored engine id with the selected one.
 */
#include "Local/LocalSetupController.hpp"

#include <atomic>
#include <system_error>
#include <utility>

#include "Base/ChildProcess.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/ElasticQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"

#include <unicode/uchar.h>
#include "Base/UserDefaults.hpp"
#include "Local/LocalEngineCatalog.hpp"
#include "Local/LocalMLXTranscriber.hpp"
#include "Local/LocalToolSearch.hpp"
#include "Logging/Logger.hpp"
#include "RawValueEnum.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using platform::MainQueue;

// Cuts by grapheme cluster, not by byte, so an accented letter or a joined emoji is never split
// into broken UTF-8. A text of exactly `count` clusters comes back whole; with a count of 300, one
// of 301 loses its last cluster, and no ellipsis is added.
std::string setupDetailExcerpt(const std::string& text, std::size_t count) {
    auto characters = platform::unicode::graphemes(text);
    if (characters.size() <= count) return text;
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += characters[i];
    return out;
}

std::string describeSetupError(LocalSetupError::Kind kind, const std::string& detail) {
    switch (kind) {
        case LocalSetupError::Kind::testAudioFailed:
            return "Sayloom could not create its built-in test recording. Details: " + setupDetailExcerpt(detail, 300);
        case LocalSetupError::Kind::unexpectedTranscript:
            return "The local engine ran, but the built-in test result was unexpected: \u201c" +
                   setupDetailExcerpt(detail, 200) + "\u201d. Retry, then copy Diagnostics if it repeats.";
    }
    // Reached only for a value outside the enumerators, since both cases return.
    return {};
}

// The spoken clip is made off the main queue: the speech program takes a
// moment, and the windows keep drawing meanwhile. Never destroyed: a thread
// that outlives `main` may still send it work.
platform::ElasticQueue& clipQueue() {
    static auto* queue = new platform::ElasticQueue("com.tollivar.Sayloom.localSetupClip");
    return *queue;
}

LocalSetupFailure installerFailure(MLXWhisperInstallerError::Kind kind) {
    return {.cause = MLXWhisperInstallerError(kind)};
}

// The spoken test through the transcriber that dictation uses. A parakeet
// engine runs its worker on the calling thread, so every run starts on the
// clip queue, away from the main queue.
class LocalEngineTestTranscriber final : public LocalSetupTestTranscriber {
public:
    // The prepared runtime's `mlx_whisper` is handed over, so the test runs the program the
    // preparation reported and not one found by a new search.
    LocalEngineTestTranscriber(LocalEngine engine, const MLXRuntime& runtime, ProcessorCheck processor)
        : transcriber_(LocalMLXTranscriber::make(
              std::move(engine), {.mlxWhisperPath = fs::path(runtime.mlxWhisperPath), .processor = processor})) {}

    void transcribe(const fs::path& clip, Completion completion) override {
        // The block captures copies of the shared pointers and not `this`, so it stays valid when
        // the controller drops this object before the queue gets to it.
        clipQueue().async(
            [transcriber = transcriber_, cancelled = cancelled_, clip, completion = std::move(completion)] {
                // A cancel that came before the run started leaves no child to stop.
                if (*cancelled) return;
                transcriber->transcribe(clip, {}, [completion](const TranscriptionResult& result) {
                    if (result.succeeded())
                        completion(result.text());
                    else
                        completion(LocalSetupTranscriptionFailure{.description = result.errorDescription()});
                });
            });
    }

    void cancel() override {
        *cancelled_ = true;
        // The flag is set before this call: a run still waiting in the queue sees it and returns
        // without calling its completion, while a run that already launched a child has that child
        // stopped here.
        transcriber_->cancel();
    }

private:
    std::shared_ptr<LocalMLXTranscriber> transcriber_;
    // Written by `cancel` and read on the clip queue, hence atomic; shared because a queued block
    // may outlive this object.
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

// `description_` is built from the members, not the parameter, which has been moved from by then.
// This relies on `kind_` and `detail_` being declared before `description_`.
LocalSetupError::LocalSetupError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), description_(describeSetupError(kind_, detail_)) {}

std::string LocalSetupFailure::description() const {
    return std::visit(
        [](const auto& error) -> std::string {
            // The transcription failure holds its text in a field while the two error classes
            // return it from a method, so the choice must be made at compile time for each
            // alternative to build.
            if constexpr (std::is_same_v<std::decay_t<decltype(error)>, LocalSetupTranscriptionFailure>) {
                return error.description;
            } else {
                return error.description();
            }
        },
        cause);
}

std::optional<std::string> LocalSetupController::State::message() const {
    if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
    if (const auto* report = progress()) return report->message;
    return std::nullopt;
}

// These are the states in which `refreshNow` and `prepareAndTestNow` turn a call away, so a step
// that waits for a callback must leave one of them showing or a second run could start beside it.
bool LocalSetupController::State::isBusy() const {
    return kind_ == Kind::installing || kind_ == Kind::verifyingModel || kind_ == Kind::testing ||
           kind_ == Kind::checking;
}

std::shared_ptr<LocalSetupTestTranscriber> LocalSetupTestTranscriber::local(LocalEngine engine,
                                                                            const MLXRuntime& runtime,
                                                                            ProcessorCheck processor) {
    return std::make_shared<LocalEngineTestTranscriber>(std::move(engine), runtime, std::move(processor));
}

LocalSetupController::Dependencies LocalSetupController::Dependencies::application() {
    // One processor check serves both the controller's own gate and, as a copy, the preparation
    // inside the test transcriber.
    const ProcessorCheck processor;
    return {.processor = processor,
            .prepareRuntime =
                [](MLXWhisperInstaller::ProgressHandler progress, MLXWhisperInstaller::Completion completion) {
                    return MLXWhisperInstaller::ensureInstalled(std::nullopt, std::move(progress),
                                                                std::move(completion));
                },
            .makeTestClip = [] { return createSyntheticTestAudio(true); },
            .makeTestTranscriber =
                [processor](const MLXRuntime& runtime) {
                    // The engine is read from the settings when the transcriber is made, not when
                    // these dependencies are built.
                    return LocalSetupTestTranscriber::local(engine(), runtime, processor);
                },
            .findRuntime = []() -> std::optional<MLXRuntime> {
                auto context = LocalToolSearch::Context::current();
                fs::path mlxWhisper = LocalToolSearch::resolveMLXWhisperPath(std::nullopt, context);
                auto ffmpeg = LocalToolSearch::resolveFFmpegPath(context);
                // Both tools are required: an executable `mlx_whisper` without an ffmpeg counts as
                // no runtime, and `refreshNow` then asks for setup.
                if (!LocalToolSearch::isExecutableFile(mlxWhisper) || !ffmpeg) return std::nullopt;
                // The closing slash limits the prefix test to paths inside the folder: with
                // "/a/runtime/", the path "/a/runtime2/mlx_whisper" does not count as app-owned.
                auto privateFolder = LocalToolSearch::privateRuntimeFolder(context).string() + "/";
                bool appOwned = mlxWhisper.string().starts_with(privateFolder);
                return MLXRuntime{.mlxWhisperPath = mlxWhisper.string(),
                                  .ffmpegPath = ffmpeg->string(),
                                  .source = appOwned ? MLXRuntime::Source::appOwned : MLXRuntime::Source::system};
            },
            .selectedEngine = [] { return engine(); }};
}

LocalSetupController& LocalSetupController::shared() {
    static const std::shared_ptr<LocalSetupController> instance = make(Dependencies::application());
    return *instance;
}

std::shared_ptr<LocalSetupController> LocalSetupController::make(Dependencies dependencies) {
    // The constructor is private, so `std::make_shared` cannot reach it. The object must still be
    // owned by a shared pointer, because the callbacks depend on `weak_from_this`.
    return std::shared_ptr<LocalSetupController>(new LocalSetupController(std::move(dependencies)));
}

LocalSetupController::LocalSetupController(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
    // `selectedEngine` is called without a check later on, so it needs a value here. The other
    // functions may stay empty and are tested where they are used.
    if (!dependencies_.selectedEngine) dependencies_.selectedEngine = [] { return engine(); };
}

LocalSetupController::~LocalSetupController() = default;

LocalEngine LocalSetupController::engine() {
    return LocalEngineCatalog::engine(platform::UserDefaults::standard().string("selectedLocalEngine"));
}

fs::path LocalSetupController::createSyntheticTestAudio(bool asWave) {
    return SyntheticTestAudio::create({.asWave = asWave});
}

// Punctuation is dropped and blanks are kept, so "Local transcription is ready." becomes "local
// transcription is ready" and matches, also inside a longer sentence. A hyphen vanishes without
// leaving a blank: "local-transcription is ready" becomes "localtranscription is ready" and does
// not match.
bool LocalSetupController::isExpectedTranscript(const std::string& transcript) {
    std::string kept;
    for (char32_t c : platform::unicode::codePoints(platform::unicode::lowercased(transcript))) {
        if (!u_ispunct(static_cast<UChar32>(c))) platform::unicode::appendUTF8(kept, c);
    }
    return kept.find(expectedPhrase) != std::string::npos;
}

void LocalSetupController::onMainQueue(std::function<void(LocalSetupController&)> step) {
    if (platform::isMainThread()) {
        step(*this);
        return;
    }
    // The weak pointer keeps a queued step from extending the controller's life; if the controller
    // is gone by then, the step is dropped along with any completion it carries.
    MainQueue::shared().async([weak = weak_from_this(), step = std::move(step)] {
        if (auto self = weak.lock()) step(*self);
    });
}

void LocalSetupController::refresh() {
    onMainQueue([](LocalSetupController& self) { self.refreshNow(); });
}

void LocalSetupController::prepareAndTest(Completion completion) {
    onMainQueue([completion = std::move(completion)](LocalSetupController& self) mutable {
        self.prepareAndTestNow(std::move(completion));
    });
}

// Looks only and installs nothing. The whole check runs in one go on the main thread, so
// `checking` is replaced before this returns.
void LocalSetupController::refreshNow() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (state.get().isBusy()) return;
    state = State::checking();
    if (!dependencies_.processor.isAppleSilicon()) {
        state = State::failed(
            MLXWhisperInstallerError(MLXWhisperInstallerError::Kind::unsupportedArchitecture).description());
        return;
    }
    auto verified = platform::UserDefaults::standard().string(verifiedModelKey);
    std::optional<MLXRuntime> runtime = dependencies_.findRuntime ? dependencies_.findRuntime() : std::nullopt;
    // A runtime alone is not enough: the stored id must equal the selected engine's. After a
    // switch to another engine the next branch asks for a new test, even though the tools are
    // still there.
    if (runtime && verified && *verified == dependencies_.selectedEngine().id) {
        state = State::ready("Local transcription is ready (" + std::string(rawValue(runtime->source)) + " runtime).");
    } else if (runtime) {
        state = State::needsSetup("Local transcription has not been tested with the selected engine yet.");
    } else {
        state = State::needsSetup("Local transcription needs a one-time setup of its runtime.");
    }
}

void LocalSetupController::prepareAndTestNow(Completion completion) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (state.get().isBusy()) return;
    // Stored before the processor check because `finish` takes the completion from this field,
    // also when the run fails at once.
    completion_ = std::move(completion);
    lastTranscript = std::nullopt;
    wasCancelled_ = false;
    // Clearing `wasCancelled_` alone would revive callbacks of a cancelled run. With the new
    // number, a late report of run 1 fails the comparison once run 2 has started.
    std::uint64_t run = ++run_;
    if (!dependencies_.processor.isAppleSilicon()) {
        finish(installerFailure(MLXWhisperInstallerError::Kind::unsupportedArchitecture));
        return;
    }
    startPreparation(run);
}

bool LocalSetupController::isCurrent(std::uint64_t run) const { return run == run_ && !wasCancelled_; }

void LocalSetupController::startPreparation(std::uint64_t run) {
    // A busy state from the first moment keeps further calls out until the preparation sends its
    // first progress report.
    state = State::checking();
    if (!dependencies_.prepareRuntime) {
        finish(installerFailure(MLXWhisperInstallerError::Kind::unsupportedArchitecture));
        return;
    }
    std::weak_ptr<LocalSetupController> weak = weak_from_this();
    // The controller owns the task, so the callbacks hold the controller weakly; strong pointers
    // could keep the two alive through each other.
    installationTask_ = dependencies_.prepareRuntime(
        [weak, run](const MLXInstallProgress& progress) {
            auto self = weak.lock();
            if (self && self->isCurrent(run)) self->state = State::installing(progress);
        },
        [weak, run](const MLXWhisperInstaller::Result& result) {
            if (auto self = weak.lock()) self->runtimePrepared(run, result);
        });
}

void LocalSetupController::runtimePrepared(std::uint64_t run, const MLXWhisperInstaller::Result& result) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (!isCurrent(run)) return;
    installationTask_.reset();
    if (const auto* error = std::get_if<MLXWhisperInstallerError>(&result)) {
        finish(LocalSetupFailure{.cause = *error});
        return;
    }
    MLXRuntime runtime = std::get<MLXRuntime>(result);
    state = State::verifyingModel("Preparing the spoken test\u2026");
    auto makeClip = dependencies_.makeTestClip;
    // `makeClip` is a copy taken on the main queue, so the background block never reads the
    // controller's fields.
    clipQueue().async([weak = weak_from_this(), run, runtime, makeClip] {
        // This starting value is what gets reported when `makeTestClip` is empty.
        std::variant<fs::path, LocalSetupFailure> clip =
            LocalSetupFailure{.cause = LocalSetupError(LocalSetupError::Kind::testAudioFailed, "unknown error")};
        // The specific handlers must come before `std::exception`. A `LocalSetupError` caught as
        // its base would have its finished text wrapped into a second "could not create" message
        // instead of passing through unchanged.
        try {
            if (makeClip) clip = makeClip();
        } catch (const LocalSetupError& error) {
            clip = LocalSetupFailure{.cause = error};
        } catch (const platform::ChildProcessError& error) {
            clip = LocalSetupFailure{.cause = LocalSetupTranscriptionFailure{error.description()}};
        } catch (const std::exception& error) {
            clip = LocalSetupFailure{.cause = LocalSetupError(LocalSetupError::Kind::testAudioFailed, error.what())};
        }
        MainQueue::shared().async([weak, run, runtime, clip = std::move(clip)]() mutable {
            if (auto self = weak.lock()) self->clipMade(run, runtime, std::move(clip));
        });
    });
}

void LocalSetupController::clipMade(std::uint64_t run, const MLXRuntime& runtime,
                                    std::variant<fs::path, LocalSetupFailure> clip) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (!isCurrent(run)) {
        // The run was cancelled while the clip was spoken: nobody will remove it.
        if (const auto* path = std::get_if<fs::path>(&clip)) {
            std::error_code ignored;
            fs::remove(*path, ignored);
        }
        return;
    }
    if (const auto* failure = std::get_if<LocalSetupFailure>(&clip)) {
        finish(*failure);
        return;
    }
    // From here the controller owns the file, and `cleanupTestAudio` removes it on each way out of
    // the test.
    testAudioURL_ = std::get<fs::path>(clip);
    testTranscriber_ = dependencies_.makeTestTranscriber ? dependencies_.makeTestTranscriber(runtime) : nullptr;
    if (!testTranscriber_) {
        cleanupTestAudio();
        finish(installerFailure(MLXWhisperInstallerError::Kind::unsupportedArchitecture));
        return;
    }
    state = State::testing("Testing local transcription with a spoken sentence\u2026");
    // The result is always posted to the main queue, even if it arrives there, so `transcribed`
    // never releases the transcriber from within its own `transcribe` call.
    testTranscriber_->transcribe(
        *testAudioURL_, [weak = weak_from_this(), run, runtime](const LocalSetupTestTranscriber::Result& result) {
            MainQueue::shared().async([weak, run, runtime, result] {
                if (auto self = weak.lock()) self->transcribed(run, runtime, result);
            });
        });
}

void LocalSetupController::transcribed(std::uint64_t run, const MLXRuntime& runtime,
                                       const LocalSetupTestTranscriber::Result& result) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (!isCurrent(run)) return;
    // Transcriber and clip are let go before the result is judged, so success, failure and an
    // unexpected transcript all leave neither behind.
    testTranscriber_.reset();
    cleanupTestAudio();
    if (const auto* failure = std::get_if<LocalSetupTranscriptionFailure>(&result)) {
        finish(LocalSetupFailure{.cause = *failure});
        return;
    }
    const auto& transcript = std::get<std::string>(result);
    // Published before the comparison, so observers can show what was heard even when the test
    // fails.
    lastTranscript = transcript;
    if (!isExpectedTranscript(transcript)) {
        finish(LocalSetupFailure{.cause = LocalSetupError(LocalSetupError::Kind::unexpectedTranscript, transcript)});
        return;
    }
    // Written only after the transcript matched; `refreshNow` reads it to report the engine as
    // ready without another test.
    platform::UserDefaults::standard().set(verifiedModelKey, dependencies_.selectedEngine().id);
    finish(runtime);
}

void LocalSetupController::finish(const Result& result) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (const auto* failure = std::get_if<LocalSetupFailure>(&result)) {
        std::string description = failure->description();
        state = State::failed(description);
        Logger::log("Local setup ended with error: " + description, Logger::Level::error);
    } else {
        const auto& runtime = std::get<MLXRuntime>(result);
        state = State::ready("Local transcription is ready (" + std::string(rawValue(runtime.source)) + " runtime).");
    }
    // The field is emptied before the call, which makes the completion run once and lets it start
    // a new run that stores its own completion. The state is no longer busy at this point, so such
    // a run is accepted.
    if (auto completion = std::exchange(completion_, nullptr)) completion(result);
}

// `wasCancelled_` is set first, so whatever the stopped task or transcriber still reports fails
// `isCurrent`. A clip still being made is not yet in `testAudioURL_`; `clipMade` deletes it when
// it arrives.
void LocalSetupController::cancel() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    wasCancelled_ = true;
    if (auto task = std::exchange(installationTask_, nullptr)) task->cancel();
    if (auto transcriber = std::exchange(testTranscriber_, nullptr)) transcriber->cancel();
    cleanupTestAudio();
    state = State::cancelled();
    if (auto completion = std::exchange(completion_, nullptr)) {
        completion(installerFailure(MLXWhisperInstallerError::Kind::cancelled));
    }
    Logger::log("Local setup cancelled by user", Logger::Level::warn);
}

// May be called repeatedly or with no clip, since the exchange empties the field. The error code
// overload keeps a failed removal from throwing and breaking off the caller's remaining steps.
void LocalSetupController::cleanupTestAudio() {
    if (auto clip = std::exchange(testAudioURL_, std::nullopt)) {
        std::error_code ignored;
        fs::remove(*clip, ignored);
    }
}

}  // namespace sayloom
