/*
 * Checks audio capture against PulseAudio daemons that the tests start themselves. The fixture's
 * tests share one daemon with a microphone fed through a pipe, which is the default input, and a
 * steady sine source. Sample buffers go from a session through a handler on a DispatchQueue into a
 * Collector, in two tests also into an M4A writer, and the assertions compare them with what was
 * played. The order at the end matters: the capture is stopped or its handler cleared, the queue
 * is drained, and only then are the results read or the writer finished.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "Base/DispatchQueue.hpp"
#include "Media/AudioCapture.hpp"
#include "Media/AudioFileServices.hpp"
#include "MediaTestTools.hpp"
#include "PeerRequirement.hpp"
#include "PulseAudioDaemon.hpp"
#include "TempHome.hpp"

using namespace sayloom::platform;
using namespace sayloom::test;
using namespace std::chrono_literals;

namespace {

// Collects what a capture delivers, checking it arrives on its queue.
struct Collector {
    DispatchQueue queue{"test.capture"};
    std::mutex mutex;
    std::vector<SampleBufferRef> buffers;
    std::size_t frames = 0;
    std::atomic<bool> offQueue{false};

    // The handler points at this collector, which therefore has to outlive the last call.
    AudioCaptureSession::SampleBufferHandler handler() {
        return [this](const SampleBufferRef& b) {
            // Only noted here, for the test to check afterwards; atomic because it is written
            // outside the mutex, on whatever thread made the call.
            if (!queue.isCurrent()) offQueue = true;
            std::lock_guard lock(mutex);
            frames += b->frameCount();
            buffers.push_back(b);
        };
    }
    // Counts the frames since the collector was made, not since this call, so a caller waiting for
    // more has to add what it already had. The lock is released between polls to let the handler
    // in.
    bool waitForFrames(std::size_t wanted, std::chrono::seconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (frames >= wanted) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::vector<SampleBufferRef> taken() {
        // The empty block waits its turn behind handler calls already queued, so the copy includes
        // their buffers and they are done with the test's variables.
        queue.sync([] {});
        std::lock_guard lock(mutex);
        return buffers;
    }
};

// Each buffer must start where the one before ended. One frame lasts 62.5 microseconds at 16 kHz
// and about 23 at 44.1 kHz, so a single lost frame exceeds the tolerance of 1. A failure here
// leaves this function only, not the calling test.
void expectContiguous(const std::vector<SampleBufferRef>& buffers) {
    for (std::size_t i = 1; i < buffers.size(); ++i)
        ASSERT_NEAR(buffers[i]->presentationTime(), buffers[i - 1]->presentationTime() + buffers[i - 1]->duration(),
                    1e-6)
            << "buffer " << i;
}

std::string noise(std::size_t samples) {
    // The fixed seed gives the same bytes on each run, two for each 16-bit sample; noise does not
    // repeat as a tone does, so shifted or altered samples show up in a comparison.
    std::mt19937 random(42);
    std::string bytes(samples * 2, '\0');
    for (auto& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
}

}  // namespace

class PulseAudioCapture : public ::testing::Test {
protected:
    // The daemon is started once for the suite and deleted in TearDownTestSuite; what one test
    // does to its sources is seen by the next. The client in system_ is made anew for each test.
    static void SetUpTestSuite() {
        daemon_ = new PulseAudioDaemon({PulseAudioDaemon::nullSink("speakers"),
                                        PulseAudioDaemon::pipeSource("mic", "Test Microphone", "s16le", 16000, 1),
                                        PulseAudioDaemon::sineSource("sine", 44100, 440)},
                                       "mic");
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override {
        if (!daemon_->running()) SAYLOOM_PEER_MISSING() << "no private PulseAudio daemon: " << daemon_->failure();
        system_ = AudioCaptureSystem::make();
    }

    AudioCaptureDevice device(const std::string& id) {
        for (const auto& d : system_->devices())
            if (d.uniqueID == id) return d;
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and the test goes on with an empty device.
        ADD_FAILURE() << "no device " << id;
        return {};
    }

    static PulseAudioDaemon* daemon_;
    std::shared_ptr<AudioCaptureSystem> system_;
};

PulseAudioDaemon* PulseAudioCapture::daemon_ = nullptr;

TEST_F(PulseAudioCapture, ListsTheInputsWithoutMonitorsAndNamesTheDefault) {
    const auto byDefault = system_->defaultDevice();
    ASSERT_TRUE(byDefault);
    EXPECT_EQ(byDefault->uniqueID, "mic");
    EXPECT_EQ(byDefault->localizedName, "Test Microphone");

    std::vector<std::string> ids;
    for (const auto& d : system_->devices()) ids.push_back(d.uniqueID);
    // PulseAudio adds a monitor source for the null sink; comparing the whole list shows that it
    // is left out, and fixes the order too.
    EXPECT_EQ(ids, (std::vector<std::string>{"mic", "sine"}));
    EXPECT_EQ(device("sine").localizedName, "Sine source at 440 Hz");
}

TEST_F(PulseAudioCapture, DeliversTheDefaultSourcesSamplesUnchangedOnTheHandlersQueue) {
    auto session = system_->openSession(*system_->defaultDevice());
    EXPECT_EQ(session->device().localizedName, "Test Microphone");
    EXPECT_FALSE(session->isRunning());
    Collector collector;
    // The handler is set before the capture starts, so that the first buffers have somewhere to
    // go.
    session->setSampleBufferHandler(collector.handler(), &collector.queue);
    session->startRunning();
    EXPECT_TRUE(session->isRunning());

    const auto fed = noise(8000);  // half a second at 16 kHz
    daemon_->feed("mic", fed);
    ASSERT_TRUE(collector.waitForFrames(8000));
    session->stopRunning();
    EXPECT_FALSE(session->isRunning());

    const auto buffers = collector.taken();
    EXPECT_FALSE(collector.offQueue);
    std::string got;
    for (const auto& b : buffers) {
        EXPECT_EQ(b->format(), (AudioFormat{SampleFormat::signed16, 16000, 1, true}));
        got.append(reinterpret_cast<const char*>(b->block(0).data()), b->block(0).size());
    }
    // The capture may deliver more than was fed before it stops, so only the first 16000 bytes are
    // compared, and these must match from the very first sample.
    EXPECT_EQ(got.substr(0, fed.size()), fed);
    expectContiguous(buffers);
    // Times are on the monotonic clock.
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // Wall-clock time, counted from 1970, would be far above a monotonic clock that counts from
    // boot and would fail here; the lower bound of a minute leaves room for a slow run.
    EXPECT_LT(buffers.front()->presentationTime(), now);
    EXPECT_GT(buffers.front()->presentationTime(), now - 60);
}

TEST_F(PulseAudioCapture, CapturesASourceInItsOwnFormatIntoAnM4aFile) {
    TempHome home;
    auto session = system_->openSession(device("sine"));
    Collector collector;
    const auto path = home.path() / "capture.m4a";
    auto writer = AudioFileServices::shared().makeWriter(path);
    ASSERT_TRUE(writer->addInput(AacEncoderSettings{}));
    ASSERT_TRUE(writer->startWriting());
    // The handler changes these two flags on the collector's queue; the test reads appendedAll
    // only after taken() has drained that queue.
    bool sessionStarted = false;
    bool appendedAll = true;
    auto collect = collector.handler();
    session->setSampleBufferHandler(
        [&](const SampleBufferRef& b) {
            if (!sessionStarted) {
                // Buffer times are large monotonic clock values, so the first one becomes the
                // start of the writer's session; the file's length is then compared with the
                // frames alone.
                writer->startSession(b->presentationTime());
                sessionStarted = true;
            }
            // append() stands first so that it still runs after an earlier failure; the other way
            // round, && would skip it.
            appendedAll = writer->append(*b) && appendedAll;
            collect(b);
        },
        &collector.queue);
    session->startRunning();
    ASSERT_TRUE(collector.waitForFrames(44100 / 2));
    // Cleared while the capture still runs, then drained by taken(): the writer and the collector
    // have seen the same buffers, and no append() can meet finishWriting().
    session->setSampleBufferHandler(nullptr, nullptr);
    session->stopRunning();
    const auto buffers = collector.taken();
    EXPECT_TRUE(appendedAll);

    std::promise<void> done;
    // Writing ends asynchronously; the status and the file are looked at only after the callback.
    writer->finishWriting([&] { done.set_value(); });
    done.get_future().wait();
    ASSERT_EQ(writer->status(), AudioWriterStatus::completed);

    for (const auto& b : buffers) EXPECT_EQ(b->format(), (AudioFormat{SampleFormat::float32, 44100, 1, true}));
    expectContiguous(buffers);
    std::size_t frames = 0;
    for (const auto& b : buffers) frames += b->frameCount();

    auto info = probe(path);
    EXPECT_EQ(info["stream.codec_name"], "aac");
    EXPECT_EQ(info["stream.sample_rate"], "44100");
    EXPECT_EQ(info["stream.channels"], "1");
    // The tolerance is 441 frames, less than half an AAC packet of 1024, so a whole packet of
    // encoder delay counted into the length would fail.
    EXPECT_NEAR(std::stod(info["format.duration"]), static_cast<double>(frames) / 44100, 0.01);
    EXPECT_NEAR(toneFrequency(decodeMono(path, 44100), 44100), 440.0, 2.0);
}

TEST_F(PulseAudioCapture, SpeechPlayedIntoTheDefaultInputBecomesAnM4aOfTheSameLength) {
    TempHome home;
    const auto wav = home.path() / "speech.wav";
    const auto raw = home.path() / "speech.raw";
    ASSERT_TRUE(shell("espeak-ng -w '" + wav.string() + "' 'Sayloom turns what you say into text.'"));
    ASSERT_TRUE(shell("sox '" + wav.string() + "' -r 16000 -c 1 -b 16 -e signed -t raw '" + raw.string() + "'"));
    const auto speech = readFile(raw);
    // Two bytes a sample at 16000 samples a second: 64000 bytes are 2 seconds.
    const double seconds = static_cast<double>(speech.size()) / 2 / 16000;

    auto session = system_->openSession(*system_->defaultDevice());
    const auto path = home.path() / "speech.m4a";
    auto writer = AudioFileServices::shared().makeWriter(path);
    ASSERT_TRUE(writer->addInput(AacEncoderSettings{}));
    ASSERT_TRUE(writer->startWriting());
    Collector collector;
    auto collect = collector.handler();
    bool started = false;
    session->setSampleBufferHandler(
        [&](const SampleBufferRef& b) {
            if (!started) writer->startSession(b->presentationTime());
            started = true;
            writer->append(*b);
            collect(b);
        },
        &collector.queue);
    session->startRunning();
    daemon_->feed("mic", speech);
    ASSERT_TRUE(collector.waitForFrames(speech.size() / 2));
    // Dropping the session ends the capture, and taken() then waits for the queued appends; only
    // after both may the writer be finished.
    session.reset();
    collector.taken();
    std::promise<void> done;
    writer->finishWriting([&] { done.set_value(); });
    done.get_future().wait();
    ASSERT_EQ(writer->status(), AudioWriterStatus::completed);

    auto info = probe(path);
    EXPECT_EQ(info["stream.codec_name"], "aac");
    // Wider than in the sine test, because the length is compared with the speech that was fed,
    // not with the frames that arrived, which may be more.
    EXPECT_NEAR(std::stod(info["format.duration"]), seconds, 0.1);
    const auto samples = decodeMono(path, 16000);
    float peak = 0;
    for (float v : samples) peak = std::max(peak, std::abs(v));
    // The length would be right for a silent file as well; a peak above a twentieth of full scale
    // shows that sound got through.
    EXPECT_GT(peak, 0.05f);
}

TEST_F(PulseAudioCapture, AClearedHandlerIsNotCalledAgainAndAStoppedSessionCanRunAgain) {
    auto session = system_->openSession(device("sine"));
    Collector collector;
    session->setSampleBufferHandler(collector.handler(), &collector.queue);
    session->startRunning();
    ASSERT_TRUE(collector.waitForFrames(4410));
    session->setSampleBufferHandler(nullptr, nullptr);
    // taken() lets calls already queued finish before counting. The session is still running, so
    // in the 200 ms that follow about 8800 more frames would come if the handler were still in
    // use.
    const auto count = collector.taken().size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(collector.taken().size(), count);

    session->stopRunning();
    // A new collector starts at zero frames, so the wait below can only be met by the second run.
    Collector again;
    session->setSampleBufferHandler(again.handler(), &again.queue);
    session->startRunning();
    EXPECT_TRUE(again.waitForFrames(4410));
    // Dropping a running session stops it; nothing arrives afterwards.
    session.reset();
    const auto last = again.taken().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(again.taken().size(), last);
}

TEST_F(PulseAudioCapture, ACaptureWhoseSourceGoesAwayFollowsTheDefaultInput) {
    // The answer to load-module is the module's index, which unload-module needs below to take the
    // source away.
    const auto module = daemon_->pactl("load-module module-sine-source source_name=temporary rate=8000");
    ASSERT_TRUE(module);
    auto session = system_->openSession(device("temporary"));
    Collector collector;
    session->setSampleBufferHandler(collector.handler(), &collector.queue);
    session->startRunning();
    ASSERT_TRUE(collector.waitForFrames(800));
    ASSERT_TRUE(daemon_->pactl("unload-module " + *module));
    // The collector only appends, so the size of this copy marks where the later buffers begin.
    const auto before = collector.taken();
    std::size_t framesBefore = 0;
    for (const auto& b : before) framesBefore += b->frameCount();

    // The server moves the stream to the default input, the test microphone:
    // what it plays now arrives, converted to the stream's format.
    std::string toneBytes;
    const auto played = tone(AudioFormat{SampleFormat::signed16, 16000, 1, true}, 1000, 8000, 0, 0);
    toneBytes.assign(reinterpret_cast<const char*>(played.block(0).data()), played.block(0).size());
    // The move takes a moment, and what the microphone plays before it lands
    // nowhere: play until the tone arrives.
    bool arrived = false;
    // Each attempt plays half a second, 8000 samples at 16 kHz, which the stream's 8 kHz turns
    // into 4000 frames; one attempt that arrives whole is enough for the 3000 wanted.
    for (int attempt = 0; attempt < 20 && !arrived; ++attempt) {
        daemon_->feed("mic", toneBytes);
        arrived = collector.waitForFrames(framesBefore + 3000, 1s);
    }
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(session->isRunning());
    std::vector<float> after;
    const auto all = collector.taken();
    for (std::size_t i = before.size(); i < all.size(); ++i) {
        // The stream keeps the format of the source it was opened on, though the microphone is
        // signed16 at 16000.
        EXPECT_EQ(all[i]->format(), (AudioFormat{SampleFormat::float32, 8000, 1, true}));
        const auto f = floats(*all[i]);
        after.insert(after.end(), f.begin(), f.end());
    }
    ASSERT_GT(after.size(), 2000u);
    // The ends may hold silence or the change of source, which would add false crossings. With
    // more than 2000 samples, cutting 500 from each end leaves over 1000, or 125 ms of tone.
    const std::vector<float> middle(after.begin() + 500, after.end() - 500);
    EXPECT_NEAR(toneFrequency(middle, 8000), 1000.0, 10.0);
    session->stopRunning();

    // Only a capture already running follows the default input; opening a session by the ID of a
    // missing source throws instead.
    try {
        system_->openSession(AudioCaptureDevice{"temporary", "gone"});
        FAIL() << "a session was opened on a missing source";
    } catch (const MediaException& e) {
        EXPECT_EQ(e.error().code(), MediaErrorCode::noCaptureDevice);
    }
}

TEST_F(PulseAudioCapture, SessionsOpenedAndClosedFromSeveralThreadsLeaveNoStreamBehind) {
    const auto sine = device("sine");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // The exception is caught inside the thread, since one that left it would end the whole
        // program; the atomic counter carries the failure to the test.
        threads.emplace_back([&] {
            Collector collector;
            for (int i = 0; i < 8; ++i) {
                try {
                    auto session = system_->openSession(sine);
                    session->setSampleBufferHandler(collector.handler(), &collector.queue);
                    session->startRunning();
                    // The two conditions give four endings: i = 0 only clears the handler, 1 only
                    // stops, 2 does neither and drops a running session with its handler set, 3
                    // does both.
                    if (i % 2) session->stopRunning();
                    if (i % 3 == 0) session->setSampleBufferHandler(nullptr, nullptr);
                } catch (const MediaException&) {
                    ++failures;
                }
            }
            // Drains the queue before the collector goes out of scope, as late handler calls would
            // still write to it.
            collector.taken();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    const auto outputs = daemon_->pactl("list short source-outputs");
    ASSERT_TRUE(outputs);
    // After the joins the 32 sessions are gone, so a line in the server's list of recording
    // streams would be one that was not closed.
    EXPECT_EQ(*outputs, "");
}

TEST_F(PulseAudioCapture, AccessIsGrantedWhenTheDefaultInputOpens) {
    std::promise<bool> answer;
    // The promise lets the test wait for the answer on whichever thread it comes, and keeps
    // `answer` alive until then.
    system_->requestAccess([&](bool granted) { answer.set_value(granted); });
    EXPECT_TRUE(answer.get_future().get());
}

TEST(PulseAudioCaptureFailures, AServerThatGoesAwayIsLoggedForTheConnectionAndTheCapture) {
    // A daemon of this test's own, so that the suite's daemon stays up.
    auto daemon = std::make_unique<PulseAudioDaemon>(
        std::vector<std::string>{PulseAudioDaemon::sineSource("short_lived", 8000, 440)}, "short_lived");
    if (!daemon->running()) SAYLOOM_PEER_MISSING() << "no private PulseAudio daemon: " << daemon->failure();
    // Installed before the client is made, so that the empty log expected below covers connecting,
    // opening and capturing.
    LogCapture logged;
    auto system = AudioCaptureSystem::make();
    auto session = system->openSession(*system->defaultDevice());
    Collector collector;
    session->setSampleBufferHandler(collector.handler(), &collector.queue);
    session->startRunning();
    ASSERT_TRUE(collector.waitForFrames(800));
    EXPECT_EQ(logged.lines(), std::vector<std::string>{}) << "nothing to say while all is well";

    // Ends the server under a running capture. The connection and the stream each log their own
    // line; waitFor searches from the first line, so their order does not matter.
    daemon.reset();
    EXPECT_NE(logged.waitFor({"ERROR PulseAudio: the connection to the sound server broke: "}), "");
    EXPECT_NE(logged.waitFor({"ERROR PulseAudio: the capture from short_lived failed: "}), "");
    EXPECT_FALSE(session->isRunning());
    session.reset();
    collector.taken();
}

TEST(PulseAudioCaptureWithoutServer, ReportsTheServerMissingAndRefusesAccess) {
    TempHome home;
    // The variable has to be set before the client is made. The new home holds no such socket, so
    // connecting must fail, and the short timeout bounds the wait.
    home.setEnv("PULSE_SERVER", "unix:" + (home.path() / "no-such-socket").string());
    AudioCaptureClientInfo info;
    info.connectTimeout = 2s;
    auto system = AudioCaptureSystem::make(info);
    try {
        system->defaultDevice();
        FAIL() << "a device was found without a server";
    } catch (const MediaException& e) {
        EXPECT_EQ(e.error().code(), MediaErrorCode::audioServerUnavailable);
    }
    // Starts after the failed defaultDevice(), so the warning found below belongs to
    // requestAccess().
    LogCapture logged;
    std::promise<bool> answer;
    system->requestAccess([&](bool granted) { answer.set_value(granted); });
    EXPECT_FALSE(answer.get_future().get());
    // find() does not wait: the warning has to be logged by the time the answer is given.
    EXPECT_NE(logged.find({"WARN PulseAudio: access not granted: "}), "");
}
