#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace sayloom {

/// Why the command-line tool could not be installed: the tool is missing
/// beside the program (domain "Sayloom", code 404), or a file-system step
/// failed (the system's error, with the path it concerned).
class CommandLineToolInstallError : public std::exception {
public:
    static constexpr const char* domain = "Sayloom";
    static constexpr int toolMissingCode = 404;

    static CommandLineToolInstallError toolMissing();
    static CommandLineToolInstallError fileSystem(const std::filesystem::path& path, std::error_code error);

    /// `toolMissingCode` for a missing tool, else the system's error number.
    int code() const { return code_; }
    /// "Sayloom" for a missing tool, else the system's error category name.
    const std::string& errorDomain() const { return domain_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    CommandLineToolInstallError(std::string domain, int code, std::string description)
        : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

    std::string domain_;
    int code_;
    std::string description_;
};

/// Makes the command-line tool callable from a shell as `sayloom` and `sl`: two
/// symbolic links in `~/.local/bin` to the absolute path of the tool.
struct CommandLineToolInstaller {
    CommandLineToolInstaller() = delete;

    static constexpr const char* toolFileName = "sayloom-cli";

    struct Options {
        /// The user's home folder; the links go in its ".local/bin".
        std::filesystem::path homeDirectory = {};
        /// The tool; the application passes `bundledToolPath()`.
        std::filesystem::path toolPath = {};
    };

    /// "sayloom-cli" in the folder of the running program; nothing when the
    /// kernel does not name the program.
    static std::optional<std::filesystem::path> bundledToolPath();

    /// Blocking file-system work: call it off the main queue. Fails with
    /// `toolMissing` when no executable regular file is at `toolPath` (nothing is
    /// created then); otherwise creates the folder (and its parents) and, for
    /// "sayloom" then "sl", replaces a file or a link (a dangling one included)
    /// standing at the link path by a link to `toolPath`. A folder at a link
    /// path is an error and is left untouched, its contents too. The first
    /// failure ends the work; links made before it stay. Gives the path of the
    /// `sayloom` link. Any thread; keeps no state.
    static std::variant<std::string, CommandLineToolInstallError> install(const Options& options);
};

}  // namespace sayloom
