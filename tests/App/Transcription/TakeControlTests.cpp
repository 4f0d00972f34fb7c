// The record hotkey against a real recorder on a private PulseAudio server:
// which takes are transcribed and which are stopped as silent or empty,
// presses while a stop finishes, a failed start while the microphone is held,
// and one whole take from the speaker's words to the pasted text through the
// loopback cloud.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Audio/AudioRecorder.hpp"
#include "Base/DispatchQueue.hpp"
#include "Media/AudioCapture.hpp"
#include "PeerRequirement.hpp"
#include "PipelineHarness.hpp"
#include "PulseAudioDaemon.hpp"
#include "Settings/SettingsConstants.hpp"
#include "Support/AppDirectories.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using test::PipelineCloud;
using test::PipelineHarness;

/// `frames` float samples alternating between +peak and −peak, as raw bytes.
std::string takeControlSamples(float peak, std::size_t frames) {
    std::string bytes(frames * sizeof(float), '\0');
    for (std::size_t i = 0; i < frames; ++i) {
        // Even frames get +peak and odd ones −peak, so each sample has the full magnitude. For
        // 0.005 the signal is 0.005, −0.005, 0.005 and so on, which puts the peak exactly where a
        // row wants it.
        const float value = i % 2 ? -peak : peak;
        std::memcpy(bytes.data() + i * sizeof(float), &value, sizeof(float));
    }
    return bytes;
}

/// The orchestrator's lines holding `text` (the recorder has lines of the same words).
std::size_t takeControlOwnLines(const test::LogLines& log, const std::string& text) {
    return static_cast<std::size_t>(std::count_if(log.lines().begin(), log.lines().end(), [&](const std::string& line) {
        return line.find("TranscriptionOrchestrator") != std::string::npos && line.find(text) != std::string::npos;
    }));
}

// One audio daemon serves the whole suite, while each test gets its own harness and orchestrator.
// The helpers follow the order of a take: press to start, speak until the recorder has heard
// everything, then the test presses again to stop.
class TakeControlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        platform::MainQueue::adoptCurrentThread();
        // The source is mono 32-bit float at 16 kHz, the same layout takeControlSamples writes, so
        // 8000 frames are 32,000 bytes and half a second of sound.
        daemon_ = new test::PulseAudioDaemon(
            {test::PulseAudioDaemon::pipeSource("mic", "Test Microphone", "float32le", 16000, 1)}, "mic");
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }

    void SetUp() override {
        // Checked before the harness is built, because the takes need a real input to record from.
        if (!daemon_->running()) SAYLOOM_PEER_MISSING() << "no private PulseAudio daemon: " << daemon_->failure();
        h_ = std::make_unique<PipelineHarness>(
            test::PipelineHarnessOptions{.captureSystem = platform::AudioCaptureSystem::make()});
        h_->orchestrator->start();
        // The recorder appears only some time after start(), once the main queue has run.
        // recorder() dereferences it unchecked, so no test may begin before it is there.
        ASSERT_TRUE(PipelineHarness::pumpUntil([&] { return h_->orchestrator->audioRecorder != nullptr; }));
    }

    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp ended early, and then there is no harness to
        // take down.
        if (!h_) return;
        if (auto recorder = h_->orchestrator->audioRecorder) {
            // The release reports back through a callback, so the main queue is pumped until it
            // comes and only then is the harness destroyed. The flag is atomic because the
            // callback need not run on this thread.
            std::atomic<bool> released = false;
            recorder->releaseMicrophone([&] { released = true; });
            EXPECT_TRUE(PipelineHarness::pumpUntil([&] { return released.load(); })) << "release hung";
        }
        h_.reset();
        // The daemon outlives the test, so the default input is put back for the next one in case
        // this test removed it.
        daemon_->pactl("set-default-source mic");
    }

    PipelineHarness& h() { return *h_; }
    AudioRecorder& recorder() { return *h_->orchestrator->audioRecorder; }

    /// Presses the hotkey and waits for the recording badge.
    void pressToStart() {
        // Badges from earlier takes may still be in the list, so the wait is for one more than
        // before and not for the first.
        const auto before = badgeCount(StatusBadgeState::recording);
        h().orchestrator->toggleRecording();
        ASSERT_TRUE(PipelineHarness::pumpUntil([&] { return badgeCount(StatusBadgeState::recording) == before + 1; }));
    }

    /// Plays `bytes` into the microphone and waits until the take heard all of it.
    void speak(const std::string& bytes) {
        std::atomic<std::size_t> heard = 0;
        // Counts what the recorder receives, not what was written to the pipe. Stopping as soon as
        // the bytes were written could cut off the end of the take.
        recorder().setProgressiveTap(
            [&heard](const platform::SampleBufferRef& buffer) { heard += buffer->frameCount(); });
        // Feeding can block while the pipe is full, so it has a thread of its own and this one
        // stays free to run the main queue.
        std::thread feeder([&] { daemon_->feed("mic", bytes); });
        const std::size_t frames = bytes.size() / sizeof(float);
        // At least, not exactly: the input may deliver frames beyond the ones that were fed.
        EXPECT_TRUE(PipelineHarness::pumpUntil([&] { return heard.load() >= frames; }));
        feeder.join();
    }

    std::size_t badgeCount(StatusBadgeState state) const {
        return static_cast<std::size_t>(std::count(h_->badges.begin(), h_->badges.end(), state));
    }

    // GoogleTest makes a new fixture object for each test, so what the suite shares has to be
    // static.
    static test::PulseAudioDaemon* daemon_;
    std::unique_ptr<PipelineHarness> h_;
};

