/*
 * Puts system speech recognition behind one object whose state and calls belong to the main queue.
 * Construction creates the transcriber; afterwards the operations go through `onMainQueue` and are
 * forwarded to it, and a start or a file transcription is refused with an error when recognition
 * is not offered.
 */
#include "Local/SpeechTranscriberWrapper.hpp"

#include <utility>

#include "Base/DispatchQueue.hpp"

namespace sayloom {

std::shared_ptr<SpeechTranscriberWrapper> SpeechTranscriberWrapper::make() { return make(Options{}); }

std::shared_ptr<SpeechTranscriberWrapper> SpeechTranscriberWrapper::make(Options options) {
    // The constructor is private, which rules out `std::make_shared`; a shared owner has to exist
    // for `shared_from_this` below.
    return std::shared_ptr<SpeechTranscriberWrapper>(new SpeechTranscriberWrapper(std::move(options)));
}

SpeechTranscriberWrapper::SpeechTranscriberWrapper(Options options) : options_(std::move(options)) {
    checkAvailability();
}

void SpeechTranscriberWrapper::checkAvailability() {
    // Offered without asking: the transcriber answers for the locale, the
    // recogniser and the permissions when a recognition starts.
    isAvailable = true;
    availabilityMessage = std::string("Apple Speech (SFSpeechRecognizer) available");
    transcriber = AppleSpeechTranscriber::make(options_.platform);
}

void SpeechTranscriberWrapper::onMainQueue(std::function<void(SpeechTranscriberWrapper&)> step) {
    // On the main thread the step runs before the call returns, so a completion may arrive while
    // the caller is still inside it.
    if (platform::isMainThread()) {
        step(*this);
        return;
    }
    // The captured `self` keeps the wrapper alive until the step has run.
    platform::MainQueue::shared().async([self = shared_from_this(), step = std::move(step)] { step(*self); });
}

void SpeechTranscriberWrapper::transcribe(const std::filesystem::path& fileURL,
                                          AppleSpeechTranscriber::TextCompletion completion) {
    onMainQueue([fileURL, completion = std::move(completion)](SpeechTranscriberWrapper& self) {
        // Both members are public and can change after creation, so they are tested at each call.
        if (!self.isAvailable.get() || !self.transcriber) {
            completion(SpeechFailure::of(TranscriberError()));
            return;
        }
        self.transcriber->transcribe(fileURL, self.options_.locale(), completion);
    });
}

void SpeechTranscriberWrapper::startLiveTranscription(AppleSpeechTranscriber::StartCompletion completion) {
    onMainQueue([completion = std::move(completion)](SpeechTranscriberWrapper& self) {
        if (!self.isAvailable.get() || !self.transcriber) {
            completion(SpeechFailure::of(TranscriberError()));
            return;
        }
        self.transcriber->startLiveTranscription(self.options_.locale(), true, completion);
    });
}

void SpeechTranscriberWrapper::stopLiveTranscription(std::function<void()> completion) {
    onMainQueue([completion = std::move(completion)](SpeechTranscriberWrapper& self) {
        // Availability is not tested, so a recognition can be stopped even after the flag was
        // cleared; the completion runs either way.
        if (self.transcriber) self.transcriber->stopLiveTranscription();
        if (completion) completion();
    });
}

}  // namespace sayloom
