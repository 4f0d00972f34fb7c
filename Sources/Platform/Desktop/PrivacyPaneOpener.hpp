#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Base/Environment.hpp"

namespace sayloom::platform {

/// Opens the desktop's settings for a privacy pane named by its anchor. On X11
/// only the microphone has one: "Privacy_Microphone" opens the sound settings,
/// the first of these found on the environment's PATH: `pavucontrol`,
/// `pavucontrol-qt`, `gnome-control-center sound`, `kcmshell6
/// kcm_pulseaudio`, `systemsettings kcm_pulseaudio`, `kcmshell5
/// kcm_pulseaudio`, `mate-volume-control`. "Privacy_Accessibility" has
/// no pane (typing depends on the display's XTEST extension), nor has any
/// other anchor. Safe on any thread.
class PrivacyPaneOpener {
public:
    struct Program {
        std::filesystem::path path;
        std::vector<std::string> arguments;

        friend bool operator==(const Program&, const Program&) = default;
    };

    /// The program that shows `anchor`'s pane; nothing when there is none or
    /// none is installed.
    static std::optional<Program> programFor(std::string_view anchor, const EnvironmentMap& environment);

    /// Starts that program with exactly `environment` and leaves it running
    /// on its own (it is reaped when it ends, never killed by us). Logs one
    /// line when there is nothing to open or the start fails. True when a
    /// program was started.
    static bool open(std::string_view anchor, const EnvironmentMap& environment);
};

}  // namespace sayloom::platform
