#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <sstream>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/UserDefaults.hpp"
#include "Local/LocalEngineCatalog.hpp"
#include "Local/MLXWhisperInstaller.hpp"
#include "Local/PythonVersionTest.hpp"
#include "LogLines.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using platform::MainQueue;
using Installer = MLXWhisperInstaller;
using Kind = MLXWhisperInstallerError::Kind;

const std::string checkingMessage = "Checking your Mac and existing local tools\u2026";
const std::string unsupportedText = "Local transcription requires an Apple Silicon Mac. Choose Cloud instead.";
const std::string cancelledText = "Local setup was cancelled. The partial setup was removed safely.";

// A stand-in interpreter: a shell script that prints `output` to any question
// and exits with `status`.
fs::path fakePython(const fs::path& path, const std::string& output, int status = 0) {
    // The text is passed to printf as an argument, not as its format, so percent signs print as
    // they are. It must not contain a single quote, which would end the shell's quoting.
    test::writeFile(path, "#!/bin/sh\nprintf '%s\\n' '" + output + "'\nexit " + std::to_string(status) + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

class MLXWhisperInstallerTest : public ::testing::Test {
protected:
    // The environment is installed before the catalogue is reloaded, so the reload happens with
    // this test's home in force. A derived fixture that sets more variables has to do so before
    // calling this.
    void SetUp() override {
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", support().string());
        AppEnvironment::install(home_.environment());
        fs::create_directories(support());
        LocalEngineCatalog::reload();
        // Makes the test's thread the main queue's thread. The callbacks check for that with
        // isCurrent, and waitFor runs the queue from here.
        MainQueue::adoptCurrentThread();
    }
    void TearDown() override { LocalEngineCatalog::reload(); }

    fs::path support() const { return home_.path() / "support"; }
    test::LogLines log() const { return test::LogLines(support()); }

    // Everything a run hands back on the main queue, in arrival order.
    struct Events {
        // Entries carry the run's name, as in "first report", so a failed comparison shows which
        // run sent what.
        std::vector<std::string> order;
        std::vector<MLXInstallProgress> reports;
        // Empty until the completion arrives. waitFor polls it, and the completion callback uses
        // it to notice a second call.
        std::optional<Installer::Result> result;
    };

    // Both callbacks hold a reference to `events`, so it must stay alive until the run has
    // completed; the tests wait for that before it goes out of scope. The returned task is needed
    // for cancelling only, and a run goes on when it is dropped.
    std::shared_ptr<MLXInstallationTask> start(Events& events, const std::string& name,
                                               Installer::Options options = {}) {
        // The first argument can name an mlx_whisper that is already there; these runs pass none.
        return Installer::ensureInstalled(
            std::nullopt,
            [&events, name](const MLXInstallProgress& progress) {
                EXPECT_TRUE(MainQueue::shared().isCurrent());
                events.order.push_back(name + " report");
                events.reports.push_back(progress);
            },
            [&events, name](const Installer::Result& result) {
                EXPECT_TRUE(MainQueue::shared().isCurrent());
                // Checked before the assignment below, which would otherwise hide a repeated
                // completion.
                EXPECT_FALSE(events.result.has_value()) << "a second completion";
                events.order.push_back(name + " completion");
                events.result = result;
            },
            std::move(options));
    }

    static bool waitFor(const Events& events) {
        // The time limit turns a run that hangs into a false return, which the callers'
        // ASSERT_TRUE reports.
        bool done = MainQueue::runUntil([&] { return events.result.has_value(); }, std::chrono::seconds(30));
        // Whatever the run had sent after its completion would be here by now.
        MainQueue::drain();
        return done;
    }

    // Gives nullopt both when no result has arrived and when the run succeeded, so comparing it
    // with an expected error fails cleanly instead of throwing from std::get.
    static std::optional<MLXWhisperInstallerError> errorOf(const Events& events) {
        if (!events.result || !std::holds_alternative<MLXWhisperInstallerError>(*events.result)) return std::nullopt;
        return std::get<MLXWhisperInstallerError>(*events.result);
    }

    test::TempHome home_;
};

TEST_F(MLXWhisperInstallerTest, OnThisMachineTheProcessorCheckIsFalse) {
    // The tests that expect unsupportedArchitecture from a run with default options rest on this
    // answer. On an Apple Silicon host they would go further than the processor check.
    EXPECT_FALSE(ProcessorCheck::hostIsAppleSilicon());
    EXPECT_FALSE(ProcessorCheck().isAppleSilicon());
    // A check built with a function answers with that function whatever the host is, which is how
    // the step tests get past this point.
    EXPECT_TRUE(ProcessorCheck([] { return true; }).isAppleSilicon());
}

TEST_F(MLXWhisperInstallerTest, ARunReportsCheckingOnceThenFailsWithUnsupportedArchitecture) {
    Events events;
    start(events, "run");
    ASSERT_TRUE(waitFor(events));

    const std::vector<MLXInstallProgress> expected{
        {.phase = MLXInstallPhase::checking, .message = checkingMessage, .fraction = 0.05}};
    // The whole list is compared, so an extra report or a different fraction fails as well.
    EXPECT_EQ(events.reports, expected);
    EXPECT_EQ(events.order, (std::vector<std::string>{"run report", "run completion"}));
    auto error = errorOf(events);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, MLXWhisperInstallerError(Kind::unsupportedArchitecture));
    EXPECT_EQ(error->description(), unsupportedText);

    EXPECT_EQ(log().count("MLX setup phase=checking message=" + checkingMessage, "INFO"), 1u);
    EXPECT_EQ(log().count("MLX setup failed: " + unsupportedText, "ERROR"), 1u);
    // One INFO and one ERROR line are matched above; a total of two shows that the run logged no
    // other setup line.
    EXPECT_EQ(log().count("MLX setup"), 2u);
    EXPECT_FALSE(fs::exists(support() / "local-runtime-venv"));
}

TEST_F(MLXWhisperInstallerTest, RunsGoOneAtATimeAndATaskCancelledBeforeItsRunStartsReportsNothing) {
    // The first run holds the install queue inside its processor check until
    // the second and third have been started and the second cancelled.
    std::promise<void> release;
    // A shared future can be copied into the lambda below, where a plain one could only be moved.
    std::shared_future<void> released = release.get_future().share();
    Events first, second, third;
    start(first, "first", {.processor = ProcessorCheck([released] {
                               released.wait();
                               return false;
                           })});
    auto cancelled = start(second, "second");
    start(third, "third");
    // The first run is still blocked in its processor check, so the second cannot have started
    // when this is called. Releasing before cancelling would turn the outcome into a race.
    cancelled->cancel();
    EXPECT_TRUE(cancelled->isCancelled());
    release.set_value();

    ASSERT_TRUE(waitFor(first));
    ASSERT_TRUE(waitFor(second));
    ASSERT_TRUE(waitFor(third));

    EXPECT_EQ(first.order, (std::vector<std::string>{"first report", "first completion"}));
    // A run cancelled while queued still owes its caller a completion; what it leaves out is the
    // "checking" report.
    EXPECT_EQ(second.order, (std::vector<std::string>{"second completion"}));
    EXPECT_EQ(third.order, (std::vector<std::string>{"third report", "third completion"}));
    EXPECT_EQ(errorOf(first), MLXWhisperInstallerError(Kind::unsupportedArchitecture));
    EXPECT_EQ(errorOf(second), MLXWhisperInstallerError(Kind::cancelled));
    EXPECT_EQ(errorOf(second)->description(), cancelledText);
    EXPECT_EQ(errorOf(third), MLXWhisperInstallerError(Kind::unsupportedArchitecture));

    // Three runs were started, but two lines are expected because the cancelled one did not enter
    // the checking phase.
    EXPECT_EQ(log().count("MLX setup phase=checking", "INFO"), 2u);
    EXPECT_EQ(log().count("MLX setup failed: " + cancelledText, "ERROR"), 1u);
}

TEST_F(MLXWhisperInstallerTest, ASecondRunsReportArrivesAfterTheFirstRunsCompletion) {
    std::vector<std::string> order;
    // Makes the two callbacks of a run, both writing to one list, so that the order across runs
    // can be compared. The name is captured by copy because the parameter is gone once `record`
    // returns.
    auto record = [&order](std::string name) {
        return std::pair{[&order, name](const MLXInstallProgress&) { order.push_back(name + " report"); },
                         [&order, name](const Installer::Result&) { order.push_back(name + " completion"); }};
    };
    auto [firstProgress, firstCompletion] = record("first");
    auto [secondProgress, secondCompletion] = record("second");
    Installer::ensureInstalled(std::nullopt, firstProgress, firstCompletion);
    Installer::ensureInstalled("/nowhere/mlx_whisper", secondProgress, secondCompletion);
    // Two runs with one report and one completion each make four entries. The list must outlive
    // both runs, since the callbacks refer to it.
    ASSERT_TRUE(MainQueue::runUntil([&] { return order.size() == 4; }, std::chrono::seconds(30)));
    EXPECT_EQ(order,
              (std::vector<std::string>{"first report", "first completion", "second report", "second completion"}));
}

// A stand-in for a Python interpreter and its pip: answers the version
// query, makes a runtime folder with a copy of itself as its interpreter, and
// installs a stand-in `mlx_whisper` there. It logs each pip call to
// $FAKE_STATE/pip.log, fails the first $FAKE_PIP_FAILURES of them, and with
// $FAKE_PIP_BLOCK set writes its process id there and waits to be stopped.
// The installed program's body is $FAKE_MLX_WHISPER.
const std::string fakeInterpreterScript = R"SH(#!/bin/sh
case "$1" in
-c) echo "${FAKE_PYTHON_VERSION:-3.12}" ;;
-m)
    case "$2" in
    venv) mkdir -p "$3/bin" && cp "$0" "$3/bin/python3" && chmod 755 "$3/bin/python3" ;;
    pip)
        echo "$* device=$MLX_DEFAULT_DEVICE" >> "$FAKE_STATE/pip.log"
        if [ -n "$FAKE_PIP_BLOCK" ]; then echo $$ > "$FAKE_PIP_BLOCK.tmp"; mv "$FAKE_PIP_BLOCK.tmp" "$FAKE_PIP_BLOCK"; exec sleep 300; fi
        if [ "$(wc -l < "$FAKE_STATE/pip.log")" -le "${FAKE_PIP_FAILURES:-0}" ]; then
            echo "ERROR: No matching distribution found" >&2
            exit 1
        fi
        bin=$(dirname "$0")
        printf '#!/bin/sh\n%s\n' "${FAKE_MLX_WHISPER:-exit 0}" > "$bin/mlx_whisper" && chmod 755 "$bin/mlx_whisper" ;;
    *) exit 2 ;;
    esac ;;
