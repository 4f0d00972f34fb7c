#include "Shell/CommandLineOptions.hpp"

namespace sayloom {

namespace {

constexpr const char* commandLineUsage =
    "Usage: Sayloom [sayloom://LINK ...]\n"
    "\n"
    "Voice dictation for the Linux desktop: press the hotkey (Alt+V unless changed),\n"
    "speak, press it again, and the words are typed into the focused window\n"
    "(Alt+L dictates live).\n"
    "Sayloom runs in the tray; a second start hands its links to the running one.\n"
    "\n"
    "Links:\n"
    "  sayloom://settings      open the settings window\n"
    "  sayloom://replacements  open the dictionary window\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "The command-line tool is sayloom (or sl): sl --help.\n";

}  // namespace

std::optional<std::string> CommandLineOptions::immediateOutput(const std::vector<std::string>& arguments,
                                                               const std::string& version) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if (argument == "--help" || argument == "-h") return std::string(commandLineUsage);
        if (argument == "--version") return "Sayloom " + version + "\n";
    }
    return std::nullopt;
}

}  // namespace sayloom
