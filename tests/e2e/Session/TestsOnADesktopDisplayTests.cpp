// The test programs as a developer runs them from a terminal on a desktop:
// DISPLAY names an X server and no session bus is given. What the tests'
// fixtures start (sound servers above all) must neither meet on a bus of that
// display nor stay on it after the tests.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/Environment.hpp"
#include "DesktopSession.hpp"
#include "PeerRequirement.hpp"
#include "SecretCanary.hpp"
#include "TempHome.hpp"
#include "XvfbDisplay.hpp"

namespace sayloom::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The processes other than this one whose environment holds one of `entries`
// ("NAME=value"), with their command lines.
std::map<int, std::string> processesWith(const std::vector<std::string>& entries) {
    std::map<int, std::string> found;
    std::error_code error;
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        const auto name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) continue;
        std::ifstream environment(process.path() / "environ", std::ios::binary);
        bool holds = false;
        for (std::string entry; !holds && std::getline(environment, entry, '\0');)
            holds = std::find(entries.begin(), entries.end(), entry) != entries.end();
        if (!holds) continue;
        std::ifstream commandLine(process.path() / "cmdline", std::ios::binary);
        std::string command;
        for (std::string word; std::getline(commandLine, word, '\0');) command += word + " ";
        found[std::stoi(name)] = command;
    }
    return found;
}

TEST(TestsOnADesktopDisplay, TheAudioTestsRunSideBySideAndLeaveNothingOnTheDisplay) {
    TempHome home;
    XvfbDisplay desktop;
    if (!desktop.running()) SAYLOOM_PEER_MISSING() << desktop.failure();
    // Every process the programs start inherits it, unless given an
    // environment of its own; a test's home clears the SAYLOOM_ variables.
    const std::string markName = "TESTS_ON_A_DESKTOP_DISPLAY", mark = SecretCanary::make("", 16);
    auto environment = platform::processEnvironment();
    environment.erase("DBUS_SESSION_BUS_ADDRESS");
    environment["DISPLAY"] = desktop.name();
    environment[markName] = mark;
    environment["SAYLOOM_TESTS_REQUIRE_PEERS"] = peersRequired ? "1" : "0";

    // A few tests of each program whose fixture starts a sound server, all
    // at once, as ctest runs them.
    struct Run {
        std::string program;
        std::string filter;
        std::shared_ptr<platform::ChildProcess> process = nullptr;
    };
    std::vector<Run> runs{
        {"PlatformMediaTests",
         "PulseAudioCapture.ListsTheInputsWithoutMonitorsAndNamesTheDefault:"
         "PulseAudioCapture.AccessIsGrantedWhenTheDefaultInputOpens"},
        {"AppAudioTests", "AudioRecorderTest.ATakeOfDigitalSilenceIsMarkedSilent"},
        {"AppTranscriptionTests", "TakeControlTest.APressWhileTheStopFinishesStartsNothing"},
        {"e2eSessionTests", "DesktopSessionTest.SpeechFedAtAChosenMomentIsHeardByACaptureOfTheDefaultInput"},
    };
    for (auto& run : runs) {
        const auto output = home.path() / (run.program + ".txt");
        run.process = platform::ChildProcess::launch({.program = DesktopSession::builtProgram(run.program),
                                                      .arguments = {"--gtest_filter=" + run.filter},
                                                      .environment = environment,
                                                      .standardOutput = platform::ChildStream::toFile(output),
                                                      .standardError = platform::ChildStream::toFile(output, true)});
    }
    for (auto& run : runs) {
        SCOPED_TRACE(run.program);
        // The limit is a safety net for a program that hangs, not a measurement.
        auto exit = run.process->waitForExit(300s);
        if (!exit) {
            run.process->kill();
            exit = run.process->waitForExit();
        }
        const auto output = readFile(home.path() / (run.program + ".txt"));
        EXPECT_TRUE(exit->succeeded()) << exit->description() << "\n" << output;
        EXPECT_NE(output.find("[       OK ] "), std::string::npos) << "no test ran\n" << output;
    }

    // A process that is ending as its program ends (a bus of a display that
    // has just gone) takes a moment; one that stays is left behind. The limit
    // is a safety net, not a measurement.
    const std::vector<std::string> entries{markName + "=" + mark, "DISPLAY=" + desktop.name()};
    auto left = processesWith(entries);
    for (int wait = 0; wait < 3000 && !left.empty(); ++wait) {
        std::this_thread::sleep_for(10ms);
        left = processesWith(entries);
    }
    std::string description;
    for (const auto& [pid, command] : left) description += std::to_string(pid) + ": " + command + "\n";
    EXPECT_TRUE(left.empty()) << "left running after the tests:\n" << description;
    for (const auto& [pid, command] : left) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace sayloom::test