test::PulseAudioDaemon* TakeControlTest::daemon_ = nullptr;

// An empty peak and a peak of 0.0 are different cases. Silence is fed as samples and ends as a
// near-silent take; with nothing fed there is no audio file at all.
struct TakeControlRow {
    std::string name;
    /// The peak of what the microphone hears; nothing: it hears nothing.
    std::optional<float> peak;
    // What should follow.
    bool transcribed;
    bool lowSignal;
    std::string stopLine;
};

// The threshold belongs to the accepted side: a peak of 0.005 is transcribed and 0.0049 is not. A
// rejected take ends with the error badge and never reaches the local engine.
TEST_F(TakeControlTest, EachTakeIsTranscribedOrStoppedByWhatTheMicrophoneHeard) {
    const std::vector<TakeControlRow> rows = {
        {"a peak at the threshold", 0.005f, true, false, "Recording stopped, processing audio file: "},
        {"a peak just below it", 0.0049f, false, true,
         "Near-silent recording from input 'Test Microphone' \u2014 skipping transcription to avoid hallucination"},
        {"silence", 0.0f, false, true,
         "Near-silent recording from input 'Test Microphone' \u2014 skipping transcription to avoid hallucination"},
        {"a take that heard nothing", std::nullopt, false, false, "Failed to stop recording or no audio file produced"},
    };
    h().settings().transcriptionMethod = std::string(TranscriptionMethod::mlxWhisper);
    h().orchestrator->setupHealthTracker();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // All rows share one harness, so its lists are emptied here. The log keeps growing, so the
        // line counts are compared with those taken before the take.
        h().badges.clear();
        h().pasted.clear();
        h().lowSignals.clear();
        h().local.files.clear();
        const auto linesBefore = h().log().count(row.stopLine);
        const auto warningsBefore = h().log().count("Local worker not resident", "WARN");

        pressToStart();
        // This asks whether a peak is present, not whether it is non-zero, so the silence row does
        // feed its 8000 zero samples.
        if (row.peak) speak(takeControlSamples(*row.peak, 8000));
        h().orchestrator->toggleRecording();
        // Either outcome ends the wait. Calling back() needs a badge in the list, and pressToStart
        // has already waited for one.
        ASSERT_TRUE(PipelineHarness::pumpUntil(
            [&] { return !h().pasted.empty() || h().badges.back() == StatusBadgeState::error; }));
        // Runs whatever is still queued after the paste or the error, so that the lists are
        // complete when they are compared.
        platform::MainQueue::drain();

        EXPECT_EQ(h().log().count(row.stopLine), linesBefore + 1);
        // The MLX worker never becomes resident here: every take says so.
        EXPECT_EQ(h().log().count("Local worker not resident", "WARN"), warningsBefore + 1);
        // Accepted or not, a take goes from recording to processing; the rows differ only in what
        // comes after.
        EXPECT_EQ(h().badges.front(), StatusBadgeState::recording);
        EXPECT_EQ(h().badges[1], StatusBadgeState::processing);
        if (row.transcribed) {
            EXPECT_EQ(h().pasted, std::vector<std::string>{"local words"});
            ASSERT_EQ(h().local.files.size(), 1u);
            EXPECT_TRUE(fs::exists(h().local.files[0]));
        } else {
            EXPECT_TRUE(h().pasted.empty());
            EXPECT_TRUE(h().local.files.empty());
            EXPECT_EQ(h().badges.back(), StatusBadgeState::error);
        }
        // The low-signal report names the input so that the user can be told which microphone was
        // too quiet. A take with no audio file gets the error badge but no such report.
        EXPECT_EQ(h().lowSignals,
                  row.lowSignal ? std::vector<std::string>{"Test Microphone"} : std::vector<std::string>{});
        // The success badge is cleared later; the next take starts afresh.
        h().advance(std::chrono::seconds(5));
    }
}

