/*
 * Tells whether the microphone can be used by asking the sound server for a default input, where a
 * MediaException becomes a logged warning and an undecided answer, and builds a privacy pane's
 * address by appending the anchor, unchanged, to a fixed prefix.
 */
#include "Windows/Onboarding/OnboardingPermissions.hpp"

#include "Logging/Logger.hpp"
#include "Media/AudioCapture.hpp"
#include "Media/MediaError.hpp"

namespace sayloom {

MicrophoneAuthorization microphoneAuthorizationStatus(platform::AudioCaptureSystem& captureSystem) {
    try {
        return captureSystem.defaultDevice() ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
    } catch (const platform::MediaException& error) {
        // No sound server to ask: the answer is still open.
        Logger::log(std::string("Microphone status unknown: ") + error.what(), Logger::Level::warn);
        return MicrophoneAuthorization::notDetermined;
    }
}

std::string privacySettingsURL(std::string_view anchor) {
    return "x-apple.systempreferences:com.apple.preference.security?" + std::string(anchor);
}

}  // namespace sayloom
