#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include "Base/ChildProcess.hpp"
#include "Base/FileIO.hpp"
#include "DesktopSession.hpp"
#include "LockHolderProcess.hpp"
#include "PeerRequirement.hpp"
#include "SessionTest.hpp"

// The real Sayloom program as one instance on its desktop: a second start and
// what it prints, an option it does not know, a click on its tray item, its
// hotkey's press held while the text comes back, and a quit while another
// process holds the preferences' lock.

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using test::DesktopSession;

// The value stored under `key` in the application's preferences, null when none.
nlohmann::json instancePreference(DesktopSession& session, const std::string& key) {
    auto bytes = platform::readRegularFile(session.preferencesFile());
    const auto* text = std::get_if<std::string>(&bytes);
    if (!text) return nullptr;
    auto all = nlohmann::json::parse(*text, nullptr, false);
    return all.is_object() && all.contains(key) ? all[key] : nlohmann::json(nullptr);
}

std::size_t instanceLogCount(DesktopSession& session, const std::string& line) {
    const auto log = sessionLog(session);
    std::size_t count = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++count;
    return count;
}

class SayloomInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = std::make_unique<DesktopSession>();
        if (!session_->running()) SAYLOOM_PEER_MISSING() << session_->failure();
    }
    void TearDown() override { session_.reset(); }

    // Started, with its tray item and every component set up (the IPC
    // socket comes last).
    std::shared_ptr<platform::ChildProcess> launchSayloom() {
        auto app = session_->launch("Sayloom");
        EXPECT_TRUE(session_->waitFor([&] {
            return fs::exists(session_->appSupportFolder() / "ipc.sock") && session_->trayItem();
        })) << sessionLog(*session_);
        return app;
    }

    std::unique_ptr<DesktopSession> session_;
};

TEST_F(SayloomInstanceTest, ASecondStartActivatesTheRunningInstanceAndExitsLeavingOneTrayItem) {
    auto app = launchSayloom();
    int itemsRegistered = 0;
    QObject::connect(&session_->watcher(), &test::StatusNotifierWatcher::StatusNotifierItemRegistered,
                     [&](const QString&) { ++itemsRegistered; });
    auto second = session_->launch("Sayloom");
    std::optional<platform::ChildExit> exit;
    ASSERT_TRUE(session_->waitFor([&] { return (exit = second->exitStatus()).has_value(); })) << sessionLog(*session_);
    EXPECT_TRUE(exit->succeeded()) << exit->description();
    EXPECT_EQ(app->exitStatus(), std::nullopt) << "the first instance runs on";
    EXPECT_EQ(itemsRegistered, 0);
    EXPECT_EQ(session_->watcher().items().size(), 1u);
    EXPECT_EQ(instanceLogCount(*session_, "Application did finish launching"), 1u) << sessionLog(*session_);
    // The second start says why the name was not its own.
    EXPECT_EQ(instanceLogCount(*session_, "Could not own the bus name com.tollivar.Sayloom: process " +
                                              std::to_string(app->processID()) + " owns it"),
              1u)
        << sessionLog(*session_);
    // The running instance still answers its hotkey.
    ASSERT_TRUE(sessionRun(*session_, "/usr/bin/xdotool", {"key", "alt+v"}));
    EXPECT_TRUE(session_->waitFor([&] { return instanceLogCount(*session_, "Record hotkey triggered") == 1; }))
        << sessionLog(*session_);
}

// Everything `fd` gives until its end.
std::string instanceReadToEnd(const platform::FileDescriptor& fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(count));
    return text;
}

struct InstanceRun {
    std::optional<platform::ChildExit> exit;
    std::string standardOutput;
    std::string standardError;
};

// The runtime folder a desktop session has (Qt warns on standard error
// without one), made private as the session's is.
platform::EnvironmentMap instanceDesktopRuntime(DesktopSession& session) {
    const auto runtime = session.home().path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    return {{"XDG_RUNTIME_DIR", runtime.string()}};
}

// A second start with `arguments`, to its end; the session's bus services
// answer meanwhile. Its output is small: the pipes hold it until the exit.
InstanceRun instanceSecondStart(DesktopSession& session, const std::vector<std::string>& arguments) {
    auto second = session.launch(
        "Sayloom",
        {.arguments = arguments, .environmentOverrides = instanceDesktopRuntime(session), .pipeOutput = true});
    const auto output = second->takeStandardOutput();
    const auto error = second->takeStandardError();
    InstanceRun run;
    session.waitFor([&] { return (run.exit = second->exitStatus()).has_value(); });
    if (!run.exit) return run;
    run.standardOutput = instanceReadToEnd(output);
    run.standardError = instanceReadToEnd(error);
    return run;
}

