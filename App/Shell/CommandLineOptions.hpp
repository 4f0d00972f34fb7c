#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sayloom {

/// The options a Linux user expects of any program, answered before the
/// application starts: "--help" (or "-h") and "--version". Every other
/// argument (links, the self-test switch, Qt's own options) is left to the
/// application.
class CommandLineOptions {
public:
    CommandLineOptions() = delete;

    /// What to print on standard output before exiting with status 0, when
    /// `arguments` (the program's name first) ask for help or the version;
    /// nothing otherwise. The first such option wins. `version` is the
    /// version the application reports.
    static std::optional<std::string> immediateOutput(const std::vector<std::string>& arguments,
                                                      const std::string& version);
};

}  // namespace sayloom
