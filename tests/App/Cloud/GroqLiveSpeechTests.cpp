// Live dictation once on real speech: a private PulseAudio daemon's
// microphone, live capture, the hosted client and a loopback server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Audio/AudioRecorder.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/Scheduler.hpp"
#include "Cloud/GroqLiveTranscriber.hpp"
#include "GroqTestSupport.hpp"
#include "LiveRecordingDelegate.hpp"
#include "LoopbackHttpServer.hpp"
#include "MediaTestTools.hpp"
#include "PeerRequirement.hpp"
#include "PulseAudioDaemon.hpp"
#include "Support/AppDirectories.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::SampleBufferRef;
using test::LiveRecordingDelegate;

constexpr int liveRate = 16000;

class GroqLiveSpeechTest : public test::GroqClientTest {
protected:
    static void SetUpTestSuite() {
        platform::MainQueue::adoptCurrentThread();
        daemon_ = new test::PulseAudioDaemon(
            {test::PulseAudioDaemon::pipeSource("livemic", "Live Microphone", "s16le", liveRate, 1)}, "livemic");
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override {
        if (!daemon_->running()) SAYLOOM_PEER_MISSING() << "no private PulseAudio daemon: " << daemon_->failure();
    }

    static test::PulseAudioDaemon* daemon_;
};

test::PulseAudioDaemon* GroqLiveSpeechTest::daemon_ = nullptr;

TEST_F(GroqLiveSpeechTest, SpeechWithAPauseBecomesTwoUploadsAndTwoTexts) {
    // A sentence, a pause, another sentence and silence. The cut comes a
    // second into the pause and leaves the second sentence out.
    std::vector<std::string> spoken;
    std::vector<double> sentences;
    for (const std::string text : {"Sayloom writes down what you say.", "It keeps listening while you speak."}) {
        const fs::path wav = home_.path() / "sentence.wav";
        const fs::path raw = home_.path() / "sentence.raw";
        ASSERT_TRUE(test::shell("espeak-ng -w '" + wav.string() + "' '" + text + "'"));
        ASSERT_TRUE(
            test::shell("sox '" + wav.string() + "' -r 16000 -c 1 -b 16 -e signed -t raw '" + raw.string() + "'"));
        spoken.push_back(test::readFile(raw));
        sentences.push_back(static_cast<double>(spoken.back().size()) / (2 * liveRate));
    }

    std::atomic<int> uploads{0};
    test::LoopbackHttpServer server([&](const test::LoopbackHttpServer::Request&) {
        // A chunk beyond the two would be silence, which gives no text.
        const int n = ++uploads;
        const char* texts[] = {R"({"text":"First part."})", R"({"text":"Second part."})", R"({"text":""})"};
        return test::LoopbackHttpServer::Reply{.status = 200, .body = texts[std::min(n, 3) - 1]};
    });
    auto groq = makeClient({.apiKey = test::groqKey('l'),
                            .serviceRoot = server.url(""),
                            .keywords = std::vector<std::string>{},
                            .scheduler = &platform::Scheduler::system()});
    auto delegate = std::make_shared<LiveRecordingDelegate>();
    auto live = GroqLiveTranscriber::create(groq);
    live->setDelegate(delegate);
    auto recorder = AudioRecorder::create();
    recorder->startLiveCapture([live](const SampleBufferRef& buffer) { live->processAudioBuffer(buffer); });

    // Played at its own pace, a tenth of a second at a time, as a microphone
    // would. The speaker pauses two and a half seconds, and on until the first
    // chunk has been sent: its file takes in all that came until its writing
    // began, and how soon that is is up to a machine that may be loaded. After
    // the second sentence the microphone gives silence until both texts are
    // in: the chunk clock runs by the arrival of buffers and starts afresh
    // once a chunk's file is written. The limits are safety nets.
    const std::size_t step = liveRate * 2 / 10;
    const auto silence = [](double seconds) {
        return std::string(static_cast<std::size_t>(seconds * liveRate) * 2, '\0');
    };
    const auto begin = std::chrono::steady_clock::now();
    std::size_t played = 0;
    const auto say = [&](const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            daemon_->feed("livemic", bytes.substr(at, step));
            std::this_thread::sleep_until(begin + played++ * 100ms);
        }
    };
    const auto pauseUntil = [&](const std::function<bool()>& done) {
        for (int n = 0; n < 1200 && !done(); ++n) say(silence(0.1));
    };
    say(spoken[0] + silence(2.5));
    pauseUntil([&] { return server.requestCount() >= 1; });
    say(spoken[1] + silence(2.0));
    pauseUntil([&] { return delegate->events().size() >= 2; });
    ASSERT_TRUE(delegate->waitFor(2));
    recorder->stopLiveCapture();
    live->reset();
    live->waitUntilIdle();
    std::size_t chunks = 0;
    for (const auto& entry : fs::directory_iterator(AppDirectories::recordingsDirectory()))
        if (entry.path().filename().string().starts_with("live_chunk_")) ++chunks;
    EXPECT_TRUE(server.waitForRequests(chunks)) << "each chunk file is uploaded";
    EXPECT_EQ(server.requestCount(), chunks);

    EXPECT_EQ(delegate->events(),
              (std::vector<LiveRecordingDelegate::Event>{{.text = "First part."}, {.text = "Second part."}}));
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    std::vector<double> lengths;
    std::vector<float> firstUpload;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& body = requests[i].body;
        const std::string head = "Content-Type: audio/m4a\r\n\r\n";
        const auto start = body.find(head) + head.size();
        const std::string boundary = body.substr(2, body.find("\r\n") - 2);
        const fs::path upload = home_.path() / ("upload" + std::to_string(i) + ".m4a");
        test::writeFile(upload, body.substr(start, body.find("\r\n--" + boundary + "\r\n", start) - start));
        auto info = test::probe(upload);
        EXPECT_EQ(info["stream.codec_name"], "aac");
        EXPECT_EQ(info["stream.sample_rate"], "44100");
        EXPECT_EQ(info["stream.channels"], "1");
        EXPECT_NE(info["format.format_name"].find("mp4"), std::string::npos) << info["format.format_name"];
        lengths.push_back(std::stod(info["format.duration"]));
        if (i == 0) firstUpload = test::decodeMono(upload, liveRate);
    }
    // The first upload ends in the pause: the first sentence and some of the
    // silence after it, none of the second sentence, which would make the
    // speech in it last the whole pause longer.
    EXPECT_GT(lengths[0], sentences[0] - 0.3) << "first sentence " << sentences[0] << " s";
    std::optional<std::size_t> firstLoud;
    std::size_t lastLoud = 0;
    for (std::size_t i = 0; i < firstUpload.size(); ++i) {
        if (std::abs(firstUpload[i]) <= 0.05f) continue;
        if (!firstLoud) firstLoud = i;
        lastLoud = i;
    }
    ASSERT_TRUE(firstLoud.has_value()) << "no speech in the first upload";
    EXPECT_LT(static_cast<double>(lastLoud - *firstLoud) / liveRate, sentences[0] + 0.3)
        << "first sentence " << sentences[0] << " s";

    std::promise<void> released;
    recorder->releaseMicrophone([&] { released.set_value(); });
    released.get_future().wait();
}

}  // namespace
}  // namespace sayloom
