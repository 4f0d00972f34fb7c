/*
 * Runs live dictation from microphone to pasted text. A start builds a new transcriber over the
 * orchestrator's client and feeds it from a recorder that is kept between runs; finished chunks
 * come back through the delegate methods and are carried to the main queue. There each chunk is
 * checked against the active flag and the current transcriber, then inserted as it is or sent
 * through correction first. The transcriber pointer is the one piece of state that the recorder's
 * queue reads too, so it has a lock.
 */
#include "Shell/LiveDictationController.hpp"

#include <utility>

#include "Base/DispatchQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/UserDefaults.hpp"
#include "Cloud/GroqAPI.hpp"
#include "Logging/Logger.hpp"
#include "Settings/SettingsStore.hpp"
#include "Transcription/ClipboardManager.hpp"
#include "Transcription/TranscriptionOrchestrator.hpp"

namespace sayloom {

namespace {

using Level = Logger::Level;

// The transcription method whose live client is the makers' cloud.
constexpr const char* gatewayMethod = "Relvane";

}  // namespace

std::shared_ptr<LiveDictationController> LiveDictationController::make(Dependencies dependencies) {
    return std::shared_ptr<LiveDictationController>(new LiveDictationController(std::move(dependencies)));
}

// The parameter has been moved from by the time the two references are bound, so they read the
// member `dependencies_`, which must therefore stay declared before them. Both references are
// bound once and own nothing: the clipboard and the defaults must outlive this object.
LiveDictationController::LiveDictationController(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      clipboard_(dependencies_.clipboard ? *dependencies_.clipboard : ClipboardManager::shared()),
      userDefaults_(dependencies_.userDefaults ? *dependencies_.userDefaults : platform::UserDefaults::standard()) {}

LiveDictationController::~LiveDictationController() = default;

std::shared_ptr<AudioRecorder> LiveDictationController::takeLiveAudioRecorder() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // Leaves the member null, so a later start makes a new recorder instead of using the one
    // handed over.
    return std::exchange(liveAudioRecorder_, nullptr);
}

void LiveDictationController::startLiveDictation() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log("Starting live dictation mode");
    // On failure the stop has already run inside the call, so the flag and the badge need no
    // further work here. On success the flag can be set afterwards without losing a chunk, because
    // chunks are queued to the main queue, which this method occupies until it returns.
    if (!startGroqChunkedDictation()) return;
    isLiveDictationActive_ = true;
    if (dependencies_.updateBadgeState) dependencies_.updateBadgeState(StatusBadgeState::live);
}

bool LiveDictationController::startGroqChunkedDictation() {
    Logger::log("Starting Groq chunked dictation");
    liveTranscriptionBuffer_.clear();
    std::shared_ptr<AudioTranscriptionAPI> client;
    // The orchestrator is fetched anew at each start, so a client that was missing at one attempt
    // can be found at the next.
    if (const auto orchestrator = dependencies_.orchestrator ? dependencies_.orchestrator() : nullptr) {
        client = orchestrator->activeLiveTranscriptionAPI(dependencies_.settingsStore->transcriptionMethod.get() ==
                                                          gatewayMethod);
    }
    if (!client) {
        Logger::log("Cloud transcription API not configured", Level::error);
        stopLiveDictation();
        return false;
    }
    auto transcriber = GroqLiveTranscriber::create(std::move(client), dependencies_.transcriber);
    transcriber->setDelegate(weak_from_this());
    {
        // Only the assignment needs the lock, against the capture callback. Reads on the main
        // queue go without it, because this is the only place that writes the pointer and it runs
        // on the main queue as well.
        std::lock_guard lock(transcriberMutex_);
        groqLiveTranscriber_ = std::move(transcriber);
    }
    if (!liveAudioRecorder_) liveAudioRecorder_ = AudioRecorder::create(dependencies_.recorder);
    std::weak_ptr<LiveDictationController> weak = weak_from_this();
    liveAudioRecorder_->startLiveCapture([weak](const platform::SampleBufferRef& buffer) {
        // On the recorder's writer queue: only hand the buffer on. The
        // transcriber is read once; a start that replaces it meanwhile only
        // sends this buffer to the one it replaced.
        const auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<GroqLiveTranscriber> transcriber;
        {
            // The lock covers only the copying of the pointer. The copy keeps the transcriber
            // alive while it processes the buffer, and a start on the main queue does not have to
            // wait for that work.
            std::lock_guard lock(self->transcriberMutex_);
            transcriber = self->groqLiveTranscriber_;
        }
        if (transcriber) transcriber->processAudioBuffer(buffer);
    });
    return true;
}

void LiveDictationController::stopLiveDictation() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log("Stopping live dictation mode");
    stopGroqChunkedDictation();
    isLiveDictationActive_ = false;
    if (dependencies_.updateBadgeState) dependencies_.updateBadgeState(StatusBadgeState::none);
    liveTranscriptionBuffer_.clear();
}