*) exit 2 ;;
esac
)SH";

// Takes a run past the processor check and through the later steps, with scripts for the
// interpreter and ffmpeg. A test changes the script's behaviour through FAKE_ variables, which the
// child processes read from the installed environment.
class MLXRuntimeStepsTest : public MLXWhisperInstallerTest {
protected:
    void SetUp() override {
        fs::create_directories(state());
        // On `-m venv` the script copies itself into the new folder, so the same code answers the
        // pip call there, and `dirname "$0"` places mlx_whisper beside that copy.
        test::writeFile(interpreter(), fakeInterpreterScript);
        fs::permissions(interpreter(), fs::perms::owner_all);
        test::writeFile(ffmpeg(), "#!/bin/sh\nexit 0\n");
        fs::permissions(ffmpeg(), fs::perms::owner_all);
        home_.setEnv("SAYLOOM_PYTHON_PATH", interpreter().string());
        home_.setEnv("FFMPEG_PATH", ffmpeg().string());
        // Cleared so that a value from the surrounding environment cannot offer a ready
        // mlx_whisper and cut the steps short.
        home_.setEnv("MLX_WHISPER_PATH", std::nullopt);
        home_.setEnv("FAKE_STATE", state().string());
        // Comes last because the base version installs the environment; variables set on home_
        // after it would wait for another install.
        MLXWhisperInstallerTest::SetUp();
    }

