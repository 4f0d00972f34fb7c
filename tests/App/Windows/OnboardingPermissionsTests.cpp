/*
 * Checks the platform side of the onboarding permissions: how the microphone's status is read from
 * the sound server, and which settings program a privacy anchor opens. The microphone tests use a
 * private PulseAudio daemon or a socket path with no server behind it. The pane test puts small
 * scripts on a PATH of its own, first to check the choice alone and then to run one of them for
 * real.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Base/DispatchQueue.hpp"
#include "Base/FileIO.hpp"
#include "Desktop/PrivacyPaneOpener.hpp"
#include "Media/AudioCapture.hpp"
#include "PeerRequirement.hpp"
#include "PulseAudioDaemon.hpp"
#include "TempHome.hpp"
#include "Windows/Onboarding/OnboardingPermissions.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(OnboardingMicrophoneStatus, TheSoundServersDefaultInputWithoutOpeningAStream) {
    test::TempHome home;
    test::PulseAudioDaemon daemon({test::PulseAudioDaemon::sineSource("mic", 16000, 440)}, "mic");
    if (!daemon.running()) SAYLOOM_PEER_MISSING() << "no private PulseAudio daemon: " << daemon.failure();
    auto system = platform::AudioCaptureSystem::make();
    // Asking repeatedly would pile up streams if the status were found by recording.
    for (int ask = 0; ask < 3; ++ask) {
        EXPECT_EQ(microphoneAuthorizationStatus(*system), MicrophoneAuthorization::authorized);
    }
    // An empty list means no recording stream exists. The "<failed>" text keeps a pactl call that
    // gave no answer from passing as an empty list.
    EXPECT_EQ(daemon.pactl("list short source-outputs").value_or("<failed>"), "") << "no capture stream was opened";
}

TEST(OnboardingMicrophoneStatus, NoServerLeavesTheAnswerOpenAndARequestIsRefused) {
    test::TempHome home;
    // The socket does not exist, so connecting cannot succeed, and the one second limit below
    // keeps the test short.
    home.setEnv("PULSE_SERVER", "unix:" + (home.path() / "no-such-socket").string());
    auto system = platform::AudioCaptureSystem::make({.connectTimeout = 1s});
    EXPECT_EQ(microphoneAuthorizationStatus(*system), MicrophoneAuthorization::notDetermined);
    std::optional<bool> granted;
    // The answer is handed to the main queue, so `granted` is written on the thread that waits for
    // it. It is captured by value because the callback has returned by the time the queued step
    // runs.
    system->requestAccess(
        [&](bool answer) { platform::MainQueue::shared().async([&granted, answer] { granted = answer; }); });
    platform::MainQueue::adoptCurrentThread();
    platform::MainQueue::runUntil([&] { return granted.has_value(); }, 20s);
    // An empty optional does not equal false, so a request that is never answered fails here as
    // well.
    EXPECT_EQ(granted, false);
}

TEST(OnboardingPrivacyPanes, TheMicrophoneOpensTheSoundSettingsFoundOnThePath) {
    struct PaneRow {
        const char* anchor;
        std::vector<const char*> installed;
        std::optional<std::string> program;
        std::vector<std::string> arguments;
    };
    // The rows fix an order of preference, whatever order the programs are listed in. With
    // systemsettings installed, kcmshell6 still wins, but kcmshell5 loses to it. Anchors other
    // than the microphone's find no program even where sound programs are installed.
    const PaneRow rows[] = {
        {"Privacy_Microphone", {"pavucontrol", "gnome-control-center"}, "pavucontrol", {}},
        {"Privacy_Microphone", {"gnome-control-center"}, "gnome-control-center", {"sound"}},
        {"Privacy_Microphone", {"gnome-control-center", "pavucontrol-qt"}, "pavucontrol-qt", {}},
        {"Privacy_Microphone", {"systemsettings", "kcmshell6"}, "kcmshell6", {"kcm_pulseaudio"}},
        {"Privacy_Microphone", {"systemsettings", "kcmshell5"}, "systemsettings", {"kcm_pulseaudio"}},
        {"Privacy_Microphone", {"kcmshell5"}, "kcmshell5", {"kcm_pulseaudio"}},
        {"Privacy_Microphone", {"mate-volume-control"}, "mate-volume-control", {}},
        {"Privacy_Microphone", {}, std::nullopt, {}},
        {"Privacy_Accessibility", {"pavucontrol", "gnome-control-center"}, std::nullopt, {}},
        {"Privacy_Camera", {"pavucontrol"}, std::nullopt, {}},
    };
    test::TempHome home;
    const fs::path bin = home.path() / "bin";
    for (const auto& row : rows) {
        // The folder is emptied for each row, or a program from an earlier row could win the
        // choice.
        fs::remove_all(bin);
        fs::create_directories(bin);
        for (const char* name : row.installed) {
            test::writeFile(bin / name, "#!/bin/sh\necho \"$0 $*\" > \"$HOME/opened\"\n");
            fs::permissions(bin / name, fs::perms::owner_all);
        }
        const platform::EnvironmentMap environment = {{"PATH", "relative:" + bin.string() + ":/usr/bin"},
                                                      {"HOME", home.path().string()}};
        auto program = platform::PrivacyPaneOpener::programFor(row.anchor, environment);
        EXPECT_EQ(program ? std::optional(program->path.filename().string()) : std::nullopt, row.program) << row.anchor;
        if (program) {
            EXPECT_EQ(program->arguments, row.arguments);
        }
    }

    // Opening starts the program with the environment given, and leaves it.
    fs::remove_all(bin);
    fs::create_directories(bin);
    // The script writes to a temporary name and then renames it, so the wait below cannot see a
    // half-written "opened". PATH includes the system folders because the script needs mv.
    test::writeFile(bin / "gnome-control-center",
                    "#!/bin/sh\necho \"$*\" > \"$HOME/opened.tmp\"\n"
                    "mv \"$HOME/opened.tmp\" \"$HOME/opened\"\n");
    fs::permissions(bin / "gnome-control-center", fs::perms::owner_all);
    const platform::EnvironmentMap environment = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                                  {"HOME", home.path().string()}};
    EXPECT_FALSE(platform::PrivacyPaneOpener::open("Privacy_Accessibility", environment));
    ASSERT_TRUE(platform::PrivacyPaneOpener::open("Privacy_Microphone", environment));
    platform::MainQueue::adoptCurrentThread();
    // open() does not wait for the program, so the test waits until its output file appears.
    platform::MainQueue::runUntil([&] { return fs::exists(home.path() / "opened"); }, 20s);
    auto opened = platform::readRegularFile(home.path() / "opened");
    ASSERT_TRUE(std::holds_alternative<std::string>(opened));
    EXPECT_EQ(std::get<std::string>(opened), "sound\n");

    EXPECT_EQ(privacySettingsURL("Privacy_Microphone"),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
}

}  // namespace
}  // namespace sayloom