void LiveDictationController::stopGroqChunkedDictation() {
    Logger::log("Stopping Groq chunked dictation");
    // Capture is stopped before the transcriber is reset; in the other order, audio still being
    // recorded could collect again after the reset. The transcriber itself is kept until the next
    // start replaces it.
    if (liveAudioRecorder_) liveAudioRecorder_->stopLiveCapture();
    if (groqLiveTranscriber_) {
        groqLiveTranscriber_->reset();
        // Their texts would be dropped as they come; their connections must
        // not outlive the dictation either.
        groqLiveTranscriber_->cancelTranscriptions();
    }
    if (const auto orchestrator = dependencies_.orchestrator ? dependencies_.orchestrator() : nullptr) {
        if (orchestrator->groqAPI) orchestrator->groqAPI->clearCorrectionCache();
    }
}

void LiveDictationController::groqLiveTranscriber(GroqLiveTranscriber& transcriber,
                                                  const std::string& didReceiveTranscript) {
    std::weak_ptr<LiveDictationController> weak = weak_from_this();
    // The text is copied for the hop. `from` is weak and serves only to identify the run, so a
    // late chunk does not prolong its transcriber's life.
    platform::MainQueue::shared().async([weak, from = transcriber.weak_from_this(), text = didReceiveTranscript] {
        if (const auto self = weak.lock()) self->handleChunk(from, text);
    });
}

// A failed chunk is only logged: the run stays active and later chunks are still taken.
void LiveDictationController::groqLiveTranscriber(GroqLiveTranscriber&, const std::exception& didFailWithError) {
    Logger::log(std::string("Groq live transcription error: ") + didFailWithError.what(), Level::error);
}

std::size_t LiveDictationController::characterCount(const std::string& text) {
    std::size_t count = 0;
    for (const unsigned char byte : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. For "é", the bytes
        // C3 A9, C3 masks to C0 and counts while A9 masks to 80 and does not, which gives 1.
        if ((byte & 0xC0) != 0x80) ++count;
    }
    return count;
}

bool LiveDictationController::correctionWanted() const {
    return userDefaults_.boolValue(GroqAPI::correctSpellingKey) ||
           userDefaults_.boolValue(GroqAPI::correctGrammarKey) || userDefaults_.boolValue(GroqAPI::correctContextKey) ||
           dependencies_.settingsStore->improveGrammar.get();
}

void LiveDictationController::insert(const std::string& text) {
    clipboard_.insertTextSafely(text + " ", {.allowPaste = true});
}

void LiveDictationController::handleChunk(const std::weak_ptr<GroqLiveTranscriber>& from, const std::string& text) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // Needed besides the owner comparison below: after a stop the old transcriber is still the
    // stored one, so its late chunks would pass that comparison.
    if (!isLiveDictationActive_) return;
    // A stopped run's transcription can finish after the next run has begun;
    // each run has its own transcriber, compared by owner so that a new one
    // at a freed one's address is not taken for it.
    if (from.owner_before(groqLiveTranscriber_) || groqLiveTranscriber_.owner_before(from)) return;
    // Text meant for a password field must not reach the log file: while
    // another program holds the keyboard only the chunk's length is written.
    if (clipboard_.isSecureInputActive()) {
        Logger::log("Groq live transcript chunk: " + std::to_string(characterCount(text)) +
                    " characters, withheld while secure input is active");
    } else {
        Logger::log("Groq live transcript chunk: '" + text + "'");
    }
    const auto orchestrator = dependencies_.orchestrator ? dependencies_.orchestrator() : nullptr;
    const auto groqAPI = orchestrator ? orchestrator->groqAPI : nullptr;
    if (!correctionWanted() || !groqAPI) {
        insert(text);
        // The buffer grows by exactly what was inserted: "hello" and then "world" leave "hello
        // world ". It is the context passed along with the next chunk to be corrected.
        liveTranscriptionBuffer_ += text + " ";
        return;
    }
    std::weak_ptr<LiveDictationController> weak = weak_from_this();
    auto* clipboard = &clipboard_;
    groqAPI->progressiveAutoCorrect(
        liveTranscriptionBuffer_, text, [weak, clipboard, text](TranscriptionResult result) {
            platform::MainQueue::shared().async([weak, clipboard, text, result = std::move(result)] {
                // When the correction fails, the chunk is inserted uncorrected rather than lost.
                const std::string corrected = result.succeeded() ? result.text() : text;
                // Goes through the captured clipboard pointer, not through the controller, so the
                // text is inserted even when the controller no longer exists; only the buffer
                // update needs it.
                clipboard->insertTextSafely(corrected + " ", {.allowPaste = true});
                if (const auto self = weak.lock()) self->liveTranscriptionBuffer_ += corrected + " ";
            });
        });
}

}  // namespace sayloom