TEST_F(SayloomInstanceTest, AHandOverIsSilentInTheTerminalAndOnlyAFailedOnePrintsItsMessage) {
    // A name owner that serves no application object answers no hand-over.
    ASSERT_TRUE(session_->connection().registerService(QStringLiteral("com.tollivar.Sayloom")));
    const auto refused = instanceSecondStart(*session_, {"sayloom://open/history"});
    ASSERT_TRUE(refused.exit.has_value());
    EXPECT_EQ(refused.exit->code, 1) << refused.exit->description();
    EXPECT_EQ(refused.standardError, "Sayloom is already running but does not answer.\n");
    EXPECT_NE(refused.standardOutput.find("[WARN]"), std::string::npos) << refused.standardOutput;
    EXPECT_NE(refused.standardOutput.find("Could not own the bus name com.tollivar.Sayloom"), std::string::npos);
    EXPECT_NE(refused.standardOutput.find("[ERROR]"), std::string::npos) << refused.standardOutput;
    ASSERT_TRUE(session_->connection().unregisterService(QStringLiteral("com.tollivar.Sayloom")));
    const std::string refusedLog = sessionLog(*session_);

    // The first instance's own lines reach its terminal as they reach its file.
    auto app =
        session_->launch("Sayloom", {.environmentOverrides = instanceDesktopRuntime(*session_), .pipeOutput = true});
    std::string firstOutput;
    std::thread drain([&firstOutput, output = app->takeStandardOutput()] { firstOutput = instanceReadToEnd(output); });
    std::thread drainErrors([error = app->takeStandardError()] { instanceReadToEnd(error); });
    const bool started = session_->waitFor(
        [&] { return fs::exists(session_->appSupportFolder() / "ipc.sock") && session_->trayItem(); });
    EXPECT_TRUE(started) << sessionLog(*session_);
    if (started) {
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"sayloom://open/history"}, std::vector<std::string>{}}) {
            SCOPED_TRACE(arguments.empty() ? "activation" : arguments.front());
            const auto handedOver = instanceSecondStart(*session_, arguments);
            ASSERT_TRUE(handedOver.exit.has_value());
            EXPECT_TRUE(handedOver.exit->succeeded()) << handedOver.exit->description();
            EXPECT_EQ(handedOver.standardOutput, "");
            EXPECT_EQ(handedOver.standardError, "");
        }
        // The file still has the hand-overs' lines.
        EXPECT_EQ(instanceLogCount(*session_, "Sayloom already runs: handed over to it"), 2u) << sessionLog(*session_);
    }
    app->terminate();
    EXPECT_TRUE(app->waitForExit(std::chrono::seconds(20)).has_value());
    drain.join();
    drainErrors.join();
    // Its terminal shows its lines from the first on, and none of the second
    // starts'.
    const std::string firstLog = sessionLog(*session_).substr(refusedLog.size());
    const auto firstLine = firstLog.substr(0, firstLog.find('\n') + 1);
    EXPECT_EQ(firstOutput.substr(0, firstLine.size()), firstLine) << firstOutput;
    EXPECT_NE(firstOutput.find("Application did finish launching"), std::string::npos);
    EXPECT_EQ(firstOutput.find("handed over"), std::string::npos) << firstOutput;
    EXPECT_EQ(firstOutput.find("Could not own the bus name"), std::string::npos) << firstOutput;
}

TEST(SayloomCommandLineOptionsTest, AnUnknownOptionExitsTwoNamingItAndPointingToHelp) {
    struct Row {
        std::vector<std::string> arguments;
        std::string named;
    };
    const std::vector<Row> rows{
        {{"--bogus"}, "--bogus"},
        {{"-x"}, "-x"},
        // Qt's own options pass, a value after them too.
        {{"-style", "Fusion", "--reverse", "--bogus=1"}, "--bogus=1"},
        {{"--platform=xcb", "sayloom://settings", "-widgetcounts"}, "-widgetcounts"},
    };
    // No display and no bus: a start that got past the options would fail
    // otherwise.
    const platform::EnvironmentMap environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}};
    const auto errors = fs::temp_directory_path() / ("sayloom-options-" + std::to_string(::getpid()) + ".txt");
    for (const auto& row : rows) {
        const auto result = platform::ChildProcess::runToEnd({.program = DesktopSession::builtProgram("Sayloom"),
                                                              .arguments = row.arguments,
                                                              .environment = environment,
                                                              .standardError = platform::ChildStream::toFile(errors)},
                                                             {.timeLimit = std::chrono::seconds(20)});
        EXPECT_EQ(result.exit.description(), "exited with status 2") << row.named;
        EXPECT_EQ(result.standardOutput, "") << row.named;
        const auto written = platform::readRegularFile(errors);
        const auto* text = std::get_if<std::string>(&written);
        ASSERT_NE(text, nullptr) << row.named;
        EXPECT_EQ(*text, "Sayloom: unknown option '" + row.named + "'\nRun 'Sayloom --help' to see the options.\n")
            << row.named;
    }
    fs::remove(errors);
}

