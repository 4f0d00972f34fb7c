/*
 * Drives a local transcriber through its two routes: a worker script for Parakeet engines and an
 * mlx_whisper program for Whisper engines. Each test starts a transcription on a temporary home
 * and pumps the main queue until the completion arrives. It then checks the result, the log, the
 * process slot and that no working folder is left. On the Whisper route, a processor check forced
 * to true and a small shell script in place of the program let each test choose the child's
 * output, exit code and response to signals. The last tests check segment parsing and error texts
 * without any process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Audio/PrivateTemporaryFolder.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/DispatchQueue.hpp"
#include "Local/LocalMLXTranscriber.hpp"
#include "Local/MLXWhisperInstaller.hpp"
#include "Local/MLXWorkerProcess.hpp"
#include "LocalWorkerFixture.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::MainQueue;
using TranscriberKind = MLXTranscriberError::Kind;

// Without this override, a Whisper engine is refused on a machine that is not Apple Silicon before
// any child starts.
const ProcessorCheck transcriberTestAppleSilicon([] { return true; });

class LocalMLXTranscriberTest : public ::testing::Test {
protected:
    // The test thread has to be the main queue's thread, or the pumping in the helper below would
    // not run the work queued there.
    void SetUp() override { MainQueue::adoptCurrentThread(); }

    // Runs one transcription to its completion, pumping the main queue for
    // the runtime preparation.
    TranscriptionResult transcribeAndWait(const std::shared_ptr<LocalMLXTranscriber>& transcriber, const fs::path& file,
                                          TranscriptionOptions options = {}) {
        // The completion may run on another thread, or after the wait has given up. It therefore
        // owns shared copies of this state instead of pointing into this stack frame.
        auto outcome = std::make_shared<std::optional<TranscriptionResult>>();
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto lock = std::make_shared<std::mutex>();
        transcriber->transcribe(file, options, [outcome, calls, lock](TranscriptionResult result) {
            std::lock_guard guard(*lock);
            // A second completion would overwrite the outcome without a trace, so the calls are
            // counted and checked for exactly one.
            ++*calls;
            *outcome = std::move(result);
        });
        // An EXPECT is used because this method returns a value, and the ASSERT macros only work
        // in functions that return void.
        EXPECT_TRUE(MainQueue::runUntil(
            [&] {
                // The lock is held only for each look at the outcome, so the completion can take
                // it between two looks.
                std::lock_guard guard(*lock);
                return outcome->has_value();
            },
            60s));
        // Runs what is still queued before the count is read, so that a duplicate completion
        // waiting there is noticed.
        MainQueue::drain();
        EXPECT_EQ(calls->load(), 1);
        std::lock_guard guard(*lock);
        // After a timeout the caller gets a success with a marker text, which fails both the tests
        // that expect an error and those that expect certain words.
        return outcome->value_or(TranscriptionResult::success("<no completion>"));
    }

    // The working folders left in the private temporary folder.
    static std::vector<std::string> workingFolders() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(PrivateTemporaryFolder::path())) {
            auto name = entry.path().filename().string();
            // rfind with position 0 tests for a prefix. Other entries in the shared temporary
            // folder are ignored, so only the transcriber's own leftovers count.
            if (name.rfind("mlx_whisper_", 0) == 0 || name.rfind("sl_local_", 0) == 0) names.push_back(name);
        }
        return names;
    }

    test::LocalWorkerHome home_;
};

// --- on this machine ----------------------------------------------------------------

TEST_F(LocalMLXTranscriberTest, AWhisperEngineGetsThePreparationsErrorWithNoChildAndNoFolder) {
    // No processor check is passed in, so the default one decides; the error expected below needs
    // a machine that is not Apple Silicon.
    auto transcriber = LocalMLXTranscriber::make(test::testEngine());
    EXPECT_EQ(home_.log().count(
                  "LocalMLXTranscriber initialized model=org/test-model mlx=" + transcriber->mlxWhisperPath().string() +
                      " ffmpeg=/usr/bin/ffmpeg device=gpu "
                      "timeout=300s",
                  "INFO"),
              1u);
    // This recording is never created. The preparation fails before the input is looked at, which
    // is also why no "input=" line may appear.
    auto result = transcribeAndWait(transcriber, home_.path() / "take.m4a", {.speedUp = true});
    // The installer's own error type has to reach the caller unchanged, not wrapped in a
    // transcriber error.
    ASSERT_TRUE(result.errorAs<MLXWhisperInstallerError>());
    EXPECT_EQ(result.errorAs<MLXWhisperInstallerError>()->kind(),
              MLXWhisperInstallerError::Kind::unsupportedArchitecture);
    EXPECT_EQ(result.errorDescription(), "Local transcription requires an Apple Silicon Mac. Choose Cloud instead.");
    EXPECT_EQ(transcriber->runningProcessID(), std::nullopt);
    EXPECT_TRUE(workingFolders().empty());
    EXPECT_EQ(home_.log().count("LocalMLXTranscriber ignores speedUp: the local route never time-compresses. "
                                "Transcribing the recording as captured.",
                                "WARN"),
              1u);
    EXPECT_EQ(home_.log().count("LocalMLXTranscriber input="), 0u);

    // Warming up starts nothing either.
    transcriber->warmup();
    // Warming up reports nothing through a completion, so the test waits for a second failure line
    // in the log, for at most 30 seconds.
    MainQueue::runUntil([&] { return home_.log().count("MLX setup failed") == 2; }, 30s);
    EXPECT_EQ(transcriber->runningProcessID(), std::nullopt);
    EXPECT_EQ(home_.log().count("warming up"), 0u);
}

TEST_F(LocalMLXTranscriberTest, AParakeetEngineRunsTheWorkerOnceOnASpokenTake) {
    // The speech is synthesized as WAV and then encoded as AAC, so the transcriber has to convert
    // a compressed recording before the worker can use it.
    const fs::path wav = home_.path() / "spoken.wav";
    const fs::path take = home_.path() / "take.m4a";
    auto env = AppEnvironment::current()->environment();
    // Making the recording is a precondition, so a missing or failing tool ends the test here and
    // is not mistaken for a transcription failure.
    ASSERT_TRUE(platform::ChildProcess::runToEnd({.program = "/usr/bin/espeak-ng",
                                                  .arguments = {"-w", wav.string(), "Hello from the test."},
                                                  .environment = env},
                                                 {.timeLimit = 60s})
                    .exit.succeeded());
    ASSERT_TRUE(platform::ChildProcess::runToEnd(
                    {.program = "/usr/bin/ffmpeg",
                     .arguments = {"-v", "error", "-i", wav.string(), "-c:a", "aac", take.string()},
                     .environment = env},
                    {.timeLimit = 60s})
                    .exit.succeeded());

    auto transcriber = LocalMLXTranscriber::make(test::testEngine(LocalEngine::Runtime::parakeet));
    auto result = transcribeAndWait(transcriber, take);
    ASSERT_TRUE(result.succeeded()) << result.errorDescription();
    // The stand-in decoder echoes the 16 kHz float samples it was handed: a
    // second and more of speech, at a level well above silence.
    const std::string& text = result.text();
    ASSERT_EQ(text.rfind("parakeet samples=", 0), 0u) << text;
    // 17 is the length of "parakeet samples=", so the number starts there, and stol stops at the
    // blank after it. At 16 kHz, more than 16000 samples is more than one second.
    EXPECT_GT(std::stol(text.substr(17)), 16000);
    EXPECT_NE(text.find(" dtype=float32 repo=org/test-model"), std::string::npos) << text;
    // A level of zero would mean that the conversion delivered silence of the right length.
    EXPECT_EQ(text.find("rms=0.0000"), std::string::npos) << text;
    EXPECT_EQ(home_.log().count("LocalMLXTranscriber succeeded via worker engine=test-engine runtime=parakeet latency=",
                                "INFO"),
              1u);
    EXPECT_TRUE(workingFolders().empty());
    EXPECT_EQ(transcriber->runningProcessID(), std::nullopt);
    // The script the worker runs from is written to the support folder and must match the text
    // built into the program.
    EXPECT_EQ(test::readFile(home_.support() / "local_worker.py"), std::string(MLXWorkerProcess::workerSource));
}

TEST_F(LocalMLXTranscriberTest, OneShotFailuresEndWithTheirErrorAndLeaveNoFolder) {
    const fs::path clip = home_.path() / "clip.wav";
    // 1600 samples at 16 kHz are a tenth of a second, enough for a valid input because the replies
    // here do not depend on the sound.
    test::writeTestWAV(clip, std::vector<std::int16_t>(1600, 3000));
    const fs::path notAudio = home_.path() / "notes.m4a";
    test::writeFile(notAudio, "not audio at all");
    // The reply travels in an environment variable and is printed with %s, so the shell leaves its
    // quotes, percent signs and backslashes alone.
    const std::string worker = "printf '%s' \"$SAYLOOM_TEST_REPLY\"\n";
    struct Row {
        std::string name;
        fs::path input;
        std::optional<std::string> scriptedReply;  // a scripted worker's whole output, else the real script
        std::string failImport;
        // An empty kind means that the JSON parser's own exception is expected to reach the
        // caller.
        std::optional<TranscriberKind> kind;  // nothing: an error of the JSON reader
        std::string detailsOrText;
    };
    // A worker that dies before writing leaves empty output, which ends as a parse error like
    // "noise" does. An array is valid JSON but holds no text, so it counts as no output. When a
    // reply has both keys, the error wins.
    const std::vector<Row> rows{
        {"conversion fails", notAudio, std::nullopt, "", TranscriberKind::subprocessFailed, "ffmpeg conversion failed"},
        {"worker crashes before writing", clip, std::nullopt, "1", std::nullopt, ""},
        {"worker error", clip, "{\"error\": \"RuntimeError: boom\"}\n", "", TranscriberKind::subprocessFailed,
         "RuntimeError: boom"},
        {"error wins over text", clip, "{\"error\": \"E: x\", \"text\": \"hi\"}\n", "",
         TranscriberKind::subprocessFailed, "E: x"},
        {"an array", clip, "[1]\n", "", TranscriberKind::noOutput, ""},
        {"blank text", clip, "{\"text\": \"  \\n \"}\n", "", TranscriberKind::noOutput, ""},
        {"not JSON", clip, "noise\n", "", std::nullopt, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Nothing in this loop puts the real script back, so the rows that need it have to come
        // before the scripted ones.
        if (row.scriptedReply) {
            home_.scriptWorker(worker);
            home_.setVariable("SAYLOOM_TEST_REPLY", *row.scriptedReply);
        }
        // Set on every pass, because the "1" from the crash row would otherwise stay in force for
        // the rows after it.
        home_.setVariable("SAYLOOM_STUB_FAIL_IMPORT", row.failImport);
        auto transcriber = LocalMLXTranscriber::make(test::testEngine(LocalEngine::Runtime::parakeet));
        // The log grows over the rows, so the check below looks for exactly one more line than
        // before.
        const auto linesBefore = home_.log().count("LocalMLXTranscriber worker path failed engine=test-engine: ");
        auto result = transcribeAndWait(transcriber, row.input);
        ASSERT_FALSE(result.succeeded());
        if (row.kind) {
            ASSERT_TRUE(result.errorAs<MLXTranscriberError>()) << result.errorDescription();
            EXPECT_EQ(result.errorAs<MLXTranscriberError>()->kind(), *row.kind);
            EXPECT_EQ(result.errorAs<MLXTranscriberError>()->details(), row.detailsOrText);
        } else {
            EXPECT_TRUE(result.errorAs<nlohmann::json::parse_error>()) << result.errorDescription();
        }
        EXPECT_EQ(home_.log().count("LocalMLXTranscriber worker path failed engine=test-engine: "), linesBefore + 1);
        // At least one and not exactly one, because the array row and the blank row fail with the
        // same description and leave the same line twice.
        EXPECT_GE(
            home_.log().count("LocalMLXTranscriber worker path failed engine=test-engine: " + result.errorDescription(),
                              "ERROR"),
            1u);
        EXPECT_TRUE(workingFolders().empty());
    }
}

TEST_F(LocalMLXTranscriberTest, TheWorkersLastNonEmptyLineIsItsAnswer) {
    // The output holds a progress word, an earlier reply, the real reply and two empty lines. Only
    // the last line with content is parsed. Its outer blanks are trimmed, while the two blanks
    // between the words stay.
    home_.scriptWorker("printf 'loading\\n{\"text\": \"early\"}\\n{\"text\": \" Last  words. \"}\\n\\n\\n'\n");
    test::writeTestWAV(home_.path() / "clip.wav", std::vector<std::int16_t>(1600, 3000));
    auto transcriber = LocalMLXTranscriber::make(test::testEngine(LocalEngine::Runtime::parakeet));
    auto result = transcribeAndWait(transcriber, home_.path() / "clip.wav");
    EXPECT_EQ(result.text(), "Last  words.");
}

TEST_F(LocalMLXTranscriberTest, WithoutAnInterpreterTheOneShotRouteSaysTheEngineIsNotReady) {
    // The interpreter is looked for before the recording: the clip is never written, yet the error
    // is about the engine.
    fs::remove(home_.runtimeFolder() / "bin" / "python3");
    auto transcriber = LocalMLXTranscriber::make(test::testEngine(LocalEngine::Runtime::parakeet));
    auto result = transcribeAndWait(transcriber, home_.path() / "clip.wav");
    ASSERT_TRUE(result.errorAs<MLXTranscriberError>());
    EXPECT_EQ(result.errorDescription(),
              "The local transcription engine is not ready. Open Settings \u2192 Service and run Local Setup.");
    // This failure comes before the worker route begins, so that route's failure line must not
    // appear.
    EXPECT_EQ(home_.log().count("worker path failed"), 0u);
}

// --- with the processor check forced on, against a scripted mlx_whisper -----------------

class ScriptedMLXWhisperTest : public LocalMLXTranscriberTest {
protected:
    void SetUp() override {
        // The override hides the base version, which has to run first to adopt the main thread.
        LocalMLXTranscriberTest::SetUp();
        // The program itself stays the same and hands over to whatever script the test has
        // written. Using exec keeps the process id, so a signal sent to the child reaches the
        // scenario's shell and not a wrapper around it.
        test::writeFile(tool(), "#!/bin/sh\nexec /bin/sh \"$HOME/mlx_scenario.sh\" \"$@\"\n");
        // The file has to be executable, since the transcriber starts it as a program.
        fs::permissions(tool(), fs::perms::owner_all);
        // One second of sound: 16000 samples at 16 kHz.
        test::writeTestWAV(clip(), std::vector<std::int16_t>(16000, 3000));
    }

    fs::path tool() const { return home_.path() / "tools" / "mlx_whisper"; }
    fs::path clip() const { return home_.path() / "clip.wav"; }
    // Has to be called before the transcription starts, because the program reads the script when
    // it is launched.
    void scenario(const std::string& text) { test::writeFile(home_.path() / "mlx_scenario.sh", text); }

    // The limit is how long the child may run, and the grace is how long it then has to end by
    // itself before it is killed. The defaults are long enough not to interfere with scripts that
    // finish at once.
    std::shared_ptr<LocalMLXTranscriber> make(std::chrono::duration<double> limit = 60s,
                                              std::chrono::steady_clock::duration grace = 5s) {
        return LocalMLXTranscriber::make(test::testEngine(), {.mlxWhisperPath = tool(),
                                                              .transcriptionTimeout = limit,
                                                              .terminationGrace = grace,
                                                              .processor = transcriberTestAppleSilicon});
    }
};

TEST_F(ScriptedMLXWhisperTest, TheProgramGetsItsArgumentsAndFindsTheChosenFFmpegFirst) {
    // The ninth argument is the output folder: the recording is first, the model flag and value
    // are second and third, language fourth and fifth, format sixth and seventh, and the folder
    // flag eighth. The scenarios below write to $9 for the same reason, so a change in the
    // argument order breaks them too.
    scenario(
        "printf '%s|' \"$@\" > \"$HOME/args.txt\"\nprintf '%s %s' \"$MLX_DEFAULT_DEVICE\" \"$PATH\" > "
        "\"$HOME/env.txt\"\nprintf 'hello' > \"$9/clip.txt\"\n");
    auto transcriber = make();
    auto result = transcribeAndWait(transcriber, clip());
    ASSERT_TRUE(result.succeeded()) << result.errorDescription();
    EXPECT_EQ(result.text(), "hello");
    const std::string args = test::readFile(home_.path() / "args.txt");
    // The folder's name differs from run to run, so it is cut out of the recorded arguments. 13 is
    // the length of "--output-dir|", which is skipped at the start and taken off the length.
    const std::string folder =
        args.substr(args.find("--output-dir|") + 13, args.find("|--condition") - args.find("--output-dir|") - 13);
    EXPECT_EQ(args, clip().string() + "|--model|org/test-model|--language|en|--output-format|txt|--output-dir|" +
                        folder + "|--condition-on-previous-text|False|--compression-ratio-threshold|2.4|");
    EXPECT_EQ(fs::path(folder).parent_path(), PrivateTemporaryFolder::path());
    EXPECT_EQ(fs::path(folder).filename().string().rfind("mlx_whisper_", 0), 0u);
    // The folder existed while the program wrote into it, and it has to be gone once the result is
    // delivered.
    EXPECT_FALSE(fs::exists(folder));
    const std::string inheritedPath = AppEnvironment::current()->value("PATH").value_or("");
    // The chosen ffmpeg's folder comes first, then the program's own, then the inherited path. A
    // different ffmpeg further along therefore cannot be picked up instead.
    EXPECT_EQ(test::readFile(home_.path() / "env.txt"),
              "gpu /usr/bin:" + tool().parent_path().string() + ":" + inheritedPath);
    // 32044 bytes are a 44-byte WAV header plus 16000 samples of two bytes each.
    EXPECT_EQ(home_.log().count("LocalMLXTranscriber input=clip.wav bytes=32044 duration=1.00s model=org/test-model "
                                "device=gpu",
                                "INFO"),
              1u);
    EXPECT_EQ(home_.log().count("LocalMLXTranscriber succeeded model=org/test-model device=gpu inputDuration=1.00s "
                                "latency="),
              1u);
}

TEST_F(ScriptedMLXWhisperTest, AnInputWhoseDurationCannotBeReadIsStillTranscribed) {
    // The text file is not named after the recording, and it is still found.
    scenario("printf 'words' > \"$9/a.txt\"\n");
    test::writeFile(home_.path() / "odd.m4a", "not audio");
    auto result = transcribeAndWait(make(), home_.path() / "odd.m4a");
    EXPECT_EQ(result.text(), "words");
    // An unreadable duration is only a warning: it is logged as 0.00s and the run goes on. The 9
    // bytes are the length of "not audio".
    EXPECT_EQ(home_.log().count("Could not read audio duration: ", "WARN"), 1u);
    EXPECT_EQ(home_.log().count("LocalMLXTranscriber input=odd.m4a bytes=9 duration=0.00s", "INFO"), 1u);
}

TEST_F(ScriptedMLXWhisperTest, EachWayARunEndsHasItsOutcome) {
    // A hundred characters longer than the 2000 that the error keeps, so the cut shows.
    const std::string longError(2100, 'e');
    struct Row {
        std::string name;
        std::string script;
        // When a text is given the run has to succeed, and the kind and details below are not
        // looked at.
        std::optional<std::string> text;
        TranscriberKind kind = TranscriberKind::noOutput;
        std::string details = {};
        std::string logLine = {};
    };
    // A line break becomes a blank, and three blanks shrink to two, so long runs are shortened but
    // not reduced to one. A blank text file makes the transcriber fall back to the bracketed lines
    // of standard output. On failure, ffmpeg alone is not enough to report it missing; the "No
    // such file" wording has to be there too. Connection and timeout messages match in any letter
    // case. The long error is trimmed of blanks and line ends before it is cut.
    const std::vector<Row> rows{
        {"a text file with breaks and runs of blanks", "printf '  one\\ntwo   three\\n\\n' > \"$9/out.txt\"\n",
         "one two  three"},
        {"an upper-case extension", "printf 'shout' > \"$9/OUT.TXT\"\n", "shout"},
        {"repetitions are removed", "printf 'Thank you. Thank you. Thank you.' > \"$9/a.txt\"\n", "Thank you."},
        {"an empty text file falls back to the output's segments",
         "printf ' \\n' > \"$9/a.txt\"\nprintf '[00:00.000 --> 00:01.000]  Hi there\\nnoise\\n\\t[00:01.000 --> "
         "00:02.000] again \\n'\n",
         "Hi there again", TranscriberKind::noOutput, "", "LocalMLXTranscriber: txt file was empty"},
        {"nothing at all", "printf 'no brackets\\n'\necho 'some\nwarning' >&2\n", std::nullopt,
         TranscriberKind::noOutput, "", "LocalMLXTranscriber produced no output; stderr=some warning"},
        {"ffmpeg missing", "echo 'Error: ffmpeg: No such file or directory' >&2\nexit 1\n", std::nullopt,
         TranscriberKind::ffmpegNotFound, ""},
        {"ffmpeg named alone", "echo 'ffmpeg crashed' >&2\nexit 1\n", std::nullopt, TranscriberKind::subprocessFailed,
         "ffmpeg crashed"},
        {"a connection", "echo 'Connection RESET by peer' >&2\nexit 1\n", std::nullopt,
         TranscriberKind::modelDownloadFailed, "Connection RESET by peer"},
        {"timed out", "echo 'read Timed Out' >&2\nexit 1\n", std::nullopt, TranscriberKind::modelDownloadFailed,
         "read Timed Out"},
        {"a long error", "printf '\\n  %s\\r\\n' '" + longError + "' >&2\nexit 7\n", std::nullopt,
         TranscriberKind::subprocessFailed, longError.substr(0, 2000),
         "LocalMLXTranscriber subprocess exit=7 latency="},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        scenario(row.script);
        auto result = transcribeAndWait(make(), clip());
        if (row.text) {
            ASSERT_TRUE(result.succeeded()) << result.errorDescription();
            EXPECT_EQ(result.text(), *row.text);
        } else {
            ASSERT_TRUE(result.errorAs<MLXTranscriberError>()) << result.errorDescription();
            EXPECT_EQ(result.errorAs<MLXTranscriberError>()->kind(), row.kind);
            EXPECT_EQ(result.errorAs<MLXTranscriberError>()->details(), row.details);
        }
        if (!row.logLine.empty()) {
            // The log is shared by all rows, so this asks only that the line has appeared.
            EXPECT_GE(home_.log().count(row.logLine), 1u);
        }
        EXPECT_TRUE(workingFolders().empty());
    }
}

TEST_F(ScriptedMLXWhisperTest, TheTimeLimitStopsTheChildAndAChildThatIgnoresItIsKilled) {
    // In the first script sleep replaces the shell and ends on the terminate signal. In the second
    // the shell ignores that signal, and its sleep inherits this, so only the kill after the grace
    // period ends the run early.
    for (const std::string& script : {std::string("exec sleep 30\n"), std::string("trap '' TERM\nsleep 30\n")}) {
        SCOPED_TRACE(script);
        scenario(script);
        // A one-second limit and a 200 ms grace keep the test short, and both lie far below the 30
        // seconds of sleep. A run that ended by itself would be plain to see.
        auto result = transcribeAndWait(make(1s, 200ms), clip());
        ASSERT_TRUE(result.errorAs<MLXTranscriberError>()) << result.errorDescription();
        EXPECT_EQ(result.errorAs<MLXTranscriberError>()->kind(), TranscriberKind::timedOut);
        EXPECT_GE(result.errorAs<MLXTranscriberError>()->seconds(), 1.0);
        EXPECT_EQ(result.errorDescription().rfind("Local transcription did not finish within ", 0), 0u);
        // The log carries over from the first script to the second, so the expected count is one
        // and then two. This relies on the order of the list above.
        EXPECT_EQ(home_.log().count("LocalMLXTranscriber timed out after 1s; terminating", "ERROR"),
                  script.starts_with("exec") ? 1u : 2u);
        EXPECT_TRUE(workingFolders().empty());
    }
}

TEST_F(ScriptedMLXWhisperTest, CancelStopsTheRunningChild) {
    // The marker file shows that the child is really running, so the cancel below hits a live
    // process and not one still being prepared. With exec the signal reaches sleep directly.
    scenario("echo started > \"$HOME/started\"\nexec sleep 30\n");
    auto transcriber = make();
    // Shared with the completion for the same reason as in the helper: it may run on another
    // thread or after this test has given up.
    auto outcome = std::make_shared<std::optional<TranscriptionResult>>();
    auto lock = std::make_shared<std::mutex>();
    transcriber->transcribe(clip(), {}, [outcome, lock](TranscriptionResult result) {
        std::lock_guard guard(*lock);
        *outcome = std::move(result);
    });
    ASSERT_TRUE(MainQueue::runUntil([&] { return fs::exists(home_.path() / "started"); }, 30s));
    EXPECT_TRUE(transcriber->runningProcessID().has_value());
    transcriber->cancel();
    // The slot is empty as soon as cancel returns, before the completion has been waited for.
    EXPECT_EQ(transcriber->runningProcessID(), std::nullopt);
    ASSERT_TRUE(MainQueue::runUntil(
        [&] {
            std::lock_guard guard(*lock);
            return outcome->has_value();
        },
        30s));
    // Taken only after the pumping has ended, because the completion needs the same mutex to store
    // its result.
    std::lock_guard guard(*lock);
    ASSERT_TRUE((*outcome)->errorAs<MLXTranscriberError>());
    // Cancelling has no kind of its own. The child ends on SIGTERM, which is signal 15, and this
    // is reported as a failed subprocess with that number as its exit code.
    EXPECT_EQ((*outcome)->errorAs<MLXTranscriberError>()->kind(), TranscriberKind::subprocessFailed);
    EXPECT_EQ((*outcome)->errorAs<MLXTranscriberError>()->exitCode(), 15);
    // Cancelling with nothing running only clears the slot.
    transcriber->cancel();
}

TEST_F(ScriptedMLXWhisperTest, WarmupRunsTheProgramOnceWithHelp) {
    scenario("printf '%s' \"$*\" > \"$HOME/warm.txt\"\n");
    auto transcriber = make();
    transcriber->warmup();
    // Warming up has no completion, so its end is read from the log.
    ASSERT_TRUE(
        MainQueue::runUntil([&] { return home_.log().count("LocalMLXTranscriber: warmup complete") == 1; }, 30s));
    // "$*" joins all the arguments into one text, so an exact match means that --help was the only
    // one.
    EXPECT_EQ(test::readFile(home_.path() / "warm.txt"), "--help");
    EXPECT_EQ(home_.log().count("LocalMLXTranscriber: warming up (preloading model into memory)...", "INFO"), 1u);
}

// --- pieces ---------------------------------------------------------------------------

TEST(LocalMLXTranscriberPieces, SegmentsAreTheWordsAfterTheBrackets) {
    // A line counts if it starts with a bracket once its leading blanks are gone, and what follows
    // the closing bracket is trimmed. The first line gives "Hello there" and the indented one
    // "world". The language line, the bracket that never closes and the two entries with nothing
    // after them add neither words nor extra blanks.
    EXPECT_EQ(LocalMLXTranscriber::parseSegments("[00:00.000 --> 00:02.000]  Hello there\n"
                                                 "Detected language: English\n"
                                                 "  [00:02.000 --> 00:03.000]\tworld \t\n[no close\n[] \n[x]"),
              "Hello there world");
    EXPECT_EQ(LocalMLXTranscriber::parseSegments(""), "");
}

TEST(LocalMLXTranscriberPieces, ErrorsHaveTheirTexts) {
    // Longer than the 300 characters that a description shows, so the text expected below is the
    // cut one. The details themselves may hold more, as the 2000-character case above shows.
    const std::string long400(400, 'd');
    struct Row {
        MLXTranscriberError error;
        std::string description;
    };
    // 301.9 seconds are shown as 301, so the fraction is dropped and not rounded. The first two
    // rows carry a system message inside the sentence, while the last two have fixed texts with no
    // details.
    const std::vector<Row> rows{
        {MLXTranscriberError::underlying(TranscriberKind::setupFailed, "No space left on device"),
         "Local transcription could not prepare its working folder: No space left on device"},
        {MLXTranscriberError::underlying(TranscriberKind::processFailed, "Permission denied"),
         "The local engine could not start: Permission denied. Run Test Setup in Settings and copy Diagnostics if it "
         "still fails."},
        {MLXTranscriberError::subprocess(2, long400),
         "Local transcription failed (exit 2). Run Test Setup in Settings. Details: " + long400.substr(0, 300)},
        {MLXTranscriberError::modelDownload("offline"),
         "The Whisper model could not be downloaded. Check your internet connection and run Local Setup again. "
         "Details: offline"},
        {MLXTranscriberError::timeout(std::chrono::duration<double>(301.9)),
         "Local transcription did not finish within 301 seconds. Run Test Setup in Settings or choose Cloud."},
        {MLXTranscriberError(TranscriberKind::ffmpegNotFound),
         "The local audio converter is missing. Open Settings \u2192 Service and run Local Setup again; Sayloom "
         "installs a private copy."},
        {MLXTranscriberError(TranscriberKind::noOutput),
         "The local engine ran but returned no text. Check the microphone, then run Test Setup in Settings."},
    };
    for (const auto& row : rows) EXPECT_EQ(row.error.description(), row.description);
}

}  // namespace
}  // namespace sayloom