    // For changes after SetUp: the variable is stored in the home and the environment is then
    // installed again so that the next run sees it.
    void set(const std::string& name, const std::string& value) {
        home_.setEnv(name, value);
        AppEnvironment::install(home_.environment());
    }

    fs::path state() const { return home_.path() / "state"; }
    fs::path interpreter() const { return home_.path() / "tools" / "python3"; }
    fs::path ffmpeg() const { return home_.path() / "tools" / "ffmpeg"; }
    fs::path runtime() const { return support() / "local-runtime-venv"; }
    // The script appends one line for each pip call before deciding whether to fail, so the number
    // of lines is the number of attempts.
    std::vector<std::string> pipCalls() const {
        std::vector<std::string> lines;
        std::istringstream in(test::readFile(state() / "pip.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The forced answer travels in one run's options, so it leaves other runs alone.
    static Installer::Options forcedOn() {
        return {.processor = ProcessorCheck([] { return true; })};
    }
    static std::vector<MLXInstallPhase> phases(const Events& events) {
        std::vector<MLXInstallPhase> result;
        for (const auto& report : events.reports) result.push_back(report.phase);
        return result;
    }
};

TEST_F(MLXRuntimeStepsTest, TheStepsRunInOrderAndLeaveAnAppOwnedRuntime) {
    Events events, plain;
    start(events, "run", forcedOn());
    // Queued behind the forced run with default options, to show that the forced processor answer
    // does not leak into a later run.
    start(plain, "plain");
    ASSERT_TRUE(waitFor(events));
    ASSERT_TRUE(waitFor(plain));

    const std::vector<MLXInstallPhase> expected{MLXInstallPhase::checking,           MLXInstallPhase::preparingPython,
                                                MLXInstallPhase::installingPackages, MLXInstallPhase::configuringFFmpeg,
                                                MLXInstallPhase::verifying,          MLXInstallPhase::ready};
    EXPECT_EQ(phases(events), expected);
    // Fractions must rise strictly. A missing one fails too: it counts as 0 when it is the later
    // of the pair and as 1 when it is the earlier, and neither can satisfy the comparison for
    // values from 0 to 1.
    for (std::size_t i = 1; i < events.reports.size(); ++i)
        EXPECT_GT(events.reports[i].fraction.value_or(0), events.reports[i - 1].fraction.value_or(1));
    EXPECT_EQ(events.reports.back().fraction, 1.0);
    ASSERT_TRUE(events.result && std::holds_alternative<MLXRuntime>(*events.result));
    EXPECT_EQ(std::get<MLXRuntime>(*events.result),
              (MLXRuntime{.mlxWhisperPath = (runtime() / "bin" / "mlx_whisper").string(),
                          .ffmpegPath = (runtime() / "bin" / "ffmpeg").string(),
                          .source = MLXRuntime::Source::appOwned}));
    // The runtime holds a link to the ffmpeg named by FFMPEG_PATH, not a copy, while the result
    // reports the link's own path.
    EXPECT_EQ(fs::read_symlink(runtime() / "bin" / "ffmpeg"), ffmpeg());
    // The line is the script's full argument list followed by MLX_DEFAULT_DEVICE, so this pins the
    // package version, the device setting and the single attempt.
    EXPECT_EQ(pipCalls(), (std::vector<std::string>{"-m pip install mlx-whisper==0.4.3 device=gpu"}));
    EXPECT_EQ(log().count("MLX setup phase=ready", "INFO"), 1u);

    // The forced check belonged to that run alone.
    EXPECT_EQ(errorOf(plain), MLXWhisperInstallerError(Kind::unsupportedArchitecture));
}

TEST_F(MLXRuntimeStepsTest, PackagesGetThreeAttempts) {
    struct Case {
        int failures;
        std::optional<Kind> error;
    };
    // With 2 failures, calls one and two fail and the third succeeds. With 3, the third fails as
    // well and no fourth follows. Both cases therefore log three calls and differ in the result.
    for (const Case& c : {Case{2, std::nullopt}, Case{3, Kind::installFailed}}) {
        // The first case leaves a finished runtime and three logged calls. Without this cleanup
        // the second would start with a runtime in place, and the script, which counts log lines,
        // would already be past its failures.
        fs::remove_all(runtime());
        fs::remove(state() / "pip.log");
        set("FAKE_PIP_FAILURES", std::to_string(c.failures));
        Events events;
        start(events, "run", forcedOn());
        ASSERT_TRUE(waitFor(events));
        EXPECT_EQ(pipCalls().size(), 3u) << c.failures;
        if (!c.error) {
            EXPECT_TRUE(events.result && std::holds_alternative<MLXRuntime>(*events.result)) << c.failures;
            continue;
        }
        auto error = errorOf(events);
        ASSERT_TRUE(error);
        // The detail is what pip wrote to standard error, without the line break.
        EXPECT_EQ(*error, MLXWhisperInstallerError(Kind::installFailed, "ERROR: No matching distribution found"));
        EXPECT_EQ(events.reports.back().phase, MLXInstallPhase::installingPackages);
        EXPECT_FALSE(fs::exists(runtime()));
        // Both cases write to the same log, so a count of one also shows that the successful case
        // logged no such failure.
        EXPECT_EQ(log().count("MLX setup failed: The local transcription engine could not be installed", "ERROR"), 1u);
    }
}

TEST_F(MLXRuntimeStepsTest, CancellingDuringAStepStopsItsChildAndRemovesThePartialFolder) {
    const fs::path marker = state() / "pip.pid";
    set("FAKE_PIP_BLOCK", marker.string());
    Events events;
    auto task = start(events, "run", forcedOn());
    // The script writes its process id to a temporary name and then renames it, so once the marker
    // exists its content is complete.
    ASSERT_TRUE(MainQueue::runUntil([&] { return fs::exists(marker); }, std::chrono::seconds(30)));
    // The script goes on with `exec sleep`, which keeps the process id, so this number is the
    // process that cancelling has to stop.
    const pid_t pip = std::stoi(test::readFile(marker));
    // Shows that a partial runtime exists before the cancel; otherwise its absence afterwards
    // would prove nothing.
    EXPECT_TRUE(fs::exists(runtime() / "bin" / "python3"));

    task->cancel();
    ASSERT_TRUE(waitFor(events));
    EXPECT_EQ(errorOf(events), MLXWhisperInstallerError(Kind::cancelled));
    EXPECT_EQ(events.reports.back().phase, MLXInstallPhase::installingPackages);
    EXPECT_FALSE(fs::exists(runtime()));
    // A cancelled attempt must not be taken for a failed one and tried again.
    EXPECT_EQ(pipCalls().size(), 1u);
    // The child was stopped and reaped.
    EXPECT_EQ(::kill(pip, 0), -1);
}

TEST_F(MLXRuntimeStepsTest, FailuresBeforeTheFolderIsMadeLeaveNothingBehind) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        MLXWhisperInstallerError error;
    };
    // FindPython3Test shows that an interpreter named by SAYLOOM_PYTHON_PATH is taken whatever its
    // version, so in the first case the run itself has to refuse 3.8. In the second the variable
    // names nothing, and the search falls back to the fixed locations.
    const std::vector<Case> cases{
        {"interpreter too old", [&] { set("FAKE_PYTHON_VERSION", "3.8"); },
         MLXWhisperInstallerError(Kind::pythonNotFound, "3.9")},
        {"interpreter missing", [&] { set("SAYLOOM_PYTHON_PATH", (home_.path() / "none").string()); },
         MLXWhisperInstallerError(Kind::pythonNotFound, "3.9")},
    };
    for (const auto& c : cases) {
        // Where no candidate interpreter qualifies on this machine; a machine
        // with one finds it instead of failing.
        if (c.name == "interpreter missing" &&
            MLXWhisperInstaller::findPython3(
                {.environment = {}, .candidates = Installer::pythonCandidates(), .minimum = {3, 9}}))
            continue;
        // The cases share one home, so a variable set by an earlier case stays set for the next.
        c.arrange();
        Events events;
        start(events, "run", forcedOn());
        ASSERT_TRUE(waitFor(events));
        EXPECT_EQ(errorOf(events), c.error) << c.name;
        EXPECT_FALSE(fs::exists(runtime())) << c.name;
        EXPECT_FALSE(fs::exists(state() / "pip.log")) << c.name;
    }
}

TEST_F(MLXRuntimeStepsTest, AnInstalledProgramThatDoesNotRunFailsVerification) {
    set("FAKE_MLX_WHISPER", "echo 'ImportError: no module named mlx' >&2; exit 1");
    Events events;
    start(events, "run", forcedOn());
    ASSERT_TRUE(waitFor(events));
    EXPECT_EQ(errorOf(events), MLXWhisperInstallerError(Kind::verificationFailed, "ImportError: no module named mlx"));
    EXPECT_EQ(events.reports.back().phase, MLXInstallPhase::verifying);
    // A runtime that was fully installed but does not work is removed just like a partial one.
    EXPECT_FALSE(fs::exists(runtime()));
}

TEST_F(MLXRuntimeStepsTest, AnUnwritableRuntimeFolderIsPermissionDenied) {
    // Something that is no folder stands where the runtime belongs; as root no
    // permission bit would stop the writes.
    test::writeFile(runtime(), "in the way\n");
    Events events;
    start(events, "run", forcedOn());
    ASSERT_TRUE(waitFor(events));
    auto error = errorOf(events);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::permissionDenied);
    // rfind with position 0 tests for a prefix. The folder's path is pinned, while the wording
    // that follows it is left open.
    EXPECT_EQ(error->description().rfind("Sayloom could not write its private local setup. " + runtime().string(), 0),
              0u)
        << error->description();
    // The run must not delete or overwrite what it found in the runtime's place.
    EXPECT_EQ(test::readFile(runtime()), "in the way\n");
}

