#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Audio/AudioRecorder.hpp"
#include "Cloud/GroqLiveTranscriber.hpp"
#include "Transcription/StatusBadgeState.hpp"

namespace sayloom {

class ClipboardManager;
class SettingsStore;
class TranscriptionOrchestrator;
namespace platform {
class UserDefaults;
}

/// How live dictation transcribes: in chunks cut at pauses, each sent to a
/// cloud client (`GroqLiveTranscriber`). The only way there is.
enum class LiveDictationMode { groqChunked };

/// Live dictation: while it is on, a recorder of its own (apart from the
/// pipeline's) streams the default input to a `GroqLiveTranscriber`, and every
/// chunk's text is put on the clipboard and pasted as soon as it arrives,
/// followed by one space, corrected first by the hosted API's language model
/// when a correction setting asks for it. Chunks take no other step of the
/// pipeline (no filters, rules, guard or history). The badge shows `live`
/// while it is on.
///
/// The live hotkey toggles it: `startLiveDictation` while off,
/// `stopLiveDictation` while on. A start without a cloud client logs
/// "Cloud transcription API not configured", runs the stop and stays off. A
/// chunk that arrives after the stop is dropped, also once the next run has
/// started (it belongs to the run that was stopped); a correction already
/// running at the stop is still inserted when it completes.
///
/// While another program holds the keyboard (a password prompt: "secure
/// input") each chunk is only copied, and its log line gives the chunk's
/// length in place of its text, so text typed for a password field never
/// reaches the log file.
///
/// Lives on the main queue: every call and all of its state. The transcriber
/// calls in from other queues and is carried to the main queue. Always owned
/// by a `std::shared_ptr` (`make`); the capture callback, the transcriber and
/// pending corrections hold it weakly.
class LiveDictationController : public GroqLiveTranscriberDelegate,
                                public std::enable_shared_from_this<LiveDictationController> {
public:
    struct Dependencies {
        /// Required; must outlive this. Read: `transcriptionMethod`,
        /// `improveGrammar`.
        SettingsStore* settingsStore = nullptr;
        /// The application's orchestrator as it is now, or none (before it is
        /// set up): where the live client and the correction client come from.
        std::function<std::shared_ptr<TranscriptionOrchestrator>()> orchestrator = {};
        /// Where `live` and `none` go (the status item's badge); may be empty.
        std::function<void(StatusBadgeState)> updateBadgeState = {};
        /// Null: `ClipboardManager::shared()`.
        ClipboardManager* clipboard = nullptr;
        /// Where "correctSpelling", "correctGrammar" and "correctContext" are
        /// read for every chunk; null: the standard user defaults.
        platform::UserDefaults* userDefaults = nullptr;
        /// How the live recorder is made (on the first start); empty members
        /// are the real ones.
        AudioRecorder::Dependencies recorder = {};
        /// How each run's transcriber is made.
        GroqLiveTranscriber::Options transcriber = {};
    };

    static std::shared_ptr<LiveDictationController> make(Dependencies dependencies);
    ~LiveDictationController() override;
    LiveDictationController(const LiveDictationController&) = delete;
    LiveDictationController& operator=(const LiveDictationController&) = delete;

    /// Starts a run: a new transcriber over the orchestrator's live client
    /// (the makers' cloud when the transcription method is "Relvane", else
    /// the hosted API), capture on the live recorder, the badge `live`. Main
    /// queue.
    void startLiveDictation();
    /// Ends the run: capture stopped, the collected audio dropped, the
    /// correction cache cleared, the badge `none`, the buffer emptied. Main
    /// queue.
    void stopLiveDictation();

    /// Main queue.
    bool isLiveDictationActive() const { return isLiveDictationActive_; }
    LiveDictationMode liveDictationMode() const { return LiveDictationMode::groqChunked; }
    /// Every chunk inserted in this run, each followed by one space. Main
    /// queue.
    const std::string& liveTranscriptionBuffer() const { return liveTranscriptionBuffer_; }
    /// The transcriber of the current or last run. Main queue.
    const std::shared_ptr<GroqLiveTranscriber>& groqLiveTranscriber() const { return groqLiveTranscriber_; }
    /// The live recorder, made on the first start. Main queue.
    const std::shared_ptr<AudioRecorder>& liveAudioRecorder() const { return liveAudioRecorder_; }
    /// Hands the live recorder over and forgets it (the quit releases its
    /// microphone); none when no start made one. Main queue.
    std::shared_ptr<AudioRecorder> takeLiveAudioRecorder();

    // GroqLiveTranscriberDelegate: any queue.
    void groqLiveTranscriber(GroqLiveTranscriber& transcriber, const std::string& didReceiveTranscript) override;
    void groqLiveTranscriber(GroqLiveTranscriber& transcriber, const std::exception& didFailWithError) override;

    /// The number of characters (Unicode scalars) of `text`: what the chunk's
    /// log line shows while secure input is active.
    static std::size_t characterCount(const std::string& text);

private:
    explicit LiveDictationController(Dependencies dependencies);
    /// The chunked start; true when a client was found and capture asked for.
    bool startGroqChunkedDictation();
    void stopGroqChunkedDictation();
    /// Main queue: one chunk of the run whose transcriber is `from`; dropped
    /// unless that is the current run.
    void handleChunk(const std::weak_ptr<GroqLiveTranscriber>& from, const std::string& text);
    bool correctionWanted() const;
    void insert(const std::string& text);

    Dependencies dependencies_;
    ClipboardManager& clipboard_;
    platform::UserDefaults& userDefaults_;
    // Written on the main queue under the lock; the capture callback reads
    // it on the recorder's writer queue under the lock.
    std::mutex transcriberMutex_;
    std::shared_ptr<GroqLiveTranscriber> groqLiveTranscriber_;
    std::shared_ptr<AudioRecorder> liveAudioRecorder_;
    bool isLiveDictationActive_ = false;
    std::string liveTranscriptionBuffer_;
};

}  // namespace sayloom
