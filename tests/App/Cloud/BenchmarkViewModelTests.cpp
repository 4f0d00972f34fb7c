/*
 * Exercises BenchmarkViewModel with sound from a private PulseAudio daemon and a loopback HTTP
 * server in place of the hosted service, then checks its rows, the requests and the log. The
 * daemon is shared by the whole suite, while each test makes its own server and model. Where a
 * test needs audio, takeAndCompare records a take and waits for the comparison to finish. Waiting
 * goes through MainQueue, which has to be run for the model's work to move on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Audio/AudioRecorder.hpp"
#include "Audio/PrivateTemporaryFolder.hpp"
#include "Base/DispatchQueue.hpp"
#include "Cloud/BenchmarkViewModel.hpp"
#include "GroqTestSupport.hpp"
#include "LoopbackHttpServer.hpp"
#include "Media/AudioCapture.hpp"
#include "PeerRequirement.hpp"
#include "PulseAudioDaemon.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using platform::MainQueue;
using BenchmarkServer = test::LoopbackHttpServer;

class BenchmarkViewModelTest : public test::GroqClientTest {
protected:
    // Runs once before the first test of the suite; the pointer is static because no fixture
    // object exists yet.
    static void SetUpTestSuite() {
        daemon_ = new test::PulseAudioDaemon({test::PulseAudioDaemon::sineSource("sine", 44100, 440)}, "sine");
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override {
        if (!daemon_->running()) SAYLOOM_PEER_MISSING() << "no private PulseAudio daemon: " << daemon_->failure();
    }

    // The key is copied into the provider, so it outlives the argument. The client gets an empty
    // environment map in place of the process's own, and plain pointers to the fixture's
    // scheduler, flags and defaults, so the model must not outlive the test.
    std::shared_ptr<BenchmarkViewModel> make(const BenchmarkServer& server, std::string key) {
        AudioRecorder::Dependencies recorder;
        recorder.captureSystem = platform::AudioCaptureSystem::make();
        return BenchmarkViewModel::make({.serviceRoot = server.url(""),
                                         .apiKey = [key] { return key; },
                                         .client = {.environment = platform::EnvironmentMap{},
                                                    .scheduler = &scheduler_,
                                                    .featureFlags = flags_.get(),
                                                    .userDefaults = defaults_.get()},
                                         .recorder = AudioRecorder::create(recorder)});
    }

    // Records a short take and runs the comparison until every row settled
    // and no copy is left.
    void takeAndCompare(BenchmarkViewModel& model) {
        // A loaded machine can start the capture well before its first
        // buffer arrives: stop only once the take has heard a third of a
        // second of the tone, or it leaves no file.
        auto heard = std::make_shared<std::atomic<std::size_t>>(0);
        // The tap shares ownership of the counter, so it stays valid even if a failed assertion
        // leaves this helper with the tap still set. It is atomic so that the tap may run on
        // another thread.
        model.audioRecorder->setProgressiveTap(
            [heard](const platform::SampleBufferRef& buffer) { *heard += buffer->frameCount(); });
        model.startRecording();
        ASSERT_TRUE(MainQueue::runUntil([&] { return model.audioRecorder->isRecording(); }, std::chrono::seconds(30)));
        // 44100 / 3 is 14,700 frames, a third of a second at the source's rate.
        ASSERT_TRUE(MainQueue::runUntil([&] { return heard->load() >= 44100 / 3; }, std::chrono::seconds(30)));
        model.audioRecorder->setProgressiveTap(nullptr);
        model.stopRecording();
        ASSERT_TRUE(MainQueue::runUntil(
            [&] {
                // A row that has not started has neither text nor error, so it is not mistaken for
                // a finished one.
                for (const auto& row : model.benchmarkResults.get())
                    if (row.isProcessing || (row.transcription.empty() && !row.error)) return false;
                return copies().empty();
            },
            std::chrono::seconds(60)));
    }

    // Finds the benchmark's own audio files by name prefix, at whatever depth below the temporary
    // folder.
    std::vector<fs::path> copies() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(home_.path() / "tmp"))
            if (entry.path().filename().string().starts_with("benchmark_")) found.push_back(entry.path());
        return found;
    }

    static test::PulseAudioDaemon* daemon_;
};

test::PulseAudioDaemon* BenchmarkViewModelTest::daemon_ = nullptr;

TEST_F(BenchmarkViewModelTest, TheRowsAreTheShippedHostedModels) {
    // The server is gone once this statement ends; only its address is kept, which is enough
    // because nothing is sent.
    auto model = make(BenchmarkServer(), test::groqKey('a'));
    // The comparison covers order and the fields not named here, which must still have their
    // defaults.
    EXPECT_EQ(model->benchmarkResults.get(),
              (std::vector<BenchmarkResult>{{.id = "whisper-large-v3-turbo", .modelName = "whisper-large-v3-turbo"},
                                            {.id = "whisper-large-v3", .modelName = "whisper-large-v3"}}));
}

TEST_F(BenchmarkViewModelTest, EachRowFillsInWithItsOwnModelsAnswer) {
    BenchmarkServer server([](const BenchmarkServer::Request& request) -> BenchmarkServer::Reply {
        // The line ends around the name make it match a whole form value. The request for
        // whisper-large-v3 does not match and gets the 400.
        if (request.rawBody.find("\r\n\r\nwhisper-large-v3-turbo\r\n") != std::string::npos)
            return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = R"({"text":"fast"})"};
        return {.status = 400, .body = "{}"};
    });
    auto model = make(server, test::groqKey('a'));
    takeAndCompare(*model);

    const auto& rows = model->benchmarkResults.get();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].transcription, "fast");
    EXPECT_GT(rows[0].transcriptionTime, 0);
    EXPECT_FALSE(rows[0].error);
    EXPECT_EQ(rows[1].transcription, "");
    // A failed row keeps its time at 0 and carries the error instead.
    EXPECT_EQ(rows[1].transcriptionTime, 0);
    EXPECT_EQ(rows[1].error, "Groq returned a server error (HTTP 400).");
    // One request for each model: the 400 is not retried.
    EXPECT_EQ(server.requestCount(), 2u);
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.requestLine(), "POST /openai/v1/audio/transcriptions HTTP/1.1");
    }
    auto lines = logSince(0);
    // Compares by prefix because the completion message goes on with the measured time.
    auto has = [&](const std::string& level, const std::string& prefix) {
        for (const auto& line : lines)
            if (line.level == level && line.message.starts_with(prefix)) return true;
        return false;
    };
    EXPECT_TRUE(has("INFO", "Model whisper-large-v3-turbo completed in "));
    EXPECT_TRUE(has("ERROR", "Model whisper-large-v3 failed: Groq returned a server error (HTTP 400)."));
    EXPECT_TRUE(has("INFO", "Processing audio with all models"));

    // A new take clears every row's outcome.
    model->audioRecorder = nullptr;
    // Clearing happens even with no recorder, so this part needs no second take.
    model->startRecording();
    for (const auto& row : model->benchmarkResults.get()) {
        // Equal to a row built from id and name alone, so text, time, error and progress are all
        // back at their defaults.
        EXPECT_EQ(row, (BenchmarkResult{.id = row.id, .modelName = row.modelName}));
    }
}

// The take itself works, but each row settles with an error before a request is made, and the
// audio copies are still removed.
TEST_F(BenchmarkViewModelTest, WithoutAKeyEveryRowFailsToInitialize) {
    BenchmarkServer server;
    auto model = make(server, "");
    takeAndCompare(*model);
    for (const auto& row : model->benchmarkResults.get()) {
        EXPECT_EQ(row.error, "Failed to initialize API") << row.id;
        EXPECT_FALSE(row.isProcessing);
    }
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(copies().empty());
}

TEST_F(BenchmarkViewModelTest, WithoutARecorderOnlyTheRowsAndTheLogChange) {
    BenchmarkServer server;
    auto model = make(server, test::groqKey('a'));
    model->audioRecorder = nullptr;
    // Lines logged while the model was being made are left out of the comparison.
    std::size_t mark = logMark();
    model->startRecording();
    model->stopRecording();
    // Runs whatever stopping may have queued, so that a late request or log line would show up in
    // the checks below.
    MainQueue::drain();
    EXPECT_EQ(server.requestCount(), 0u);
    auto lines = logSince(mark);
    std::vector<std::string> messages;
    for (const auto& line : lines) messages.push_back(line.level + " " + line.message);
    // The exact list also proves that no processing was announced.
    EXPECT_EQ(messages,
              (std::vector<std::string>{"INFO Starting benchmark recording", "INFO Stopping benchmark recording"}));
}

}  // namespace
}  // namespace sayloom
