#pragma once

// Private to the PulseAudio backend of the media layer, the folder the build
// chooses for capture: the implementation behind `AudioCaptureSystem::shared()`
// and `AudioCaptureSystem::make()`. libpulse's headers stay in the .cpp.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Media/AudioCapture.hpp"

namespace sayloom::platform {

/// Captures from PulseAudio (or PipeWire's PulseAudio service). One
/// connection per object, on its own threaded mainloop, made on first use and
/// made again when the server went away; every libpulse call runs on that
/// mainloop's thread or under its lock. A connection that breaks, a capture
/// stream that fails and every failure passed over on the way are logged
/// (`platform::log`).
class PulseAudioCaptureSystem final : public AudioCaptureSystem {
public:
    explicit PulseAudioCaptureSystem(AudioCaptureClientInfo info = {});
    ~PulseAudioCaptureSystem() override;

    std::optional<AudioCaptureDevice> defaultDevice() override;
    std::vector<AudioCaptureDevice> devices() override;
    std::unique_ptr<AudioCaptureSession> openSession(const AudioCaptureDevice& device) override;
    void requestAccess(std::function<void(bool granted)> completion) override;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace sayloom::platform
