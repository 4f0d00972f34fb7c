/*
 * Drives the speech transcriber and its wrapper with a scripted recogniser, audio engine and set
 * of permissions, then with the platform's own defaults. A test sets the fixture's fields, starts
 * a recognition, and plays the recogniser's part by reporting results or errors through the
 * handler that the start left behind. The test thread is also the main queue, so queued work waits
 * until a drain or runUntil pumps it. Outcomes are read from three places: the completion
 * callback, the transcriber's published properties and the log in the fixture's own support
 * folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Local/AppleSpeechTranscriber.hpp"
#include "Local/SpeechTranscriberWrapper.hpp"
#include "Local/SyntheticTestAudio.hpp"
#include "LogLines.hpp"
#include "PeerRequirement.hpp"
#include "PulseAudioDaemon.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using platform::MainQueue;
using SpeechKind = AppleSpeechTranscriber::SpeechError::Kind;

// A recogniser the test scripts: it keeps the handler and request of each task.
struct ScriptedSpeechTask : SpeechRecognitionTask {
    // Counted, not just flagged, so a test can tell one cancellation from two.
    void cancel() override { ++cancels; }
    int cancels = 0;
};

// One instance serves all starts of a test. A new task replaces the stored request, handler and
// task, so a test that needs an earlier one must take a copy first.
struct ScriptedSpeechRecognizer : SpeechRecognizer {
    bool isAvailable() const override { return available; }
    std::shared_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechRecognitionRequest> r,
                                                           SpeechResultHandler h) override {
        request = std::move(r);
        handler = std::move(h);
        task = std::make_shared<ScriptedSpeechTask>();
        return task;
    }
    // Plays one callback of the recogniser. Both arguments may be empty, which is a report that
    // says nothing. The drain lets the published properties settle before the caller looks at
    // them. A task must have been started first, since calling an empty handler throws.
    void report(std::optional<SpeechRecognitionResult> result, std::optional<SpeechRecognitionError> error = {}) {
        handler(result, error);
        MainQueue::drain();
    }
    bool available = true;
    std::shared_ptr<SpeechRecognitionRequest> request;
    SpeechResultHandler handler;
    std::shared_ptr<ScriptedSpeechTask> task;
};

// The transcriber owns the engine and may destroy it on a stop. What the engine did is therefore
// kept in a shared Book, which the test can still read afterwards.
struct ScriptedSpeechEngine : SpeechAudioEngine {
    struct Book {
        bool tapped = false, running = false, tapRemoved = false;
        // Any text here makes start() throw an error with that description; empty means the start
        // succeeds.
        std::string startError;
        Tap tap;
    };
    explicit ScriptedSpeechEngine(std::shared_ptr<Book> b) : book(std::move(b)) {}
    std::string inputFormatDescription() override { return "16 kHz mono"; }
    void installTap(std::size_t size, Tap t) override {
        // The transcriber is expected to ask for taps of 1024; another size fails the test that
        // started it.
        EXPECT_EQ(size, 1024u);
        book->tapped = true;
        // Keeping the tap lets the test act as the microphone by calling it with a buffer.
        book->tap = std::move(t);
    }
    void removeTap() override { book->tapRemoved = true; }
    void start() override {
        // Thrown before running is set, so a failed start leaves the engine recorded as not
        // running.
        if (!book->startError.empty()) throw SpeechRecognitionError(book->startError);
        book->running = true;
    }
    void stop() override { book->running = false; }
    std::shared_ptr<Book> book;
};

class AppleSpeechTranscriberTest : public ::testing::Test {
protected:
    // The support folder must be set and created before the environment is installed, because
    // log() reads the transcriber's lines from that same folder.
    void SetUp() override {
        MainQueue::adoptCurrentThread();
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home_.path() / "support").string());
        fs::create_directories(home_.path() / "support");
        AppEnvironment::install(home_.environment());
    }

    // The closures read the fixture's fields when they are called, not when they are made. A test
    // can therefore change a permission or the start error between two starts of the same
    // transcriber.
    SpeechPlatform scripted() {
        return {.makeRecognizer = [this](const std::string& locale) -> std::shared_ptr<SpeechRecognizer> {
                    // This one locale plays a language without a recogniser; all others get the
                    // shared one.
                    if (locale == "xx_XX") return nullptr;
                    return recognizer_;
                },
                .requestAuthorization =
                    [this](std::function<void(SpeechAuthorizationStatus)> answer) {
                        ++authorizationRequests_;
                        // Answers before returning, so a permission step needs no waiting in these
                        // tests.
                        answer(authorization_);
                    },
                .requestMicrophoneAccess = [this](std::function<void(bool)> answer) { answer(microphone_); },
                .makeAudioEngine = [this] { return std::make_unique<ScriptedSpeechEngine>(engine_); }};
    }

    // Runs a file recognition until it has answered, or until the main queue
    // has nothing left to do.
    std::optional<AppleSpeechTranscriber::TextResult> transcribeFile(AppleSpeechTranscriber& transcriber,
                                                                     const std::string& locale = "en_US") {
        // Stays empty if the callback has not run by the end of the drain, which is different from
        // a callback that brought a failure.
        std::optional<AppleSpeechTranscriber::TextResult> out;
        transcriber.transcribe("/clips/take.wav", locale, [&](const auto& r) { out = r; });
        MainQueue::drain();
        return out;
    }

    // Returns two levels of optional. The outer one is empty if the start never answered. The
    // inner one is empty if recognition began, and otherwise holds the reason for the refusal.
    std::optional<std::optional<SpeechFailure>> start(AppleSpeechTranscriber& transcriber) {
        std::optional<std::optional<SpeechFailure>> out;
        transcriber.startLiveTranscription("en_US", true, [&](const auto& r) { out = r; });
        MainQueue::drain();
        return out;
    }

    // Gives nothing for a failure of another type, such as the recogniser's own
    // SpeechRecognitionError.
    static std::optional<SpeechKind> kindOf(const SpeechFailure& failure) {
        if (const auto* e = failure.as<AppleSpeechTranscriber::SpeechError>()) return e->kind();
        return std::nullopt;
    }

    // Makes a new reader for each call, so a count taken later includes the lines written in
    // between.
    test::LogLines log() const { return test::LogLines(home_.path() / "support"); }

    test::TempHome home_;
    std::shared_ptr<ScriptedSpeechRecognizer> recognizer_ = std::make_shared<ScriptedSpeechRecognizer>();
    // Shared by all engines made in a test, so flags set by an earlier start remain until
    // something overwrites them.
    std::shared_ptr<ScriptedSpeechEngine::Book> engine_ = std::make_shared<ScriptedSpeechEngine::Book>();
    SpeechAuthorizationStatus authorization_ = SpeechAuthorizationStatus::authorized;
    bool microphone_ = true;
    int authorizationRequests_ = 0;
};

// A file refused before recognition starts must reach the caller and the log, and leave the
// published state as it was.
TEST_F(AppleSpeechTranscriberTest, RefusedFilePreconditionsChangeNoProperty) {
    struct Row {
        const char* name;
        std::string locale;
        bool available;
        SpeechAuthorizationStatus status;
        SpeechKind kind;
        std::string description;
        std::string line;
    };
    // Each row breaks one precondition and keeps the other two, so the expected kind can come from
    // that one alone.
    for (const Row& row :
         {Row{"locale", "xx_XX", true, SpeechAuthorizationStatus::authorized, SpeechKind::unsupportedLanguage,
              "Language not supported for speech recognition",
              "AppleSpeechTranscriber: Speech recognizer not available for locale xx_XX"},
          Row{"unavailable", "en_US", false, SpeechAuthorizationStatus::authorized, SpeechKind::recognizerUnavailable,
              "Speech recognizer is not available", "AppleSpeechTranscriber: Speech recognizer not available"},
          Row{"authorization", "en_US", true, SpeechAuthorizationStatus::denied, SpeechKind::permissionDenied,
              "Microphone or speech recognition permission denied",
              "AppleSpeechTranscriber: Speech recognition not authorized"}}) {
        SCOPED_TRACE(row.name);
        // Both fields are set again for each row, which stops the unavailable recogniser of the
        // second row from leaking into the third.
        recognizer_->available = row.available;
        authorization_ = row.status;
        auto transcriber = AppleSpeechTranscriber::make(scripted());
        // Set before the listener is connected, so this assignment isn't counted as a change.
        transcriber->transcript = std::string("earlier");
        int changes = 0;
        auto connection = transcriber->objectWillChange.connect([&] { ++changes; });
        // The rows share one log, and the second row's text is also the beginning of the first
        // row's line. Comparing with the count before the call keeps the earlier line out of the
        // result.
        std::size_t linesBefore = log().count(row.line, "ERROR");
        auto result = transcribeFile(*transcriber, row.locale);
        ASSERT_TRUE(result);
        const auto& failure = std::get<SpeechFailure>(*result);
        EXPECT_EQ(kindOf(failure), row.kind);
        EXPECT_EQ(failure.description(), row.description);
        EXPECT_EQ(changes, 0);
        EXPECT_EQ(transcriber->transcript.get(), "earlier");
        EXPECT_EQ(log().count(row.line, "ERROR"), linesBefore + 1);
    }
}

TEST_F(AppleSpeechTranscriberTest, AFileSettlesOnItsFirstFinalResultOrError) {
    auto transcriber = AppleSpeechTranscriber::make(scripted());
    std::optional<AppleSpeechTranscriber::TextResult> result;
    // The check comes before the assignment, so a second answer fails the test even if it carries
    // the same text.
    transcriber->transcribe("/clips/take.wav", "en_US", [&](const auto& r) {
        EXPECT_FALSE(result) << "answered twice";
        result = r;
    });
    MainQueue::drain();
    ASSERT_TRUE(recognizer_->request);
    EXPECT_EQ(recognizer_->request->url(), fs::path("/clips/take.wav"));
    // A file asks for no partial results, unlike live recognition, and insists that the audio is
    // recognised on the device.
    EXPECT_FALSE(recognizer_->request->shouldReportPartialResults);
    EXPECT_TRUE(recognizer_->request->requiresOnDeviceRecognition);
    EXPECT_TRUE(transcriber->isTranscribing.get());

    // Kept so that the late reports below can go straight to this call's handler after it has
    // settled.
    auto handler = recognizer_->handler;
    // Neither a partial text nor an empty report may settle the call.
    recognizer_->report(SpeechRecognitionResult{.bestTranscription = "not yet", .isFinal = false});
    recognizer_->report(std::nullopt);
    EXPECT_FALSE(result);
    recognizer_->report(SpeechRecognitionResult{.bestTranscription = " Grüße ", .isFinal = true});
    // Late reports of a settled call change nothing.
    handler(SpeechRecognitionResult{.bestTranscription = "again", .isFinal = true}, std::nullopt);
    // This follows the late result without a drain in between, so both are dealt with in the one
    // drain below.
    handler(std::nullopt, SpeechRecognitionError("late"));
    MainQueue::drain();

    ASSERT_TRUE(result);
    // The text is passed on with its outer spaces; nothing trims it.
    EXPECT_EQ(std::get<std::string>(*result), " Grüße ");
    EXPECT_EQ(transcriber->transcript.get(), " Grüße ");
    EXPECT_FALSE(transcriber->isTranscribing.get());
    EXPECT_FALSE(transcriber->error.get());
    // Two spaces and the five letters of "Grüße" make 7 characters. In UTF-8 the same text takes 9
    // bytes, so the log counts characters and not bytes.
    EXPECT_EQ(log().count("AppleSpeechTranscriber: Result length: 7 characters", "INFO"), 1u);
    EXPECT_EQ(log().count("AppleSpeechTranscriber: Starting transcription for take.wav", "INFO"), 1u);
}

// One failure appears in two forms: the caller gets the recogniser's error with its type intact,
// while the published error and the log line add "Transcription failed: " in front.
TEST_F(AppleSpeechTranscriberTest, AFailedFileGivesTheRecognizersOwnErrorAndPublishesItWrapped) {
    auto transcriber = AppleSpeechTranscriber::make(scripted());
    std::optional<AppleSpeechTranscriber::TextResult> result;
    transcriber->transcribe("/clips/take.wav", "en_US", [&](const auto& r) { result = r; });
    MainQueue::drain();
    recognizer_->report(std::nullopt, SpeechRecognitionError("No speech detected"));
    ASSERT_TRUE(result);
    const auto* own = std::get<SpeechFailure>(*result).as<SpeechRecognitionError>();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->description(), "No speech detected");
    ASSERT_TRUE(transcriber->error.get());
    EXPECT_EQ(transcriber->error.get()->description(), "Transcription failed: No speech detected");
    EXPECT_FALSE(transcriber->isTranscribing.get());
    EXPECT_EQ(log().count("AppleSpeechTranscriber: Transcription failed: No speech detected", "ERROR"), 1u);

    // An empty final text is a success of length 0.
    transcriber->transcribe("/clips/take.wav", "en_US", [&](const auto& r) { result = r; });
    // The same transcriber is used again after its failure, so this also covers recovery from an
    // error.
    MainQueue::drain();
    recognizer_->report(SpeechRecognitionResult{.bestTranscription = "", .isFinal = true});
    EXPECT_EQ(std::get<std::string>(*result), "");
    // The error published by the first call is gone once the second has succeeded.
    EXPECT_FALSE(transcriber->error.get());
    EXPECT_EQ(log().count("AppleSpeechTranscriber: Result length: 0 characters", "INFO"), 1u);
}

TEST_F(AppleSpeechTranscriberTest, RefusedLiveStarts) {
    // The microphone is asked about before speech authorization, so a refusal here must leave the
    // authorization counter at zero.
    microphone_ = false;
    auto transcriber = AppleSpeechTranscriber::make(scripted());
    auto refused = start(*transcriber);
    ASSERT_TRUE(refused && *refused);
    EXPECT_EQ(kindOf(**refused), SpeechKind::permissionDenied);
    EXPECT_EQ(authorizationRequests_, 0) << "speech authorization is not asked";

    microphone_ = true;
    // With both permissions granted, the start gets as far as the audio engine and fails there.
    engine_->startError = "Input device is busy";
    auto failed = start(*transcriber);
    ASSERT_TRUE(failed && *failed);
    // The thrown error arrives with its own type and text, not turned into a SpeechError.
    ASSERT_TRUE((*failed)->as<SpeechRecognitionError>());
    EXPECT_EQ((*failed)->description(), "Input device is busy");
    EXPECT_FALSE(transcriber->isTranscribing.get());
    EXPECT_TRUE(transcriber->holdsPlatformObjects()) << "the started task stays until the stop";
    transcriber->stopLiveTranscription();
    // The recognition task was created before the engine failed, so it is the stop that has to
    // cancel it.
    EXPECT_EQ(recognizer_->task->cancels, 1);
    EXPECT_FALSE(transcriber->holdsPlatformObjects());
    // Neither attempt got a running engine, so the success line must not appear for either of
    // them.
    EXPECT_EQ(log().count("AppleSpeechTranscriber: Audio engine started"), 0u);
}

TEST_F(AppleSpeechTranscriberTest, LiveRecognitionFollowsResultsUntilAnErrorStopsIt) {
    auto transcriber = AppleSpeechTranscriber::make(scripted());
    auto started = start(*transcriber);
    ASSERT_TRUE(started);
    // An empty inner value means that the start went through.
    EXPECT_FALSE(*started);
    EXPECT_TRUE(transcriber->isTranscribing.get());
    EXPECT_TRUE(engine_->running);
    EXPECT_TRUE(recognizer_->request->shouldReportPartialResults);
    // Stands for one buffer from the microphone, which must be appended to the request that the
    // recogniser is listening to.
    engine_->tap(std::make_shared<const platform::SampleBuffer>());
    EXPECT_EQ(recognizer_->request->bufferCount(), 1u);

    recognizer_->report(SpeechRecognitionResult{.bestTranscription = "hello", .isFinal = false});
    EXPECT_EQ(transcriber->transcript.get(), "hello");
    // A final result ends a file recognition, but a live one goes on until it is stopped or an
    // error arrives.
    recognizer_->report(SpeechRecognitionResult{.bestTranscription = "hello world", .isFinal = true});
    EXPECT_EQ(transcriber->transcript.get(), "hello world");
    EXPECT_TRUE(engine_->running) << "a final result leaves the microphone tapped";
    // The closing quote in the pattern keeps the later line for 'hello world' out of this count.
    EXPECT_EQ(log().count("AppleSpeechTranscriber: Got transcript: 'hello'", "INFO"), 1u);

    auto request = recognizer_->request;
    // An error has to undo the whole live session: the engine stops, the tap is removed, the
    // request is ended, the task is cancelled once and the platform objects are let go.
    recognizer_->report(std::nullopt, SpeechRecognitionError("Audio interrupted"));
    ASSERT_TRUE(transcriber->error.get());
    EXPECT_EQ(transcriber->error.get()->description(), "Transcription failed: Audio interrupted");
    EXPECT_FALSE(engine_->running);
    EXPECT_TRUE(engine_->tapRemoved);
    EXPECT_TRUE(request->isEnded());
    EXPECT_EQ(recognizer_->task->cancels, 1);
    EXPECT_FALSE(transcriber->holdsPlatformObjects());
    EXPECT_FALSE(transcriber->isTranscribing.get());
}

TEST_F(AppleSpeechTranscriberTest, StopWithoutLiveRecognitionAndReportsAfterDestruction) {
    auto transcriber = AppleSpeechTranscriber::make(scripted());
    // A stop with nothing running is allowed. It writes its log line and leaves the transcriber
    // idle.
    transcriber->stopLiveTranscription();
    MainQueue::drain();
    EXPECT_FALSE(transcriber->isTranscribing.get());
    EXPECT_EQ(log().count("AppleSpeechTranscriber: Stopping live transcription", "INFO"), 1u);

    ASSERT_TRUE(start(*transcriber));
    // The scripted recogniser still holds the handler, so the reports below arrive after their
    // transcriber has gone.
    transcriber.reset();
    recognizer_->report(SpeechRecognitionResult{.bestTranscription = "after", .isFinal = false});
    recognizer_->report(std::nullopt, SpeechRecognitionError("gone"));
    // The handler must cope with the missing transcriber. The line still appears in the log, so
    // writing it doesn't depend on the transcriber being alive.
    EXPECT_EQ(log().count("AppleSpeechTranscriber: Got transcript: 'after'", "INFO"), 1u);
}

TEST_F(AppleSpeechTranscriberTest, TheWrapperOffersRecognitionAndForwardsInTheCurrentLocale) {
    std::vector<std::string> locales;
    SpeechPlatform platform = scripted();
    // Puts a recorder in front of the scripted factory. The original is copied into inner before
    // the assignment replaces it, so the new closure calls the old one and not itself.
    platform.makeRecognizer = [&, inner = platform.makeRecognizer](const std::string& locale) {
        locales.push_back(locale);
        return inner(locale);
    };
    // The wrapper takes no locale from its callers; it asks this closure, and the recorded list at
    // the end shows what it passed on.
    auto wrapper = SpeechTranscriberWrapper::make({.platform = platform, .locale = [] { return "de_DE"; }});
    EXPECT_TRUE(wrapper->isAvailable.get());
    EXPECT_EQ(wrapper->availabilityMessage.get(), "Apple Speech (SFSpeechRecognizer) available");
    EXPECT_FALSE(wrapper->isTranscribing());
    EXPECT_EQ(wrapper->currentTranscript(), "");

    bool started = false;
    // The callback brings a failure or nothing, so an empty value counts as started.
    wrapper->startLiveTranscription([&](const auto& failure) { started = !failure; });
    MainQueue::drain();
    EXPECT_TRUE(started);
    EXPECT_TRUE(recognizer_->request->shouldReportPartialResults);
    recognizer_->report(SpeechRecognitionResult{.bestTranscription = "hallo", .isFinal = false});
    EXPECT_EQ(wrapper->currentTranscript(), "hallo");
    EXPECT_TRUE(wrapper->isTranscribing());
    wrapper->stopLiveTranscription();
    MainQueue::drain();
    EXPECT_FALSE(wrapper->isTranscribing());

    std::optional<AppleSpeechTranscriber::TextResult> result;
    wrapper->transcribe("/clips/take.wav", [&](const auto& r) { result = r; });
    MainQueue::drain();
    recognizer_->report(SpeechRecognitionResult{.bestTranscription = "fertig", .isFinal = true});
    EXPECT_EQ(std::get<std::string>(*result), "fertig");
    // One entry comes from the live start and one from the file, so both ways in use the wrapper's
    // locale.
    EXPECT_EQ(locales, (std::vector<std::string>{"de_DE", "de_DE"}));

    // Unavailable: the two starts are refused before the transcriber is asked.
    wrapper->isAvailable = false;
    // A transcription logs a line with this word when it begins. An unchanged count afterwards
    // shows that the refused calls went no further than the wrapper.
    std::size_t startLines = log().count("Starting");
    std::optional<std::optional<SpeechFailure>> refused;
    wrapper->startLiveTranscription([&](const auto& r) { refused = r; });
    wrapper->transcribe("/clips/take.wav", [&](const auto& r) { result = r; });
    MainQueue::drain();
    ASSERT_TRUE(refused && *refused);
    // The refusal has the wrapper's own error type, which sets it apart from one made by the
    // transcriber.
    EXPECT_TRUE((*refused)->as<SpeechTranscriberWrapper::TranscriberError>());
    // The variable still held "fertig" from the earlier call, and std::get would throw on that, so
    // this also proves that the refused call answered.
    EXPECT_EQ(std::get<SpeechFailure>(*result).description(), "Apple Speech is not available on this version of macOS");
    EXPECT_EQ(log().count("Starting"), startLines);
    std::size_t stops = log().count("Stopping live transcription");
    wrapper->stopLiveTranscription();
    MainQueue::drain();
    EXPECT_EQ(log().count("Stopping live transcription"), stops + 1) << "the stop still reaches the transcriber";
}

// The Linux stand-in: no system recogniser, so every recognition ends unavailable.
class SystemSpeechStandInTest : public AppleSpeechTranscriberTest {
protected:
    // One sound daemon is started for the whole suite and shared by its tests. Both functions are
    // static, so the pointer has to be a static member too.
    static void SetUpTestSuite() {
        daemon_ = new test::PulseAudioDaemon({test::PulseAudioDaemon::sineSource("sine", 16000, 440)}, "sine");
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    static test::PulseAudioDaemon* daemon_;
};

test::PulseAudioDaemon* SystemSpeechStandInTest::daemon_ = nullptr;

TEST_F(SystemSpeechStandInTest, AFileEndsUnavailableAfterItsErrorLine) {
    // Makes a real audio file, because this test uses the platform's default recogniser and not
    // the scripted one.
    fs::path clip = SyntheticTestAudio::create({.folder = home_.path()});
    auto transcriber = AppleSpeechTranscriber::make();
    std::optional<AppleSpeechTranscriber::TextResult> result;
    transcriber->transcribe(clip, "en_US", [&](const auto& r) { result = r; });
    // The default platform may answer later than a single drain, so the queue is pumped until the
    // callback has run, for at most 30 seconds.
    ASSERT_TRUE(MainQueue::runUntil([&] { return result.has_value(); }, std::chrono::seconds(30)));
    EXPECT_EQ(kindOf(std::get<SpeechFailure>(*result)), SpeechKind::recognizerUnavailable);
    EXPECT_EQ(log().count("AppleSpeechTranscriber: Speech recognizer not available", "ERROR"), 1u);
}

// The sound server decides how far a live start gets. With one, the microphone step passes and the
// missing recogniser ends it; without one, it already ends at the permission.
TEST_F(SystemSpeechStandInTest, LiveEndsUnavailableWithASoundServerAndDeniedWithout) {
    // The first row needs the daemon's address, so a daemon that didn't start is reported here
    // with its reason before any row is built.
    if (!daemon_->running()) SAYLOOM_PEER_MISSING() << "no private PulseAudio daemon: " << daemon_->failure();
    struct Row {
        const char* name;
        std::optional<std::string> server;
        SpeechKind kind;
    };
    for (const Row& row :
         {Row{"private daemon", daemon_->serverAddress(), SpeechKind::recognizerUnavailable},
          Row{"no sound server", "unix:" + (home_.path() / "no-server").string(), SpeechKind::permissionDenied}}) {
        SCOPED_TRACE(row.name);
        // Set before the wrapper is made, and each row makes a new one, so no row works with the
        // server of the row before.
        home_.setEnv("PULSE_SERVER", row.server);
        auto wrapper = SpeechTranscriberWrapper::make();
        std::optional<std::optional<SpeechFailure>> result;
        wrapper->startLiveTranscription([&](const auto& r) { result = r; });
        ASSERT_TRUE(MainQueue::runUntil([&] { return result.has_value(); }, std::chrono::seconds(30)));
        // The inner value must be present as well: on this platform a live start is expected to
        // fail in both rows.
        ASSERT_TRUE(*result);
        EXPECT_EQ(kindOf(**result), row.kind);
        EXPECT_FALSE(wrapper->isTranscribing());
    }
}

}  // namespace
}  // namespace sayloom
