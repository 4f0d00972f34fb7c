/*
 * Drives a real AudioRecorder against a private PulseAudio daemon and checks what a take leaves
 * behind: its file, its peak level, its log lines and the streams still open on the server. The
 * usual path is to make a recorder, hang a TapCounter on its progressive tap, start, feed PCM
 * bytes to a named source, wait until the tap has counted those frames, then stop. Completion
 * callbacks fill promises, and the waits on them keep the main queue running. The recording limit
 * runs on a manual scheduler, so 180 seconds pass without waiting. The daemon is shared by the
 * suite, while the home, capture system, scheduler and recorder are new for each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <numbers>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "Audio/AudioRecorder.hpp"
#include "Audio/AudioSpeedProcessor.hpp"
#include "Audio/TakeSpeedUpCopy.hpp"
#include "Base/Scheduler.hpp"
#include "Local/ProgressiveLocalTranscriber.hpp"
#include "LocalWorkerFixture.hpp"
#include "Logging/Logger.hpp"
#include "Media/AudioCapture.hpp"
#include "Media/AudioFileServices.hpp"
#include "MediaTestTools.hpp"
#include "PeerRequirement.hpp"
#include "PulseAudioDaemon.hpp"
#include "Support/AppDirectories.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::MainQueue;

// How long a step may take before the test calls it a hang.
constexpr auto hang = 30s;

// Keeps the main queue running while it waits, since the test's own thread is the main one and
// blocking it would stall work posted there. Returns false when the limit passes first, so callers
// must check the result.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = hang) {
    return MainQueue::runUntil(condition, limit);
}

template <typename T>
std::optional<T> await(std::future<T> future) {
    // The zero-length wait polls the future without blocking. An empty result therefore means "no
    // answer within the limit", which callers must keep apart from an answer that is itself empty.
    if (!waitFor([&] { return future.wait_for(0s) == std::future_status::ready; })) return std::nullopt;
    // Reached once the future is ready, so this cannot block.
    return future.get();
}

// The counterpart of `await` for completions that carry no value: true once the promise was
// fulfilled, false after the limit.
bool settled(std::future<void> future) {
    return waitFor([&] { return future.wait_for(0s) == std::future_status::ready; });
}

// Copies the samples in the machine's own byte order, which fits the s16le sources on a
// little-endian host. Two bytes per sample: 4000 samples give 8000 bytes.
std::string pcm16(const std::vector<std::int16_t>& samples) {
    std::string bytes(samples.size() * 2, '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// A 440 Hz sine at the rate of the "mic" source. 0.25 seconds give 4000 samples; at the default
// amplitude the extremes are about 0.5 * 32767, or 16384 after rounding, which is a peak of about
// 0.5 of full scale.
std::string tone16k(double seconds, double amplitude = 0.5) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(
            std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 16000)));
    return pcm16(samples);
}

// A log that cannot be read counts as empty, so searches in it find nothing instead of throwing.
std::string logText() { return Logger::viewLogFile().value_or(""); }

// Counts matches that do not overlap, because the search resumes behind the one just found. `part`
// must not be empty, or the position would never advance.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// One line of the log, taken apart.
struct LogLine {
    std::string file;
    int line = 0;
    std::string function;
    std::string message;
};

std::vector<LogLine> logLines() {
    // Two words, the level in brackets, the file and line in brackets, then the function and the
    // message. The function may hold no space, so the first ": " after it ends the name and later
    // colons stay in the message: "startRecording: Recording duration: 180.0 seconds" gives
    // "startRecording" and "Recording duration: 180.0 seconds".
    static const std::regex form(R"(^\S+ \S+ \[[A-Z]+\] \[([^\]:]+):(\d+)\] (\S+): (.*)$)");
    std::vector<LogLine> lines;
    std::istringstream in(logText());
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        // The whole line has to fit the form; others, such as the continuation of a message with
        // line breaks, are left out.
        if (std::regex_match(text, m, form)) lines.push_back({m[1], std::stoi(m[2]), m[3], m[4]});
    }
    return lines;
}

// What a message says whatever its numbers, paths and names: the text before
// its first colon, without digits.
std::string kindOf(const std::string& message) {
    // Without a colon `find` gives npos and the whole message is kept. "Recording duration: 180.0
    // seconds" becomes "Recording duration", and "Started recording with 180.0 second timeout"
    // becomes "Started recording with . second timeout", the point of the number staying behind.
    std::string kind = message.substr(0, message.find(':'));
    std::erase_if(kind, [](char c) { return c >= '0' && c <= '9'; });
    return kind;
}

// Counts what the progressive tap sees.
struct TapCounter {
    // Atomic, so that a test can poll the totals while buffers are still being delivered on
    // another thread. They are never reset: a test with several takes has to count from the value
    // it read before.
    std::atomic<std::size_t> frames{0};
    std::atomic<int> calls{0};
    // The callback keeps a pointer to this counter, so the counter must live until the recorder
    // has stopped calling it.
    AudioRecorder::SampleBufferCallback callback() {
        return [this](const platform::SampleBufferRef& b) {
            frames += b->frameCount();
            ++calls;
        };
    }
};

class AudioRecorderTest : public ::testing::Test {
protected:
    // The main queue has to belong to this thread before a test waits with `runUntil`. The two
    // pipe sources carry what a test feeds them, in the format declared here, while "sine" sounds
    // by itself and suits tests that need buffers without feeding. "mic" is the default input that
    // tests rely on unless they choose another.
    static void SetUpTestSuite() {
        MainQueue::adoptCurrentThread();
        daemon_ = new test::PulseAudioDaemon(
            {test::PulseAudioDaemon::nullSink("speakers"),
             test::PulseAudioDaemon::pipeSource("mic", "Test Microphone", "s16le", 16000, 1),
             test::PulseAudioDaemon::pipeSource("mic32", "USB Microphone", "s32le", 48000, 1),
             test::PulseAudioDaemon::sineSource("sine", 44100, 440)},
            "mic");
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }

    void SetUp() override {
        // googletest calls TearDown even when SetUp ends early, which is why TearDown checks both
        // the recorder and the daemon before it touches them.
        if (!daemon_->running()) SAYLOOM_PEER_MISSING() << "no private PulseAudio daemon: " << daemon_->failure();
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home_.path() / "support").string());
        // The sped-up copies go into a private folder in here.
        fs::create_directories(home_.path() / "tmp");
        home_.setEnv("TMPDIR", (home_.path() / "tmp").string());
        // The environment is handed over complete: both variables above must be set before this
        // call for the recordings and the temporary copies to land in this test's home.
        AppEnvironment::install(home_.environment());
        capture_ = platform::AudioCaptureSystem::make();
    }

    // Releasing the microphone and waiting for the answer ends whatever a test left running, also
    // after a failed assertion. The default input is put back because the daemon outlives the
    // test: one that chose "sine" or "mic32" would otherwise change the input of the next.
    void TearDown() override {
        if (recorder_) {
            std::promise<void> released;
            recorder_->releaseMicrophone([&] { released.set_value(); });
            EXPECT_TRUE(settled(released.get_future())) << "release hung";
        }
        if (daemon_->running()) daemon_->pactl("set-default-source mic");
    }

    // Keeps the recorder in the fixture, where `start`, `stop`, `endTake` and TearDown find it.
    // `files` is a plain pointer that the test still owns, so it must outlive the takes that use
    // it. Capture system and scheduler are read here, so a test that replaces `capture_` has to do
    // it first.
    std::shared_ptr<AudioRecorder> makeRecorder(platform::AudioFileServices* files = nullptr) {
        AudioRecorder::Dependencies deps;
        deps.captureSystem = capture_;
        deps.fileServices = files;
        deps.scheduler = &scheduler_;
        recorder_ = AudioRecorder::create(deps);
        return recorder_;
    }

    // Three outcomes: true for a running take, false for a refused or failed start, empty for a
    // hang. Comparing with `true` fails on both of the others.
    std::optional<bool> start() {
        std::promise<bool> started;
        recorder_->startRecording([&](bool ok) { started.set_value(ok); });
        return await(started.get_future());
    }

    // The outer optional is empty when the stop hung, the inner one when the take ended without a
    // file. Tests check the outer one first, as "no file" is often the result they want.
    std::optional<std::optional<fs::path>> stop() {
        std::promise<std::optional<fs::path>> stopped;
        recorder_->stopRecording([&](std::optional<fs::path> url) { stopped.set_value(std::move(url)); });
        return await(stopped.get_future());
    }

    /// Ends the running take as `how` says: "limit" (its time limit reached),
    /// "release", "live stop", or else a stop press, whose outcome lands in
    /// `stopped`. Returns once the recorder is idle.
    void endTake(const std::string& how, std::size_t timersBefore, std::optional<fs::path>& stopped) {
        // The limit timer is armed some time after the start, so moving the clock before it is
        // pending would miss it. The wait is for one more than before, not for one, because
        // cancelled timers of earlier takes stay in the count until time moves.
        if (how == "limit") {
            ASSERT_TRUE(waitFor([&] { return scheduler_.pendingCount() == timersBefore + 1; }))
                << "the limit was not armed";
            scheduler_.advance(AudioRecorder::maxRecordingDuration);
        } else if (how == "release") {
            std::promise<void> released;
            recorder_->releaseMicrophone([&] { released.set_value(); });
            ASSERT_TRUE(settled(released.get_future()));
        } else if (how == "live stop") {
            // This call has no completion and leaves `stopped` empty; the wait for idle below is
            // what shows that the take ended.
            recorder_->stopLiveCapture();
        } else {
            const auto url = stop();
            ASSERT_TRUE(url.has_value()) << "stop hung";
            stopped = *url;
        }
        // The limit and the live stop end a take without telling the test, so idleness is polled
        // for all four ways. Without it the next start could be refused as already in progress.
        ASSERT_TRUE(waitFor([&] { return !recorder_->isBusy(); })) << how;
    }

    /// The sped-up copies in the temporary folder.
    std::vector<fs::path> spedUpCopies() {
        // Searches below the folder too, because a copy lies in a subfolder of "tmp" and not
        // directly in it.
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(home_.path() / "tmp"))
            if (e.path().filename().string().starts_with("speeded_")) files.push_back(e.path());
        return files;
    }

    // The directory gives its files in no fixed order, so whole lists can be compared only while
    // they hold at most one file, as the tests here do.
    std::vector<fs::path> recordings() {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(AppDirectories::recordingsDirectory())) files.push_back(e.path());
        return files;
    }

    static test::PulseAudioDaemon* daemon_;
    test::TempHome home_;
    std::shared_ptr<platform::AudioCaptureSystem> capture_;
    platform::ManualScheduler scheduler_;
    // Declared last and so dropped first, before the scheduler to which the recorder was given a
    // bare pointer.
    std::shared_ptr<AudioRecorder> recorder_;
};

test::PulseAudioDaemon* AudioRecorderTest::daemon_ = nullptr;

TEST_F(AudioRecorderTest, RecordsSpeechFromTheDefaultInputIntoAnAacFileOfTheSameLength) {
    const auto wav = home_.path() / "speech.wav";
    const auto raw = home_.path() / "speech.raw";
    ASSERT_TRUE(test::shell("espeak-ng -w '" + wav.string() + "' 'Sayloom turns what you say into text.'"));
    // Converts to the format of the "mic" source, mono 16-bit at 16000 Hz. The raw data has no
    // header, so two bytes are one frame and the file size gives the length of the speech.
    ASSERT_TRUE(test::shell("sox '" + wav.string() + "' -r 16000 -c 1 -b 16 -e signed -t raw '" + raw.string() + "'"));
    const auto speech = test::readFile(raw);
    const std::size_t frames = speech.size() / 2;
    const double seconds = static_cast<double>(frames) / 16000;

    makeRecorder();
    TapCounter tap;
    recorder_->setProgressiveTap(tap.callback());
    ASSERT_EQ(start(), true);
    EXPECT_TRUE(recorder_->isRecording());
    EXPECT_TRUE(recorder_->isBusy());
    daemon_->feed("mic", speech);
    // Fed audio reaches the recorder over time, not at once. Stopping before the tap has seen as
    // many frames as were fed would shorten the file and break the duration check below.
    ASSERT_TRUE(waitFor([&] { return tap.frames >= frames; })) << tap.frames << " of " << frames;
    recorder_->setProgressiveTap(nullptr);
    const auto url = stop();
    ASSERT_TRUE(url.has_value()) << "stop hung";
    ASSERT_TRUE(url->has_value());
    EXPECT_FALSE(recorder_->isBusy());
    EXPECT_FALSE(recorder_->isRecording());

    const auto file = **url;
    EXPECT_EQ(file.parent_path(), AppDirectories::recordingsDirectory());
    EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(recording_\d+\.\d+\.m4a)"))) << file;
    auto info = test::probe(file);
    EXPECT_EQ(info["stream.codec_name"], "aac");
    // The file has the encoder's rate, not the 16000 Hz of the source, so the length has to be
    // compared in seconds and not in frames.
    EXPECT_EQ(info["stream.sample_rate"], "44100");
    EXPECT_EQ(info["stream.channels"], "1");
    EXPECT_NE(info["format.format_name"].find("m4a"), std::string::npos);
    EXPECT_NEAR(std::stod(info["format.duration"]), seconds, 0.1);
    EXPECT_GT(recorder_->lastPeakLevel(), 0.005f);
    EXPECT_FALSE(recorder_->lastRecordingLikelySilent());
    EXPECT_EQ(recorder_->currentInputName(), "Test Microphone");
    const auto log = logText();
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(Recording completed: .*recording_\S+\.m4a peakLevel=0\.\d{4} input=Test Microphone)")))
        << log;
    EXPECT_NE(log.find("Started recording with 180.0 second timeout"), std::string::npos);
    EXPECT_NE(log.find("Audio writer session started"), std::string::npos);
    EXPECT_EQ(recordings().size(), 1u);
}

TEST_F(AudioRecorderTest, ThirtySecondsOfSpeechThroughTheProgressiveTapGiveTwoTexts) {
    // The resident worker runs the real script with the stand-in decoder,
    // which echoes the length of every chunk it is sent.
    test::LocalWorkerHome worker;
    std::string words;
    // Repeated so that the speech lasts longer than the 30 seconds to which sox cuts it. A shorter
    // text would make the raw file too short, which the assertion on 30 * 16000 = 480000 frames
    // catches.
    for (int i = 0; i < 12; ++i) words += "Every buffer of the take goes to the worker while the user is speaking. ";
    const auto wav = home_.path() / "long.wav";
    const auto raw = home_.path() / "long.raw";
    ASSERT_TRUE(test::shell("espeak-ng -w '" + wav.string() + "' '" + words + "'"));
    ASSERT_TRUE(test::shell("sox '" + wav.string() + "' -r 16000 -c 1 -b 16 -e signed -t raw '" + raw.string() +
                            "' trim 0 30"));
    const auto speech = test::readFile(raw);
    const std::size_t frames = speech.size() / 2;
    ASSERT_EQ(frames, 30u * 16000);

    auto progressive = ProgressiveLocalTranscriber::make(test::testEngine(LocalEngine::Runtime::parakeet));
    progressive->warmup();
    // The worker must be ready before the take starts, so that its start-up time does not mix with
    // the cutting of chunks during the recording.
    ASSERT_TRUE(waitFor([&] { return progressive->workerState() == ProgressiveLocalTranscriber::WorkerState::ready; }));
    makeRecorder();
    TapCounter tap;
    auto counting = tap.callback();
    // One tap serves both: the count tells the test when the speech has arrived, and `append`
    // passes the same buffer to the transcriber. `counting` is captured by reference and must stay
    // in scope as long as the tap is set.
    recorder_->setProgressiveTap([&](const platform::SampleBufferRef& buffer) {
        counting(buffer);
        progressive->append(*buffer);
    });
    // Comes before the start, so that the transcriber is already collecting when the first buffer
    // arrives.
    progressive->beginRecording();
    ASSERT_EQ(start(), true);
    daemon_->feed("mic", speech);
    ASSERT_TRUE(waitFor([&] { return tap.frames >= frames; })) << tap.frames << " of " << frames;
    // The tap stays on until the stop has answered, so buffers that arrive during the stop still
    // reach the transcriber before `finishRecording` asks for the text.
    ASSERT_TRUE(stop().has_value());
    recorder_->setProgressiveTap(nullptr);
    std::promise<std::optional<std::string>> finished;
    progressive->finishRecording([&](std::optional<std::string> text) { finished.set_value(std::move(text)); });
    auto transcript = await(finished.get_future());
    ASSERT_TRUE(transcript.has_value()) << "finish hung";
    ASSERT_TRUE(transcript->has_value());
    // One chunk cut while recording (14 to 26 seconds), and the tail.
    std::vector<std::size_t> chunks;
    // "samples=" is eight characters long, so the number starts at `at + 8`, and `stoul` ends at
    // the first character that is no digit: "samples=240000 x" gives 240000.
    for (auto at = (*transcript)->find("samples="); at != std::string::npos;
         at = (*transcript)->find("samples=", at + 1))
        chunks.push_back(std::stoul((*transcript)->substr(at + 8)));
    ASSERT_EQ(chunks.size(), 2u) << **transcript;
    // 14 seconds are 224000 samples and 26 seconds are 416000; the bounds lie 160 samples, or 10
    // ms, inside that range. A chunk cut exactly at either end would therefore fail.
    EXPECT_GE(chunks[0], 224160u);
    EXPECT_LE(chunks[0], 415840u);
    // Both chunks together must cover the take to within 16000 samples, one second, so no large
    // part was lost or sent twice.
    EXPECT_NEAR(static_cast<double>(chunks[0] + chunks[1]), static_cast<double>(frames), 16000.0);
    EXPECT_FALSE(progressive->didSkipAllAsSilence());
    progressive->shutdown();
}

TEST_F(AudioRecorderTest, SpeechFromAThirtyTwoBitMicrophoneIsMeteredAndKept) {
    ASSERT_TRUE(daemon_->pactl("set-default-source mic32"));
    const auto wav = home_.path() / "speech.wav";
    const auto raw = home_.path() / "speech32.raw";
    ASSERT_TRUE(test::shell("espeak-ng -w '" + wav.string() + "' 'Many microphones send thirty-two bit samples.'"));
    ASSERT_TRUE(test::shell("sox '" + wav.string() + "' -r 48000 -c 1 -b 32 -e signed -t raw '" + raw.string() + "'"));
    const auto speech = test::readFile(raw);
    // One channel of 32-bit samples, so four bytes make one frame.
    const std::size_t frames = speech.size() / 4;
    std::int64_t widest = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        std::int32_t sample;
        std::memcpy(&sample, speech.data() + i * 4, 4);
        // Widened to 64 bits before `abs`, because the lowest 32-bit value, -2147483648, has no
        // positive counterpart in 32 bits. Divided by 2147483648 below, it gives a peak of exactly
        // 1.0.
        widest = std::max(widest, std::abs(static_cast<std::int64_t>(sample)));
    }
    const double speechPeak = static_cast<double>(widest) / 2147483648.0;
    // The speech itself has to be loud enough; with a nearly silent input the comparison of the
    // peaks would prove little.
    ASSERT_GT(speechPeak, 0.1);

    makeRecorder();
    TapCounter tap;
    recorder_->setProgressiveTap(tap.callback());
    ASSERT_EQ(start(), true);
    daemon_->feed("mic32", speech);
    ASSERT_TRUE(waitFor([&] { return tap.frames >= frames; })) << tap.frames << " of " << frames;
    recorder_->setProgressiveTap(nullptr);
    const auto url = stop();
    ASSERT_TRUE(url && *url);

    // The reference comes from the raw samples that were fed, so the close tolerance shows that
    // the 32-bit samples were scaled by their full range.
    EXPECT_NEAR(recorder_->lastPeakLevel(), speechPeak, 1e-4);
    EXPECT_FALSE(recorder_->lastRecordingLikelySilent());
    EXPECT_EQ(recorder_->currentInputName(), "USB Microphone");
    EXPECT_EQ(test::probe(**url)["stream.codec_name"], "aac");
    char peak[16];
    // Formats the peak with four decimals, the form the log uses, so that the exact text can be
    // searched for: a peak of 0.51234 is looked up as "peakLevel=0.5123".
    std::snprintf(peak, sizeof peak, "%.4f", static_cast<double>(recorder_->lastPeakLevel()));
    const auto log = logText();
    EXPECT_NE(log.find(std::string("peakLevel=") + peak + " input=USB Microphone"), std::string::npos) << log;
}

TEST_F(AudioRecorderTest, ATakeOfDigitalSilenceIsMarkedSilent) {
    makeRecorder();
    TapCounter tap;
    recorder_->setProgressiveTap(tap.callback());
    ASSERT_EQ(start(), true);
    // 16000 samples of two zero bytes each, one second of silence. Zeros are still buffers, so the
    // take has audio and keeps its file; only the mark tells it from speech.
    daemon_->feed("mic", std::string(16000 * 2, '\0'));
    ASSERT_TRUE(waitFor([&] { return tap.frames >= 16000; }));
    const auto url = stop();
    ASSERT_TRUE(url && *url);
    EXPECT_TRUE(fs::exists(**url));
    EXPECT_EQ(recorder_->lastPeakLevel(), 0.0f);
    EXPECT_TRUE(recorder_->lastRecordingLikelySilent());
}

// The first take leaves a file and a peak near 0.5, so the second can show that a take without a
// buffer adds no file and does not set the peak back to zero.
TEST_F(AudioRecorderTest, AStopBeforeTheFirstBufferLeavesNoFileAndKeepsTheLastPeak) {
    makeRecorder();
    TapCounter tap;
    recorder_->setProgressiveTap(tap.callback());
    ASSERT_EQ(start(), true);
    daemon_->feed("mic", tone16k(0.5));
    ASSERT_TRUE(waitFor([&] { return tap.frames >= 8000; }));
    const auto first = stop();
    ASSERT_TRUE(first && *first);
    const float peak = recorder_->lastPeakLevel();
    EXPECT_NEAR(peak, 0.5f, 0.01f);

    // Empties the log so that the lines searched for below can come only from the second take.
    Logger::clearLog();
    ASSERT_EQ(start(), true);  // the pipe plays nothing now
    const auto url = stop();
    ASSERT_TRUE(url.has_value());
    EXPECT_FALSE(url->has_value());
    EXPECT_EQ(recordings(), std::vector<fs::path>{**first});
    EXPECT_EQ(recorder_->lastPeakLevel(), peak);
    EXPECT_FALSE(recorder_->isBusy());
    const auto log = logText();
    EXPECT_NE(log.find("Recording produced no audio; cancelled the writer"), std::string::npos) << log;
    EXPECT_NE(log.find("Released microphone"), std::string::npos) << log;
}

// Holds the take's preparation until the test lets it go.
class GatedServices : public platform::FFmpegAudioFileServices {
public:
    std::promise<void> entered;
    std::promise<void> release;
    // Signals that the preparation has begun, then blocks the thread that called it. Both promises
    // work once, so one object serves one take: a second call would throw on `set_value`.
    std::unique_ptr<platform::AudioFileWriter> makeWriter(const fs::path& path) override {
        entered.set_value();
        release.get_future().wait();
        return FFmpegAudioFileServices::makeWriter(path);
    }
};

TEST_F(AudioRecorderTest, AStopThatComesBeforeTheCaptureRunsEndsBothCleanly) {
    GatedServices files;
    makeRecorder(&files);
    std::promise<bool> started;
    recorder_->startRecording([&](bool ok) { started.set_value(ok); });
    // From here on the recorder is known to be inside the preparation, so the stop below surely
    // arrives before the capture runs, without relying on timing.
    ASSERT_TRUE(settled(files.entered.get_future()));
    std::promise<std::optional<fs::path>> stopped;
    recorder_->stopRecording([&](std::optional<fs::path> url) { stopped.set_value(url); });
    EXPECT_FALSE(recorder_->isRecording());
    // Has to come before the waits: neither callback is awaited while the preparation is held. The
    // start then answers false and the stop answers without a file.
    files.release.set_value();

    EXPECT_EQ(await(started.get_future()), false);
    const auto url = await(stopped.get_future());
    ASSERT_TRUE(url.has_value());
    EXPECT_FALSE(url->has_value());
    EXPECT_TRUE(recordings().empty());
    EXPECT_FALSE(recorder_->isBusy());
    // An empty list of source outputs means that no client is reading from an input on the server
    // any more.
    EXPECT_EQ(daemon_->pactl("list short source-outputs"), "");
}

TEST_F(AudioRecorderTest, TheLimitEndsATakeByItselfAndKeepsItsFile) {
    makeRecorder();
    TapCounter tap;
    recorder_->setProgressiveTap(tap.callback());
    ASSERT_EQ(start(), true);
    daemon_->feed("mic", tone16k(0.5));
    ASSERT_TRUE(waitFor([&] { return tap.frames >= 8000; }));
    ASSERT_TRUE(waitFor([&] { return scheduler_.pendingCount() == 1; })) << "the limit was not armed";

    // One second short of the limit of 180. Draining the queue afterwards gives work posted by a
    // timer that fired too early the chance to run and show itself; the next second completes the
    // limit.
    scheduler_.advance(179s);
    MainQueue::drain();
    EXPECT_TRUE(recorder_->isRecording());
    scheduler_.advance(1s);
    ASSERT_TRUE(waitFor([&] { return !recorder_->isBusy(); }));
    EXPECT_FALSE(recorder_->isRecording());

    const auto files = recordings();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GT(fs::file_size(files[0]), 0u);
    auto log = logText();
    EXPECT_NE(log.find("Recording timed out after 180.0 seconds"), std::string::npos) << log;
    EXPECT_NE(log.find("Recording duration: 180.0 seconds"), std::string::npos) << log;

    // The caller's own stop finds no take any more.
    bool answeredAtOnce = false;
    // The flag is read straight after the call, with no wait, so the refusal has to be answered
    // before `stopRecording` returns.
    recorder_->stopRecording([&](std::optional<fs::path> url) { answeredAtOnce = !url; });
    EXPECT_TRUE(answeredAtOnce);
    EXPECT_NE(logText().find("Stop ignored; microphone is not in an active take"), std::string::npos);

    // And the next take is accepted and has a timer of its own.
    ASSERT_EQ(start(), true);
    ASSERT_TRUE(waitFor([&] { return scheduler_.pendingCount() == 1; }));
    const auto url = stop();
    ASSERT_TRUE(url.has_value());
    MainQueue::drain();
    // The second take was stopped, so its timer must stay silent even when the clock passes its
    // 180 seconds by 20.
    scheduler_.advance(200s);
    MainQueue::drain();
    // The search starts at the length of the earlier copy of the log, so the timeout line of the
    // first take is not found again.
    EXPECT_EQ(logText().find("Recording timed out after 180.0 seconds", log.size()), std::string::npos);
}

TEST_F(AudioRecorderTest, StoppingLiveCaptureDuringATakeEndsTheTakeWithAWholeFile) {
    makeRecorder();
    TapCounter tap;
    recorder_->setProgressiveTap(tap.callback());
    ASSERT_EQ(start(), true);
    daemon_->feed("mic", tone16k(0.5));
    ASSERT_TRUE(waitFor([&] { return tap.frames >= 8000; }));
    recorder_->stopLiveCapture();
    ASSERT_TRUE(waitFor([&] { return !recorder_->isBusy(); }));
    const auto files = recordings();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(test::probe(files[0])["stream.codec_name"], "aac") << files[0];

    // With no audio yet, the take leaves nothing behind.
    ASSERT_EQ(start(), true);
    recorder_->stopLiveCapture();
    ASSERT_TRUE(waitFor([&] { return !recorder_->isBusy(); }));
    // The same single file as before: the second take, which was fed nothing, added none and left
    // the first in place.
    EXPECT_EQ(recordings(), files);
}

TEST_F(AudioRecorderTest, RefusalsAnswerAtOnceAndChangeNothing) {
    makeRecorder();
    bool stopAnswered = false;
    recorder_->stopRecording([&](std::optional<fs::path> url) { stopAnswered = !url; });
    EXPECT_TRUE(stopAnswered);
    Logger::clearLog();
    recorder_->stopLiveCapture();
    // A live stop on an idle recorder is ignored without a word in the log. The log was emptied
    // first, so that earlier lines cannot blur the check.
    EXPECT_EQ(logText().find("live"), std::string::npos);

    ASSERT_EQ(start(), true);
    // Starts empty, so that a callback that never ran differs from one that answered false. It is
    // read without waiting, since the refusal must come within the call.
    std::optional<bool> second;
    recorder_->startRecording([&](bool ok) { second = ok; });
    EXPECT_EQ(second, false);
    // The running take must not be disturbed: a single buffer reaching this callback fails the
    // test.
    recorder_->startLiveCapture([](const platform::SampleBufferRef&) { ADD_FAILURE() << "live buffer"; });
    EXPECT_TRUE(recorder_->isRecording());
    const auto log = logText();
    EXPECT_NE(log.find("Recording already in progress"), std::string::npos);
    EXPECT_NE(log.find("Cannot start live capture - recording already in progress"), std::string::npos);
    EXPECT_TRUE(stop().has_value());
}

TEST_F(AudioRecorderTest, LiveCaptureFeedsOnlyItsCallbackAndAReleaseEndsIt) {
    ASSERT_TRUE(daemon_->pactl("set-default-source sine"));
    makeRecorder();
    TapCounter tap, live;
    recorder_->setProgressiveTap(tap.callback());
    recorder_->startLiveCapture(live.callback());
    // 4410 frames are a tenth of a second at the 44100 Hz of the sine source. Live capture makes
    // the recorder busy but not recording, which the next two checks keep apart.
    ASSERT_TRUE(waitFor([&] { return live.frames >= 4410; }));
    EXPECT_FALSE(recorder_->isRecording());
    EXPECT_TRUE(recorder_->isBusy());

    std::promise<void> released;
    recorder_->releaseMicrophone([&] { released.set_value(); });
    ASSERT_TRUE(settled(released.get_future()));
    EXPECT_FALSE(recorder_->isBusy());
    EXPECT_EQ(daemon_->pactl("list short source-outputs"), "");
    // Taken after the release has answered, when no more live buffers may come. A whole take
    // follows before the number is compared, which would show a callback left installed.
    const int liveCalls = live.calls;

    // The next take gets the buffers: the ended live capture keeps none.
    ASSERT_EQ(start(), true);
    ASSERT_TRUE(waitFor([&] { return tap.frames >= 4410; }));
    const auto url = stop();
    ASSERT_TRUE(url && *url);
    EXPECT_EQ(live.calls, liveCalls);
    EXPECT_TRUE(recordings().size() == 1u);
}

TEST_F(AudioRecorderTest, StoppedLiveCaptureCallsItsCallbackNoMore) {
    ASSERT_TRUE(daemon_->pactl("set-default-source sine"));
    makeRecorder();
    TapCounter live;
    recorder_->startLiveCapture(live.callback());
    ASSERT_TRUE(waitFor([&] { return live.frames >= 4410; }));
    recorder_->stopLiveCapture();
    std::promise<void> released;
    recorder_->releaseMicrophone([&] { released.set_value(); });
    ASSERT_TRUE(settled(released.get_future()));
    // The count is fixed only once the release has completed, because buffers on their way at the
    // moment of the stop may still be delivered until then.
    const int calls = live.calls;
    // A take runs its finish behind every buffer already queued.
    ASSERT_EQ(start(), true);
    ASSERT_TRUE(stop().has_value());
    EXPECT_EQ(live.calls, calls);
    const auto log = logText();
    EXPECT_NE(log.find("Stopping live audio capture"), std::string::npos);
    EXPECT_NE(log.find("Live audio capture stopped"), std::string::npos);
}

TEST_F(AudioRecorderTest, ALiveStopRightAfterTheStartEndsLiveCaptureNotATake) {
    ASSERT_TRUE(daemon_->pactl("set-default-source sine"));
    makeRecorder();
    Logger::clearLog();
    constexpr int pairs = 20;
    for (int i = 0; i < pairs; ++i) {
        recorder_->startLiveCapture([](const platform::SampleBufferRef&) {});
        recorder_->stopLiveCapture();
        // Each pair must be over before the next begins; a start during the previous stop could be
        // refused and the log would then hold fewer than 20 pairs.
        ASSERT_TRUE(waitFor([&] { return !recorder_->isBusy(); })) << "pair " << i;
    }
    const auto log = logText();
    // The leading ": " and the line break enclose the whole message, so a longer message that
    // merely contains these words is not counted.
    EXPECT_EQ(occurrences(log, ": Stopping live audio capture\n"), std::size_t{pairs}) << log;
    EXPECT_EQ(occurrences(log, ": Live audio capture stopped\n"), std::size_t{pairs}) << log;
    // The wording of a take must not appear: a stop that overtakes the start of live capture still
    // has to be handled as a live stop.
    EXPECT_EQ(log.find("Recording produced no audio"), std::string::npos) << log;
    EXPECT_EQ(log.find("Stopped recording"), std::string::npos) << log;
    EXPECT_EQ(daemon_->pactl("list short source-outputs"), "");
    EXPECT_TRUE(recordings().empty());

    // A live capture that did run ends the same way, and the next take is a take.
    std::atomic<int> calls{0};
    recorder_->startLiveCapture([&](const platform::SampleBufferRef&) { ++calls; });
    ASSERT_TRUE(waitFor([&] { return calls > 0; }));
    recorder_->stopLiveCapture();
    ASSERT_TRUE(waitFor([&] { return !recorder_->isBusy(); }));
    EXPECT_EQ(occurrences(logText(), ": Live audio capture stopped\n"), std::size_t{pairs + 1});
    ASSERT_EQ(start(), true);
    const auto url = stop();
    ASSERT_TRUE(url.has_value());
    EXPECT_NE(logText().find("Stopped recording"), std::string::npos);
}

TEST_F(AudioRecorderTest, EachLogLineNamesItsOwnPlaceAndTheOperationItBelongsTo) {
    makeRecorder();
    TapCounter tap;
    recorder_->setProgressiveTap(tap.callback());
    auto endedBy = [&](const std::string& how) {
        const auto timers = scheduler_.pendingCount();  // a cancelled limit stays until time moves
        ASSERT_EQ(start(), true) << how;
        // Only this take gets audio, so it is the one that ends with a file. It must come first in
        // `ends`, because the tap's total of 4000 frames, a quarter of a second, is counted from
        // zero.
        if (how == "stop") {
            daemon_->feed("mic", tone16k(0.25));
            ASSERT_TRUE(waitFor([&] { return tap.frames >= 4000; }));
        }
        std::optional<fs::path> file;
        endTake(how, timers, file);
        MainQueue::drain();
    };
    const std::vector<std::string> ends{"stop", "limit", "release", "live stop"};
    for (const auto& how : ends) endedBy(how);

    // Which function each kind of line is logged under.
    const std::map<std::string, std::string> owners{
        {"Starting recording to file", "startRecording"},
        {"Audio writer input added to asset writer", "startRecording"},
        {"Started recording with . second timeout", "startRecording"},
        {"Recording started successfully", "startRecording"},
        {"Recording timed out after . seconds", "startRecording"},
        {"Recording duration", "stopRecording"},
        {"Audio writer session started", "captureOutput"},
        {"Total audio buffers processed", "finishWriter"},
        {"Total bytes written", "finishWriter"},
        {"Recorded file size", "finishWriter"},
        {"Recording completed", "finishWriter"},
        {"Recording produced no audio; cancelled the writer", "finishWriter"},
        {"Stopped recording", "completeStop"},
        {"Resetting recording state", "resetRecordingState"},
        {"Added audio input", "openSession"},
        {"Released microphone", "tearDownSession"},
    };
    std::map<std::string, int> counts;
    std::map<int, std::string> kindAtLine;
    std::set<std::string> misplaced, shared;
    for (const auto& line : logLines()) {
        if (line.file != "AudioRecorder.cpp") continue;  // the retention sweep's lines
        const auto kind = kindOf(line.message);
        ++counts[kind];
        if (auto owner = owners.find(kind); owner != owners.end() && line.function != owner->second)
            misplaced.insert(kind + " under " + line.function);
        // One place, one kind of line.
        auto [at, fresh] = kindAtLine.emplace(line.line, kind);
        // `emplace` keeps the first kind seen at a source line. When another kind turns up at the
        // same line, two different messages name one place, as happens when a shared helper logs
        // its own position instead of its caller's.
        if (at->second != kind) shared.insert("line " + std::to_string(line.line) + ": " + at->second + " / " + kind);
    }
    EXPECT_TRUE(misplaced.empty()) << ::testing::PrintToString(misplaced);
    EXPECT_TRUE(shared.empty()) << ::testing::PrintToString(shared);
    // Four takes were started and each ends through the stop path once, whatever ended it. The
    // timeout and the completed file belong to one take each.
    EXPECT_EQ(counts["Recording duration"], 4);
    EXPECT_EQ(counts["Recording timed out after . seconds"], 1);
    EXPECT_EQ(counts["Recording completed"], 1);
    EXPECT_EQ(counts["Starting recording to file"], 4);
}

// A writer that reports a failed write after a few buffers, though the file
// it leaves behind is a complete, non-empty one.
class FailingWriter : public platform::AudioFileWriter {
public:
    // Wraps a working writer. With `failAfter` at 3, three buffers pass through and the fourth
    // append fails, as do those after it.
    explicit FailingWriter(std::unique_ptr<platform::AudioFileWriter> inner, int failAfter = 3)
        : inner_(std::move(inner)), failAfter_(failAfter) {}
    bool canAddInput(const platform::AacEncoderSettings& s) const override { return inner_->canAddInput(s); }
    bool addInput(const platform::AacEncoderSettings& s) override { return inner_->addInput(s); }
    bool startWriting() override { return inner_->startWriting(); }
    void startSession(double t) override { inner_->startSession(t); }
    // Claims to be ready whatever the inner writer says, so that buffers are not held back and the
    // failure is reached.
    bool isReadyForMoreMediaData() const override { return true; }
    bool append(const platform::SampleBuffer& b) override {
        if (appended_ >= failAfter_) {
            failed_ = true;
            return false;
        }
        ++appended_;
        return inner_->append(b);
    }
    void markAsFinished() override { inner_->markAsFinished(); }
    void finishWriting(std::function<void()> c) override { inner_->finishWriting(std::move(c)); }
    void cancelWriting() override { inner_->cancelWriting(); }
    // The failure outweighs the state of the inner writer, which knows nothing of it and may well
    // report a finished file. `error` follows the same flag, so the two agree.
    platform::AudioWriterStatus status() const override {
        return failed_ ? platform::AudioWriterStatus::failed : inner_->status();
    }
    std::optional<platform::MediaError> error() const override {
        if (failed_) return platform::MediaError(platform::MediaErrorCode::writeFailed, "No space left on device");
        return inner_->error();
    }
    const fs::path& outputPath() const override { return inner_->outputPath(); }

private:
    std::unique_ptr<platform::AudioFileWriter> inner_;
    int failAfter_;
    int appended_ = 0;
    // Atomic, as the status may be asked for on another thread than the one that appends.
    std::atomic<bool> failed_{false};
};

class FailingWriterServices : public platform::FFmpegAudioFileServices {
public:
    std::unique_ptr<platform::AudioFileWriter> makeWriter(const fs::path& path) override {
        return std::make_unique<FailingWriter>(FFmpegAudioFileServices::makeWriter(path));
    }
};

TEST_F(AudioRecorderTest, ATakeWhoseWriterFailedEndsWithoutAFile) {
    FailingWriterServices files;
    makeRecorder(&files);
    TapCounter tap;
    recorder_->setProgressiveTap(tap.callback());
    ASSERT_EQ(start(), true);
    daemon_->feed("mic", tone16k(1.0));
    // The tap goes on receiving buffers after an append has failed, so the count still reaches the
    // full second that was fed.
    ASSERT_TRUE(waitFor([&] { return tap.frames >= 16000; }));
    const auto url = stop();
    ASSERT_TRUE(url.has_value());
    EXPECT_FALSE(url->has_value());
    EXPECT_TRUE(recordings().empty());
    // The tone had a peak near 0.5, but a take that ends in a failed write reports zero instead of
    // that level.
    EXPECT_EQ(recorder_->lastPeakLevel(), 0.0f);
    EXPECT_FALSE(recorder_->isBusy());
    const auto log = logText();
    EXPECT_NE(log.find("Failed to append sample buffer"), std::string::npos);
    // Builds the same error as the writer's, so that the expected log text follows the wording of
    // `description` instead of repeating it here.
    const auto reason = platform::MediaError(platform::MediaErrorCode::writeFailed, "No space left on device");
    EXPECT_NE(log.find("AudioWriter error: " + reason.description()), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to finish writing audio: " + reason.description()), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to finish writing audio: "), std::string::npos) << log;
}

// Holds the end of the writer's finish until the test lets it go, so that a
// stop stays in progress.
class HeldFinishWriter : public FailingWriter {
public:
    // The limit of 1 << 30 appends, over a thousand million, is out of reach, so the inherited
    // failure never happens and just the pass-through is used. `entered` is held by reference and
    // must outlive the writer.
    HeldFinishWriter(std::unique_ptr<platform::AudioFileWriter> inner, std::promise<void>& entered,
                     std::shared_future<void> release)
        : FailingWriter(std::move(inner), 1 << 30), entered_(entered), release_(std::move(release)) {}
    void finishWriting(std::function<void()> c) override {
        // Runs once the inner writer has finished: it signals, blocks the thread it was called on,
        // and only then passes the completion on. To the recorder the file is still being written
        // until `release` is set.
        FailingWriter::finishWriting([this, c, release = release_] {
            entered_.set_value();
            release.wait();
            c();
        });
    }

private:
    std::promise<void>& entered_;
    std::shared_future<void> release_;
};

class HeldFinishServices : public platform::FFmpegAudioFileServices {
public:
    std::promise<void> entered;
    std::promise<void> release;
    // Must stay below `release`, from which it is initialised. The shared future lets each writer
    // hold a copy, while `entered` can be fulfilled once, so one object serves one take.
    std::shared_future<void> released = release.get_future().share();
    std::unique_ptr<platform::AudioFileWriter> makeWriter(const fs::path& path) override {
        return std::make_unique<HeldFinishWriter>(FFmpegAudioFileServices::makeWriter(path), entered, released);
    }
};

TEST_F(AudioRecorderTest, ReleasesDuringAStopWaitForItAndRunInTheirOrder) {
    HeldFinishServices files;
    makeRecorder(&files);
    TapCounter tap;
    recorder_->setProgressiveTap(tap.callback());
    ASSERT_EQ(start(), true);
    daemon_->feed("mic", tone16k(0.25));
    ASSERT_TRUE(waitFor([&] { return tap.frames >= 4000; }));
    std::promise<std::optional<fs::path>> stopped;
    recorder_->stopRecording([&](std::optional<fs::path> url) { stopped.set_value(url); });
    // From here the stop is known to be in progress and stays so until the test sets `release`;
    // both releases below therefore arrive in the middle of it.
    ASSERT_TRUE(settled(files.entered.get_future()));
    EXPECT_EQ(recorder_->gate().phase, RecordingSessionGate::Phase::stopping);

    // Guards `calls`, since the completions may run on another thread while the test looks at the
    // list.
    std::mutex lock;
    std::vector<std::pair<int, bool>> calls;  // which release, and whether the recorder was busy then
    for (int i = 1; i <= 2; ++i)
        recorder_->releaseMicrophone([&, i] {
            std::lock_guard guard(lock);
            // Notes whether the recorder is busy at the moment of the call; asking afterwards
            // would not show whether the release answered too early.
            calls.emplace_back(i, recorder_->isBusy());
        });
    {
        std::lock_guard guard(lock);
        // Both releases have been requested, but neither may answer while the stop is held.
        EXPECT_TRUE(calls.empty());
    }
    files.release.set_value();
    const auto url = await(stopped.get_future());
    ASSERT_TRUE(url && *url);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard guard(lock);
        return calls.size() == 2;
    }));
    EXPECT_EQ(calls, (std::vector<std::pair<int, bool>>{{1, false}, {2, false}}));
}

// The completion still has to be called when there is nothing to close; otherwise a caller that
// waits for it would hang.
TEST_F(AudioRecorderTest, AReleaseWhileIdleClosesNothingAndSaysNothing) {
    makeRecorder();
    Logger::clearLog();
    std::promise<void> released;
    recorder_->releaseMicrophone([&] { released.set_value(); });
    ASSERT_TRUE(settled(released.get_future()));
    EXPECT_EQ(logText().find("Released microphone"), std::string::npos);
}

TEST_F(AudioRecorderTest, WithoutASoundServerTheStartFailsAndLeavesNothing) {
    home_.setEnv("PULSE_SERVER", "unix:" + (home_.path() / "no-such-socket").string());
    platform::AudioCaptureClientInfo info;
    info.connectTimeout = 1s;
    // Replaces the fixture's capture system before the recorder is made, since `makeRecorder`
    // passes on the one it finds. The connect timeout of one second stays far below the limit of
    // 30 after which the start would count as hung.
    capture_ = platform::AudioCaptureSystem::make(info);
    makeRecorder();
    EXPECT_EQ(start(), false);
    EXPECT_FALSE(recorder_->isBusy());
    EXPECT_TRUE(recordings().empty());
    EXPECT_NE(logText().find("No audio device available"), std::string::npos);
}

TEST_F(AudioRecorderTest, StartsStopsAndReleasesFromSeveralThreadsNeverHangOrLeaveTheInputOpen) {
    ASSERT_TRUE(daemon_->pactl("set-default-source sine"));
    makeRecorder();
    std::atomic<int> asked{0}, answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed for each thread (1, 7920, 15839 and 23758), so each draws the same
            // operations in every run, though the way the threads interleave still varies.
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            for (int i = 0; i < 25; ++i) {
                switch (random() % 5) {
                    case 0:
                        // Counted before the call, because the answer may come within it and
                        // `answered` must never overtake `asked`. The live operations have no
                        // completion and are not counted.
                        ++asked;
                        recorder_->startRecording([&](bool) { ++answered; });
                        break;
                    case 1:
                        ++asked;
                        recorder_->stopRecording([&](std::optional<fs::path>) { ++answered; });
                        break;
                    case 2:
                        ++asked;
                        recorder_->releaseMicrophone([&] { ++answered; });
                        break;
                    case 3: recorder_->startLiveCapture([](const platform::SampleBufferRef&) {}); break;
                    case 4: recorder_->stopLiveCapture(); break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::promise<void> released;
    // The threads may have left a take or a live capture running. This release ends it, so that
    // the checks for an idle recorder and a closed input hold whatever came last.
    recorder_->releaseMicrophone([&] { released.set_value(); });
    ASSERT_TRUE(settled(released.get_future())) << "the final release hung";
    // Every completion must arrive once, refused calls included. The wait also keeps the two
    // counters alive for callbacks that still refer to them.
    ASSERT_TRUE(waitFor([&] { return answered == asked; })) << answered << " of " << asked << " answered";
    EXPECT_FALSE(recorder_->isBusy());
    EXPECT_FALSE(recorder_->isRecording());
    EXPECT_EQ(daemon_->pactl("list short source-outputs"), "");
    for (const auto& file : recordings()) EXPECT_EQ(test::probe(file)["stream.codec_name"], "aac") << file;
}

// Speeds `source` up and waits for the answer.
std::optional<AudioSpeedProcessor::Result> recorderSpeedUp(const fs::path& source, float speed) {
    std::promise<AudioSpeedProcessor::Result> done;
    AudioSpeedProcessor::processAudioWithSpeed(source, speed,
                                               [&](AudioSpeedProcessor::Result result) { done.set_value(result); });
    return await(done.get_future());
}

// Root mean square, the measure of level by which two copies are compared: 0.5 and -0.5 give
// sqrt(0.5 / 2) = 0.5. No samples give 0 instead of a division by zero.
double recorderRms(const std::vector<float>& samples) {
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// The copy the take wrote while it recorded is the one the speed-up would
// write from the finished file: same container, codec, rate, channels, length
// within an AAC frame, and level.
TEST_F(AudioRecorderTest, ATakesSpedUpCopyIsTheCopyTheSpeedUpWouldWriteAfterTheStop) {
    const auto wav = home_.path() / "speech.wav";
    const auto raw = home_.path() / "speech.raw";
    ASSERT_TRUE(
        test::shell("espeak-ng -w '" + wav.string() + "' 'The upload copy is made while the user is still speaking.'"));
    ASSERT_TRUE(test::shell("sox '" + wav.string() + "' -r 16000 -c 1 -b 16 -e signed -t raw '" + raw.string() + "'"));
    const auto speech = test::readFile(raw);

    makeRecorder();
    // Set before the start, since the copy is written alongside the take from its first buffers.
    recorder_->setSpedUpCopySpeed(1.5f);
    TapCounter tap;
    recorder_->setProgressiveTap(tap.callback());
    ASSERT_EQ(start(), true);
    daemon_->feed("mic", speech);
    ASSERT_TRUE(waitFor([&] { return tap.frames >= speech.size() / 2; }));
    const auto url = stop();
    ASSERT_TRUE(url && *url);

    // The first request at the speed of the take gets the copy that already exists; the log line
    // below names the same file, which proves that it was not made anew.
    const auto during = recorderSpeedUp(**url, 1.5f);
    ASSERT_TRUE(during && during->succeeded()) << (during && during->error ? during->error->description() : "hung");
    const auto log = logText();
    EXPECT_NE(log.find("Using the copy sped up while recording: " + during->url->filename().string()),
              std::string::npos)
        << log;
    // Handed over once: the next request makes the copy from the recording.
    const auto after = recorderSpeedUp(**url, 1.5f);
    ASSERT_TRUE(after && after->succeeded());
    EXPECT_NE(*after->url, *during->url);
    EXPECT_EQ(occurrences(logText(), "Using the copy sped up while recording"), 1u);
    // Both requests log their completion, whether the copy was handed over or made from the
    // recording.
    EXPECT_EQ(occurrences(logText(), "Audio speed processing completed in "), 2u);

    for (const auto& file : {*during->url, *after->url}) {
        EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(speeded_\d+\.\d+\.m4a)"))) << file;
        // A copy lies in a folder of its own inside the temporary folder, hence two steps up.
        EXPECT_EQ(file.parent_path().parent_path(), home_.path() / "tmp");
    }
    auto duringInfo = test::probe(*during->url);
    auto afterInfo = test::probe(*after->url);
    for (const char* field :
         {"stream.codec_name", "stream.sample_rate", "stream.channels", "format.format_name", "format.major_brand"})
        EXPECT_EQ(duringInfo[field], afterInfo[field]) << field;
    EXPECT_EQ(duringInfo["stream.codec_name"], "aac");
    EXPECT_EQ(duringInfo["stream.sample_rate"], "44100");
    EXPECT_EQ(duringInfo["stream.channels"], "1");
    const auto duringSamples = test::decodeMono(*during->url, 44100);
    const auto afterSamples = test::decodeMono(*after->url, 44100);
    // 1024 samples are one AAC frame, about 23 ms at 44100 Hz, the most by which the two lengths
    // may differ.
    EXPECT_NEAR(static_cast<double>(duringSamples.size()), static_cast<double>(afterSamples.size()), 1024.0);
    const double recorded = std::stod(test::probe(**url)["format.duration"]);
    // Speeding up divides the length: a recording of 3.0 seconds at 1.5 has to give about 2.0,
    // here to within 30 ms.
    EXPECT_NEAR(static_cast<double>(duringSamples.size()) / 44100, recorded / 1.5, 0.03);
    EXPECT_NEAR(recorderRms(duringSamples), recorderRms(afterSamples), recorderRms(afterSamples) * 0.1);
    // Two silent copies would also have equal levels; this makes sure that there is speech in
    // them.
    EXPECT_GT(recorderRms(duringSamples), 0.01);
}

// A take whose file nobody transcribes leaves no sped-up copy behind, and a
// request for another speed is served from the recording.
TEST_F(AudioRecorderTest, ATakeNobodyTranscribesLeavesNoSpedUpCopy) {
    makeRecorder();
    recorder_->setSpedUpCopySpeed(1.5f);
    TapCounter tap;
    recorder_->setProgressiveTap(tap.callback());
    const std::vector<std::string> ends{"stop before any audio",
                                        "stop, then skipped as silent",
                                        "stop, then sped up 2.4 times",
                                        "limit",
                                        "release",
                                        "live stop"};
    for (const auto& how : ends) {
        SCOPED_TRACE(how);
        const auto timers = scheduler_.pendingCount();
        // The tap counts on from one take to the next, so the wait below is for 4000 frames more
        // than were heard so far, not for 4000 in all.
        const auto heard = tap.frames.load();
        ASSERT_EQ(start(), true);
        if (how != "stop before any audio") {
            daemon_->feed("mic", tone16k(0.25));
            ASSERT_TRUE(waitFor([&] { return tap.frames >= heard + 4000; }));
        }
        std::optional<fs::path> file;
        // The three texts that begin with "stop" match no special case in `endTake` and end in a
        // plain stop, which fills `file`. The other ways leave it empty, although their recordings
        // stay in the folder.
        endTake(how, timers, file);
        if (how.starts_with("stop")) {
            EXPECT_EQ(file.has_value(), how != "stop before any audio");
        }
        // Stands in for a caller that decides not to transcribe: the offered copy has to be given
        // up explicitly, or it would keep waiting for its request.
        if (how == "stop, then skipped as silent") TakeSpeedUpCopy::discardOffered(*file);
        std::optional<fs::path> other;
        if (how == "stop, then sped up 2.4 times") {
            // The waiting copy was made at 1.5 and must not be given out for 2.4, so the log may
            // not mention its use and the length has to match the new speed: 0.25 seconds become
            // about 0.10.
            const auto result = recorderSpeedUp(*file, 2.4f);
            ASSERT_TRUE(result && result->succeeded());
            other = *result->url;
            EXPECT_EQ(logText().find("Using the copy sped up while recording"), std::string::npos);
            EXPECT_NEAR(std::stod(test::probe(*other)["format.duration"]),
                        std::stod(test::probe(*file)["format.duration"]) / 2.4, 0.05);
            // The copy at 1.5 waits for its own request until the pipeline
            // lets it go.
            TakeSpeedUpCopy::discardOffered(*file);
        }
        // Polled, because the unused copy may be deleted a little after the call that gave it up.
        // What may remain is the file made for the request at 2.4, which belongs to the test.
        EXPECT_TRUE(waitFor([&] {
            return spedUpCopies() == (other ? std::vector<fs::path>{*other} : std::vector<fs::path>{});
        })) << ::testing::PrintToString(spedUpCopies());
        // Nothing may still be on offer, neither for this take nor for the recordings of earlier
        // rounds, which stay in the folder.
        for (const auto& recording : recordings()) EXPECT_EQ(TakeSpeedUpCopy::claim(recording, 1.5f), nullptr);
        // Removed by hand so that the next round starts from an empty folder and its own leftovers
        // can be told apart.
        if (other) fs::remove(*other);
        MainQueue::drain();
    }
    EXPECT_EQ(occurrences(logText(), "Sped-up copy of"), 0u);
}

}  // namespace
}  // namespace sayloom