TEST_F(MLXRuntimeStepsTest, ToolsAlreadyOnTheMachineAreUsedAsTheyAre) {
    const fs::path tool = home_.path() / "tools" / "mlx_whisper";
    test::writeFile(tool, "#!/bin/sh\nexit 0\n");
    fs::permissions(tool, fs::perms::owner_all);
    Events events;
    // Called directly because `start` passes no tool path. These callbacks fill the reports and
    // the result but leave `order` empty.
    Installer::ensureInstalled(
        tool.string(), [&events](const MLXInstallProgress& p) { events.reports.push_back(p); },
        [&events](const Installer::Result& r) { events.result = r; }, forcedOn());
    ASSERT_TRUE(waitFor(events));
    ASSERT_TRUE(events.result && std::holds_alternative<MLXRuntime>(*events.result));
    EXPECT_EQ(std::get<MLXRuntime>(*events.result), (MLXRuntime{.mlxWhisperPath = tool.string(),
                                                                .ffmpegPath = ffmpeg().string(),
                                                                .source = MLXRuntime::Source::system}));
    // With both tools found, the run goes straight from checking to ready; no Python is prepared
    // and no package installed.
    EXPECT_EQ(phases(events), (std::vector<MLXInstallPhase>{MLXInstallPhase::checking, MLXInstallPhase::ready}));
    EXPECT_FALSE(fs::exists(runtime()));
}

