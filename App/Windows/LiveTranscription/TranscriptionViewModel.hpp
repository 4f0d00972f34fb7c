#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Base/Environment.hpp"
#include "Base/Scheduler.hpp"
#include "Base/Signal.hpp"
#include "Cloud/GroqLiveTranscriber.hpp"

namespace sayloom {

class AudioRecorder;
class SettingsStore;

namespace platform {
class Pasteboard;
class UserDefaults;
}  // namespace platform

/// The model of a live-transcription screen: streams the microphone to a
/// live chunked transcriber, appends each chunk's text to an editable
/// transcript (one space between chunks, doubled spaces halved, repetitions
/// removed), and tidies the transcript with a fixed table of word
/// corrections. No window of the application opens it; it stands alone.
///
/// The mode decides what follows a chunk while any of the three correction
/// settings is on (a missing one counts as on): "Apple Speech" runs the
/// progressive correction 2 s after the last chunk of a burst, "Groq" and
/// "Relvane" the simple corrections 0.5 s after each chunk. Whatever the
/// mode, the transcriber follows the transcription-method setting: the
/// gateway for "Relvane", the hosted API otherwise.
///
/// Threading: every operation runs on the main thread, and observers are
/// told there. The transcriber's delegate calls come from any thread and move
/// to the main queue. The capture callback runs on the recorder's queue and
/// reads the current transcriber through an atomic reference. Delayed steps
/// hold the model weakly and end quietly once it is gone. Always owned by a
/// `std::shared_ptr` (see `make`).
class TranscriptionViewModel : public GroqLiveTranscriberDelegate,
                               public std::enable_shared_from_this<TranscriptionViewModel> {
public:
    struct Dependencies {
        /// The settings; must outlive the model.
        SettingsStore* store = nullptr;
        /// The recorder of live capture; without one, starting captures
        /// nothing.
        std::shared_ptr<AudioRecorder> audioRecorder = {};
        /// Where the three correction settings are read; null: the
        /// application's standard user defaults.
        platform::UserDefaults* userDefaults = nullptr;
        /// The run's environment, for the key variables.
        platform::EnvironmentMap environment = {};
        /// The hosted API's root and the gateway's origin; empty: each
        /// client's built-in address (tests give a loopback address).
        std::string groqServiceRoot = {};
        std::string relvaneBaseURL = {};
        /// The clock of the delayed corrections; null: the system's.
        platform::Scheduler* scheduler = nullptr;
        /// The transcriber's clock and chunk files.
        GroqLiveTranscriber::Options transcriberOptions = {};
        /// Null: the general pasteboard.
        platform::Pasteboard* pasteboard = nullptr;

        /// The application's settings store (the caller's), a recorder of its
        /// own, the run's environment, the built-in addresses.
        static Dependencies application(SettingsStore& store);
    };

    static constexpr std::chrono::milliseconds simpleCorrectionDelay{500};
    static constexpr std::chrono::seconds progressiveCorrectionDelay{2};

    static std::shared_ptr<TranscriptionViewModel> make(Dependencies dependencies);
    ~TranscriptionViewModel() override;

    /// The word corrections, in the order they are applied: each word matched
    /// whole and without regard to case, replaced as written.
    static const std::vector<std::pair<std::string, std::string>>& corrections();

    /// Told after every assignment of the transcript, with its new value.
    platform::Signal<const std::string&> transcribedTextChanged;
    /// The object changed (queued after each assignment and after each chunk).
    platform::Signal<> objectChanged;

    const std::string& transcribedText() const { return transcribedText_; }
    /// Replaces the transcript (the editor's binding writes here); logged and
    /// announced like every assignment.
    void setTranscribedText(std::string text);
    const std::string& currentMode() const { return currentMode_; }
    std::size_t lastCorrectedIndex() const { return lastCorrectedIndex_; }
    bool hasPendingProgressiveCorrection() const { return correctionTimerActive_; }
    /// The transcriber built by the last start; null when none could be built.
    std::shared_ptr<GroqLiveTranscriber> liveTranscriber() const { return liveTranscriber_.load(); }

    /// Starts live transcription in `mode`: builds a fresh transcriber, then
    /// starts capture when there is a recorder.
    void startTranscription(const std::string& mode);
    /// Stops capture and resets the transcriber; transcript and timer stay.
    void stopTranscription();
    /// Empties the transcript and the correction state.
    void clearText();
    /// Puts the transcript on the pasteboard as plain text (also when empty).
    void copyToClipboard();
    /// Switches mode and writes the transcription method ("Groq" for "Groq",
    /// else "Relvane"); nothing when `mode` is the current one. Capture is not
    /// restarted.
    void updateTranscriptionMode(const std::string& mode);

    // GroqLiveTranscriberDelegate: any thread.
    void groqLiveTranscriber(GroqLiveTranscriber& transcriber, const std::string& didReceiveTranscript) override;
    void groqLiveTranscriber(GroqLiveTranscriber& transcriber, const std::exception& didFailWithError) override;

    // The steps behind the operations, main thread; public for tests.
    void configureCloudTranscriber();
    void updateTranscription(const std::string& chunk);
    void scheduleProgressiveCorrection();
    void processProgressiveCorrection(bool force);
    void applySimpleCorrections();
    bool shouldApplyCorrections() const;

private:
    explicit TranscriptionViewModel(Dependencies dependencies);
    void assign(std::string text);

    Dependencies dependencies_;
    std::string transcribedText_;
    /// Written on the main thread, read by the capture queue.
    std::atomic<std::shared_ptr<GroqLiveTranscriber>> liveTranscriber_;
    std::string currentMode_ = "Relvane";
    std::size_t lastCorrectedIndex_ = 0;
    std::string correctionBuffer_;
    platform::Scheduler::Handle correctionTimer_;
    bool correctionTimerActive_ = false;
};

}  // namespace sayloom
