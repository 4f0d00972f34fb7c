#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sayloom {

namespace platform {
class AudioCaptureSystem;
}

/// Whether the application may record, in the four answers the onboarding
/// knows; other values may arrive and are kept as they are.
enum class MicrophoneAuthorization : int { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

/// The microphone's status as the sound server gives it, without opening a
/// capture stream (so no desktop shows a recording indicator): authorized
/// when the server names a default input, denied when it names none, not
/// determined when it cannot be reached. Blocks up to the capture system's
/// connect limit: never call it on the main thread.
MicrophoneAuthorization microphoneAuthorizationStatus(platform::AudioCaptureSystem& captureSystem);

/// The privacy settings address of `anchor` ("Privacy_Microphone" …): the
/// text a pane is named by, and what the opener logs.
std::string privacySettingsURL(std::string_view anchor);

}  // namespace sayloom