TEST_F(MLXWhisperInstallerTest, EachErrorHasItsText) {
    struct Case {
        MLXWhisperInstallerError error;
        std::string text;
    };
    // The second value of an error is inserted into its text as given, so "Read-only folder."
    // brings its own full stop. The engine name in the first text comes from the catalogue, used
    // here without a local-engines.json in the home.
    const std::vector<Case> cases{
        {{Kind::pythonNotFound, "3.9"},
         "Whisper Large v3 Turbo needs Python 3.9 or newer, and this Mac has none. Install one \u2014 `brew install "
         "python@3.13` \u2014 then reopen Sayloom and try again. Or pick a different engine in Settings \u203a "
         "Transcription."},
        {{Kind::networkUnavailable, "offline"},
         "The local engine could not be downloaded. Check your internet connection and try again. Details: offline"},
        {{Kind::permissionDenied, "Read-only folder."},
         "Sayloom could not write its private local setup. Read-only folder. Check the Application Support folder "
         "permissions and try again."},
        {{Kind::installFailed, "pip exited 1"},
         "The local transcription engine could not be installed after three attempts. Try again or choose Cloud. "
         "Details: pip exited 1"},
        {{Kind::timeout, "install the packages"},
         "Local setup timed out while trying to install the packages. Try again on a stable connection or choose "
         "Cloud."},
        {{Kind::verificationFailed, "No text came back."},
         "Local setup finished but verification failed. No text came back. Copy Diagnostics and send them to "
         "support."},
        {{Kind::unsupportedArchitecture}, unsupportedText},
        {{Kind::cancelled}, cancelledText},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.description(), c.text);
}

