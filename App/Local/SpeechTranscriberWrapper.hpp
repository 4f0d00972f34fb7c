#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Base/Published.hpp"
#include "Base/Signal.hpp"
#include "Local/AppleSpeechTranscriber.hpp"

namespace sayloom {

/// An observable facade over the system speech transcriber: decides at
/// creation whether system speech recognition is offered (it always is; the
/// transcriber settles the rest when a recognition starts), holds one
/// transcriber for its whole life, and forwards recognitions to it in the
/// user's current locale. Writes no log line of its own.
///
/// Threading: main queue; the operations move there first when called
/// elsewhere, and answer there.
class SpeechTranscriberWrapper : public std::enable_shared_from_this<SpeechTranscriberWrapper> {
public:
    class TranscriberError : public std::exception {
    public:
        const char* what() const noexcept override { return description().c_str(); }
        const std::string& description() const {
            static const std::string text = "Apple Speech is not available on this version of macOS";
            return text;
        }
    };

    struct Options {
        SpeechPlatform platform = SpeechPlatform::system();
        /// The user's current locale, asked at each call.
        std::function<std::string()> locale = currentSpeechLocale;
    };

    static std::shared_ptr<SpeechTranscriberWrapper> make();
    static std::shared_ptr<SpeechTranscriberWrapper> make(Options options);

    platform::Signal<> objectWillChange;
    platform::Published<bool> isAvailable{objectWillChange, false};
    platform::Published<std::string> availabilityMessage{objectWillChange, {}};
    std::shared_ptr<AppleSpeechTranscriber> transcriber;

    /// The held transcriber's flag; false without one.
    bool isTranscribing() const { return transcriber && transcriber->isTranscribing.get(); }
    /// The held transcriber's text; empty without one.
    std::string currentTranscript() const { return transcriber ? transcriber->transcript.get() : std::string(); }

    /// `notAvailable` unless available with a transcriber; otherwise the
    /// transcriber's answer for the user's current locale, passed through.
    void transcribe(const std::filesystem::path& fileURL, AppleSpeechTranscriber::TextCompletion completion);
    /// `notAvailable` unless available; otherwise the transcriber's live start
    /// in the current locale with partial results.
    void startLiveTranscription(AppleSpeechTranscriber::StartCompletion completion);
    /// The transcriber's stop; nothing without one. Never fails.
    void stopLiveTranscription(std::function<void()> completion = {});

private:
    explicit SpeechTranscriberWrapper(Options options);
    void checkAvailability();
    void onMainQueue(std::function<void(SpeechTranscriberWrapper&)> step);

    Options options_;
};

}  // namespace sayloom
