/*
 * Answers two questions about the raw argument list: whether the start should only print
 * something, and whether it contains an option to refuse. Both scans begin at index 1 because
 * entry 0 is the program's name. They return text or nothing and leave printing and exiting to the
 * caller.
 */
#include "Shell/CommandLineOptions.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace sayloom {

namespace {

constexpr const char* commandLineUsage =
    "Usage: Sayloom [sayloom://LINK ...]\n"
    "\n"
    "Voice dictation for the Linux desktop: press the hotkey (Alt+V unless changed),\n"
    "speak, press it again, and the words are typed into the focused window\n"
    "(Alt+L dictates live).\n"
    "Sayloom runs in the tray; a second start hands its links to the running one,\n"
    "or brings its windows to the front, and exits.\n"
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

// The application's own options.
constexpr std::array<std::string_view, 4> applicationOptions{"--help", "-h", "--version", "--smoke-test-local"};

// The options QGuiApplication, QApplication and the X11 platform read from
// the command line, with one dash or two: those that take a value (after "="
// or as the next argument), then those that do not.
constexpr std::array<std::string_view, 15> qtOptionsWithValue{
    "platform",    "platformpluginpath", "platformtheme", "plugin",     "qwindowgeometry",
    "qwindowicon", "qwindowtitle",       "session",       "display",    "geometry",
    "style",       "stylesheet",         "qmljsdebugger", "fontengine", "dialogs"};
constexpr std::array<std::string_view, 2> qtFlags{"reverse", "widgetcount"};

// Exact, case-sensitive match; the caller decides whether the dashes are part of the name.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// For {"Sayloom", "-platform", "xcb", "--foo"}, "-platform" has no "=", so "xcb" is skipped as its
// value and "--foo" is returned.
std::optional<std::string> CommandLineOptions::unknownOption(const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // What follows "--" is no option, whatever it looks like.
        if (argument == "--") return std::nullopt;
        // The application's options are compared with their dashes, so "-help" does not match here
        // and is refused further down.
        if (argument.size() < 2 || argument[0] != '-' || listed(applicationOptions, argument)) continue;
        std::string_view name = argument.substr(argument.starts_with("--") ? 2 : 1);
        const auto equals = name.find('=');
        const bool inlineValue = equals != std::string_view::npos;
        // Without "=", equals is npos and the whole name is kept; "--style=Fusion" becomes
        // "style".
        name = name.substr(0, equals);
        if (listed(qtOptionsWithValue, name)) {
            // If the option is the last argument, the extra step simply ends the loop.
            if (!inlineValue) ++i;
            continue;
        }
        // A flag takes no value, so "--reverse=1" falls through and is refused.
        if (!inlineValue && listed(qtFlags, name)) continue;
        return std::string(argument);
    }
    return std::nullopt;
}

std::string CommandLineOptions::unknownOptionMessage(const std::string& option) {
    return "Sayloom: unknown option '" + option + "'\nRun 'Sayloom --help' to see the options.\n";
}

std::optional<std::string> CommandLineOptions::immediateOutput(const std::vector<std::string>& arguments,
                                                               const std::string& version) {
    // Unknown options are passed over here: {"Sayloom", "--foo", "--version"} still gives the
    // version text.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if (argument == "--help" || argument == "-h") return std::string(commandLineUsage);
        if (argument == "--version") return "Sayloom " + version + "\n";
    }
    return std::nullopt;
}

}  // namespace sayloom