TEST_F(MLXWhisperInstallerTest, ThePythonMessageNamesTheEngineSelectedWhenItIsBuilt) {
    test::writeFile(
        support() / "local-engines.json",
        R"({"version":1,"defaultEngine":"a","engines":[)"
        R"({"id":"a","name":"Engine A","repo":"r/a","runtime":"whisper","packages":[],"minimumPython":"3.9"},)"
        R"({"id":"b","name":"Engine B","repo":"r/b","runtime":"parakeet","packages":[],"minimumPython":"3.11"}]})");
    // One error object serves both halves of the test. Its text follows the engine selected at the
    // time description() is called, while the version in it stays the 3.10 given here.
    const MLXWhisperInstallerError error(Kind::pythonNotFound, "3.10");
    EXPECT_EQ(error.description().rfind("Engine A needs Python 3.10 or newer", 0), 0u) << error.description();
    // The search minimum comes from the selected engine's minimumPython, not from the error: 3.9
    // for Engine A, 3.11 for Engine B.
    EXPECT_EQ(Installer::PythonSearch::current().minimum, (std::pair{3, 9}));

    // With nothing selected the catalogue's defaultEngine, "a", applied; this stored choice
    // overrides it.
    platform::UserDefaults::standard().set("selectedLocalEngine", "b");
    EXPECT_EQ(error.description().rfind("Engine B needs Python 3.10 or newer", 0), 0u) << error.description();
    EXPECT_EQ(Installer::PythonSearch::current().minimum, (std::pair{3, 11}));
}

