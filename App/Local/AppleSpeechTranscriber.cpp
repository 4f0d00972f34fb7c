/*
 * Runs speech recognition on a file or on the live microphone and publishes the text, the running
 * flag and the last error. Platform callbacks queue their work on the main queue before they touch
 * the transcriber, because the published properties belong there. A file recognition checks the
 * recogniser, asks for authorization, and keeps its objects in a record of its own until its
 * single answer. A live session asks for both permissions, builds its objects, and keeps them in
 * the members until `stopLiveTranscription` or the destructor ends it.
 */
#include "Local/AppleSpeechTranscriber.hpp"

#include <atomic>
#include <utility>

#include "Base/DispatchQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/Unicode.hpp"
#include "Logging/Logger.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using platform::MainQueue;
using Kind = AppleSpeechTranscriber::SpeechError::Kind;

// `wrapped` is used for `transcriptionFailed` alone. The switch has no default; the empty text
// after it covers a value outside the enumerators.
std::string describeSpeechError(Kind kind, const std::string& wrapped) {
    switch (kind) {
        case Kind::transcriptionFailed: return "Transcription failed: " + wrapped;
        case Kind::permissionDenied: return "Microphone or speech recognition permission denied";
        case Kind::unsupportedLanguage: return "Language not supported for speech recognition";
        case Kind::recognizerUnavailable: return "Speech recognizer is not available";
    }
    return {};
}

SpeechFailure speechFailure(Kind kind) { return SpeechFailure::of(AppleSpeechTranscriber::SpeechError(kind)); }

// One file recognition: what lives as long as the call, and whether the call
// has been answered. The recogniser's handler holds it until the answer,
// which lets go of the task (and so of the handler).
struct FileRecognition {
    std::shared_ptr<SpeechRecognizer> recognizer;
    std::shared_ptr<SpeechRecognitionRequest> request;
    std::shared_ptr<SpeechRecognitionTask> task;
    // Turned true by the first report that carries an outcome; later reports see it and stop, so
    // the completion runs once.
    std::atomic<bool> settled = false;
};

}  // namespace

AppleSpeechTranscriber::SpeechError::SpeechError(Kind kind, std::string wrapped)
    : kind_(kind), description_(describeSpeechError(kind, wrapped)) {}

// The object must be owned by a shared pointer from the start, because the methods call
// `shared_from_this()`.
std::shared_ptr<AppleSpeechTranscriber> AppleSpeechTranscriber::make(SpeechPlatform platform) {
    return std::shared_ptr<AppleSpeechTranscriber>(new AppleSpeechTranscriber(std::move(platform)));
}

AppleSpeechTranscriber::AppleSpeechTranscriber(SpeechPlatform platform) : platform_(std::move(platform)) {}

// The live handler holds the transcriber weakly and the tap holds only the request, so a session
// does not keep the transcriber alive. Dropping the last owner in mid-session therefore ends it
// here.
AppleSpeechTranscriber::~AppleSpeechTranscriber() {
    if (audioEngine_) {
        audioEngine_->stop();
        audioEngine_->removeTap();
    }
    if (recognitionTask_) recognitionTask_->cancel();
}

// Looks at the live session's members only. A file recognition keeps its objects in its
// `FileRecognition`, so this stays false while just a file is being transcribed.
bool AppleSpeechTranscriber::holdsPlatformObjects() const {
    return speechRecognizer_ || recognitionRequest_ || recognitionTask_ || audioEngine_;
}

void AppleSpeechTranscriber::transcribe(const fs::path& fileURL, const std::string& locale, TextCompletion completion) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log("AppleSpeechTranscriber: Starting transcription for " + fileURL.filename().string());
    // The recogniser is made and checked before authorization is requested, so an unsupported
    // locale is answered without asking the user. Live transcription does it the other way round.
    auto recognizer = platform_.makeRecognizer(locale);
    if (!recognizer) {
        Logger::log("AppleSpeechTranscriber: Speech recognizer not available for locale " + locale,
                    Logger::Level::error);
        completion(speechFailure(Kind::unsupportedLanguage));
        return;
    }
    if (!recognizer->isAvailable()) {
        Logger::log("AppleSpeechTranscriber: Speech recognizer not available", Logger::Level::error);
        completion(speechFailure(Kind::recognizerUnavailable));
        return;
    }
    // The callback owns the transcriber, so it survives until the user has decided even if the
    // caller lets go of it.
    platform_.requestAuthorization([self = shared_from_this(), fileURL, recognizer,
                                    completion = std::move(completion)](SpeechAuthorizationStatus status) mutable {
        MainQueue::shared().async([self, fileURL, recognizer, status, completion = std::move(completion)]() mutable {
            if (status != SpeechAuthorizationStatus::authorized) {
                Logger::log("AppleSpeechTranscriber: Speech recognition not authorized", Logger::Level::error);
                completion(speechFailure(Kind::permissionDenied));
                return;
            }
            self->transcribeAuthorized(fileURL, std::move(recognizer), std::move(completion));
        });
    });
}

