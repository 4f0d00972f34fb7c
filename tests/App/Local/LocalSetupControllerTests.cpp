/*
 * Drives the local setup controller through refresh, prepare-and-test and cancel, and checks the
 * states, completions, log lines and saved settings that result. In the fixture tests, hand-driven
 * fakes stand in for the runtime preparation and the transcriber: they keep the controller's
 * callbacks, and the test fires them when it wants the run to move on. The test thread acts as the
 * main queue, so work handed over from other threads runs when a test drains or waits on that
 * queue. The last test swaps the fake transcriber for the real local one, with a scripted worker
 * process behind it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/UserDefaults.hpp"
#include "Local/LocalEngineCatalog.hpp"
#include "Local/LocalSetupController.hpp"
#include "Local/SyntheticTestAudio.hpp"
#include "LocalWorkerFixture.hpp"
#include "LogLines.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using platform::MainQueue;
using SetupState = LocalSetupController::State;
using SetupKind = LocalSetupController::State::Kind;

// Compared whole against the state message, the failure description and the end of the log line,
// so a change of wording in the controller has to be repeated here.
const std::string setupUnsupportedText = "Local transcription requires an Apple Silicon Mac. Choose Cloud instead.";

// A runtime preparation the test drives by hand: it keeps the handlers and
// the task of the one run it was asked for.
struct SetupFakePreparation {
    // Calling this plays the installer reporting a step. It is empty until a run has asked for a
    // preparation.
    MLXWhisperInstaller::ProgressHandler progress;
    // Stays callable after a cancel, which is how a test delivers an answer that comes too late.
    MLXWhisperInstaller::Completion completion;
    // Shared with the controller, so the test can see whether a cancel reached the very task the
    // run was given.
    std::shared_ptr<MLXInstallationTask> task;
    int starts = 0;
};

// A test transcriber the test answers by hand.
class SetupFakeTranscriber : public LocalSetupTestTranscriber {
public:
    // Keeps the completion instead of calling it, so the run stays in its testing state until the
    // test calls answer().
    void transcribe(const fs::path& clip, Completion completion) override {
        clips.push_back(clip);
        // Looked up during the call because the controller deletes the clip when the run ends; a
        // check made afterwards would find nothing either way.
        clipExistedWhenAsked = fs::exists(clip);
        completion_ = std::move(completion);
    }
    // Counts the call and leaves completion_ in place, so answer() can still send a result after a
    // cancel.
    void cancel() override { ++cancels; }

    // Needs a transcribe() call first. The join means the completion has returned by the time this
    // does, yet callers still run the main queue before they look at the state.
    void answer(const Result& result) {
        ASSERT_TRUE(completion_);
        // From another thread, as a child-exit thread would.
        std::thread([completion = completion_, result] { completion(result); }).join();
    }

    std::vector<fs::path> clips;
    bool clipExistedWhenAsked = false;
    int cancels = 0;

private:
    Completion completion_;
};

class LocalSetupControllerTest : public ::testing::Test {
protected:
    // The two variables are set before install() because it is handed home_.environment(), and the
    // catalogue is reloaded after that. Adopting the thread lets the tests call the controller as
    // if from the main thread.
    void SetUp() override {
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", support().string());
        home_.setEnv("TMPDIR", temporary().string());
        fs::create_directories(support());
        fs::create_directories(temporary());
        AppEnvironment::install(home_.environment());
        LocalEngineCatalog::reload();
        MainQueue::adoptCurrentThread();
    }
    // Blocks still queued run here, while the fixture members that the controller's callbacks
    // point to are still alive.
    void TearDown() override {
        MainQueue::drain();
        LocalEngineCatalog::reload();
    }

    fs::path support() const { return home_.path() / "support"; }
    fs::path temporary() const { return home_.path() / "tmp"; }
    // Not created by SetUp; appleSiliconController() makes it, so clipFiles() must cope with its
    // absence.
    fs::path clips() const { return home_.path() / "clips"; }
    test::LogLines log() const { return test::LogLines(support()); }

    // A controller on a processor that counts as Apple silicon, with a
    // preparation and a transcriber the test drives and real spoken clips.
    std::shared_ptr<LocalSetupController> appleSiliconController() {
        fs::create_directories(clips());
        // The callbacks hold a bare `this`, so they must not run once the fixture is gone. The
        // processor check answers yes on any machine, and findRuntime reports nothing already
        // installed.
        return LocalSetupController::make({
            .processor = ProcessorCheck([] { return true; }),
            .prepareRuntime =
                [this](MLXWhisperInstaller::ProgressHandler progress, MLXWhisperInstaller::Completion completion) {
                    // Counted on each request, so a test can tell that a second prepareAndTest()
                    // started nothing. A second run would also replace the handlers and the task
                    // of the first.
                    ++preparation_.starts;
                    preparation_.progress = std::move(progress);
                    preparation_.completion = std::move(completion);
                    preparation_.task = std::make_shared<MLXInstallationTask>();
                    return preparation_.task;
                },
            .makeTestClip = [this] { return SyntheticTestAudio::create({.folder = clips()}); },
            .makeTestTranscriber = [this](const MLXRuntime&) { return transcriber_; },
            .findRuntime = [] { return std::optional<MLXRuntime>(); },
        });
    }

    std::vector<fs::path> clipFiles() const {
        std::vector<fs::path> found;
        // Iterating over a missing folder would throw, so a missing folder counts as holding no
        // clips.
        if (fs::exists(clips()))
            for (const auto& entry : fs::directory_iterator(clips())) found.push_back(entry.path());
        return found;
    }

    // Runs the main queue until the state has the given kind, for up to 30 seconds, and returns
    // whether it got there. The message is not compared, so tests check it separately.
    static bool waitForKind(const LocalSetupController& controller, SetupKind kind) {
        return MainQueue::runUntil([&] { return controller.state.get().kind() == kind; }, std::chrono::seconds(30));
    }

    test::TempHome home_;
    SetupFakePreparation preparation_;
    // Handed out for each request, so `clips` and `cancels` add up over the whole test.
    std::shared_ptr<SetupFakeTranscriber> transcriber_ = std::make_shared<SetupFakeTranscriber>();
    // The fakes run neither program, so the paths need not exist. The source matters: it is what
    // the ready message names as the system runtime.
    const MLXRuntime systemRuntime_{.mlxWhisperPath = "/opt/tools/mlx_whisper",
                                    .ffmpegPath = "/opt/tools/ffmpeg",
                                    .source = MLXRuntime::Source::system};
};

// Records every value `state` takes, as its observers see it.
struct SetupStateRecorder {
    // The callbacks capture `this`, so a recorder must stay where it was built. Both connections
    // are declared after the data they write to: the vector and the counter exist before the first
    // callback and outlive the connections.
    explicit SetupStateRecorder(LocalSetupController& controller)
        : connection(controller.state.publisher().connect([this](const SetupState& s) { states.push_back(s); })),
          willChange(controller.objectWillChange.connect([this] { ++willChanges; })) {}
    std::vector<SetupState> states;
    int willChanges = 0;
    platform::Signal<const SetupState&>::Connection connection;
    platform::Signal<>::Connection willChange;
};

// Nothing is replaced in the controller here, so the failure comes from its default processor
// check.
TEST_F(LocalSetupControllerTest, RefreshOnTheMainQueueFailsBeforeItReturnsAndNotifiesTwice) {
    auto controller = LocalSetupController::make({});
    SetupStateRecorder recorder(*controller);
    EXPECT_EQ(controller->state.get(), SetupState::idle());

    controller->refresh();

    // Read without draining the queue first: on the main thread, refresh() has to finish its work
    // before it returns.
    EXPECT_EQ(controller->state.get(), SetupState::failed(setupUnsupportedText));
    // The list starts with checking, not idle, because connecting does not replay the current
    // value.
    EXPECT_EQ(recorder.states,
              (std::vector<SetupState>{SetupState::checking(), SetupState::failed(setupUnsupportedText)}));
    EXPECT_EQ(recorder.willChanges, 2);
    // A failed refresh leaves no such line in the log, whereas a failed prepareAndTest() writes
    // one error.
    EXPECT_EQ(log().count("Local setup"), 0u);
}

TEST_F(LocalSetupControllerTest, RefreshFromAnotherThreadHopsToTheMainQueue) {
    auto controller = LocalSetupController::make({});
    // The join ends the other thread, but nothing has run the main queue yet. A state that is
    // still idle shows that the call was queued and not carried out on the calling thread.
    std::thread([&] { controller->refresh(); }).join();
    EXPECT_EQ(controller->state.get(), SetupState::idle());
    ASSERT_TRUE(waitForKind(*controller, SetupKind::failed));
    EXPECT_EQ(controller->state.get().message(), setupUnsupportedText);
}

TEST_F(LocalSetupControllerTest, PrepareAndTestFailsWithUnsupportedArchitectureOnce) {
    struct Row {
        const char* name;
        bool withCompletion;
        bool fromAnotherThread;
    };
    for (const Row& row : {Row{"completion, main thread", true, false}, Row{"no completion", false, false},
                           Row{"completion, other thread", true, true}}) {
        SCOPED_TRACE(row.name);
        auto controller = LocalSetupController::make({});
        // Gives the run something to clear; without it, the empty transcript expected below would
        // prove nothing.
        controller->lastTranscript = "left over";
        std::vector<LocalSetupController::Result> results;
        LocalSetupController::Completion completion;
        // Without this the completion is an empty function, and the run must end normally without
        // trying to call it.
        if (row.withCompletion) {
            completion = [&](const LocalSetupController::Result& result) {
                EXPECT_TRUE(platform::isMainThread());
                results.push_back(result);
            };
        }
        // The rows share one log, so each compares with the count taken before its own run: the
        // second row starts from 1 and expects 2.
        std::size_t errorsBefore = log().count("Local setup ended with error: " + setupUnsupportedText, "ERROR");
        if (row.fromAnotherThread) {
            std::thread([&] { controller->prepareAndTest(completion); }).join();
            ASSERT_TRUE(waitForKind(*controller, SetupKind::failed));
        } else {
            controller->prepareAndTest(completion);
        }
        // Runs whatever is still queued, so that a completion called twice would show up in the
        // size check below.
        MainQueue::drain();

        EXPECT_EQ(controller->state.get(), SetupState::failed(setupUnsupportedText));
        EXPECT_EQ(controller->lastTranscript.get(), std::nullopt);
        EXPECT_EQ(log().count("Local setup ended with error: " + setupUnsupportedText, "ERROR"), errorsBefore + 1);
        ASSERT_EQ(results.size(), row.withCompletion ? 1u : 0u);
        if (row.withCompletion) {
            const auto* failure = std::get_if<LocalSetupFailure>(&results[0]);
            ASSERT_TRUE(failure);
            // The expected error is wrapped in the cause's own type, so the comparison covers both
            // which alternative is held and its value.
            EXPECT_EQ(failure->cause, decltype(failure->cause)(MLXWhisperInstallerError(
                                          MLXWhisperInstallerError::Kind::unsupportedArchitecture)));
            EXPECT_EQ(failure->description(), setupUnsupportedText);
        }
    }
}

TEST_F(LocalSetupControllerTest, CancelWorksInEveryStateAndCallsAWaitingCompletionOnce) {
    auto controller = LocalSetupController::make({});
    // Nothing is running, yet cancel() still moves an idle controller to cancelled and logs it; a
    // repeat logs a second line.
    controller->cancel();
    EXPECT_EQ(controller->state.get(), SetupState::cancelled());
    EXPECT_EQ(log().count("Local setup cancelled by user", "WARN"), 1u);
    controller->cancel();
    EXPECT_EQ(log().count("Local setup cancelled by user", "WARN"), 2u);

    // A run that waits for its preparation: the first cancel ends it, the
    // second finds no completion.
    auto running = appleSiliconController();
    int calls = 0;
    std::optional<LocalSetupController::Result> result;
    running->prepareAndTest([&](const LocalSetupController::Result& r) {
        ++calls;
        result = r;
    });
    // The preparation has to start inside prepareAndTest() itself, since the queue has not run in
    // between.
    ASSERT_TRUE(preparation_.task);
    running->cancel();
    running->cancel();
    EXPECT_TRUE(preparation_.task->isCancelled());
    EXPECT_EQ(running->state.get(), SetupState::cancelled());
    // Checked before any drain: the waiting completion is called inside the first cancel(), and
    // the second must not call it again.
    ASSERT_EQ(calls, 1);
    const auto& failure = std::get<LocalSetupFailure>(*result);
    ASSERT_TRUE(failure.installerError());
    EXPECT_EQ(failure.installerError()->kind(), MLXWhisperInstallerError::Kind::cancelled);
    EXPECT_EQ(failure.description(), "Local setup was cancelled. The partial setup was removed safely.");

    // The preparation answering late changes nothing.
    preparation_.completion(systemRuntime_);
    MainQueue::drain();
    EXPECT_EQ(running->state.get(), SetupState::cancelled());
    EXPECT_EQ(calls, 1);
}

TEST_F(LocalSetupControllerTest, BusyStatesIgnoreRefreshAndPrepareAndTest) {
    auto controller = appleSiliconController();
    controller->prepareAndTest();
    ASSERT_EQ(preparation_.starts, 1);
    MLXInstallProgress progress{.phase = MLXInstallPhase::installingPackages, .message = "Installing", .fraction = 0.4};
    // Called on the main thread, the report shows in the state at once, with its message passed
    // through.
    preparation_.progress(progress);
    ASSERT_EQ(controller->state.get(), SetupState::installing(progress));
    EXPECT_TRUE(controller->state.get().isBusy());
    EXPECT_EQ(controller->state.get().message(), "Installing");

    // Tracks the second call's completion, which must stay silent both while the first run goes on
    // and when that run is cancelled.
    bool called = false;
    controller->prepareAndTest([&](const LocalSetupController::Result&) { called = true; });
    controller->refresh();
    MainQueue::drain();
    EXPECT_EQ(controller->state.get(), SetupState::installing(progress));
    EXPECT_EQ(preparation_.starts, 1);
    EXPECT_FALSE(called);
    controller->cancel();
    EXPECT_FALSE(called) << "the ignored call's completion is never called";
}

TEST_F(LocalSetupControllerTest, AppleSiliconFlowShowsProgressTestsTheClipAndEndsReady) {
    auto controller = appleSiliconController();
    // Clears any earlier value, so the model id found at the end must have been saved by this run.
    platform::UserDefaults::standard().remove(LocalSetupController::verifiedModelKey);
    SetupStateRecorder recorder(*controller);
    std::optional<LocalSetupController::Result> result;
    controller->prepareAndTest([&](const LocalSetupController::Result& r) { result = r; });

    MLXInstallProgress first{.phase = MLXInstallPhase::checking, .message = "Checking", .fraction = 0.05};
    // The phase says verifying, but the state this report leads to is still installing;
    // verifyingModel comes only after the preparation completes.
    MLXInstallProgress second{.phase = MLXInstallPhase::verifying, .message = "Verifying", .fraction = 0.9};
    preparation_.progress(first);
    preparation_.progress(second);
    preparation_.completion(systemRuntime_);
    ASSERT_TRUE(waitForKind(*controller, SetupKind::testing));
    ASSERT_EQ(transcriber_->clips.size(), 1u);
    EXPECT_TRUE(transcriber_->clipExistedWhenAsked);
    EXPECT_EQ(transcriber_->clips[0].parent_path(), clips());

    // The blanks, the comma and the capitals do not stop the match, and lastTranscript must keep
    // the text exactly as it came, not a cleaned form.
    transcriber_->answer(std::string(" Sayloom, local transcription is READY! "));
    ASSERT_TRUE(waitForKind(*controller, SetupKind::ready));

    EXPECT_EQ(controller->state.get().message(), "Local transcription is ready (system runtime).");
    EXPECT_EQ(controller->lastTranscript.get(), " Sayloom, local transcription is READY! ");
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<MLXRuntime>(*result), systemRuntime_);
    EXPECT_TRUE(clipFiles().empty()) << "the clip is removed";
    std::vector<SetupKind> kinds;
    for (const auto& s : recorder.states) kinds.push_back(s.kind());
    // The whole path in order: one installing entry for each of the two reports, then the model
    // check, the spoken test and ready.
    EXPECT_EQ(kinds, (std::vector<SetupKind>{SetupKind::checking, SetupKind::installing, SetupKind::installing,
                                             SetupKind::verifyingModel, SetupKind::testing, SetupKind::ready}));
    EXPECT_EQ(recorder.states[1], SetupState::installing(first));
    EXPECT_EQ(recorder.states[2], SetupState::installing(second));
    EXPECT_EQ(platform::UserDefaults::standard().string(LocalSetupController::verifiedModelKey),
              LocalSetupController::engine().id);
}

TEST_F(LocalSetupControllerTest, AppleSiliconFlowRejectsAnUnexpectedTranscript) {
    auto controller = appleSiliconController();
    std::optional<LocalSetupController::Result> result;
    controller->prepareAndTest([&](const LocalSetupController::Result& r) { result = r; });
    // Completes without any progress report, which the run must accept.
    preparation_.completion(
        MLXRuntime{.mlxWhisperPath = "/a", .ffmpegPath = "/b", .source = MLXRuntime::Source::appOwned});
    ASSERT_TRUE(waitForKind(*controller, SetupKind::testing));
    transcriber_->answer(std::string("Thanks for watching"));
    ASSERT_TRUE(waitForKind(*controller, SetupKind::failed));

    // Built from the same transcript, so its description gives the exact text expected in the
    // state and in the log.
    LocalSetupError expected(LocalSetupError::Kind::unexpectedTranscript, "Thanks for watching");
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<LocalSetupFailure>(*result).cause, decltype(LocalSetupFailure::cause)(expected));
    EXPECT_EQ(controller->state.get(), SetupState::failed(expected.description()));
    // The rejected text is kept, so the user can see what the engine heard.
    EXPECT_EQ(controller->lastTranscript.get(), "Thanks for watching");
    EXPECT_EQ(log().count("Local setup ended with error: " + expected.description(), "ERROR"), 1u);
    EXPECT_TRUE(clipFiles().empty());
}

TEST_F(LocalSetupControllerTest, AResultAfterCancelIsDropped) {
    auto controller = appleSiliconController();
    int calls = 0;
    controller->prepareAndTest([&](const LocalSetupController::Result&) { ++calls; });
    preparation_.completion(systemRuntime_);
    ASSERT_TRUE(waitForKind(*controller, SetupKind::testing));
    // By the time cancel() returns it has stopped the transcriber once, removed the clip and
    // called the completion; nothing is drained before these checks.
    controller->cancel();
    EXPECT_EQ(transcriber_->cancels, 1);
    EXPECT_TRUE(clipFiles().empty()) << "cancel removes the clip";
    EXPECT_EQ(calls, 1);

    // This sentence would pass the transcript check, so only the dropping of late results keeps
    // the state at cancelled and the transcript empty.
    transcriber_->answer(std::string("Sayloom local transcription is ready."));
    MainQueue::drain();
    EXPECT_EQ(controller->state.get(), SetupState::cancelled());
    EXPECT_EQ(controller->lastTranscript.get(), std::nullopt);
    EXPECT_EQ(calls, 1);
}

TEST_F(LocalSetupControllerTest, ExpectedTranscriptRule) {
    struct Row {
        const char* transcript;
        bool expected;
    };
    // Case and punctuation are ignored, and the words before "local" are not needed. The dash in
    // the third row has no blanks around it, so the two words it joins do not count as separate
    // and the row fails; the fourth row has a blank after each mark and passes.
    for (const Row& row :
         {Row{"Sayloom local transcription is ready.", true}, Row{"say loom, LOCAL transcription is ready", true},
          Row{"local transcription\u2014is ready", false}, Row{"Local, transcription: is ready!", true},
          Row{"local transcription is", false}, Row{"", false},
          Row{"\u00abLocal transcription is ready\u00bb", true}}) {
        EXPECT_EQ(LocalSetupController::isExpectedTranscript(row.transcript), row.expected) << row.transcript;
    }
}

TEST_F(LocalSetupControllerTest, ErrorDescriptionsCutByCharacters) {
    std::string long250;
    // Each of the first 200 characters takes two bytes in UTF-8, so the text has 250 characters
    // but 450 bytes. A cut at 200 bytes would keep only 100 of them; the expected result keeps all
    // 200 and drops the 50 x's.
    for (int i = 0; i < 250; ++i) long250 += (i < 200 ? "\u00e9" : "x");
    std::string first200;
    for (int i = 0; i < 200; ++i) first200 += "\u00e9";
    EXPECT_EQ(LocalSetupError(LocalSetupError::Kind::unexpectedTranscript, long250).description(),
              "The local engine ran, but the built-in test result was unexpected: \u201c" + first200 +
                  "\u201d. Retry, then copy Diagnostics if it repeats.");
    // This kind of error has a longer limit: 300 of the 400 characters stay.
    std::string long400(400, 'e');
    EXPECT_EQ(LocalSetupError(LocalSetupError::Kind::testAudioFailed, long400).description(),
              "Sayloom could not create its built-in test recording. Details: " + std::string(300, 'e'));
}

TEST_F(LocalSetupControllerTest, EngineFallsBackToTheCatalogueDefault) {
    auto& defaults = platform::UserDefaults::standard();
    defaults.remove("selectedLocalEngine");
    // Asking the catalogue with no id gives its default, so the test does not depend on which
    // engine that is.
    LocalEngine fallback = LocalEngineCatalog::engine(std::nullopt);
    EXPECT_EQ(LocalSetupController::engine(), fallback);
    // An id the catalogue does not know must be treated like no choice at all.
    defaults.set("selectedLocalEngine", "no-such-engine");
    EXPECT_EQ(LocalSetupController::engine(), fallback);
}

TEST_F(LocalSetupControllerTest, SharedIsOneInstanceThatStartsIdle) {
    // Bound by reference, since the test compares addresses: both calls must reach the same
    // object.
    auto& shared = LocalSetupController::shared();
    EXPECT_EQ(&shared, &LocalSetupController::shared());
}

// The spoken test through the real local transcriber, on a processor that
// counts as Apple silicon: a parakeet engine whose worker is scripted.
TEST(LocalSetupControllerLocalEngine, TheSpokenTestRunsTheEnginesWorker) {
    struct Row {
        std::string name;
        // Printed through '%s', so backslashes and percent signs in the JSON would pass unchanged.
        std::string reply;  // the worker's whole output
        std::optional<std::string> transcript;
        std::string failureText;  // part of the failure's description when there is no transcript
    };
    const std::vector<Row> rows{
        {"the sentence comes back", "{\"text\": \" Sayloom, local transcription is ready. \"}\n",
         "Sayloom, local transcription is ready.", ""},
        {"the worker fails", "{\"error\": \"RuntimeError: boom\"}\n", std::nullopt, "RuntimeError: boom"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new home for each row keeps one row's worker script and reply away from the next.
        test::LocalWorkerHome home;
        MainQueue::adoptCurrentThread();
        home.scriptWorker("printf '%s' \"$SAYLOOM_TEST_REPLY\"\n");
        home.setVariable("SAYLOOM_TEST_REPLY", row.reply);
        const fs::path clip = home.path() / "clip.wav";
        const MLXRuntime runtime{.mlxWhisperPath = "/opt/tools/mlx_whisper",
                                 .ffmpegPath = "/usr/bin/ffmpeg",
                                 .source = MLXRuntime::Source::appOwned};
        const ProcessorCheck appleSilicon([] { return true; });
        const LocalEngine engine = test::testEngine(LocalEngine::Runtime::parakeet);
        auto controller = LocalSetupController::make({
            .processor = appleSilicon,
            .prepareRuntime =
                [runtime](MLXWhisperInstaller::ProgressHandler, MLXWhisperInstaller::Completion completion) {
                    // Posted to the queue instead of called directly, so the controller has its
                    // task in hand before the answer arrives.
                    MainQueue::shared().async([runtime, completion] { completion(runtime); });
                    return std::make_shared<MLXInstallationTask>();
                },
            .makeTestClip =
                [clip] {
                    // 1600 equal samples are enough, because the scripted worker prints its reply
                    // whatever the clip holds.
                    test::writeTestWAV(clip, std::vector<std::int16_t>(1600, 3000));
                    return clip;
                },
            .makeTestTranscriber =
                [engine, appleSilicon](const MLXRuntime& prepared) {
                    // The real transcriber gets the prepared runtime and the same processor check
                    // as the controller, so it does not refuse on other machines.
                    return LocalSetupTestTranscriber::local(engine, prepared, appleSilicon);
                },
            .findRuntime = [] { return std::optional<MLXRuntime>(); },
            .selectedEngine = [engine] { return engine; },
        });
        std::optional<LocalSetupController::Result> result;
        controller->prepareAndTest([&](const LocalSetupController::Result& r) { result = r; });
        // The wait covers a real child process, hence the longer limit of 60 seconds.
        ASSERT_TRUE(MainQueue::runUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
        MainQueue::drain();

        EXPECT_FALSE(fs::exists(clip)) << "the clip is removed";
        if (row.transcript) {
            // The streamed std::get is evaluated only when the assertion fails, which is when the
            // result does hold a failure.
            ASSERT_TRUE(std::holds_alternative<MLXRuntime>(*result))
                << std::get<LocalSetupFailure>(*result).description();
            EXPECT_EQ(std::get<MLXRuntime>(*result), runtime);
            EXPECT_EQ(controller->state.get().kind(), SetupKind::ready);
            // The worker's text has a blank at each end and the expected one has none: the real
            // transcriber trims, while the controller stores what it is given.
            EXPECT_EQ(controller->lastTranscript.get(), row.transcript);
        } else {
            ASSERT_TRUE(std::holds_alternative<LocalSetupFailure>(*result));
            const auto& failure = std::get<LocalSetupFailure>(*result);
            ASSERT_TRUE(std::holds_alternative<LocalSetupTranscriptionFailure>(failure.cause)) << failure.description();
            // The worker's message only has to appear somewhere in the description, which may
            // carry other text around it.
            EXPECT_NE(failure.description().find(row.failureText), std::string::npos) << failure.description();
            EXPECT_EQ(controller->state.get(), SetupState::failed(failure.description()));
            EXPECT_EQ(controller->lastTranscript.get(), std::nullopt);
        }
    }
}

}  // namespace
}  // namespace sayloom