TEST(MLXWhisperInstallerTables, TheInterpreterLocationsInOrder) {
    const std::vector<fs::path> expected{
        "/opt/homebrew/opt/python@3.14/bin/python3.14",
        "/opt/homebrew/opt/python@3.13/bin/python3.13",
        "/opt/homebrew/opt/python@3.12/bin/python3.12",
        "/opt/homebrew/opt/python@3.11/bin/python3.11",
        "/opt/homebrew/opt/python@3.10/bin/python3.10",
        "/opt/homebrew/bin/python3",
        "/usr/local/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/Current/bin/python3",
        "/usr/bin/python3",
    };
    // Order matters because the search stops at the first candidate that qualifies: versioned
    // Homebrew interpreters from 3.14 down to 3.10 come before the generic paths, and the system's
    // own is last.
    EXPECT_EQ(Installer::pythonCandidates(), expected);
}

TEST(MLXWhisperInstallerTables, PhasesAndSourcesHaveTheirRawValues) {
    const std::vector<std::pair<MLXInstallPhase, std::string>> phases{
        {MLXInstallPhase::checking, "checking"},
        {MLXInstallPhase::checkingNetwork, "checkingNetwork"},
        {MLXInstallPhase::preparingPython, "preparingPython"},
        {MLXInstallPhase::installingPackages, "installingPackages"},
        {MLXInstallPhase::configuringFFmpeg, "configuringFFmpeg"},
        {MLXInstallPhase::verifying, "verifying"},
        {MLXInstallPhase::ready, "ready"},
    };
    // Each pair is checked in both directions, so a phase whose text cannot be read back fails
    // too.
    for (const auto& [phase, text] : phases) {
        EXPECT_EQ(rawValue(phase), text);
        EXPECT_EQ(fromRawValue<MLXInstallPhase>(text), phase);
    }
    // Reading is case-sensitive, and unknown text gives nullopt rather than a default phase.
    EXPECT_EQ(fromRawValue<MLXInstallPhase>("Checking"), std::nullopt);
    EXPECT_EQ(rawValue(MLXRuntime::Source::system), "system");
    // The one raw value here that differs from its enumerator's spelling.
    EXPECT_EQ(rawValue(MLXRuntime::Source::appOwned), "app-owned");
}

// Calls the search and the version test directly. The environment, candidates and minimum are
// passed in with each call, so nothing has to be installed for the process first.
class FindPython3Test : public ::testing::Test {
protected:
    fs::path bin(const std::string& name) const { return home_.path() / "bin" / name; }
    test::TempHome home_;
};

