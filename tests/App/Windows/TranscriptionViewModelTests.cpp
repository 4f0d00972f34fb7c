/*
 * Checks how live transcription turns incoming chunks into a corrected transcript, from plain
 * method calls up to spoken audio. Most tests hand chunks straight to the model and turn a manual
 * clock, so the correction delays are exact and cost no real time. Calls from other threads reach
 * the transcript through the main queue, which a test has to drain before it looks. The live
 * fixture builds on the same store and clock but adds real audio capture and a local HTTP server,
 * and so also waits in real time. The last test covers the text editor's two-way binding on its
 * own.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Audio/AudioRecorder.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/Scheduler.hpp"
#include "Base/Unicode.hpp"
#include "Base/UserDefaults.hpp"
#include "Cloud/RelvaneAPI.hpp"
#include "Desktop/LoginItem.hpp"
#include "Desktop/Pasteboard.hpp"
#include "LogLines.hpp"
#include "LoopbackHttpServer.hpp"
#include "MemorySecretStore.hpp"
#include "PeerRequirement.hpp"
#include "PrivateSettingsHome.hpp"
#include "PulseAudioDaemon.hpp"
#include "Security/Keychain.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Windows/LiveTranscription/TranscriptionViewModel.hpp"
#include "Windows/Widgets/BasicTextEditor.hpp"

namespace sayloom {
namespace {

using namespace std::chrono_literals;

// A view model over a settings store in a private home, the store's own
// preferences for the correction switches, and a clock the test turns.
class TranscriptionViewModelTest : public ::testing::Test, protected test::PrivateSettingsHome {
protected:
    // The order matters: the private home supplies the paths and preferences that the store is
    // built from, and the model takes a plain pointer to the store. Both service addresses are on
    // this machine, so a stray request does not leave it.
    void SetUp() override {
        enterPrivateHome();
        store_ = makeSettingsStore(makeLoginItem(home_.path() / "autostart"));
        model_ = TranscriptionViewModel::make({.store = store_.get(),
                                               .userDefaults = defaults_.get(),
                                               .environment = {},
                                               .groqServiceRoot = "http://127.0.0.1:9",
                                               .relvaneBaseURL = "http://127.0.0.1:9",
                                               .scheduler = &scheduler_});
    }
    // Takes things down in reverse. The model goes first because it points to the store, and the
    // drain then lets its leftover work run while the store and the environment still exist.
    // GoogleTest also calls this after a SetUp that ended early, when both pointers may be empty,
    // which reset accepts.
    void TearDown() override {
        model_.reset();
        platform::MainQueue::drain();
        store_.reset();
        AppEnvironment::install(nullptr);
    }

    // Turning the clock can put work on the main queue, so the drain comes second. With the two
    // swapped, a test would check the transcript before that work had run.
    void advance(platform::Duration by) {
        scheduler_.advance(by);
        platform::MainQueue::drain();
    }

    // Sets the mode without building a transcriber that could reach out.
    void setMode(const std::string& mode) {
        store_->transcriptionMethod = "Relvane";
        model_->startTranscription(mode);
    }

    test::LogLines log() const { return test::LogLines(home_.path() / "support"); }

    // Declared before the store and the model so that it is destroyed after them: members go in
    // reverse order, and the model keeps a plain pointer to this clock.
    platform::ManualScheduler scheduler_;
    std::unique_ptr<SettingsStore> store_;
    std::shared_ptr<TranscriptionViewModel> model_;
};

// Joining tidies the whole transcript, not just the new seam. In the sixth row the first chunk
// leaves "a  b" with two spaces, and adding "c" reduces them to one, giving "a b c". An empty
// transcript gets no leading space.
TEST_F(TranscriptionViewModelTest, ChunksAreJoinedWithOneSpace) {
    struct AppendRow {
        const char* before;
        std::vector<const char*> chunks;
        const char* after;
    };
    const AppendRow rows[] = {
        {"hello", {"world"}, "hello world"},
        {"hello ", {"world"}, "hello world"},
        {"hello", {" world"}, "hello world"},
        {"", {"first"}, "first"},
        {"a", {"   b"}, "a  b"},  // one pass over pairs: three spaces become two
        {"a", {"   b", "c"}, "a b c"},
        {"tea", {"☕ 😀"}, "tea ☕ 😀"},
    };
    setMode("something else");  // no corrections follow
    for (const auto& row : rows) {
        model_->setTranscribedText(row.before);
        for (const char* chunk : row.chunks) model_->updateTranscription(chunk);
        EXPECT_EQ(model_->transcribedText(), row.after) << row.before;
    }
    advance(5s);
    EXPECT_EQ(model_->transcribedText(), "tea ☕ 😀");
}

// Matching ignores case, while the replacement keeps the table's own spelling, so "DONT" becomes
// "don't". It looks at the word and not at the sentence: "were" turns into "we're" even in "we
// were there". Words that merely contain an entry, such as "cantaloupe", stay as they are.
TEST_F(TranscriptionViewModelTest, TheCorrectionTableWorksOnWholeWordsInItsOrder) {
    const std::pair<const char*, const char*> rows[] = {
        {"i dont know", "i don't know"},
        {"its teh end", "it's the end"},
        {"we were there", "we we're there"},
        {"cantaloupe and dontcha stay", "cantaloupe and dontcha stay"},
        {"Dont DONT dont", "don't don't don't"},
        {"im sure ive seen alot", "I'm sure I've seen a lot"},
        {"gonna wanna gotta", "going to want to got to"},
        {"😀 dont 👍🏽 wich", "😀 don't 👍🏽 which"},
        {"café recieve", "café receive"},
        {"", ""},
    };
    // Pins the size of the table, so adding or removing a correction means changing this number
    // too.
    EXPECT_EQ(TranscriptionViewModel::corrections().size(), 39u);
    for (const auto& [before, after] : rows) {
        model_->setTranscribedText(before);
        model_->applySimpleCorrections();
        EXPECT_EQ(model_->transcribedText(), after) << before;
    }
    EXPECT_EQ(log().count("Applied corrections: 'i dont know' -> 'i don't know'", "INFO"), 1u);
}

TEST_F(TranscriptionViewModelTest, GroqAndGatewayModesCorrectHalfASecondAfterEachChunk) {
    for (const char* mode : {"Groq", "Relvane"}) {
        setMode(mode);
        // Without this the second mode would append to the transcript the first one left, and the
        // comparisons below would fail.
        model_->clearText();
        model_->updateTranscription("i dont");
        model_->updateTranscription("think so");
        // The clock stands still between the two chunks, so one delay covers both. At 499 ms
        // nothing may have changed, and the next millisecond reaches the 500 at which the
        // correction is due.
        advance(499ms);
        EXPECT_EQ(model_->transcribedText(), "i dont think so") << mode;
        advance(1ms);
        EXPECT_EQ(model_->transcribedText(), "i don't think so") << mode;
        EXPECT_FALSE(model_->hasPendingProgressiveCorrection());
    }
}

// One switch that is on is enough to correct. A switch is off only when it holds a real Boolean
// false; a missing value, the text "no" and the number 0 all count as on.
TEST_F(TranscriptionViewModelTest, CorrectionsFollowTheThreeSwitchesAndMissingOnesCountAsOn) {
    struct SwitchRow {
        std::optional<platform::Json> spelling, grammar, context;
        bool expected;
    };
    const SwitchRow rows[] = {
        {std::nullopt, std::nullopt, std::nullopt, true},
        {false, false, false, false},
        {false, true, false, true},
        {false, false, std::nullopt, true},
        {false, "no", false, true},  // not a Boolean: on
        {0, false, false, true},
    };
    setMode("Groq");
    for (const auto& row : rows) {
        const std::pair<const char*, const std::optional<platform::Json>*> keys[] = {
            {"correctSpelling", &row.spelling}, {"correctGrammar", &row.grammar}, {"correctContext", &row.context}};
        for (const auto& [key, value] : keys) {
            // Tests whether the row has a value at all, not what the value is: a stored false is
            // present and must be written.
            if (*value) {
                defaults_->set(key, **value);
            } else {
                // Removes what an earlier row wrote, which would otherwise still be there and hide
                // the missing case.
                defaults_->remove(key);
            }
        }
        // The mode was started once, before the loop, so a changed switch has to take effect
        // without a new start.
        EXPECT_EQ(model_->shouldApplyCorrections(), row.expected);
        model_->clearText();
        model_->updateTranscription("dont");
        advance(1s);
        EXPECT_EQ(model_->transcribedText(), row.expected ? "don't" : "dont");
    }
}

// In this mode a correction runs two seconds after the latest chunk. Here "dont" is 3000 ms old
// and "stop" 1500 ms old when nothing has happened yet; another 500 ms completes the two seconds
// since "stop".
TEST_F(TranscriptionViewModelTest, ProgressiveCorrectionWaitsForTheBurstAndItsThresholds) {
    setMode("Apple Speech");
    model_->updateTranscription("...");
    advance(2s);
    EXPECT_EQ(model_->lastCorrectedIndex(), 0u) << "marks only, fewer than ten words";

    model_->updateTranscription("dont");
    advance(1500ms);
    model_->updateTranscription("stop");
    advance(1500ms);
    EXPECT_EQ(model_->transcribedText(), "... dont stop") << "the second chunk moved the timer";
    EXPECT_TRUE(model_->hasPendingProgressiveCorrection());
    advance(500ms);
    EXPECT_EQ(model_->transcribedText(), "... don't stop");
    // The index is the length of the corrected text in user-visible characters: "... don't stop"
    // gives 3 + 1 + 5 + 1 + 4 = 14.
    EXPECT_EQ(model_->lastCorrectedIndex(), platform::unicode::graphemeCount("... don't stop"));
    // The earlier run over the bare marks stopped at the thresholds without writing this line, so
    // only the run after the burst is counted.
    EXPECT_EQ(log().count("Processing progressive correction: ", "INFO"), 1u);

    // Characters of several code units count as one each.
    model_->clearText();
    EXPECT_EQ(model_->lastCorrectedIndex(), 0u);
    model_->updateTranscription("👍🏽 e\u0301 dont");
    advance(2s);
    EXPECT_EQ(model_->transcribedText(), "👍🏽 e\u0301 don't");
    // The thumb with its skin tone and the accented letter count as one each, so with two spaces
    // and the five characters of "don't" the sum is 9. The " x" added below makes it 11.
    EXPECT_EQ(model_->lastCorrectedIndex(), 9u);
    model_->processProgressiveCorrection(true);
    EXPECT_EQ(model_->lastCorrectedIndex(), 9u);
    model_->setTranscribedText(model_->transcribedText() + " x");
    model_->processProgressiveCorrection(true);
    EXPECT_EQ(model_->lastCorrectedIndex(), 11u) << "force skips the thresholds";

    model_->updateTranscription("one");
    model_->clearText();
    // Three seconds is longer than the two-second delay, so a timer that had survived the clearing
    // would have fired by now.
    advance(3s);
    EXPECT_EQ(model_->transcribedText(), "") << "clearing cancels the timer";
}

// "Groq" is stored as itself and the other modes here as "Relvane". Each row must differ from the
// mode before it, because asking for the current mode returns without stopping or writing
// anything.
TEST_F(TranscriptionViewModelTest, AModeSwitchStopsAndWritesTheMethod) {
    const std::pair<const char*, const char*> rows[] = {
        {"Groq", "Groq"}, {"Apple Speech", "Relvane"}, {"Relvane", "Relvane"}, {"Other", "Relvane"}};
    setMode("Relvane");
    model_->updateTranscriptionMode("Relvane");
    EXPECT_EQ(log().count("Stopping live transcription"), 0u) << "the current mode changes nothing";
    for (const auto& [mode, method] : rows) {
        // Starts each row from a method that no row expects. Otherwise the "Relvane" written by
        // one row would let the next pass without a write.
        store_->transcriptionMethod = "MLX Whisper (Local)";
        model_->updateTranscriptionMode(mode);
        EXPECT_EQ(model_->currentMode(), mode);
        EXPECT_EQ(store_->transcriptionMethod.get(), method) << mode;
        EXPECT_EQ(defaults_->object("transcriptionMethod"), platform::Json(method));
    }
}

TEST_F(TranscriptionViewModelTest, CopyPutsTheTranscriptOnThePasteboardEvenWhenEmpty) {
    auto& pasteboard = platform::Pasteboard::general();
    for (const char* text : {"hello 😀", ""}) {
        // Gives the empty transcript something to replace, so that copying nothing can be told
        // from not copying. The fallback below likewise separates an empty string from no string.
        pasteboard.setString("before");
        model_->setTranscribedText(text);
        model_->copyToClipboard();
        EXPECT_EQ(pasteboard.string().value_or("<none>"), text);
    }
}

TEST_F(TranscriptionViewModelTest, DelegateCallsMoveToTheMainQueue) {
    auto transcriber = GroqLiveTranscriber::create(RelvaneAPI::withFields({.baseURL = "http://127.0.0.1:9"}));
    setMode("something else");
    std::vector<std::string> seen;
    auto connection = model_->transcribedTextChanged.connect([&](const std::string& text) {
        EXPECT_TRUE(platform::isMainThread());
        seen.push_back(text);
    });
    // Joining at once means both calls have returned before the checks. The transcript is still
    // empty then, because the calls only queued their work, and the drain on this thread carries
    // it out.
    std::thread([&] {
        model_->groqLiveTranscriber(*transcriber, std::string("hello"));
        model_->groqLiveTranscriber(*transcriber, std::runtime_error("The request timed out."));
    }).join();
    EXPECT_EQ(model_->transcribedText(), "");
    platform::MainQueue::drain();
    EXPECT_EQ(model_->transcribedText(), "hello");
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(log().count("Live transcription error: The request timed out.", "ERROR"), 1u);

    // A model that is gone ends queued work quietly.
    std::thread([&] { model_->groqLiveTranscriber(*transcriber, std::string("late")); }).join();
    model_.reset();
    platform::MainQueue::drain();
}

// Groq needs a key, and without one the start logs an error and leaves no transcriber. The gateway
// gets its transcriber without a key being set here.
TEST_F(TranscriptionViewModelTest, WithoutAKeyThereIsNoTranscriber) {
    store_->transcriptionMethod = "Groq";
    model_->startTranscription("Groq");
    EXPECT_EQ(model_->liveTranscriber(), nullptr);
    EXPECT_EQ(log().count("No Groq API key found in UserDefaults or environment", "ERROR"), 1u);
    model_->stopTranscription();

    store_->transcriptionMethod = "Relvane";
    model_->startTranscription("Relvane");
    ASSERT_NE(model_->liveTranscriber(), nullptr);
    EXPECT_EQ(model_->liveTranscriber()->delegate().get(), model_.get());
    EXPECT_EQ(log().count("Live transcriber initialized successfully", "INFO"), 1u);
    // Keeps the old transcriber alive during the comparison, so a new one cannot happen to get the
    // same address and look unchanged.
    const auto first = model_->liveTranscriber();
    model_->startTranscription("Relvane");
    EXPECT_NE(model_->liveTranscriber(), first) << "each start builds a fresh transcriber";
}

// The live path in process: speech played into a private PulseAudio source,
// live capture, the hosted client against a loopback server that speaks its
// multipart API, and the transcript the model makes of the replies.
class TranscriptionViewModelLiveTest : public TranscriptionViewModelTest {
protected:
    // The source's format, the length of the added silence and the pace of playback are all worked
    // out from this rate. They must agree, or the speech would play at the wrong speed.
    static constexpr int speechRate = 22050;  // what espeak-ng writes

    // One daemon serves the whole suite. The tests share its source, so each feeds its own audio
    // and ends its own capture.
    static void SetUpTestSuite() {
        daemon_ = new test::PulseAudioDaemon(
            {test::PulseAudioDaemon::pipeSource("viewmodelmic", "View Model Microphone", "s16le", speechRate, 1)},
            "viewmodelmic");
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override {
        if (!daemon_->running()) SAYLOOM_PEER_MISSING() << "no private PulseAudio daemon: " << daemon_->failure();
        TranscriptionViewModelTest::SetUp();
    }

    // 16-bit samples of `text` spoken by espeak-ng, followed by `pause` of
    // silence.
    std::string speech(const std::string& text, std::chrono::milliseconds pause) {
        const auto wav = home_.path() / "speech.wav";
        auto run = platform::ChildProcess::runToEnd(
            {.program = "/usr/bin/espeak-ng", .arguments = {"-w", wav.string(), text}}, {.timeLimit = 30s});
        // A non-fatal check, because GoogleTest's fatal assertions can only be used in functions
        // that return void.
        EXPECT_EQ(run.exit.code, 0);
        const std::string bytes = test::readFile(wav);
        // Bytes, not samples: 1500 ms gives 1500 * 22050 / 1000 = 33075 samples, or 66150 bytes.
        // Doubling last keeps the number even, so no 16-bit sample is cut in half.
        const std::size_t silence = static_cast<std::size_t>(pause.count()) * speechRate / 1000 * 2;
        // Drops the 44-byte WAV header, which would otherwise be played as noise. The minimum
        // keeps substr from throwing when the file is shorter than that.
        return bytes.substr(std::min<std::size_t>(44, bytes.size())) + std::string(silence, '\0');
    }

    // Plays `audio` into the source at its own pace, a tenth of a second at
    // a time, as a microphone would, and then silence, as an open microphone
    // goes on giving, until `heard` (when given) holds; false when it never
    // did. The live transcriber's chunk clock runs by the arrival of buffers
    // and starts afresh once a chunk's file is written, which a loaded
    // machine may take longer to do than the silence after the last words.
    bool play(const std::string& audio, const std::function<bool()>& heard = {}) {
        // 22050 * 2 / 10 = 4410 bytes, which is 2205 whole samples or 100 ms of sound.
        const std::size_t step = speechRate * 2 / 10;
        const std::string silence(step, '\0');
        const auto begin = std::chrono::steady_clock::now();
        // The limit is a safety net, not a measurement.
        const std::size_t steps = audio.size() / step + 1200;
        for (std::size_t at = 0, n = 0; n < steps; at += step, ++n) {
            // The condition is not asked before all the audio has been fed, so an early success
            // does not cut the speech short. Without a condition, playing ends here.
            if (at >= audio.size() && (!heard || heard())) return true;
            daemon_->feed("viewmodelmic", at < audio.size() ? audio.substr(at, step) : silence);
            // Waits for a time counted from the beginning rather than for a fixed pause, so a slow
            // step is made up for and delays do not add up.
            std::this_thread::sleep_until(begin + n * 100ms);
            // Delegate calls wait on the main queue, so replies are handled during playback only
            // because it is drained at each step.
            platform::MainQueue::drain();
        }
        return !heard || heard();
    }

    static test::PulseAudioDaemon* daemon_;
};

test::PulseAudioDaemon* TranscriptionViewModelLiveTest::daemon_ = nullptr;

TEST_F(TranscriptionViewModelLiveTest, SpokenChunksBecomeTheCorrectedTranscript) {
    std::atomic<int> uploads{0};
    test::LoopbackHttpServer server([&](const test::LoopbackHttpServer::Request&) {
        // The handler may be called from the server's own threads. Taking the number from the
        // atomic increment gives each request a different one even if two overlap.
        const int n = ++uploads;
        if (n == 1) return test::LoopbackHttpServer::Reply{.status = 200, .body = R"({"text":"i dont think so"})"};
        if (n == 2) {
            return test::LoopbackHttpServer::Reply{.status = 400, .body = R"({"error":{"message":"bad audio"}})"};
        }
        // The silence played at the end may be cut into further chunks. They get an empty text, so
        // they bring no words into the transcript.
        return test::LoopbackHttpServer::Reply{.status = 200, .body = R"({"text":""})"};
    });
    auto model = TranscriptionViewModel::make({.store = store_.get(),
                                               .audioRecorder = AudioRecorder::create(),
                                               .userDefaults = defaults_.get(),
                                               .environment = {},
                                               .groqServiceRoot = server.url(""),
                                               .relvaneBaseURL = "http://127.0.0.1:9",
                                               .scheduler = &scheduler_});
    // The key must be in the store before the start, which would otherwise leave the model without
    // a transcriber.
    store_->groqAPIKey = "gsk_" + std::string(40, 'v');
    store_->transcriptionMethod = "Groq";
    model->startTranscription("Groq");
    ASSERT_NE(model->liveTranscriber(), nullptr);

    // The second chunk's failure is the last thing to hear; the first text
    // has come before it.
    EXPECT_TRUE(play(speech("I do not think so.", 1500ms) + speech("Another sentence follows here.", 2000ms),
                     [&] { return log().count("Live transcription error: ", "ERROR") > 0; }));
    // Real time spent playing and waiting does not turn the manual clock, so the text stays
    // uncorrected until the advance below, however slow the machine is.
    platform::MainQueue::runUntil([&] { return model->transcribedText() == "i dont think so"; }, 30s);
    EXPECT_EQ(model->transcribedText(), "i dont think so");
    advance(TranscriptionViewModel::simpleCorrectionDelay);
    EXPECT_EQ(model->transcribedText(), "i don't think so");
    EXPECT_EQ(log().count("Live transcription error: ", "ERROR"), 1u);
    model->stopTranscription();
    platform::MainQueue::drain();
    EXPECT_EQ(model->transcribedText(), "i don't think so") << "a failed chunk changes nothing";
    const auto requests = server.requests();
    // At least two, since trailing silence may have caused more uploads. The check is fatal
    // because the first request is indexed next.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].requestLine(), "POST /openai/v1/audio/transcriptions HTTP/1.1");

    // A chunk cut just before the stop may still be on its way to the
    // service, and the transcriber and its client keep time by this fixture's
    // clock: the test ends only once both are gone.
    std::weak_ptr<GroqLiveTranscriber> live = model->liveTranscriber();
    // Weak pointers, taken while the model still gives access to both objects, let the test watch
    // them go without keeping them alive itself.
    std::weak_ptr<AudioTranscriptionAPI> api = model->liveTranscriber()->transcriptionAPI();
    model.reset();
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return live.expired() && api.expired(); }, 30s));
}

TEST_F(TranscriptionViewModelLiveTest, WithoutAKeyCaptureRunsAndItsBuffersAreDropped) {
    test::LoopbackHttpServer server;
    // The test keeps its own reference to the recorder, because it needs to look at the recording
    // phase while the model is using it.
    auto recorder = AudioRecorder::create();
    auto model = TranscriptionViewModel::make({.store = store_.get(),
                                               .audioRecorder = recorder,
                                               .userDefaults = defaults_.get(),
                                               .environment = {},
                                               .groqServiceRoot = server.url(""),
                                               .scheduler = &scheduler_});
    store_->transcriptionMethod = "Groq";
    model->startTranscription("Groq");
    EXPECT_EQ(model->liveTranscriber(), nullptr);
    EXPECT_EQ(log().count("No Groq API key found in UserDefaults or environment", "ERROR"), 1u);
    play(speech("Nobody hears this.", 500ms));
    // Must come before the stop: it shows that audio was being captured, without which the absence
    // of uploads below would prove nothing.
    EXPECT_EQ(recorder->gate().phase, RecordingSessionGate::Phase::recording) << "capture runs";
    model->stopTranscription();
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(model->transcribedText(), "");
    // The capture ends on the recorder's own queue, which logs as it goes:
    // the test ends once it has, before the fixture puts the environment back.
    EXPECT_TRUE(
        platform::MainQueue::runUntil([&] { return log().count("Live audio capture stopped", "INFO") > 0; }, 30s));
}

class BasicTextEditorTest : public ::testing::Test {
protected:
    void SetUp() override { platform::MainQueue::adoptCurrentThread(); }
};

// Typing calls the binding's callback, while text set through updateText must not, or the two
// sides would keep answering each other.
TEST_F(BasicTextEditorTest, EditsReachTheBindingAndEqualTextKeepsTheCaret) {
    std::string bound;
    BasicTextEditor editor([&](const std::string& text) { bound = text; });
    editor.resize(300, 80);
    editor.show();
    editor.insertPlainText(QStringLiteral("typed"));
    EXPECT_EQ(bound, "typed");
    QTextCursor cursor = editor.textCursor();
    cursor.setPosition(2);
    // textCursor returns a copy, so moving it has no effect on the editor until it is set back.
    editor.setTextCursor(cursor);
    editor.updateText(bound);
    EXPECT_EQ(editor.textCursor().position(), 2) << "the same text does not reset the caret";

    std::string longText;
    // Forty lines are far more than fit into an editor 80 pixels high, so there is something to
    // scroll.
    for (int line = 0; line < 40; ++line) longText += "line " + std::to_string(line) + "\n";
    editor.updateText(longText);
    EXPECT_EQ(editor.toPlainText().toStdString(), longText);
    EXPECT_EQ(bound, "typed") << "a text from the binding is not written back";
    // Lets work queued by the update finish before the scroll position is read.
    platform::MainQueue::drain();
    EXPECT_EQ(editor.verticalScrollBar()->value(), editor.verticalScrollBar()->maximum());
    // Without a scroll range both values compared above would be 0 and equal for the wrong reason.
    EXPECT_GT(editor.verticalScrollBar()->maximum(), 0);

    editor.updateText("");
    EXPECT_TRUE(editor.toPlainText().isEmpty());
    // Runs what the last update may have queued while the editor still exists.
    platform::MainQueue::drain();
}

}  // namespace
}  // namespace sayloom
