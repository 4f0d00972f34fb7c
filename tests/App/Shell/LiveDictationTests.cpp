/*
 * Drives the live dictation controller through start, chunk and stop, and checks what reaches the
 * text window, the clipboard, the buffer, the badge and the log. A test builds the controller
 * against its own loopback server, starts it and calls cutChunk(), which advances the manual clock
 * and returns once the upload has arrived; the text follows later through the main queue, so tests
 * wait for it while pumping Qt events. The audio daemon is shared by the suite, everything else
 * belongs to one test. The stop decides what may still land: late chunks are dropped, a correction
 * already under way is not.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "Cloud/GroqAPI.hpp"
#include "DesktopTestSession.hpp"
#include "DetachedSettingsStore.hpp"
#include "LogLines.hpp"
#include "LoopbackHttpServer.hpp"
#include "MemorySecretStore.hpp"
#include "PeerRequirement.hpp"
#include "PulseAudioDaemon.hpp"
#include "SecretCanary.hpp"
#include "Security/Keychain.hpp"
#include "Shell/LiveDictationController.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Transcription/TranscriptionOrchestrator.hpp"

// Live dictation end to end: the live recorder captures a sine tone from a
// private PulseAudio daemon, the transcriber cuts chunks on a manual clock,
// the hosted client uploads them to a loopback server, and the chunks' texts
// are pasted into the test text window on the program's Xvfb.

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The condition is tested before the time, so one that already holds succeeds at once. The main
// queue is Qt's here, so queued callbacks run only inside the event pump; merely sleeping would
// wait for them in vain. Callers must check the result, since running out of time only returns
// false.
bool liveDictationWaitFor(const std::function<bool()>& condition) {
    // A bound only against a broken peer: each step follows the last at once.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        test::pumpQtEvents();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Runs the main queue until everything queued before this call has run.
bool liveDictationSettle() {
    bool marker = false;
    // The queue runs in order, so once the marker is set, work queued earlier has run. The
    // reference stays valid because the function waits for it.
    platform::MainQueue::shared().async([&marker] { marker = true; });
    return liveDictationWaitFor([&] { return marker; });
}

// Builds the settings, the manual clock and the private home that a controller needs, but leaves
// the controller to the test, as it depends on the server's address.
class LiveDictationTest : public ::testing::Test {
protected:
    // The daemon is started once for the suite and offers a 440 Hz tone as its source, so the
    // recorder hears sound at once and without a microphone.
    static void SetUpTestSuite() {
        daemon_ = new test::PulseAudioDaemon({test::PulseAudioDaemon::sineSource("tone", 44100, 440)}, "tone");
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }

    void SetUp() override {
        if (!test::desktopTestDisplay()) SAYLOOM_PEER_MISSING() << test::desktopTestFailure();
        if (!daemon_->running()) SAYLOOM_PEER_MISSING() << "no private PulseAudio daemon: " << daemon_->failure();
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home_.path() / "support").string());
        // The made-up key gives the orchestrator a cloud client; the last test erases it to have
        // none.
        environment_ = home_.environment(
            {{"DISPLAY", test::desktopTestDisplay()->name()}, {"PARVOX_GROQ_API_KEY", "gsk_" + std::string(52, 'q')}});
        AppEnvironment::install(environment_);
        defaults_ = std::make_unique<platform::UserDefaults>(platform::UserDefaults::applicationDomain,
                                                             platform::Paths::from(environment_));
        // The correction switches live in a domain of their own here, never
        // written: no chunk asks for a correction.
        correctionDefaults_ = std::make_unique<platform::UserDefaults>("com.tollivar.Sayloom.live-test",
                                                                       platform::Paths::from(environment_));
        settings_ = test::makeDetachedSettingsStore(*defaults_, keychain_, environment_, center_);
        settings_->transcriptionMethod = std::string("Groq");
    }

    // Also called by hand between rows of a test, so it must work when the controller has already
    // gone. The stop comes before the recorder is taken out of the controller.
    void TearDown() override {
        if (controller_) {
            if (controller_->isLiveDictationActive()) controller_->stopLiveDictation();
            if (auto recorder = controller_->takeLiveAudioRecorder()) {
                std::promise<void> released;
                recorder->releaseMicrophone([&] { released.set_value(); });
                // Releasing the microphone finishes asynchronously. This wait blocks the main
                // thread without pumping events, so the callback has to come from another thread.
                EXPECT_EQ(released.get_future().wait_for(10s), std::future_status::ready) << "release hung";
            }
        }
        controller_.reset();
        orchestrator_.reset();
    }

    // Points the cloud client at the test's server, and gives the transcriber the manual clock so
    // that time passes only when a test advances it. The settings, defaults and clock are handed
    // over as plain pointers to fixture members, which outlive the controller because TearDown()
    // resets it.
    void makeController(test::LoopbackHttpServer& server) {
        orchestrator_ = TranscriptionOrchestrator::make(
            settings_, {.environment = environment_, .groqServiceRoot = server.url("")});
        // The callback captures its own shared copy, so the controller gets this orchestrator even
        // if the member is reset.
        auto orchestrator = orchestrator_;
        controller_ = LiveDictationController::make({
            .settingsStore = settings_.get(),
            .orchestrator = [orchestrator] { return orchestrator; },
            .updateBadgeState = [this](StatusBadgeState state) { badges_.push_back(state); },
            .clipboard = nullptr,
            .userDefaults = correctionDefaults_.get(),
            .recorder = {},
            .transcriber = {.scheduler = &scheduler_},
        });
    }

    // Lets the tone run into a chunk, moves the clock past the longest chunk
    // and waits until that chunk has been uploaded.
    bool cutChunk(test::LoopbackHttpServer& server) {
        // Counted before the clock moves, so the upload this cut causes is the one waited for.
        const auto uploads = server.requestCount();
        const auto transcriber = controller_->groqLiveTranscriber();
        if (!transcriber) return false;
        // A chunk must have started before the clock is advanced; otherwise the time would pass
        // with nothing to cut. Real audio from the daemon starts it, so this part waits in real
        // time.
        if (!liveDictationWaitFor([&] { return transcriber->currentChunkStartTime().has_value(); })) return false;
        scheduler_.advance(GroqLiveTranscriber::maxChunkDuration + 1s);
        // True means only that the request has reached the server. The reply may still be on its
        // way, so callers wait separately for the text.
        return liveDictationWaitFor([&] { return server.requestCount() > uploads; });
    }

    test::LogLines log() const { return test::LogLines(home_.path() / "support"); }

    static test::PulseAudioDaemon* daemon_;
    test::TempHome home_;
    platform::EnvironmentMap environment_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    std::unique_ptr<platform::UserDefaults> correctionDefaults_;
    Keychain keychain_{std::make_shared<test::MemorySecretStore>()};
    platform::NotificationCenter center_;
    std::shared_ptr<SettingsStore> settings_;
    platform::ManualScheduler scheduler_;
    std::shared_ptr<TranscriptionOrchestrator> orchestrator_;
    std::shared_ptr<LiveDictationController> controller_;
    std::vector<StatusBadgeState> badges_;
};

test::PulseAudioDaemon* LiveDictationTest::daemon_ = nullptr;

// The text is put into the JSON without escaping, so it must not contain quotes or backslashes.
test::LoopbackHttpServer::Reply liveDictationTranscript(const std::string& text) {
    return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = R"({"text":")" + text + R"("})"};
}

TEST_F(LiveDictationTest, EachChunkIsPastedWithOneSpaceAndNothingAfterTheStop) {
    test::LoopbackHttpServer server(test::LoopbackHttpServer::inOrder(
        {liveDictationTranscript("First part."), liveDictationTranscript("Second part.")}));
    makeController(server);
    test::TextWindow window(*test::desktopTestDisplay());
    ASSERT_EQ(window.failure(), "");
    // The waits and the clipboard reads pump Qt events meanwhile: on X11 the program that owns the
    // clipboard has to answer each request for it, and here that is this very process.
    const test::EventPump pump = [] { test::pumpQtEvents(); };

    controller_->startLiveDictation();
    EXPECT_TRUE(controller_->isLiveDictationActive());
    EXPECT_EQ(badges_, std::vector{StatusBadgeState::live});
    ASSERT_TRUE(cutChunk(server));
    EXPECT_TRUE(window.waitForText("First part. ", 10s, pump)) << window.text();
    ASSERT_TRUE(cutChunk(server));
    EXPECT_TRUE(window.waitForText("First part. Second part. ", 10s, pump)) << window.text();
    // The buffer gathers the whole run, while the clipboard holds only the latest chunk. Each
    // chunk brings its own trailing space, which keeps the two sentences apart.
    EXPECT_EQ(controller_->liveTranscriptionBuffer(), "First part. Second part. ");
    EXPECT_EQ(test::desktopTestDisplay()->clipboardText(pump), "Second part. ");
    EXPECT_EQ(log().count("Groq live transcript chunk: 'Second part.'", "INFO"), 1u);

    // Kept beyond the stop to play the stopped run's late callbacks, and to compare with what the
    // next run uses.
    const auto transcriber = controller_->groqLiveTranscriber();
    const auto recorder = controller_->liveAudioRecorder();
    controller_->stopLiveDictation();
    EXPECT_FALSE(controller_->isLiveDictationActive());
    EXPECT_EQ(badges_, (std::vector{StatusBadgeState::live, StatusBadgeState::none}));
    EXPECT_EQ(controller_->liveTranscriptionBuffer(), "");

    // A chunk whose transcription finishes after the stop reaches the
    // controller as any chunk does, from the client's thread, and is dropped.
    std::thread([&] { controller_->groqLiveTranscriber(*transcriber, "Too late."); }).join();
    // The thread has been joined, so what it queued is already in the main queue; settling runs it
    // before the field is checked.
    ASSERT_TRUE(liveDictationSettle());
    // Keys arrive in order: a paste sent before this key would be in the
    // field by the time the key is.
    ASSERT_TRUE(test::desktopTestDisplay()->runTool("xdotool", {"type", "z"}, pump));
    // The z must stand directly after the last space; a late paste would have come between them.
    EXPECT_TRUE(window.waitForText("First part. Second part. z", 10s, pump)) << window.text();
    EXPECT_EQ(controller_->liveTranscriptionBuffer(), "");
    EXPECT_EQ(log().count("Too late."), 0u);

    // The next run starts with an empty buffer, a new transcriber and the same
    // recorder.
    controller_->startLiveDictation();
    // The old transcriber is still held here, so the new one cannot share its address and the
    // comparison is sound.
    EXPECT_NE(controller_->groqLiveTranscriber(), transcriber);
    EXPECT_EQ(controller_->liveAudioRecorder(), recorder);
    EXPECT_EQ(badges_, (std::vector{StatusBadgeState::live, StatusBadgeState::none, StatusBadgeState::live}));

    // The stopped run's transcription may still finish now that the next run
    // is on: that chunk belongs to the stopped run and is dropped too.
    std::thread([&] { controller_->groqLiveTranscriber(*transcriber, "From the stopped run."); }).join();
    // A run is active now, so being live is not enough to accept a chunk: it must also come from
    // the current transcriber.
    ASSERT_TRUE(liveDictationSettle());
    ASSERT_TRUE(test::desktopTestDisplay()->runTool("xdotool", {"type", "y"}, pump));
    EXPECT_TRUE(window.waitForText("First part. Second part. zy", 10s, pump)) << window.text();
    EXPECT_EQ(controller_->liveTranscriptionBuffer(), "");
    EXPECT_EQ(log().count("From the stopped run."), 0u);
    // This run's own chunks still come through.
    const auto current = controller_->groqLiveTranscriber();
    // The same call with the current transcriber is accepted, which shows that the sender made the
    // difference above.
    std::thread([&] { controller_->groqLiveTranscriber(*current, "Third part."); }).join();
    EXPECT_TRUE(window.waitForText("First part. Second part. zyThird part. ", 10s, pump)) << window.text();
    EXPECT_EQ(controller_->liveTranscriptionBuffer(), "Third part. ");
}

// A server that trickles its answers a byte a second: the stop leaves no
// chunk upload connected, long before the replies would have ended.
TEST_F(LiveDictationTest, TheStopLeavesNoChunkUploadConnected) {
    // The body has 9 + 100 + 2 = 111 bytes, so at one byte a second each reply lasts far beyond
    // the 20 seconds waited below. A connection that closes within that time was closed by the
    // stop.
    test::LoopbackHttpServer server(
        test::LoopbackHttpServer::Reply{.headers = {{"Content-Type", "application/json"}},
                                        .body = R"({"text":")" + std::string(100, 's') + R"("})",
                                        .byteInterval = 1s});
    makeController(server);
    controller_->startLiveDictation();
    ASSERT_TRUE(cutChunk(server));
    // The second chunk is cut while the first reply is unfinished, so two uploads are open at once
    // and the stop has to end both.
    ASSERT_TRUE(cutChunk(server));
    EXPECT_EQ(server.closedConnections(), 0u) << "both replies still trickle";
    controller_->stopLiveDictation();
    // A safety net, not a measurement: the replies alone take 100 seconds.
    EXPECT_TRUE(server.waitForClosedConnections(2, 20s)) << "chunk uploads still connected after the stop";
    // The uploads were broken off before a full reply, so no chunk text was ever logged.
    EXPECT_EQ(log().count("Groq live transcript chunk"), 0u);
}

TEST_F(LiveDictationTest, WhileAnotherProgramHoldsTheKeyboardAChunkIsOnlyCopiedAndItsTextStaysOutOfTheLog) {
    struct Row {
        std::string name;
        bool passwordPrompt;
    };
    // The unprotected field comes first as a control: it shows that the text is pasted and logged
    // when nothing holds the keyboard.
    for (const auto& row : {Row{"a focused field", false}, Row{"a password prompt", true}}) {
        SCOPED_TRACE(row.name);
        // The rows share one log folder, and the first row's text is written there. The second
        // row's search can come out empty only because it looks for its own text. The length of 24
        // is the count expected in the withheld line.
        const std::string secret = test::SecretCanary::make("Sesame", 24);
        test::LoopbackHttpServer server(liveDictationTranscript(secret));
        makeController(server);
        test::TextWindow window(*test::desktopTestDisplay(), {.grabKeyboard = row.passwordPrompt});
        ASSERT_EQ(window.failure(), "");
        const test::EventPump pump = [] { test::pumpQtEvents(); };

        controller_->startLiveDictation();
        ASSERT_TRUE(cutChunk(server));
        // The buffer and the clipboard get the text in both rows; a held keyboard stops only the
        // paste and the logging of the words.
        ASSERT_TRUE(liveDictationWaitFor([&] { return controller_->liveTranscriptionBuffer() == secret + " "; }));
        EXPECT_EQ(test::desktopTestDisplay()->clipboardText(pump), secret + " ");
        const auto lines = log();
        const test::SecretCanary canary({secret});
        const auto findings = canary.scanFolder(home_.path() / "support" / "Logs");
        if (row.passwordPrompt) {
            EXPECT_EQ(
                lines.count("Groq live transcript chunk: 24 characters, withheld while secure input is active", "INFO"),
                1u);
            EXPECT_TRUE(findings.empty()) << test::SecretCanary::describe(findings);
            EXPECT_EQ(lines.count("Secure Input is active"), 1u);
        } else {
            EXPECT_TRUE(window.waitForText(secret + " ", 10s, pump)) << window.text();
            EXPECT_EQ(lines.count("Groq live transcript chunk: '" + secret + "'", "INFO"), 1u);
            EXPECT_FALSE(findings.empty()) << "the search must see the chunk where it is logged";
        }
        // Stops the run and releases the microphone while this row's server and window still
        // exist. The framework calls it again after the last row, when no controller is left.
        TearDown();
        badges_.clear();
    }
}

TEST_F(LiveDictationTest, AChunkIsCorrectedWhenASettingAsksAndACorrectionRunningAtTheStopStillLands) {
    // Turns one correction switch on, so that each transcribed chunk is sent on to be corrected
    // before it is pasted.
    correctionDefaults_->set(GroqAPI::correctSpellingKey, true);
    std::promise<void> answerCorrection;
    // A shared future can be copied along with the server's handler, which a plain future would
    // not allow.
    auto correctionAnswered = answerCorrection.get_future().share();
    test::LoopbackHttpServer server([correctionAnswered](const test::LoopbackHttpServer::Request& request) {
        if (request.target.find("/chat/completions") == std::string::npos)
            return liveDictationTranscript("teh cat sat.");
        // Holds back the correction's reply until the test sets the promise, which fixes the
        // order: request, stop, answer.
        correctionAnswered.wait();
        const std::string body =
            R"({"id":"chatcmpl-1","choices":[{"index":0,"message":{"role":"assistant","content":"The cat sat."},)"
            R"("finish_reason":"stop"}]})";
        return test::LoopbackHttpServer::Reply{
            .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body};
    });
    makeController(server);
    test::TextWindow window(*test::desktopTestDisplay());
    ASSERT_EQ(window.failure(), "");
    const test::EventPump pump = [] { test::pumpQtEvents(); };

    controller_->startLiveDictation();
    ASSERT_TRUE(cutChunk(server));
    // The chunk has gone to be corrected: stop while the answer is held back.
    ASSERT_TRUE(liveDictationWaitFor([&] { return server.requestCount() == 2; }));
    const auto requests = server.requests();
    EXPECT_NE(requests[1].target.find("/chat/completions"), std::string::npos) << requests[1].target;
    EXPECT_NE(requests[1].body.find("teh cat sat."), std::string::npos);
    controller_->stopLiveDictation();
    // The stop empties the buffer even though the correction is still open.
    EXPECT_EQ(controller_->liveTranscriptionBuffer(), "");
    answerCorrection.set_value();

    // Unlike the late chunks of the first test, this text was accepted before the stop and only
    // its correction was outstanding, so it is still pasted. It also goes into the buffer that the
    // stop had emptied.
    EXPECT_TRUE(window.waitForText("The cat sat. ", 10s, pump)) << window.text();
    EXPECT_EQ(controller_->liveTranscriptionBuffer(), "The cat sat. ");
    EXPECT_EQ(test::desktopTestDisplay()->clipboardText(pump), "The cat sat. ");
}

TEST_F(LiveDictationTest, WithoutACloudClientTheStartRunsTheStopAndStaysOff) {
    struct Row {
        std::string name;
        bool withOrchestrator;
    };
    for (const auto& row : {Row{"no orchestrator yet", false}, Row{"no usable hosted-API key", true}}) {
        SCOPED_TRACE(row.name);
        // Erased from the map and installed again, so neither the orchestrator's own environment
        // nor the program's offers a key.
        environment_.erase("PARVOX_GROQ_API_KEY");
        AppEnvironment::install(environment_);
        if (row.withOrchestrator)
            orchestrator_ = TranscriptionOrchestrator::make(settings_, {.environment = environment_});
        // Still null in the first row, so the controller's callback returns no orchestrator at
        // all.
        auto orchestrator = orchestrator_;
        controller_ = LiveDictationController::make({
            .settingsStore = settings_.get(),
            .orchestrator = [orchestrator] { return orchestrator; },
            .updateBadgeState = [this](StatusBadgeState state) { badges_.push_back(state); },
            .userDefaults = correctionDefaults_.get(),
        });
        badges_.clear();
        controller_->startLiveDictation();
        EXPECT_FALSE(controller_->isLiveDictationActive());
        // The badge goes straight to none and never shows live, because the failed start runs the
        // stop's steps.
        EXPECT_EQ(badges_, std::vector{StatusBadgeState::none});
        EXPECT_FALSE(controller_->groqLiveTranscriber());
        EXPECT_FALSE(controller_->liveAudioRecorder());
        const auto lines = log();
        // Both rows write to the same log, so the counts add up: 1 after the first start, 2 after
        // the second.
        EXPECT_EQ(lines.count("Cloud transcription API not configured", "ERROR"), row.withOrchestrator ? 2u : 1u);
        EXPECT_EQ(lines.count("Stopping live dictation mode", "INFO"), row.withOrchestrator ? 2u : 1u);
    }
}

}  // namespace
}  // namespace sayloom