TEST_F(FindPython3Test, TheVariableIsTakenAsItIsWhenItNamesAnExecutable) {
    const fs::path old = fakePython(bin("python-old"), "3.8");
    const fs::path good = fakePython(bin("python-good"), "3.12");
    const fs::path plain = bin("python-plain");
    test::writeFile(plain, "3.12\n");
    // Leaves the file readable but without an execute permission, so it is the missing permission
    // that disqualifies it.
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);

    struct Case {
        std::optional<std::string> variable;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases{
        {old.string(), old},                          // older than the minimum, still taken
        {(home_.path() / "missing").string(), good},  // missing: the candidates are searched
        {plain.string(), good},                       // not executable: likewise
        {(home_.path() / "bin").string(), good},      // a folder: likewise
        {std::nullopt, good},
    };
    for (const auto& c : cases) {
        // `old` is also the first candidate. Named by the variable it is accepted at 3.8, but as a
        // candidate it falls short of 3.9 and the search moves on to `good`.
        Installer::PythonSearch search{.environment = {}, .candidates = {old, good}, .minimum = {3, 9}};
        if (c.variable) search.environment["SAYLOOM_PYTHON_PATH"] = *c.variable;
        EXPECT_EQ(Installer::findPython3(search), c.expected) << c.variable.value_or("<unset>");
    }
}

TEST_F(FindPython3Test, ACandidateThatIsTooOldOrCannotRunIsPassedOver) {
    const fs::path old = fakePython(bin("python3.8"), "3.8");
    const fs::path plain = bin("python-plain");
    // Would print a sufficient version if it ran, but it is given no execute permission, so the
    // search has to pass it over.
    test::writeFile(plain, "#!/bin/sh\necho 3.12\n");
    const fs::path good = fakePython(bin("python3.10"), "3.10");
    const fs::path newer = fakePython(bin("python3.13"), "3.13");
    Installer::PythonSearch search{.candidates = {home_.path() / "missing", old, plain, good, newer},
                                   .minimum = {3, 10}};
    // The first candidate that qualifies wins, not the newest: 3.10 meets the minimum exactly and
    // stands before 3.13.
    EXPECT_EQ(Installer::findPython3(search), good);

    // Now even 3.13 is too old, and the result is nullopt, the same as for the empty list below.
    search.minimum = {3, 14};
    EXPECT_EQ(Installer::findPython3(search), std::nullopt);
    search.candidates = {};
    EXPECT_EQ(Installer::findPython3(search), std::nullopt);
}

TEST_F(FindPython3Test, TheVersionTestReadsWhatTheInterpreterPrints) {
    struct Case {
        std::string output;
        std::pair<int, int> minimum;
        bool expected;
    };
    // Versions compare as numbers, so 3.10 passes a minimum of 3.9 although it would sort lower as
    // text. The major number decides first, as 4.0 against 3.12 shows. A lone "3" is not enough,
    // surrounding blanks do no harm, and the last part of 3.9.1 does not help it reach 3.10.
    const std::vector<Case> cases{
        {"3.9", {3, 9}, true},    {"3.10", {3, 9}, true},      {"3.8", {3, 9}, false},    {"4.0", {3, 12}, true},
        {"2.7", {3, 0}, false},   {"3", {3, 0}, false},        {"", {3, 0}, false},       {"x.y", {3, 0}, false},
        {"3.x.11", {3, 9}, true}, {"  3.11  ", {3, 11}, true}, {"3.9.1", {3, 10}, false},
    };
    for (const auto& c : cases) {
        // The same path is rewritten for each case, so an answer remembered by path would show up
        // here as a wrong result.
        const fs::path interpreter = fakePython(bin("python"), c.output);
        EXPECT_EQ(pythonSatisfies(interpreter, c.minimum, {}), c.expected) << "'" << c.output << "'";
    }
    // The exit status is not looked at; a program that cannot start fails.
    EXPECT_TRUE(pythonSatisfies(fakePython(bin("failing"), "3.12", 3), {3, 9}, {}));
    EXPECT_FALSE(pythonSatisfies(home_.path() / "missing", {3, 0}, {}));
}

TEST_F(FindPython3Test, TheSystemInterpreterAnswersForItself) {
    // The real interpreter is optional on the test machine. Where it exists, it has to be some
    // Python 3 for the expectations below to hold.
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP();
    EXPECT_TRUE(pythonSatisfies("/usr/bin/python3", {3, 0}, {}));
    EXPECT_FALSE(pythonSatisfies("/usr/bin/python3", {4, 0}, {}));
    EXPECT_EQ(Installer::findPython3({.candidates = {"/usr/bin/python3"}, .minimum = {3, 0}}),
              fs::path("/usr/bin/python3"));
}

}  // namespace
}  // namespace sayloom
