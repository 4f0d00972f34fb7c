/*
 * Checks the microphone list offered in the settings against a real PulseAudio daemon started for
 * the test, and against a socket path where no server listens. The fixture first points the
 * application at a temporary home. Each test then sets up its server, captures standard output
 * while the devices are listed, and compares both the list and what was logged.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Logging/Logger.hpp"
#include "PeerRequirement.hpp"
#include "PulseAudioDaemon.hpp"
#include "Settings/AudioInputDevice.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {

// Also in the other file of this program that prints devices; one definition.
inline void PrintTo(const AudioInputDevice& device, std::ostream* out) {
    *out << "{" << device.id << ", " << device.name << "}";
}

namespace {

class AudioInputDeviceTest : public ::testing::Test {
protected:
    // Both PulseAudio variables are cleared so that a sound server of the person running the tests
    // cannot supply devices. The environment is installed last because it is taken from the home
    // after those changes.
    void SetUp() override {
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home_.path() / "support").string());
        home_.setEnv("PULSE_SERVER", std::nullopt);
        home_.setEnv("PULSE_RUNTIME_PATH", std::nullopt);
        AppEnvironment::install(home_.environment());
    }

    test::TempHome home_;
};

TEST_F(AudioInputDeviceTest, ListsTheServersMicrophonesAfterTheSystemDefault) {
    using test::PulseAudioDaemon;
    // Three microphones out of order and a speaker, whose monitor is no microphone.
    PulseAudioDaemon daemon(
        {PulseAudioDaemon::nullSink("speakers"), PulseAudioDaemon::pipeSource("mic_b", "b", "s16le", 16000, 1),
         PulseAudioDaemon::pipeSource("mic_a", "A", "s16le", 16000, 1),
         PulseAudioDaemon::pipeSource("mic_c", "c", "s16le", 16000, 1)},
        "mic_a");
    if (!daemon.running()) SAYLOOM_PEER_MISSING() << "PulseAudio cannot run here: " << daemon.failure();

    // The daemon gets its sources in the order b, A, c, so this order proves sorting by name.
    // mic_a is the server's default source and still has its own entry besides "system-default".
    const std::vector<AudioInputDevice> expected = {
        {"system-default", "System Default"},
        {"mic_a", "A"},
        {"mic_b", "b"},
        {"mic_c", "c"},
    };
    ::testing::internal::CaptureStdout();
    auto devices = AudioInputDevice::availableDevices();
    // Warnings go to standard output, as the next test shows, so empty output means the listing
    // succeeded without one.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(devices, expected);
}

TEST_F(AudioInputDeviceTest, WithoutASoundServerOnlyTheSystemDefaultIsListedAndTheFailureLogged) {
    home_.setEnv("PULSE_SERVER", "unix:" + (home_.path() / "no-such-socket").string());
    ::testing::internal::CaptureStdout();
    auto devices = AudioInputDevice::availableDevices();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(devices, (std::vector<AudioInputDevice>{{"system-default", "System Default"}}));
    EXPECT_NE(out.find("[WARN]"), std::string::npos) << out;
    EXPECT_NE(out.find("Could not list audio input devices: The sound server is not available"), std::string::npos)
        << out;
}

}  // namespace
}  // namespace sayloom
