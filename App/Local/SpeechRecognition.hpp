#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Media/SampleBuffer.hpp"

namespace sayloom {

// A small stand-in for the system speech recogniser and its audio engine: the
// calls the system speech transcriber makes, with the Linux answers in
// `SpeechPlatform::system()`. Linux has no recogniser of its own, so the
// system one is never available there.

/// One report of a recognition: the text of the most likely transcription so
/// far, and whether it is the last.
struct SpeechRecognitionResult {
    std::string bestTranscription;
    bool isFinal = false;
};

/// A failure reported by the recogniser or the audio engine, with its own text.
class SpeechRecognitionError : public std::exception {
public:
    explicit SpeechRecognitionError(std::string description) : description_(std::move(description)) {}
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    friend bool operator==(const SpeechRecognitionError& a, const SpeechRecognitionError& b) {
        return a.description_ == b.description_;
    }

private:
    std::string description_;
};

/// What a recognition works on: a whole file (`url`), or buffers appended as
/// they are captured until `endAudio`. Safe on any thread.
class SpeechRecognitionRequest {
public:
    explicit SpeechRecognitionRequest(std::optional<std::filesystem::path> url = std::nullopt) : url_(std::move(url)) {}

    const std::optional<std::filesystem::path>& url() const { return url_; }
    bool shouldReportPartialResults = true;
    bool requiresOnDeviceRecognition = false;

    void append(platform::SampleBufferRef buffer);
    void endAudio();
    bool isEnded() const;
    std::size_t bufferCount() const;

private:
    std::optional<std::filesystem::path> url_;
    mutable std::mutex lock_;
    std::vector<platform::SampleBufferRef> buffers_;  // guarded by lock_
    bool ended_ = false;                              // guarded by lock_
};

/// A running recognition.
class SpeechRecognitionTask {
public:
    virtual ~SpeechRecognitionTask() = default;
    virtual void cancel() = 0;
};

/// Reports of a recognition: a result, an error, or (rarely) neither; as often
/// as the recogniser has something to say, on any thread.
using SpeechResultHandler = std::function<void(const std::optional<SpeechRecognitionResult>& result,
                                               const std::optional<SpeechRecognitionError>& error)>;

/// The recogniser of one locale.
class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    /// False when recognition cannot run now.
    virtual bool isAvailable() const = 0;
    virtual std::shared_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechRecognitionRequest> request,
                                                                   SpeechResultHandler handler) = 0;
};

enum class SpeechAuthorizationStatus { notDetermined = 0, denied = 1, restricted = 2, authorized = 3 };

/// The microphone as an engine with one tap.
class SpeechAudioEngine {
public:
    using Tap = std::function<void(const platform::SampleBufferRef&)>;

    virtual ~SpeechAudioEngine() = default;
    /// Describes the captured audio, for the log.
    virtual std::string inputFormatDescription() = 0;
    /// Every captured buffer of `bufferSize` frames goes to `tap`, on the
    /// engine's own thread.
    virtual void installTap(std::size_t bufferSize, Tap tap) = 0;
    virtual void removeTap() = 0;
    /// Throws `SpeechRecognitionError` when capture cannot start.
    virtual void start() = 0;
    virtual void stop() = 0;
};

/// The platform calls of system speech recognition.
struct SpeechPlatform {
    /// The recogniser of a locale; nothing for a locale it cannot serve.
    std::function<std::shared_ptr<SpeechRecognizer>(const std::string& locale)> makeRecognizer;
    /// Answers once, on any thread.
    std::function<void(std::function<void(SpeechAuthorizationStatus)>)> requestAuthorization;
    /// Answers once, on any thread, whether the microphone may be used.
    std::function<void(std::function<void(bool)>)> requestMicrophoneAccess;
    std::function<std::unique_ptr<SpeechAudioEngine>()> makeAudioEngine;

    /// Linux: a recogniser for every locale that is never available;
    /// authorization granted at once (there is nothing to ask); microphone
    /// access when the default input of the sound server opens; an engine on
    /// the sound server's default input, re-cut into buffers of the tap's size.
    static SpeechPlatform system();
};

/// The user's current locale identifier ("en_US"): the run's `LC_ALL`,
/// `LC_MESSAGES` or `LANG` without encoding, else "en_US".
std::string currentSpeechLocale();

}  // namespace sayloom

namespace sayloom {

/// The failure of a system speech operation: the transcriber's own error, the
/// recogniser's or the audio engine's `SpeechRecognitionError`, or the
/// wrapper's error, told apart with `as`.
class SpeechFailure {
public:
    template <typename Error>
    static SpeechFailure of(Error error) {
        return SpeechFailure(std::make_shared<const Error>(std::move(error)));
    }
    template <typename Error>
    const Error* as() const {
        return dynamic_cast<const Error*>(error_.get());
    }
    std::string description() const { return error_->what(); }

private:
    explicit SpeechFailure(std::shared_ptr<const std::exception> error) : error_(std::move(error)) {}
    std::shared_ptr<const std::exception> error_;
};

}  // namespace sayloom
