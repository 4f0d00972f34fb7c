#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Base/Environment.hpp"

namespace sayloom {

/// Finds the two command-line tools that the MLX engines drive: the
/// `mlx_whisper` program and the `ffmpeg` converter. Each search looks, in a
/// fixed order, at an explicit path, an environment override, a fixed list of
/// install locations and finally the folders of `PATH`.
///
/// Nothing is kept between calls: every call reads its context and the disk
/// afresh. All calls are synchronous and safe on any thread; none fails, a
/// location that cannot be read is passed over.
class LocalToolSearch {
public:
    /// What a search reads: the environment (`MLX_WHISPER_PATH`,
    /// `FFMPEG_PATH`, `PATH`), the user's home folder and the
    /// application-support folder that holds the private runtime folder.
    struct Context {
        platform::EnvironmentMap environment = {};
        std::filesystem::path home = {};
        std::filesystem::path appSupportDirectory = {};

        /// The run's environment and home folder (`AppEnvironment`) and its
        /// application-support folder (`AppDirectories`, created when missing).
        static Context current();
    };

    LocalToolSearch() = delete;

    /// "local-runtime-venv" in the application-support folder: the runtime
    /// that the installer prepares, with its tools in "bin".
    static std::filesystem::path privateRuntimeFolder(const Context& context);

    /// Where `mlx_whisper` is usually installed, in the order they are tried:
    /// the two package-manager folders, the user's own Python folders, the
    /// private runtime and the system-wide Python framework.
    static std::vector<std::filesystem::path> mlxWhisperCandidates(const Context& context);
    /// Where `ffmpeg` is usually installed, the private runtime's copy first.
    static std::vector<std::filesystem::path> ffmpegCandidates(const Context& context);

    /// The `mlx_whisper` to run: the first that exists of the explicit path,
    /// `MLX_WHISPER_PATH`, the candidates (existence alone counts for these
    /// three) and an executable "mlx_whisper" on `PATH`. When none is found,
    /// home + "/Library/Python/3.9/bin/mlx_whisper", which need not exist; a
    /// missing program shows only when it is launched.
    static std::filesystem::path resolveMLXWhisperPath(const std::optional<std::filesystem::path>& explicitPath,
                                                       const Context& context = Context::current());

    /// The first executable file of `FFMPEG_PATH`, the candidates and
    /// "ffmpeg" on `PATH`; nothing when there is none.
    static std::optional<std::filesystem::path> resolveFFmpegPath(const Context& context = Context::current());

    /// The first executable file named `program` in the folders of `PATH`,
    /// in order, skipping empty pieces; nothing when `PATH` is unset or holds
    /// no such file.
    static std::optional<std::filesystem::path> resolveFromProcessPath(std::string_view program,
                                                                       const Context& context);

    /// A regular file (symbolic links followed) that this process may run.
    static bool isExecutableFile(const std::filesystem::path& path);
};

}  // namespace sayloom
