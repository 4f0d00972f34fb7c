#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Base/Date.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "LoopbackHttpServer.hpp"
#include "OfflineQueue/OfflineTranscriptionQueue.hpp"
#include "OfflineQueue/QueuedTranscription.hpp"
#include "Security/Keychain.hpp"
#include "Settings/FeatureFlags.hpp"
#include "TempHome.hpp"

namespace sayloom::test {

/// A key of the hosted service's form, different on every call.
std::string offlineQueueKey();

/// A recording the media layer opens as audio: 16 kHz mono WAV whose samples
/// are the bytes of `words` (padded to whole samples), so a test can find
/// them in an upload.
std::string offlineQueueRecording(std::string words);

/// A private home with the queue's folder in it, the application's
/// preferences, history and flags, a keychain item of its own in the real
/// Secret Service, a loopback server standing for the hosted service (its root
/// answers the probe, "/openai/v1/audio/transcriptions" the attempts), a
/// recording pasteboard and a manual clock that drives the timers and the wall
/// clock alike. Skips when no Secret Service can run here.
class OfflineQueueFixture : public ::testing::Test {
public:
    using Reply = LoopbackHttpServer::Reply;
    using Status = QueuedTranscription::QueueStatus;

    OfflineQueueFixture();
    ~OfflineQueueFixture() override;
    void SetUp() override;

    /// "OfflineQueue" in the default application-support folder of the home.
    std::filesystem::path folder() const;
    std::filesystem::path audioFolder() const { return folder() / "Audio"; }
    std::filesystem::path queueFile() const { return folder() / "queue.json"; }
    std::filesystem::path appSupport() const { return home_.path() / "support"; }

    /// The wall clock: the test's start plus the manual clock's time.
    platform::Date now() const;
    /// A stored item as the queue writes it; the copy is written with `bytes`
    /// unless nothing is given.
    QueuedTranscription storedItem(Status status, double secondsAgo = 0,
                                   std::optional<std::string> audioBytes = std::string("audio"));
    void writeQueueFile(const std::vector<QueuedTranscription>& items);
    /// The file as the queue left it.
    std::vector<QueuedTranscription> fileItems() const;

    /// Enqueues and runs the main queue until the queue has taken the
    /// recording or refused it; whether it took it.
    bool enqueueAndWait(const std::filesystem::path& recording, bool improveGrammar);

    /// Makes the queue and waits for its file to be read and its first probe;
    /// `whileLoading` runs on the main thread before the file's items are listed.
    void makeQueue(OfflineTranscriptionQueue::Options extra = {}, const std::function<void()>& whileLoading = {});
    /// Moves the clock on one second at a time, letting every probe and
    /// attempt that starts end before the next step.
    void advance(std::chrono::seconds by);
    /// Runs the main queue until the probes sent so far have answered and no
    /// attempt is under way.
    void settle();

    void setProbeReply(Reply reply);
    void setTranscriptionReply(Reply reply);
    /// Holds every transcription reply back until `release()`.
    void holdTranscriptions();
    void release();
    std::vector<LoopbackHttpServer::Request> transcriptionRequests() const;
    std::size_t probeRequests() const;

    /// Stores the hosted service's key in the keyring as another program
    /// does (an empty item too, which Sayloom never makes), nothing removes
    /// it, and has the keychain read it, as the start does.
    void storeKey(std::optional<std::string> key);
    void enableFlags(std::vector<std::string> flags);

    std::size_t logCount(const std::string& text, const std::string& level = {}) const;

    TempHome home_;
    platform::ManualScheduler scheduler_;
    platform::Date start_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    std::unique_ptr<FeatureFlags> flags_;
    std::shared_ptr<TranscriptionHistoryStore> history_;
    std::shared_ptr<platform::SecretStore> secrets_;
    std::unique_ptr<Keychain> keychain_;
    std::vector<std::string> pasted_;
    std::shared_ptr<OfflineTranscriptionQueue> queue_;
    std::size_t probesAnswered_ = 0;
    platform::Scheduler::TimePoint queueMadeAt_{};
    platform::Signal<const bool&>::Connection probeWatch_;

    mutable std::mutex mutex_;
    std::condition_variable released_;
    Reply probeReply_{.status = 404};
    Reply transcriptionReply_{.status = 200, .body = R"({"text":"hello"})"};
    bool holding_ = false;
    std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace sayloom::test
