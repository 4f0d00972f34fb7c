/*
 * Supplies the Linux side of speech recognition: a recogniser that is never available, a
 * microphone engine on the default input, the request that collects buffers, and the locale
 * lookup. `SpeechPlatform::system` bundles the first two with the permission answers as
 * replaceable functions. Captured audio travels from the session, on the engine's queue, into
 * `deliver`, which cuts it into tap-sized buffers under `lock_` and calls the tap. Audio arriving
 * without a tap is dropped, so the tap belongs in place before `start`.
 */
#include "Local/SpeechRecognition.hpp"

#include <future>
#include <thread>
#include <utility>

#include "Base/DispatchQueue.hpp"
#include "Media/AudioCapture.hpp"
#include "Media/MediaError.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom {
namespace {

// Linux has no system recogniser: every locale gets one that is never
// available, so no recognition is ever started with it.
class UnavailableSpeechRecognizer : public SpeechRecognizer {
public:
    bool isAvailable() const override { return false; }
    std::shared_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechRecognitionRequest>,
                                                           SpeechResultHandler) override {
        return nullptr;
    }
};

// The sound server's default input, its buffers re-cut to the tap's size.
class CaptureSpeechAudioEngine : public SpeechAudioEngine {
public:
    std::string inputFormatDescription() override {
        try {
            auto device = system_->defaultDevice();
            return device ? "default input \"" + device->localizedName + "\" (" + device->uniqueID + ")" : "no input";
        } catch (const platform::MediaException& error) {
            return error.what();
        }
    }

    void installTap(std::size_t bufferSize, Tap tap) override {
        std::lock_guard guard(lock_);
        bufferSize_ = bufferSize;
        tap_ = std::move(tap);
        // Left-over bytes belong to the previous tap; the new one begins with the next captured
        // buffer.
        pending_.clear();
    }

    void removeTap() override {
        // Waits for a tap call in progress, as `deliver` holds the same lock while calling; once
        // this returns, the old tap is not called again.
        std::lock_guard guard(lock_);
        tap_ = nullptr;
        pending_.clear();
    }

    void start() override {
        try {
            auto device = system_->defaultDevice();
            if (!device) throw platform::MediaException(platform::MediaErrorCode::noCaptureDevice);
            session_ = system_->openSession(*device);
            // The handler keeps a bare `this`, so the session has to be ended before the engine
            // goes away.
            session_->setSampleBufferHandler([this](const platform::SampleBufferRef& buffer) { deliver(buffer); },
                                             &queue_);
            session_->startRunning();
        } catch (const platform::MediaException& error) {
            session_.reset();
            throw SpeechRecognitionError(error.what());
        }
    }

    void stop() override {
        // A second call, such as the destructor's after an explicit stop, ends here.
        if (!session_) return;
        session_->stopRunning();
        session_->setSampleBufferHandler(nullptr, nullptr);
        session_.reset();
    }

    // Members are destroyed in reverse order, `queue_` and `lock_` before `session_`, so the
    // session is ended here while both still exist.
    ~CaptureSpeechAudioEngine() override { stop(); }

private:
    void deliver(const platform::SampleBufferRef& buffer) {
        // Held during the tap call too: a tap that calls `installTap` or `removeTap` would
        // deadlock, as the mutex is not recursive.
        std::lock_guard guard(lock_);
        // Only the first block is read below, and it holds all channels only when the format is
        // interleaved.
        if (!tap_ || !buffer->format().interleaved || buffer->blocks().empty()) return;
        // Bytes of two formats must not share one buffer, so a change of format discards the
        // remainder.
        if (buffer->format() != format_) {
            format_ = buffer->format();
            pending_.clear();
        }
        auto bytes = buffer->block(0);
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        // With 1024 frames of 4 bytes a chunk is 4096 bytes; 10000 pending bytes then give two tap
        // calls and leave 1808 for the next delivery.
        const std::size_t chunk = bufferSize_ * static_cast<std::size_t>(format_.bytesPerFrameInBlock());
        std::size_t offset = 0;
        // A zero chunk would never advance `offset`, hence the first test.
        while (chunk > 0 && pending_.size() - offset >= chunk) {
            platform::SampleBuffer::Block block(pending_.begin() + static_cast<std::ptrdiff_t>(offset),
                                                pending_.begin() + static_cast<std::ptrdiff_t>(offset + chunk));
            tap_(std::make_shared<const platform::SampleBuffer>(
                platform::SampleBuffer::interleaved(format_, buffer->presentationTime(), std::move(block))));
            offset += chunk;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
    }

    std::shared_ptr<platform::AudioCaptureSystem> system_ = platform::AudioCaptureSystem::make();
    std::unique_ptr<platform::AudioCaptureSession> session_;
    platform::DispatchQueue queue_{"com.tollivar.Sayloom.speechCapture"};
    std::mutex lock_;
    Tap tap_;                                // guarded by lock_
    std::size_t bufferSize_ = 1024;          // guarded by lock_
    platform::AudioFormat format_;           // guarded by lock_
    platform::SampleBuffer::Block pending_;  // guarded by lock_
};

}  // namespace

void SpeechRecognitionRequest::append(platform::SampleBufferRef buffer) {
    std::lock_guard guard(lock_);
    // Buffers arriving after `endAudio` are dropped silently; nothing resets `ended_`, so a
    // request serves one recording.
    if (!ended_) buffers_.push_back(std::move(buffer));
}

void SpeechRecognitionRequest::endAudio() {
    std::lock_guard guard(lock_);
    ended_ = true;
}

bool SpeechRecognitionRequest::isEnded() const {
    std::lock_guard guard(lock_);
    return ended_;
}

std::size_t SpeechRecognitionRequest::bufferCount() const {
    std::lock_guard guard(lock_);
    return buffers_.size();
}

SpeechPlatform SpeechPlatform::system() {
    return {
        .makeRecognizer = [](const std::string&) -> std::shared_ptr<SpeechRecognizer> {
            return std::make_shared<UnavailableSpeechRecognizer>();
        },
        .requestAuthorization =
            [](std::function<void(SpeechAuthorizationStatus)> answer) {
                // Answers on the calling thread before the request returns, so the caller must not
                // hold a lock that the answer needs.
                answer(SpeechAuthorizationStatus::authorized);
            },
        .requestMicrophoneAccess =
            [](std::function<void(bool)> answer) {
                // A connection of its own, released on this thread once it
                // has answered, never on its own answering thread.
                std::thread([answer = std::move(answer)] {
                    auto system = platform::AudioCaptureSystem::make();
                    std::promise<bool> granted;
                    system->requestAccess([&granted](bool value) { granted.set_value(value); });
                    bool value = granted.get_future().get();
                    // The connection is given up before `answer` runs, so whatever the answer
                    // starts does not overlap with this reference to it.
                    system.reset();
                    answer(value);
                }).detach();
            },
        .makeAudioEngine = []() -> std::unique_ptr<SpeechAudioEngine> {
            return std::make_unique<CaptureSpeechAudioEngine>();
        },
    };
}

std::string currentSpeechLocale() {
    auto environment = AppEnvironment::current();
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = environment->value(name);
        // "C" and "POSIX" name no language, so the next variable is tried: LC_ALL=C with only
        // LANG=de_DE.UTF-8 besides gives "de_DE".
        if (!value || value->empty() || *value == "C" || *value == "POSIX") continue;
        // Without "." or "@" the search gives npos and the whole value is kept.
        return value->substr(0, value->find_first_of(".@"));
    }
    return "en_US";
}

}  // namespace sayloom
