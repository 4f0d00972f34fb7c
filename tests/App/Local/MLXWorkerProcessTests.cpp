/*
 * Checks the Python transcription worker from both ends: its line protocol, and the C++ handle
 * that starts it, talks to it and ends it. Some tests run the shipped script to completion on
 * prepared input and compare the JSON lines it prints. Others start the handle against that
 * script, or against short shell texts that force split lines, odd replies, silence or sudden
 * exits. The test home supplies the folders, variables and logs, so variables and scripted workers
 * must be set before start(). A worker first sends a ready line, then answers one request line
 * with one reply line.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/ChildProcess.hpp"
#include "Local/MLXWorkerProcess.hpp"
#include "LocalWorkerFixture.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using WorkerErrorKind = MLXWorkerError::Kind;

// Short limits for workers that are meant to stay silent.
const MLXWorkerOptions workerTestShortLimits{.readyLimit = 2s, .replyLimit = 2s};

// Runs the shipped script with the stand-ins, `input` on its standard input.
platform::ChildProcess::RunResult workerTestRunScript(const test::LocalWorkerHome& home,
                                                      std::vector<std::string> arguments, const std::string& input) {
    // The whole input is on disk before the script starts, so the script meets the end of its
    // input right after the last line. A resident run therefore ends by itself, even when the
    // input holds no shutdown request.
    const fs::path stdinFile = home.path() / "stdin.txt";
    test::writeFile(stdinFile, input);
    // The interpreter takes its first argument as the program to run, so the script has to stand
    // before the caller's options.
    arguments.insert(arguments.begin(), test::LocalWorkerHome::shippedScript().string());
    return platform::ChildProcess::runToEnd({.program = "/usr/bin/python3",
                                             .arguments = std::move(arguments),
                                             .environment = AppEnvironment::current()->environment(),
                                             .standardInput = platform::ChildStream::toFile(stdinFile)},
                                            {.timeLimit = 60s});
}

// Cuts the output at newlines and parses each piece as one JSON value, so "{}\n[1]\n" gives two
// replies and empty output gives none. A last piece without a newline still counts. A blank or
// non-JSON line makes parse() throw, which fails the calling test: stray prints on standard output
// cannot slip through.
std::vector<nlohmann::json> workerTestReplies(const std::string& output) {
    std::vector<nlohmann::json> replies;
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        replies.push_back(nlohmann::json::parse(output.substr(start, end - start)));
        start = end + 1;
    }
    return replies;
}

// --- the script itself -------------------------------------------------------

TEST(LocalWorkerScript, TheApplicationCarriesTheShippedScriptWordForWord) {
    EXPECT_EQ(std::string(MLXWorkerProcess::workerSource), test::readFile(test::LocalWorkerHome::shippedScript()));
}

TEST(LocalWorkerScript, ResidentModeAnswersEachRequestKindAndSkipsBlankLines) {
    test::LocalWorkerHome home;
    test::writeTestWAV(home.path() / "ok.wav", {16384, -16384, 16384, -16384});
    test::writeTestWAV(home.path() / "stereo8.wav", {0, 0, 0, 0}, 2, 8);
    test::writeTestWAV(home.path() / "three.wav", {1, 2, 3});
    const std::string ok = (home.path() / "ok.wav").string();
    // Eight replies are due: the ready line and one for each of the seven requests before the
    // shutdown. The two blank lines get no answer, and neither does the request after the
    // shutdown, so a ninth reply would mean that the loop kept reading.
    auto run = workerTestRunScript(home, {"--model", "org/m"},
                                   "{\"cmd\":\"transcribe\",\"path\":\"" + ok + "\",\"prompt\":\"Hello\"}\n\n   \n" +
                                       "{\"cmd\":\"stats\"}\n{\"path\":\"" + (home.path() / "stereo8.wav").string() +
                                       "\"}\n{}\nnot json\n" + "{\"cmd\":\"other\",\"path\":\"" +
                                       (home.path() / "three.wav").string() + "\"}\n" + "{\"path\":\"" +
                                       (home.path() / "missing.wav").string() + "\"}\n" + "{\"cmd\":\"shutdown\"}\n" +
                                       "{\"path\":\"" + ok + "\"}\n");
    EXPECT_EQ(run.exit, (platform::ChildExit{.reason = platform::ChildExit::Reason::exited, .code = 0}));
    auto replies = workerTestReplies(run.standardOutput);
    ASSERT_EQ(replies.size(), 8u) << run.standardOutput;
    EXPECT_EQ(replies[0], nlohmann::json::parse(R"({"ready": true, "runtime": "whisper", "model": "org/m",
                                                    "cacheLimitBytes": 536870912, "cacheTrimming": true})"));
    // The stand-in echoes what it was handed: every sample at ±0.5, the
    // decoding options, and the prompt.
    EXPECT_EQ(replies[1]["text"],
              "whisper samples=4 rms=0.5000 dtype=float32 repo=org/m language=en condition=False ratio=2.4 "
              "prompt=Hello");
    // The stand-in's cache size is the limit set; its active size counts the
    // cache releases: one after the warm-up, one after the first reply.
    EXPECT_EQ(replies[2], nlohmann::json::parse(R"({"cacheBytes": 536870912, "activeBytes": 2})"));
    // This request had no "cmd" and was still handled as a transcription, down to the format
    // check. A failed request costs one error reply and the loop goes on, so the later answers
    // keep their places.
    EXPECT_EQ(replies[3], nlohmann::json::parse(R"({"error": "ValueError: expected 16-bit mono, got 8-bit 2ch"})"));
    EXPECT_EQ(replies[4], nlohmann::json::parse(R"({"error": "KeyError: 'path'"})"));
    // Only the exception's name is compared here, because the rest of the message is Python's own
    // wording and can differ between its releases.
    EXPECT_EQ(replies[5]["error"].get<std::string>().rfind("JSONDecodeError: ", 0), 0u);
    // The request said "other" as its command, yet the answer comes from the decoder: an unknown
    // command is treated like a transcription and not refused.
    EXPECT_EQ(replies[6], nlohmann::json::parse(R"({"error": "RuntimeError: stub decoder refused 3 samples"})"));
    EXPECT_EQ(replies[7]["error"].get<std::string>().rfind("FileNotFoundError: ", 0), 0u);
}

TEST(LocalWorkerScript, ReadyLineAndStatsFollowWhereTheMemoryCallsLive) {
    struct Row {
        std::string where;
        nlohmann::json ready;
        nlohmann::json stats;
    };
    // In the first two rows the active size is 1, since the stats request comes first and just the
    // warm-up has released the cache. With "limit-only" the limit is set but nothing can be
    // trimmed, and both sizes are null. With "none" the limit is null as well.
    const std::vector<Row> rows{
        {"module", R"({"cacheLimitBytes": 536870912, "cacheTrimming": true})"_json,
         R"({"cacheBytes": 536870912, "activeBytes": 1})"_json},
        {"metal", R"({"cacheLimitBytes": 536870912, "cacheTrimming": true})"_json,
         R"({"cacheBytes": 536870912, "activeBytes": 1})"_json},
        {"limit-only", R"({"cacheLimitBytes": 536870912, "cacheTrimming": false})"_json,
         R"({"cacheBytes": null, "activeBytes": null})"_json},
        {"none", R"({"cacheLimitBytes": null, "cacheTrimming": false})"_json,
         R"({"cacheBytes": null, "activeBytes": null})"_json},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.where);
        // The variable goes in when the home is built, before the run, because workerTestRunScript
        // takes the environment that is current at the time of the call.
        test::LocalWorkerHome home({.variables = {{"SAYLOOM_STUB_MLX_MEMORY", row.where}}});
        auto run = workerTestRunScript(home, {"--runtime", "parakeet", "--model", "org/p"}, "{\"cmd\":\"stats\"}\n");
        auto replies = workerTestReplies(run.standardOutput);
        ASSERT_EQ(replies.size(), 2u) << run.standardOutput;
        // A row lists just the fields that vary; the three that are the same for all rows are
        // added here, so the comparison covers the entire ready line and would notice an extra
        // field.
        auto expected = row.ready;
        expected["ready"] = true;
        expected["runtime"] = "parakeet";
        expected["model"] = "org/p";
        EXPECT_EQ(replies[0], expected);
        EXPECT_EQ(replies[1], row.stats);
        // No shutdown was sent, so this also shows that the plain end of input is a normal way to
        // stop, with status 0.
        EXPECT_TRUE(run.exit.succeeded());
    }
}

// One-shot mode reports a failure in its JSON line and not in its exit status. A caller has to
// look for "error" in the output, since status 0 alone does not mean that there is a text.
TEST(LocalWorkerScript, OneShotModeWritesOneLineAndExitsZeroEvenOnFailure) {
    test::LocalWorkerHome home;
    test::writeTestWAV(home.path() / "ok.wav", {8192, -8192});
    test::writeTestWAV(home.path() / "three.wav", {1, 2, 3});
    struct Row {
        std::vector<std::string> arguments;
        std::string expected;
    };
    // The samples are 8192 / 32768 = 0.25 of full scale, hence the rms of 0.2500. The last two
    // rows leave out --runtime and get whisper, and without a prompt the decoder is handed
    // Python's None.
    const std::vector<Row> rows{
        {{"--runtime", "parakeet", "--model", "org/p", "--once", (home.path() / "ok.wav").string()},
         R"({"text": "parakeet samples=2 rms=0.2500 dtype=float32 repo=org/p"})"},
        {{"--model", "org/w", "--once", (home.path() / "ok.wav").string()},
         R"({"text": "whisper samples=2 rms=0.2500 dtype=float32 repo=org/w language=en condition=False ratio=2.4 prompt=None"})"},
        {{"--model", "org/w", "--once", (home.path() / "three.wav").string()},
         R"({"error": "RuntimeError: stub decoder refused 3 samples"})"},
    };
    for (const auto& row : rows) {
        auto run = workerTestRunScript(home, row.arguments, "");
        // The full output is compared, newline included, so a ready line or a second line in this
        // mode would fail the test.
        EXPECT_EQ(run.standardOutput, row.expected + "\n");
        EXPECT_TRUE(run.exit.succeeded()) << run.exit.description();
    }
}

TEST(LocalWorkerScript, ABadCommandLineExitsWithStatusTwo) {
    test::LocalWorkerHome home;
    // The first command line lacks the model, the second names an unknown runtime. Both must stop
    // before anything reaches standard output, where a reader expects JSON lines.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"--model", "m", "--runtime", "other"}}) {
        auto run = workerTestRunScript(home, arguments, "");
        EXPECT_EQ(run.exit, (platform::ChildExit{.reason = platform::ChildExit::Reason::exited, .code = 2}));
        EXPECT_EQ(run.standardOutput, "");
    }
}

// --- the handle against the real script ----------------------------------------

class MLXWorkerProcessTest : public ::testing::Test {
protected:
    // Built anew for each test. It outlives the handles that are local to a test body, so a worker
    // still running at the end of a test is let go before its home is.
    test::LocalWorkerHome home_;
};

TEST_F(MLXWorkerProcessTest, AStartedWorkerTranscribesWithAndWithoutAPromptAndSurvivesErrors) {
    // start() returns after the ready line has been accepted, so the log lines checked below are
    // already written and the worker can take a request at once.
    auto worker = MLXWorkerProcess::start(test::testEngine());
    ASSERT_TRUE(worker);
    EXPECT_TRUE(worker->isRunning());
    // The 512 MB are the 536870912 bytes of the ready line divided by 1024 * 1024. This wording
    // needs both a limit and working trimming; with the limit alone the warning is logged instead.
    EXPECT_EQ(home_.log().count("MLXWorkerProcess: Metal buffer cache bounded at 512 MB, trimmed per chunk", "INFO"),
              1u);
    EXPECT_EQ(home_.log().count("start(engine:onExit:): MLXWorkerProcess: Metal"), 1u);

    test::writeTestWAV(home_.path() / "a.wav", {16384, -16384});
    test::writeTestWAV(home_.path() / "stereo8.wav", {0, 0}, 2, 8);
    // Ends right after "prompt=", so each check adds the prompt it expects. With no prompt given,
    // that is the word None.
    const std::string base =
        "whisper samples=2 rms=0.5000 dtype=float32 repo=org/test-model language=en "
        "condition=False ratio=2.4 prompt=";
    EXPECT_EQ(worker->transcribe(home_.path() / "a.wav", "Steer."), base + "Steer.");
    EXPECT_EQ(worker->transcribe(home_.path() / "a.wav"), base + "None");
    // An error reply becomes an exception, but the process stays up. The request after it must get
    // its own text, which shows that requests and replies are still in step.
    try {
        worker->transcribe(home_.path() / "stereo8.wav");
        FAIL() << "no error";
    } catch (const MLXWorkerError& error) {
        EXPECT_EQ(error.kind(), WorkerErrorKind::workerError);
        EXPECT_EQ(error.description(), "The local worker failed: ValueError: expected 16-bit mono, got 8-bit 2ch");
    }
    EXPECT_EQ(worker->transcribe(home_.path() / "a.wav"), base + "None");
    worker->terminate();
}

TEST_F(MLXWorkerProcessTest, TheHandleSpeaksForTheRuntimeOfItsEngine) {
    auto worker = MLXWorkerProcess::start(test::testEngine(LocalEngine::Runtime::parakeet));
    test::writeTestWAV(home_.path() / "a.wav", {16384, 16384, 16384});
    // The parakeet runtime takes no prompt: the one passed here leaves no trace in the echoed
    // text, and passing it is no error.
    EXPECT_EQ(worker->transcribe(home_.path() / "a.wav", "ignored"),
              "parakeet samples=3 rms=0.5000 dtype=float32 repo=org/test-model");
}

TEST_F(MLXWorkerProcessTest, WithoutCacheCallsTheStartLogsTheWarningAndSucceeds) {
    // Being able to set a limit is not enough for the bounded message. Without a call that clears
    // the cache the buffers still grow, so this case has to give the warning, although the worker
    // itself starts normally.
    home_.setVariable("SAYLOOM_STUB_MLX_MEMORY", "limit-only");
    auto worker = MLXWorkerProcess::start(test::testEngine());
    EXPECT_TRUE(worker->isRunning());
    EXPECT_EQ(home_.log().count("MLXWorkerProcess: WARNING - this MLX build exposes no cache-limit/clear-cache call, "
                                "so GPU buffers will accumulate for as long as the worker runs",
                                "INFO"),
              1u);
}

TEST_F(MLXWorkerProcessTest, AFailedImportEndsTheStartWithItsTracebackInTheStderrLog) {
    // Puts an old line into the log, to show below that a start replaces the contents and does not
    // append. The log then tells about the latest worker alone.
    test::writeFile(home_.stderrLog(), "the previous worker's lines\n");
    home_.setVariable("SAYLOOM_STUB_FAIL_IMPORT", "1");
    try {
        // The import fails before the ready line is sent, so the handle sees the output end and
        // reports an exit, not a failed handshake. The reason is found just in the stderr log. If
        // start() does not throw, FAIL() leaves the test here.
        MLXWorkerProcess::start(test::testEngine());
        FAIL() << "started";
    } catch (const MLXWorkerError& error) {
        EXPECT_EQ(error.kind(), WorkerErrorKind::workerExited);
        EXPECT_EQ(error.description(), "The local worker exited unexpectedly.");
    }
    const std::string log = test::readFile(home_.stderrLog());
    EXPECT_NE(log.find("Traceback (most recent call last):"), std::string::npos) << log;
    EXPECT_NE(log.find("ImportError: stub mlx_whisper refuses to load"), std::string::npos) << log;
    EXPECT_EQ(log.find("the previous worker's lines"), std::string::npos);
}

TEST_F(MLXWorkerProcessTest, ExitsReachTheHandlerOnceAndOnlyForAStartedWorker) {
    std::promise<std::shared_ptr<MLXWorkerProcess>> exited;
    // Atomic, because the exit handler may run on another thread than the test that reads the
    // count.
    std::atomic<int> calls{0};
    auto worker = MLXWorkerProcess::start(test::testEngine(), [&](const std::shared_ptr<MLXWorkerProcess>& handle) {
        // A promise can be set once and throws the second time. The counter keeps a repeated
        // report from doing that, so it would show up as a wrong count at the end.
        if (calls++ == 0) exited.set_value(handle);
    });
    ::kill(worker->processID(), SIGKILL);
    // Blocks until the handler has run. The checks on the running state and the exit description
    // depend on this wait, because kill() returns without waiting for the process to end.
    auto seen = exited.get_future().get();
    EXPECT_EQ(seen, worker);
    EXPECT_FALSE(worker->isRunning());
    EXPECT_EQ(worker->exitDescription(), "signal 9");
    try {
        // No a.wav was written in this test. The expected error speaks of the exit, so a dead
        // worker is noticed whatever the path is.
        worker->transcribe(home_.path() / "a.wav");
        FAIL() << "answered";
    } catch (const MLXWorkerError& error) {
        EXPECT_EQ(error.kind(), WorkerErrorKind::workerExited);
    }
    // get() moved the pointer out of the promise, so these two are the references the test still
    // holds. Dropping both must not bring a second report of the same exit.
    seen.reset();
    worker.reset();
    EXPECT_EQ(calls.load(), 1);

    // A handle let go without terminate() ends its worker without a report.
    auto second = MLXWorkerProcess::start(test::testEngine(), [&](const auto&) { ++calls; });
    // Read before the reset, since the handle cannot be asked afterwards.
    const int pid = second->processID();
    second.reset();
    // Signal 0 sends nothing and merely tests whether the process exists. A child that had ended
    // but was not yet reaped would still be found, so the failure shows that letting the handle go
    // waited for the child as well.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(MLXWorkerProcessTest, TerminateIsReportedLikeAnyOtherExit) {
    std::promise<void> exited;
    auto worker = MLXWorkerProcess::start(test::testEngine(), [&](const auto&) { exited.set_value(); });
    // Asking for the end counts as an exit like a crash: the handler is called, and the wait below
    // relies on it. Without a report the test would hang there.
    worker->terminate();
    exited.get_future().wait();
    EXPECT_FALSE(worker->isRunning());
    EXPECT_FALSE(worker->exitDescription().empty());
    worker->terminate();  // nothing more to do
}

TEST_F(MLXWorkerProcessTest, WithNoInterpreterTheStartFailsNamingEngineAndMinimum) {
    fs::remove(home_.runtimeFolder() / "bin" / "python3");
    try {
        // The minimum given to the engine, "3.10", and its display name both return in the
        // message, so the user learns what to install and for which engine.
        MLXWorkerProcess::start(test::testEngine(LocalEngine::Runtime::whisper, "3.10"));
        FAIL() << "started";
    } catch (const MLXWorkerError& error) {
        EXPECT_EQ(error.kind(), WorkerErrorKind::pythonNotFound);
        EXPECT_EQ(error.description(), "No Python 3.10 or newer was found to run Test Engine.");
    }
}

TEST_F(MLXWorkerProcessTest, ATooOldInterpreterIsNotChosen) {
    // The private runtime is tried first and taken if it is at least 3.9. No interpreter reaches
    // 99.0, so the second call turns down each candidate and gives nothing, without throwing;
    // start() is what turns that into an error.
    EXPECT_EQ(MLXWorkerProcess::resolvePython({3, 9}), home_.runtimeFolder() / "bin" / "python3");
    EXPECT_EQ(MLXWorkerProcess::resolvePython({99, 0}), std::nullopt);
}

// --- the handle against scripted workers ------------------------------------------

TEST_F(MLXWorkerProcessTest, HandshakeFailuresEndTheChild) {
    // The line is 35 + 300 = 335 characters long, and the error message keeps the first 200 of
    // them, so 165 of the x's remain. A worker that prints a long line cannot flood the message.
    const std::string traceback = "Traceback (most recent call last): " + std::string(300, 'x');
    struct Row {
        std::string name;
        std::string scenario;
        WorkerErrorKind kind;
        std::string description;
    };
    // A ready line has to be an object whose "ready" is the Boolean true; the number 1 is refused.
    // Most rows sleep after printing, so the child is still alive and the failure comes from the
    // line itself. An unfinished line followed by an exit counts as the exit, not as a bad
    // handshake.
    const std::vector<Row> rows{
        {"not ready", "printf '{\"ready\": false}\\n'; sleep 30\n", WorkerErrorKind::handshakeFailed,
         "The local transcription worker did not start: {\"ready\": false}"},
        {"ready not a boolean", "printf '{\"ready\": 1}\\n'; sleep 30\n", WorkerErrorKind::handshakeFailed,
         "The local transcription worker did not start: {\"ready\": 1}"},
        {"a traceback", "printf '%s\\n' '" + traceback + "'; sleep 30\n", WorkerErrorKind::handshakeFailed,
         "The local transcription worker did not start: " + traceback.substr(0, 200)},
        {"an array", "printf '[true]\\n'; sleep 30\n", WorkerErrorKind::handshakeFailed,
         "The local transcription worker did not start: [true]"},
        {"exit before ready", "printf 'half a li'; exit 1\n", WorkerErrorKind::workerExited,
         "The local worker exited unexpectedly."},
        {"silence", "exec sleep 30\n", WorkerErrorKind::timedOut, "The local worker did not respond in time."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        home_.scriptWorker(row.scenario);
        std::atomic<int> exits{0};
        try {
            // The short limits matter for the silent worker, which is given up after 2 seconds,
            // long before its 30 seconds of sleep are over.
            MLXWorkerProcess::start(
                test::testEngine(), [&](const auto&) { ++exits; }, workerTestShortLimits);
            FAIL() << "started";
        } catch (const MLXWorkerError& error) {
            EXPECT_EQ(error.kind(), row.kind);
            EXPECT_EQ(error.description(), row.description);
        }
        // The handle is gone, and with it the child: the call returned only
        // after the child had been reaped. No exit is reported for it.
        EXPECT_EQ(exits.load(), 0);
    }
}

TEST_F(MLXWorkerProcessTest, TheArgumentsAndEnvironmentAreTheWorkersContract) {
    // printf repeats its format for each argument, so a "|" follows every one and an extra or
    // split argument would show. Both files are written before the ready line, so they are
    // complete once start() returns. The closing cat keeps the worker alive until its input is
    // closed.
    home_.scriptWorker(
        "printf '%s|' \"$@\" > \"$HOME/args.txt\"; printf '%s %s' \"$MLX_DEFAULT_DEVICE\" \"$PYTHONUNBUFFERED\" > "
        "\"$HOME/env.txt\"; printf '{\"ready\": true}\\n'; exec cat > /dev/null\n");
    auto worker = MLXWorkerProcess::start(test::testEngine(LocalEngine::Runtime::parakeet));
    EXPECT_EQ(test::readFile(home_.path() / "args.txt"),
              (home_.support() / "local_worker.py").string() + "|--runtime|parakeet|--model|org/test-model|");
    EXPECT_EQ(test::readFile(home_.path() / "env.txt"), "gpu 1");
    // The scripted ready line has no cache fields at all. Missing fields are treated like missing
    // cache calls and bring the warning, not a failed start.
    EXPECT_EQ(home_.log().count("MLXWorkerProcess: WARNING - this MLX build", "INFO"), 1u);
}

TEST_F(MLXWorkerProcessTest, RepliesInPiecesOrTogetherAreReadLineByLine) {
    // The first write holds the ready line, the full first reply and the start of the second, so
    // what follows a newline must be kept for later calls. The script then reads two requests
    // before it completes "two", and sends "three" in halves. A reader that took one read for one
    // reply would fail on each of these.
    home_.scriptWorker(
        "printf '{\"ready\": true}\\n{\"text\": \"one\"}\\n{\"te'\n"
        "read request\nread request\nsleep 0.1\nprintf 'xt\": \"two\"}\\n'\n"
        "read request\nprintf '{\"text\": \"thr'; sleep 0.1; printf 'ee\"}\\n'\nexec cat > /dev/null\n");
    auto worker = MLXWorkerProcess::start(test::testEngine());
    EXPECT_EQ(worker->transcribe("/a.wav"), "one");
    EXPECT_EQ(worker->transcribe("/b.wav"), "two");
    EXPECT_EQ(worker->transcribe("/c.wav"), "three");
}

TEST_F(MLXWorkerProcessTest, EachReplyShapeHasItsOutcome) {
    struct Row {
        std::string name;
        std::string afterRequest;  // shell text run once the request has been read
        // Set when the call should return a text; the kind and description below then play no
        // part. Empty when it should throw, and then both are compared.
        std::optional<std::string> text;
        WorkerErrorKind kind = WorkerErrorKind::workerError;
        std::string description = {};
    };
    // An object without "error" is a success, and a missing or non-text "text" counts as an empty
    // one. Blanks and newlines around the text are trimmed: the shell's printf turns the doubled
    // backslash into a single one, so JSON sees an escaped newline. An "error" decides the outcome
    // even beside a text.
    const std::vector<Row> rows{
        {"empty object", "printf '{}\\n'", ""},
        {"text with blanks", "printf '{\"text\": \"  \\\\n word \\\\n\"}\\n'", "word"},
        {"text not a string", "printf '{\"text\": 5}\\n'", ""},
        {"error wins over text", "printf '{\"error\": \"E: bad\", \"text\": \"x\"}\\n'", std::nullopt,
         WorkerErrorKind::workerError, "The local worker failed: E: bad"},
        {"an array", "printf '[1]\\n'", std::nullopt, WorkerErrorKind::malformedResponse,
         "The local worker returned an unreadable response: [1]"},
        {"not JSON", "printf 'nope\\n'", std::nullopt, WorkerErrorKind::malformedResponse,
         "The local worker returned an unreadable response: nope"},
        {"a partial line, then exit", "printf '{\"text\"'; exit 0", std::nullopt, WorkerErrorKind::workerExited,
         "The local worker exited unexpectedly."},
        {"exit without a reply", "exit 3", std::nullopt, WorkerErrorKind::workerExited,
         "The local worker exited unexpectedly."},
        {"no reply in time", "exec sleep 30", std::nullopt, WorkerErrorKind::timedOut,
         "The local worker did not respond in time."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The trailing cat keeps the worker up after a reply, which the checks on isRunning()
        // need. Rows that exit or exec something else never get to it.
        home_.scriptWorker("printf '{\"ready\": true}\\n'\nread request\n" + row.afterRequest +
                           "\nexec cat > /dev/null\n");
        // The report of an exit may still be on its way when this row ends
        // and the handle is let go: the promise must outlive it.
        auto exited = std::make_shared<std::promise<void>>();
        auto worker = MLXWorkerProcess::start(
            test::testEngine(), [exited](const auto&) { exited->set_value(); }, workerTestShortLimits);
        if (row.text) {
            EXPECT_EQ(worker->transcribe("/a.wav"), *row.text);
            EXPECT_TRUE(worker->isRunning());
            worker->terminate();
        } else {
            try {
                worker->transcribe("/a.wav");
                FAIL() << "answered";
            } catch (const MLXWorkerError& error) {
                EXPECT_EQ(error.kind(), row.kind);
                EXPECT_EQ(error.description(), row.description);
            }
            // A reply that timed out ends the worker: its late answer must
            // never be read as the answer to the next request.
            if (row.kind == WorkerErrorKind::timedOut) exited->get_future().wait();
            // In these two cases a full line was read, so nothing is left over that could be
            // mistaken for the next reply, and the worker can stay. After an exit there is nothing
            // left to terminate.
            if (row.kind == WorkerErrorKind::workerError || row.kind == WorkerErrorKind::malformedResponse) {
                EXPECT_TRUE(worker->isRunning());
                worker->terminate();
            }
        }
    }
}

TEST_F(MLXWorkerProcessTest, TheRequestCarriesThePathAndOnlyAGivenPrompt) {
    // Stores each request before answering it, so the file is complete when transcribe() returns.
    // The -r keeps the backslashes, without which the escaped quotes in the prompt would be lost.
    home_.scriptWorker(
        "printf '{\"ready\": true}\\n'\nwhile read -r request; do printf '%s\\n' \"$request\" >> "
        "\"$HOME/requests.txt\"; printf '{\"text\": \"ok\"}\\n'; done\n");
    auto worker = MLXWorkerProcess::start(test::testEngine());
    worker->transcribe("/tmp/x y.wav", "Say \"hi\".");
    worker->transcribe("/tmp/z.wav");
    // Without a prompt the key is left out entirely and not sent as null or as an empty text. The
    // quotes in the prompt must be escaped so that the request stays one valid JSON line.
    EXPECT_EQ(test::readFile(home_.path() / "requests.txt"),
              "{\"cmd\":\"transcribe\",\"path\":\"/tmp/x y.wav\",\"prompt\":\"Say \\\"hi\\\".\"}\n"
              "{\"cmd\":\"transcribe\",\"path\":\"/tmp/z.wav\"}\n");
}

// --- installing the script and choosing the interpreter ---------------------------

TEST_F(MLXWorkerProcessTest, TheScriptIsRewrittenOnlyWhenItDiffers) {
    const fs::path script = home_.support() / "local_worker.py";
    const std::string source(MLXWorkerProcess::workerSource);
    std::string changed = source;
    // Changes one character and keeps the length, so a comparison by size alone would wrongly take
    // the file for current.
    changed[10] = changed[10] == 'x' ? 'y' : 'x';
    // Four states before the install: no file, one changed byte, bytes that are not valid UTF-8,
    // and an empty file. In each the exact source must be in place afterwards, and unreadable old
    // contents must not raise an error.
    for (const auto& before : std::vector<std::optional<std::string>>{
             std::nullopt, changed, std::string("\xff\xfe not UTF-8"), std::string()}) {
        std::error_code ignored;
        fs::remove(script, ignored);
        if (before) test::writeFile(script, *before);
        EXPECT_EQ(MLXWorkerProcess::installWorkerScript(), script);
        EXPECT_EQ(test::readFile(script), source);
    }
    // An equal file is left as it is: the same file, not a new one.
    const auto inode = fs::status(script).permissions();
    struct stat before {};
    ::stat(script.c_str(), &before);
    // This second script name must be gone after an install, even when local_worker.py is current
    // and nothing is written. An early return on equal contents must not skip that removal.
    test::writeFile(home_.support() / "mlx_worker.py", "old");
    MLXWorkerProcess::installWorkerScript();
    struct stat after {};
    ::stat(script.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(fs::status(script).permissions(), inode);
    EXPECT_FALSE(fs::exists(home_.support() / "mlx_worker.py"));
}

TEST_F(MLXWorkerProcessTest, ShebangLinesNameAnInterpreterOnlyWhenAbsolute) {
    struct Row {
        std::string firstBytes;
        std::optional<fs::path> expected;
    };
    // Leading blank lines are skipped, but the first line with text has to be the shebang. Blanks
    // after "#!" and at the end of the line are dropped. A relative name gives nothing, nor does
    // env, although its own path is absolute, and nor does a line that is not valid UTF-8.
    const std::vector<Row> rows{
        {"#!/usr/bin/env python3\n", std::nullopt},
        {"#! /opt/tools/bin/python3\nimport x\n", "/opt/tools/bin/python3"},
        {"\n\n#!/opt/py/bin/python3.12\t \n", "/opt/py/bin/python3.12"},
        {"#!python3\n", std::nullopt},
        {"import sys\n#!/usr/bin/python3\n", std::nullopt},
        {"#!/usr/bin/python3 -I\n", "/usr/bin/python3 -I"},
        {"#!/usr/bin/pyth\xff\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.firstBytes);
        test::writeFile(home_.path() / "tool", row.firstBytes);
        EXPECT_EQ(MLXWorkerProcess::pythonFromShebang(home_.path() / "tool"), row.expected);
    }
    EXPECT_EQ(MLXWorkerProcess::pythonFromShebang(home_.path() / "missing"), std::nullopt);
    // A FIFO in a tool's place is not opened (that would wait for a writer).
    ASSERT_EQ(::mkfifo((home_.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(MLXWorkerProcess::pythonFromShebang(home_.path() / "fifo"), std::nullopt);
    // Only the first 512 bytes are read.
    test::writeFile(home_.path() / "tool", std::string(600, '\n') + "#!/usr/bin/python3\n");
    // The shebang starts at byte 600, past the limit. Since blank lines are skipped, reading
    // further would find it and return /usr/bin/python3.
    EXPECT_EQ(MLXWorkerProcess::pythonFromShebang(home_.path() / "tool"), std::nullopt);
}

TEST_F(MLXWorkerProcessTest, CandidatesAreThePrivateRuntimeTheToolsInterpreterThenFixedPlaces) {
    // The order is part of the check, since earlier candidates are preferred. These places are
    // expected whether or not this machine has them.
    const std::vector<fs::path> fixed{"/opt/homebrew/bin/python3", "/usr/local/bin/python3",
                                      "/Library/Frameworks/Python.framework/Versions/Current/bin/python3"};
    auto context = LocalToolSearch::Context::current();
    // Without PATH, tools and interpreters installed on the test machine cannot add candidates, so
    // the list is the same everywhere.
    context.environment.erase("PATH");
    auto withRuntime = fixed;
    withRuntime.insert(withRuntime.begin(), home_.runtimeFolder() / "bin" / "python3");
    EXPECT_EQ(MLXWorkerProcess::pythonCandidates(context), withRuntime);

    // An mlx_whisper in the private runtime names its interpreter; a runtime
    // interpreter that cannot run is not a candidate.
    fs::remove(home_.runtimeFolder() / "bin" / "python3");
    // The old entry was removed first, so this makes a new plain file and does not write into
    // whatever stood there. It cannot be run, so the interpreter named by the tool beside it moves
    // to the front.
    test::writeFile(home_.runtimeFolder() / "bin" / "python3", "not a program");
    test::writeFile(home_.runtimeFolder() / "bin" / "mlx_whisper", "#!/opt/mine/bin/python3\n");
    auto withTool = fixed;
    withTool.insert(withTool.begin(), "/opt/mine/bin/python3");
    EXPECT_EQ(MLXWorkerProcess::pythonCandidates(context), withTool);
}

}  // namespace
}  // namespace sayloom
