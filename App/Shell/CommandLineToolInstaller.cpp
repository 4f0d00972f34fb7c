/*
 * Finds the tool beside the running program and links it into the user's local bin folder. The
 * tool is checked before anything is created, then each link path is cleared and linked in turn.
 * Failures are returned as values, not thrown.
 */
#include "Shell/CommandLineToolInstaller.hpp"

#include <array>

#include "Base/FileIO.hpp"
#include "Base/ProgramLocation.hpp"

namespace sayloom {

namespace fs = std::filesystem;

CommandLineToolInstallError CommandLineToolInstallError::toolMissing() {
    return {domain, toolMissingCode, "Bundled sayloom-cli was not found in app bundle."};
}

CommandLineToolInstallError CommandLineToolInstallError::fileSystem(const fs::path& path, std::error_code error) {
    return {error.category().name(), error.value(), path.string() + ": " + error.message()};
}

std::optional<fs::path> CommandLineToolInstaller::bundledToolPath() {
    auto program = platform::runningProgramPath();
    if (!program) return std::nullopt;
    return program->parent_path() / toolFileName;
}

std::variant<std::string, CommandLineToolInstallError> CommandLineToolInstaller::install(const Options& options) {
    // A relative link target would be resolved from the link's own folder, not the current one, so
    // the path is made absolute first.
    const auto tool = fs::absolute(options.toolPath);
    const auto toolStatus = platform::fileStatus(tool);
    if (!toolStatus || toolStatus->type != platform::FileStatus::Type::regular || !platform::isExecutable(tool))
        return CommandLineToolInstallError::toolMissing();

    const auto folder = options.homeDirectory / ".local" / "bin";
    std::error_code error;
    // A folder that already exists is not an error here.
    fs::create_directories(folder, error);
    if (error) return CommandLineToolInstallError::fileSystem(folder, error);

    for (const char* name : std::array{"sayloom", "sl"}) {
        const auto link = folder / name;
        // Examines the entry itself, not its target, so a dangling link is found too. It has to go
        // first, because create_symlink fails when the path is taken.
        if (auto existing = platform::linkStatus(link)) {
            // A folder's contents are never deleted for a link.
            if (existing->type == platform::FileStatus::Type::directory)
                return CommandLineToolInstallError::fileSystem(link, std::make_error_code(std::errc::is_a_directory));
            fs::remove(link, error);
            if (error) return CommandLineToolInstallError::fileSystem(link, error);
        }
        fs::create_symlink(tool, link, error);
        if (error) return CommandLineToolInstallError::fileSystem(link, error);
    }
    return (folder / "sayloom").string();
}

}  // namespace sayloom