void AppleSpeechTranscriber::transcribeAuthorized(const fs::path& fileURL, std::shared_ptr<SpeechRecognizer> recognizer,
                                                  TextCompletion completion) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // The properties are reset only after every precondition has passed; a refused call leaves the
    // previous text and error in place.
    isTranscribing = true;
    transcript = std::string();
    error = std::nullopt;

    auto recognition = std::make_shared<FileRecognition>();
    recognition->recognizer = std::move(recognizer);
    recognition->request = std::make_shared<SpeechRecognitionRequest>(fileURL);
    // Without partial results the one report of interest is the final text or an error, which
    // matches the single answer.
    recognition->request->shouldReportPartialResults = false;
    recognition->request->requiresOnDeviceRecognition = true;

    // The answer owns the record, the record owns the task, and the task owns the handler that
    // holds the answer. This cycle keeps everything alive during recognition, and resetting the
    // task breaks it.
    auto answer = [self = shared_from_this(), recognition,
                   completion = std::move(completion)](std::variant<std::string, SpeechRecognitionError> outcome) {
        // Lets go of the task, and with it of this handler.
        recognition->task.reset();
        recognition->request.reset();
        recognition->recognizer.reset();
        // The flag and the text or error are set before the completion is called, so the
        // completion sees the finished state.
        self->isTranscribing = false;
        if (const auto* text = std::get_if<std::string>(&outcome)) {
            self->transcript = *text;
            Logger::log("AppleSpeechTranscriber: Transcription completed successfully");
            Logger::log("AppleSpeechTranscriber: Result length: " +
                        std::to_string(platform::unicode::graphemeCount(*text)) + " characters");
            completion(*text);
            return;
        }
        const auto& failure = std::get<SpeechRecognitionError>(outcome);
        // The failure takes two forms: the published property wraps it as `transcriptionFailed`,
        // while the completion receives the recogniser's own error.
        self->error = SpeechError(Kind::transcriptionFailed, failure.description());
        Logger::log("AppleSpeechTranscriber: Transcription failed: " + failure.description(), Logger::Level::error);
        completion(SpeechFailure::of(failure));
    };
    std::weak_ptr<FileRecognition> weakRecognition = recognition;
    recognition->task = recognition->recognizer->recognitionTask(
        recognition->request, [weakRecognition, answer](const std::optional<SpeechRecognitionResult>& result,
                                                        const std::optional<SpeechRecognitionError>& failure) {
            std::optional<std::variant<std::string, SpeechRecognitionError>> outcome;
            // An error wins over a result delivered with it. A result that is not final leaves
            // `outcome` empty and returns before `settled` is touched, so it cannot use up the one
            // answer.
            if (failure) {
                outcome = *failure;
            } else if (result && result->isFinal) {
                outcome = result->bestTranscription;
            }
            if (!outcome) return;
            auto recognition = weakRecognition.lock();
            // `exchange` returns the old value: the first report gets false and goes on, a second
            // gets true and returns, even if both arrive at once on different threads.
            if (!recognition || recognition->settled.exchange(true)) return;
            // The block holds its own copy of the answer, so releasing the task and its handler
            // does not destroy the closure being run. Queueing also means that a report made
            // before `recognitionTask` returns is answered after the task has been stored.
            MainQueue::shared().async([answer, outcome = std::move(*outcome)] { answer(outcome); });
        });
}

void AppleSpeechTranscriber::transcribeFile(const fs::path& fileURL, const std::string& locale,
                                            TextCompletion completion, SpeechPlatform platform) {
    MainQueue::shared().async(
        [fileURL, locale, completion = std::move(completion), platform = std::move(platform)]() mutable {
            auto transcriber = make(std::move(platform));
            // `transcribe` must be called on the main queue, hence the hop. The completion
            // captures the transcriber, which keeps it alive until the answer.
            transcriber->transcribe(fileURL, locale,
                                    [transcriber, completion](const TextResult& result) { completion(result); });
        });
}