TEST_F(SayloomInstanceTest, AClickOnTheTrayItemOpensItsMenu) {
    auto app = launchSayloom();
    // No window of the program is open but the menu.
    const auto menuShown = [&] {
        const auto found = sessionRun(*session_, "/usr/bin/xdotool",
                                      {"search", "--onlyvisible", "--pid", std::to_string(app->processID())});
        return found.has_value() && !found->empty();
    };
    ASSERT_FALSE(menuShown()) << "no window is open before the click";
    auto client = session_->trayClient(*session_->trayItem());
    ASSERT_TRUE(client.activate(10, 10));
    EXPECT_TRUE(session_->waitFor(menuShown)) << sessionLog(*session_);
    EXPECT_EQ(instanceLogCount(*session_, "Status item clicked: opening its menu"), 1u);
    // The menu has the keyboard: Escape closes it.
    ASSERT_TRUE(sessionRun(*session_, "/usr/bin/xdotool", {"key", "Escape"}));
    EXPECT_TRUE(session_->waitFor([&] { return !menuShown(); }));
}

TEST_F(SayloomInstanceTest, AStopPressHeldUntilTheTextIsBackStillPastesIt) {
    auto window = session_->openTextWindow();
    ASSERT_TRUE(window->failure().empty()) << window->failure();
    auto app = launchSayloom();
    const auto logged = [&](const std::string& line) {
        return session_->waitFor([&] { return instanceLogCount(*session_, line) > 0; });
    };
    ASSERT_TRUE(logged("Microphone access granted")) << sessionLog(*session_);
    ASSERT_TRUE(sessionRun(*session_, "/usr/bin/xdotool", {"key", "alt+v"}));
    ASSERT_TRUE(logged("Recording started successfully")) << sessionLog(*session_);
    ASSERT_TRUE(session_->speak("Dictated by say loom."));
    // The take ends as the chord goes down, and the loopback answers while it
    // is still held: the hotkey's own grab holds the keyboard until then. The
    // chord goes up straight from here, not through a tool whose start a busy
    // machine can stretch past the time the program waits for held keys.
    const std::vector<unsigned int> altV{64, 55};
    ASSERT_TRUE(session_->display().holdKeycodes(altV));
    ASSERT_TRUE(session_->waitFor([&] { return !session_->transcriptionRequests().empty(); })) << sessionLog(*session_);
    ASSERT_TRUE(session_->display().releaseKeycodes(altV));
    EXPECT_TRUE(window->waitForText("Dictated by Sayloom.", std::chrono::seconds(10), DesktopSession::pump))
        << window->text() << "\n"
        << sessionLog(*session_);
    EXPECT_EQ(instanceLogCount(*session_, "secureInputActive"), 0u);
    EXPECT_EQ(instanceLogCount(*session_, "Secure Input is active"), 0u);
}

TEST_F(SayloomInstanceTest, AWindowPlaceSavedAtQuitWhileAnotherProcessHoldsThePreferencesIsWrittenBeforeTheEnd) {
    auto app = session_->launch("Sayloom", {.arguments = {"sayloom://open/settings"}});
    const auto settingsWindow = [&]() -> std::string {
        const auto found =
            sessionRun(*session_, "/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Settings$"});
        return found ? found->substr(0, found->find('\n')) : std::string();
    };
    ASSERT_TRUE(session_->waitFor([&] { return !settingsWindow().empty(); })) << sessionLog(*session_);
    const auto window = settingsWindow();
    const std::string key = "NSWindow Frame Settings";
    const auto preferences = session_->preferencesFile();
    std::optional<test::LockHolderProcess> holder(
        std::in_place, preferences.parent_path() / ("." + preferences.filename().string() + ".lock"));
    // Moved while another process changes the preferences: the place can
    // only be written once that process lets go, and the quit comes first.
    ASSERT_TRUE(sessionRun(*session_, "/usr/bin/xdotool", {"windowmove", "--sync", window, "137", "91"}));
    app->terminate();
    const std::string waiting = "Waiting for the lock of " + preferences.string() + " to write the change";
    ASSERT_TRUE(session_->waitFor([&] { return instanceLogCount(*session_, waiting) == 1; })) << sessionLog(*session_);
    EXPECT_EQ(app->exitStatus(), std::nullopt) << "the program waits for the writer";
    holder.reset();
    const auto exit = app->waitForExit(std::chrono::seconds(20));
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->succeeded()) << exit->description();
    const auto stored = instancePreference(*session_, key);
    ASSERT_TRUE(stored.is_array() && stored.size() == 4) << stored.dump() << "\n" << sessionLog(*session_);
    EXPECT_EQ(stored[0], 137) << stored.dump();
    EXPECT_EQ(stored[1], 91) << stored.dump();
    EXPECT_EQ(instanceLogCount(*session_, "Cannot change " + preferences.string()), 0u) << sessionLog(*session_);
}

}  // namespace
}  // namespace sayloom
