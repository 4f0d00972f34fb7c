#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Base/Published.hpp"
#include "Base/Signal.hpp"
#include "Local/SpeechRecognition.hpp"

namespace sayloom {

/// Transcribes with the system speech recogniser, on the device only: a whole
/// file, or the live microphone while its text is published. An observable
/// object that a window may watch; no dictation route leads to it.
///
/// Threading: the published properties and the held platform objects belong
/// to the main queue. `transcribe` and `startLiveTranscription` are called
/// there and answer there; they wait for the platform without blocking it.
/// `stopLiveTranscription` is called there.
class AppleSpeechTranscriber : public std::enable_shared_from_this<AppleSpeechTranscriber> {
public:
    /// The transcriber's own failures, each with its fixed text.
    class SpeechError : public std::exception {
    public:
        enum class Kind { transcriptionFailed, permissionDenied, unsupportedLanguage, recognizerUnavailable };

        /// `wrapped` is the description of the wrapped error (`transcriptionFailed` only).
        explicit SpeechError(Kind kind, std::string wrapped = {});
        Kind kind() const { return kind_; }
        std::string description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        Kind kind_;
        std::string description_;
    };

    using TextResult = std::variant<std::string, SpeechFailure>;
    using TextCompletion = std::function<void(const TextResult&)>;
    using StartCompletion = std::function<void(const std::optional<SpeechFailure>&)>;

    /// Touches no platform object and asks for no permission.
    static std::shared_ptr<AppleSpeechTranscriber> make(SpeechPlatform platform = SpeechPlatform::system());

    platform::Signal<> objectWillChange;
    platform::Published<std::string> transcript{objectWillChange, {}};
    platform::Published<bool> isTranscribing{objectWillChange, false};
    platform::Published<std::optional<SpeechError>> error{objectWillChange, std::nullopt};

    /// Recognises the file in `locale` and answers with the final text; a
    /// refused precondition answers with a `SpeechError` before any property
    /// changes; a failed recognition with the recogniser's own error. Waits
    /// for the recogniser without a limit; a report after the answer is
    /// ignored. Main queue.
    void transcribe(const std::filesystem::path& fileURL, const std::string& locale, TextCompletion completion);
    /// A new transcriber's `transcribe`, dropped afterwards. Any thread; the
    /// completion runs on the main queue.
    static void transcribeFile(const std::filesystem::path& fileURL, const std::string& locale,
                               TextCompletion completion, SpeechPlatform platform = SpeechPlatform::system());

    /// Starts recognising the microphone; answers once the engine runs, or
    /// with `permissionDenied` (microphone, then speech authorization),
    /// `unsupportedLanguage`, `recognizerUnavailable` or the engine's own
    /// error. Main queue.
    void startLiveTranscription(const std::string& locale, bool showPartialResults, StartCompletion completion);
    /// Ends live recognition and releases the held objects; `isTranscribing`
    /// turns false in a later main-queue task. Any time. Main queue.
    void stopLiveTranscription();

    /// Whether any of the recogniser, request, task and engine is held.
    bool holdsPlatformObjects() const;

    ~AppleSpeechTranscriber();

private:
    explicit AppleSpeechTranscriber(SpeechPlatform platform);

    void transcribeAuthorized(const std::filesystem::path& fileURL, std::shared_ptr<SpeechRecognizer> recognizer,
                              TextCompletion completion);
    void startAuthorized(const std::string& locale, bool showPartialResults, StartCompletion completion);

    SpeechPlatform platform_;
    std::shared_ptr<SpeechRecognizer> speechRecognizer_;
    std::shared_ptr<SpeechRecognitionRequest> recognitionRequest_;
    std::shared_ptr<SpeechRecognitionTask> recognitionTask_;
    std::unique_ptr<SpeechAudioEngine> audioEngine_;
};

}  // namespace sayloom
