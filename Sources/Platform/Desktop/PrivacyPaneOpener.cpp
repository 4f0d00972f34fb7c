#include "Desktop/PrivacyPaneOpener.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "Base/ChildProcess.hpp"
#include "Base/FileIO.hpp"
#include "Base/Log.hpp"

namespace sayloom::platform {
namespace {

std::optional<std::filesystem::path> findOnPath(std::string_view name, const EnvironmentMap& environment) {
    auto found = environment.find("PATH");
    if (found == environment.end()) return std::nullopt;
    std::string_view rest = found->second;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        if (!folder.empty() && folder.front() == '/') {
            const std::filesystem::path candidate = std::filesystem::path(folder) / name;
            if (isExecutable(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// Opened settings programs run on after the call; each is kept here until it
// ends, so that it is reaped and never killed by its owner going away.
struct OpenedPrograms {
    std::mutex mutex;
    std::vector<std::unique_ptr<ChildProcess>> running;
};

OpenedPrograms& openedPrograms() {
    static auto* programs = new OpenedPrograms;
    return *programs;
}

}  // namespace

std::optional<PrivacyPaneOpener::Program> PrivacyPaneOpener::programFor(std::string_view anchor,
                                                                        const EnvironmentMap& environment) {
    if (anchor != "Privacy_Microphone") return std::nullopt;
    // The sound settings Debian's desktops ship, the PulseAudio mixers first
    // (Xfce's panel plugin opens pavucontrol as its mixer too).
    struct SoundSettings {
        const char* name;
        std::vector<std::string> arguments;
    };
    static const SoundSettings candidates[] = {
        {"pavucontrol", {}},
        {"pavucontrol-qt", {}},
        {"gnome-control-center", {"sound"}},
        {"kcmshell6", {"kcm_pulseaudio"}},
        {"systemsettings", {"kcm_pulseaudio"}},
        {"kcmshell5", {"kcm_pulseaudio"}},
        {"mate-volume-control", {}},
    };
    for (const auto& candidate : candidates) {
        if (auto program = findOnPath(candidate.name, environment)) return Program{*program, candidate.arguments};
    }
    return std::nullopt;
}

bool PrivacyPaneOpener::open(std::string_view anchor, const EnvironmentMap& environment) {
    auto program = programFor(anchor, environment);
    if (!program) {
        if (anchor == "Privacy_Accessibility") {
            log(LogLevel::info, "No accessibility settings on X11: typing needs the display's XTEST extension");
        } else {
            log(LogLevel::warning, "No settings program found for " + std::string(anchor));
        }
        return false;
    }
    try {
        auto& programs = openedPrograms();
        std::lock_guard lock(programs.mutex);
        // Programs that ended are dropped on the next start; their exit
        // threads have reaped them already.
        std::erase_if(programs.running, [](const auto& child) { return child->exitStatus().has_value(); });
        programs.running.push_back(ChildProcess::launch(
            {.program = program->path, .arguments = program->arguments, .environment = environment}));
        return true;
    } catch (const ChildProcessError& error) {
        log(LogLevel::error, "Could not open the settings: " + error.description());
        return false;
    }
}

}  // namespace sayloom::platform
