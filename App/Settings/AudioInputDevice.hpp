#pragma once

#include <string>
#include <vector>

#include "Media/AudioCapture.hpp"

namespace sayloom {

/// One entry of the microphone list: the capture source's unique name as id, or
/// "system-default" for the entry that stands for the system's default input.
struct AudioInputDevice {
    static constexpr const char* systemDefaultID = "system-default";

    std::string id;
    std::string name;

    friend bool operator==(const AudioInputDevice&, const AudioInputDevice&) = default;

    /// The system-default entry first, then the sound server's capture sources
    /// without the monitors of its outputs, sorted by name (case-insensitive, in
    /// the user's locale; equal names keep the server's order). When the server
    /// cannot be asked the list holds the system-default entry alone, and the
    /// failure is logged.
    static std::vector<AudioInputDevice> availableDevices();

    /// The same list made from the microphones already discovered (the sound
    /// server's monitors are no microphones and are never among them).
    static std::vector<AudioInputDevice> devicesFrom(const std::vector<platform::AudioCaptureDevice>& microphones);
};

}  // namespace sayloom