void AppleSpeechTranscriber::startLiveTranscription(const std::string& locale, bool showPartialResults,
                                                    StartCompletion completion) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log("AppleSpeechTranscriber: Starting live transcription");
    // The microphone comes first, then speech recognition; a refused microphone answers at once
    // and the second question is never asked.
    platform_.requestMicrophoneAccess([self = shared_from_this(), locale, showPartialResults,
                                       completion = std::move(completion)](bool granted) mutable {
        MainQueue::shared().async([self, locale, showPartialResults, granted,
                                   completion = std::move(completion)]() mutable {
            if (!granted) {
                completion(speechFailure(Kind::permissionDenied));
                return;
            }
            self->platform_.requestAuthorization([self, locale, showPartialResults, completion = std::move(completion)](
                                                     SpeechAuthorizationStatus status) mutable {
                MainQueue::shared().async(
                    [self, locale, showPartialResults, status, completion = std::move(completion)]() mutable {
                        if (status != SpeechAuthorizationStatus::authorized) {
                            completion(speechFailure(Kind::permissionDenied));
                            return;
                        }
                        self->startAuthorized(locale, showPartialResults, std::move(completion));
                    });
            });
        });
    });
}

void AppleSpeechTranscriber::startAuthorized(const std::string& locale, bool showPartialResults,
                                             StartCompletion completion) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    auto recognizer = platform_.makeRecognizer(locale);
    if (!recognizer) {
        completion(speechFailure(Kind::unsupportedLanguage));
        return;
    }
    if (!recognizer->isAvailable()) {
        completion(speechFailure(Kind::recognizerUnavailable));
        return;
    }
    auto engine = platform_.makeAudioEngine();
    Logger::log("AppleSpeechTranscriber: Audio format - " + engine->inputFormatDescription());
    auto request = std::make_shared<SpeechRecognitionRequest>();
    request->shouldReportPartialResults = showPartialResults;
    request->requiresOnDeviceRecognition = true;

    // The transcriber holds the task and the task its handler, so a strong pointer in the handler
    // would keep all of them alive for good.
    std::weak_ptr<AppleSpeechTranscriber> weak = weak_from_this();
    recognitionTask_ =
        recognizer->recognitionTask(request, [weak](const std::optional<SpeechRecognitionResult>& result,
                                                    const std::optional<SpeechRecognitionError>& failure) {
            MainQueue::shared().async([weak, result, failure] {
                if (failure) {
                    // The error is published before the stop, so a watcher that sees the session
                    // end can already read why.
                    if (auto self = weak.lock())
                        self->error = SpeechError(Kind::transcriptionFailed, failure->description());
                    if (auto self = weak.lock()) self->stopLiveTranscription();
                } else if (result) {
                    Logger::log("AppleSpeechTranscriber: Got transcript: '" + result->bestTranscription + "'");
                    // Each report replaces the transcript; nothing is appended to the earlier
                    // text.
                    if (auto self = weak.lock()) self->transcript = result->bestTranscription;
                }
            });
        });
    // The tap captures just the request, so audio callbacks stay away from members that belong to
    // the main queue.
    engine->installTap(1024, [request](const platform::SampleBufferRef& buffer) { request->append(buffer); });
    try {
        engine->start();
    } catch (const SpeechRecognitionError& failure) {
        completion(SpeechFailure::of(failure));
        return;
    }
    Logger::log("AppleSpeechTranscriber: Audio engine started");
    audioEngine_ = std::move(engine);
    recognitionRequest_ = std::move(request);
    speechRecognizer_ = std::move(recognizer);
    // Clearing the text here loses no result: reports are queued on the main queue, which this
    // method occupies until it returns.
    isTranscribing = true;
    transcript = std::string();
    error = std::nullopt;
    completion(std::nullopt);
}

void AppleSpeechTranscriber::stopLiveTranscription() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log("AppleSpeechTranscriber: Stopping live transcription");
    // The engine and its tap go first, so no buffer is appended after `endAudio`. Each object is
    // checked for null, which makes a stop without a session, or a second stop, harmless.
    if (audioEngine_) {
        audioEngine_->stop();
        audioEngine_->removeTap();
    }
    if (recognitionRequest_) recognitionRequest_->endAudio();
    if (recognitionTask_) recognitionTask_->cancel();
    recognitionRequest_.reset();
    recognitionTask_.reset();
    audioEngine_.reset();
    speechRecognizer_.reset();
    // The flag changes in a later task, after the objects are released, and the weak pointer lets
    // the transcriber be destroyed before then.
    MainQueue::shared().async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->isTranscribing = false;
    });
}

}  // namespace sayloom
