#pragma once

#include <filesystem>
#include <optional>

namespace sayloom::platform {

/// The absolute path of the program this process runs, as the kernel knows it
/// (symbolic links on the way resolved), so that a program finds the files
/// installed beside it wherever it was started from. Nothing when the kernel
/// does not say (no /proc is mounted). A program whose file was replaced since
/// it started gets the path it started from.
std::optional<std::filesystem::path> runningProgramPath();

}  // namespace sayloom::platform
