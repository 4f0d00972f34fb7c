#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sayloom {

/// The options a Linux user expects of any program, answered before the
/// application starts: "--help" (or "-h") and "--version", and an unknown
/// option refused. Every other argument (links, the self-test switch, Qt's
/// own options) is left to the application.
class CommandLineOptions {
public:
    CommandLineOptions() = delete;

    /// The exit status of a start with an argument it cannot take.
    static constexpr int badArgumentsStatus = 2;

    /// What to print on standard output before exiting with status 0, when
    /// `arguments` (the program's name first) ask for help or the version;
    /// nothing otherwise. The first such option wins. `version` is the
    /// version the application reports.
    static std::optional<std::string> immediateOutput(const std::vector<std::string>& arguments,
                                                      const std::string& version);

    /// The first argument of `arguments` (the program's name first) that has
    /// the form of an option but is neither the application's ("--help",
    /// "-h", "--version", "--smoke-test-local") nor one of the options every
    /// Qt program takes ("-platform xcb", "--style=Fusion" …; a value Qt reads
    /// from the next argument is skipped with it); nothing when there is none.
    /// A lone "-", arguments that are not options (links) and everything
    /// after "--" pass.
    static std::optional<std::string> unknownOption(const std::vector<std::string>& arguments);
    /// What a start with `option` prints on standard error: a line naming it
    /// and a line pointing to "--help".
    static std::string unknownOptionMessage(const std::string& option);
};

}  // namespace sayloom