TEST_F(TakeControlTest, APressWhileTheStopFinishesStartsNothing) {
    h().settings().transcriptionMethod = std::string(TranscriptionMethod::mlxWhisper);
    pressToStart();
    // A peak of 0.2 is far above the 0.005 threshold, so the take is certain to be pasted and the
    // wait below can end.
    speak(takeControlSamples(0.2f, 8000));
    h().orchestrator->toggleRecording();
    // The stop is queued behind the take's work: the recorder is still busy.
    ASSERT_TRUE(recorder().isBusy());
    // This press finds the recorder busy with the stop. It must be logged as ignored and dropped,
    // not kept for later: one start line in the log shows that no second take began.
    h().orchestrator->toggleRecording();
    ASSERT_TRUE(PipelineHarness::pumpUntil([&] { return !h().pasted.empty(); }));
    platform::MainQueue::drain();
    const auto log = h().log();
    EXPECT_EQ(log.count("Record hotkey ignored; microphone release already in progress", "INFO"), 1u);
    EXPECT_EQ(takeControlOwnLines(log, "Recording started successfully"), 1u);
    // Ignoring the press must not leave the recorder stuck; once the take is pasted it is free
    // again.
    EXPECT_FALSE(recorder().isBusy());
}

// The same failure is answered twice under different conditions. With the recorder idle it gives
// an error badge and a log line; when live capture has taken the input before the answer is
// handled, it gives neither.
TEST_F(TakeControlTest, AFailedStartIsAnErrorUnlessTheMicrophoneIsHeldByOtherWork) {
    // No input at all: the take cannot open one.
    ASSERT_TRUE(daemon_->pactl("unload-module module-pipe-source").has_value());
    h().orchestrator->toggleRecording();
    ASSERT_TRUE(PipelineHarness::pumpUntil([&] { return !h().badges.empty(); }));
    // The list holds the error alone, so no recording badge was shown for a take that never opened
    // its input.
    EXPECT_EQ(h().badges, std::vector<StatusBadgeState>{StatusBadgeState::error});
    EXPECT_EQ(takeControlOwnLines(h().log(), "Failed to start recording"), 1u);

    // The next failure's answer arrives while live capture holds the input.
    h().orchestrator->toggleRecording();
    // Waits without running the main queue, where the answer now waits.
    for (int spins = 0; recorder().isBusy() && spins < 30'000; ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(recorder().isBusy());
    // Loads the source again on the same pipe with the same name and format, because live capture
    // needs an input to open.
    ASSERT_TRUE(daemon_
                    ->pactl("load-module module-pipe-source source_name=mic file=" + daemon_->fifo("mic").string() +
                            " format=float32le rate=16000 channels=1")
                    .has_value());
    daemon_->pactl("set-default-source mic");
    recorder().startLiveCapture([](const platform::SampleBufferRef&) {});
    ASSERT_TRUE(recorder().isBusy());
    // The waiting answer is handled during these 200 ms and finds the recorder busy, so the badge
    // list and the line count must stay as the first failure left them.
    platform::MainQueue::runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(h().badges, std::vector<StatusBadgeState>{StatusBadgeState::error});
    EXPECT_EQ(takeControlOwnLines(h().log(), "Failed to start recording"), 1u);
    recorder().stopLiveCapture();
}

TEST_F(TakeControlTest, ASpokenTakeReachesTheWindowThroughTheLoopbackCloudAndOnlyTheCopyIsDeleted) {
    const fs::path wave = h().home() / "speech.wav";
    const fs::path raw = h().home() / "speech.raw";
    // The speech is synthesised and then converted by sox to raw 16 kHz mono float, the format the
    // microphone pipe expects. Feeding the WAV itself would play its header as sound and its
    // samples in the wrong format.
    test::dispatchRun("/usr/bin/espeak-ng", {"-w", wave.string(), "Sayloom turns what you say into text."},
                      h().environment());
    test::dispatchRun(
        "/usr/bin/sox",
        {wave.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", raw.string()},
        h().environment());
    h().settings().transcriptionMethod = "Groq";
    h().settings().fallbackMode = std::string(FallbackMode::cloudOnly);
    // The cloud's answer is fixed in advance, so the pasted sentence shows that the take travelled
    // the whole way, not that the speech was recognised.
    h().cloud.answerAll(PipelineCloud::text("Sayloom turns what you say into text."));

    pressToStart();
    speak(test::readFile(raw));
    h().orchestrator->toggleRecording();
    ASSERT_TRUE(PipelineHarness::pumpUntil([&] { return h().settled(); }));
    platform::MainQueue::drain();

    EXPECT_EQ(h().pasted, std::vector<std::string>{"Sayloom turns what you say into text."});
    EXPECT_TRUE(h().errors.empty());
    ASSERT_EQ(h().cloud.server().requestCount(), 1u);
    const auto log = h().log();
    EXPECT_EQ(log.count("Cloud Only Groq operation settled; finalizing result", "INFO"), 1u);
    // The recording stays; the sped-up upload is gone.
    std::vector<fs::path> takes;
    for (const auto& entry : fs::directory_iterator(AppDirectories::recordingsDirectory()))
        takes.push_back(entry.path());
    ASSERT_EQ(takes.size(), 1u);
    const double takeSeconds = test::dispatchDuration(takes[0], h().environment());
    // A lower bound on the length, so that the comparison with the upload below isn't made on a
    // nearly empty recording.
    EXPECT_GT(takeSeconds, 1.5);
    const fs::path upload = h().home() / "upload.m4a";
    // The request is copied, and `body` refers to that copy, so both stay valid for the rest of
    // the test.
    const auto request = h().cloud.server().requests()[0];
    const std::string& body = request.body;
    const std::string type = request.header("Content-Type").value_or("");
    // Finds the part named "file", then the blank line that ends its headers; adding 4 steps over
    // the two line breaks to the first byte of audio.
    const auto start = body.find("\r\n\r\n", body.find("name=\"file\"")) + 4;
    // The boundary is whatever follows "boundary=", which is nine characters long, so it has to be
    // the last parameter of the header. The file ends at the line break before the next "--" and
    // boundary, and that break isn't part of the audio.
    const auto end = body.find("\r\n--" + type.substr(type.find("boundary=") + 9), start);
    test::writeFile(upload, body.substr(start, end - start));
    // The upload plays 1.5 times as fast: a take of 3.0 s should give about 2.0 s, and anything
    // from 1.8 to 2.2 passes. The margin leaves room for small differences in the encoded length.
    EXPECT_NEAR(test::dispatchDuration(upload, h().environment()), takeSeconds / 1.5, 0.2);
    // The upload was sped up while the user spoke.
    EXPECT_EQ(log.count("Using the copy sped up while recording: speeded_", "INFO"), 1u);
    for (const auto& entry : fs::recursive_directory_iterator(h().home() / "tmp"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("speeded_")) << entry.path();
}

// Each row ends the take in another way: sent to the cloud, rejected as near-silent, or moved to
// the local engine while it was recording. `copyUsed` says whether the log should report that the
// sped-up copy was the one used.
struct TakeControlCopyRow {
    std::string name;
    float peak;
    /// The fallback mode set while the take records.
    std::optional<std::string> modeDuringTake;
    // What should follow.
    std::size_t cloudRequests;
    std::vector<std::string> pasted;
    bool copyUsed;
};

// Each cloud take writes its sped-up copy while it records; whatever becomes
// of the take, no copy outlives it.
TEST_F(TakeControlTest, NoTakeLeavesItsSpedUpCopyBehind) {
    const std::vector<TakeControlCopyRow> rows = {
        {"a cloud take", 0.2f, std::nullopt, 1, {"cloud words"}, true},
        {"a near-silent take", 0.004f, std::nullopt, 0, {}, false},
        {"a take whose fallback mode became Local Only",
         0.2f,
         std::string(FallbackMode::localOnly),
         0,
         {"local words"},
         false},
    };
    h().settings().transcriptionMethod = "Groq";
    h().cloud.answerAll(PipelineCloud::text("cloud words"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Set again for each row because the last one changes it during its take; a row added
        // after that would otherwise start in Local Only.
        h().settings().fallbackMode = std::string(FallbackMode::cloudOnly);
        h().badges.clear();
        h().pasted.clear();
        h().errors.clear();
        h().lowSignals.clear();
        const auto requestsBefore = h().cloud.server().requestCount();
        const auto usedBefore = h().log().count("Using the copy sped up while recording");

        pressToStart();
        speak(takeControlSamples(row.peak, 8000));
        // The change falls between the speech and the stop, so the take starts under Cloud Only
        // and finishes under Local Only. It must then make no request, paste "local words" and
        // leave its copy unused.
        if (row.modeDuringTake) h().settings().fallbackMode = *row.modeDuringTake;
        h().orchestrator->toggleRecording();
        // The near-silent take ends with an error badge, so waiting for settled() alone might not
        // be enough. The check for an empty list guards back().
        ASSERT_TRUE(PipelineHarness::pumpUntil(
            [&] { return h().settled() || (!h().badges.empty() && h().badges.back() == StatusBadgeState::error); }));
        platform::MainQueue::drain();

        EXPECT_EQ(h().cloud.server().requestCount(), requestsBefore + row.cloudRequests);
        EXPECT_EQ(h().pasted, row.pasted);
        EXPECT_EQ(h().log().count("Using the copy sped up while recording"), usedBefore + (row.copyUsed ? 1 : 0));
        // A copy still closing when its take was let go goes once it is closed.
        EXPECT_TRUE(PipelineHarness::pumpUntil([&] {
            // The directory is listed afresh on each turn, and one remaining copy is enough to
            // keep waiting. A copy that never goes away makes the wait run out and fails the row.
            for (const auto& entry : fs::recursive_directory_iterator(h().home() / "tmp"))
                if (entry.path().filename().string().starts_with("speeded_")) return false;
            return true;
        }));
        // Lets the success badge's reset fire now, so that it can't land in the next row's list
        // after that has been cleared.
        h().advance(std::chrono::seconds(5));
    }
}

}  // namespace
}  // namespace sayloom
