#pragma once

#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/Environment.hpp"
#include "Local/ProcessorCheck.hpp"
#include "RawValueEnum.hpp"

namespace sayloom {

/// The phases of one runtime preparation, in run order.
enum class MLXInstallPhase {
    checking,
    checkingNetwork,
    preparingPython,
    installingPackages,
    configuringFFmpeg,
    verifying,
    ready
};

template <>
struct RawValues<MLXInstallPhase> {
    static constexpr std::array cases{
        std::pair{MLXInstallPhase::checking, std::string_view("checking")},
        std::pair{MLXInstallPhase::checkingNetwork, std::string_view("checkingNetwork")},
        std::pair{MLXInstallPhase::preparingPython, std::string_view("preparingPython")},
        std::pair{MLXInstallPhase::installingPackages, std::string_view("installingPackages")},
        std::pair{MLXInstallPhase::configuringFFmpeg, std::string_view("configuringFFmpeg")},
        std::pair{MLXInstallPhase::verifying, std::string_view("verifying")},
        std::pair{MLXInstallPhase::ready, std::string_view("ready")}};
};

/// One progress report of a preparation.
struct MLXInstallProgress {
    MLXInstallPhase phase = MLXInstallPhase::checking;
    /// For the user.
    std::string message;
    /// Share of the whole run done, 0 to 1; nothing when the report gives none.
    std::optional<double> fraction;

    friend bool operator==(const MLXInstallProgress&, const MLXInstallProgress&) = default;
};

/// A prepared runtime: where the two tools are, and whether they were already
/// on the machine or live in the application's private runtime folder.
struct MLXRuntime {
    enum class Source { system, appOwned };

    std::string mlxWhisperPath;
    std::string ffmpegPath;
    Source source = Source::system;

    friend bool operator==(const MLXRuntime&, const MLXRuntime&) = default;
};

template <>
struct RawValues<MLXRuntime::Source> {
    static constexpr std::array cases{std::pair{MLXRuntime::Source::system, std::string_view("system")},
                                      std::pair{MLXRuntime::Source::appOwned, std::string_view("app-owned")}};
};

/// Why a preparation failed, with the text the user is shown. `what()` is the
/// description as it read when the error was made.
class MLXWhisperInstallerError : public std::exception {
public:
    enum class Kind {
        pythonNotFound,
        networkUnavailable,
        permissionDenied,
        installFailed,
        timeout,
        verificationFailed,
        unsupportedArchitecture,
        cancelled
    };

    /// `detail` is the minimum version for `pythonNotFound`, the step for
    /// `timeout`, the details for the other kinds that carry some, and empty for
    /// `unsupportedArchitecture` and `cancelled`.
    MLXWhisperInstallerError(Kind kind, std::string detail = {});

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

    /// The user-facing text. For `pythonNotFound` it names the engine selected
    /// in the settings at the time of the call, so it reads the settings and
    /// the engine catalogue.
    std::string description() const;
    const char* what() const noexcept override { return whatText_.c_str(); }

    friend bool operator==(const MLXWhisperInstallerError& a, const MLXWhisperInstallerError& b) {
        return a.kind_ == b.kind_ && a.detail_ == b.detail_;
    }

private:
    Kind kind_;
    std::string detail_;
    std::string whatText_;
};

/// The cancellable handle of one preparation, shared by its caller and the
/// install queue. Safe on any thread.
class MLXInstallationTask {
public:
    bool isCancelled() const;
    /// Marks the task cancelled and terminates the child that the running step
    /// registered, if it still runs (outside the lock). The run notices at its
    /// next check, removes what it had begun and ends with `cancelled`.
    void cancel();
    /// Registers the child that the running step has started, replacing the
    /// previous one; nothing clears it. A task already cancelled terminates it
    /// at once.
    void setProcess(std::shared_ptr<platform::ChildProcess> process);

private:
    mutable std::mutex lock_;
    std::shared_ptr<platform::ChildProcess> process_;  // guarded by lock_
    bool cancelled_ = false;                           // guarded by lock_
};

/// How one preparation runs.
struct MLXInstallOptions {
    /// Which processor the run believes it is on.
    ProcessorCheck processor = {};
};

/// Prepares the local MLX runtime: a Python interpreter that meets the
/// selected engine's minimum, the engine's packages with `mlx_whisper`, and
/// `ffmpeg`. The MLX engines need Apple silicon; on any other processor every
/// preparation reports its first phase and fails with
/// `unsupportedArchitecture`.
class MLXWhisperInstaller {
public:
    using ProgressHandler = std::function<void(const MLXInstallProgress&)>;
    using Result = std::variant<MLXRuntime, MLXWhisperInstallerError>;
    using Completion = std::function<void(const Result&)>;

    using Options = MLXInstallOptions;

    /// Where `findPython3` looks and what it needs.
    struct PythonSearch {
        /// Read for `SAYLOOM_PYTHON_PATH`, and given to each interpreter that
        /// is asked its version.
        platform::EnvironmentMap environment = {};
        /// Tried in order after `SAYLOOM_PYTHON_PATH`.
        std::vector<std::filesystem::path> candidates = {};
        /// (major, minor) that a candidate must reach.
        std::pair<int, int> minimum{3, 9};

        /// The run's environment (`AppEnvironment`), `pythonCandidates()` and
        /// the minimum of the engine selected in the settings.
        static PythonSearch current();
    };

    MLXWhisperInstaller() = delete;

    /// Starts one preparation on the installer's serial queue and returns its
    /// task at once. A preparation started while another runs waits for it.
    /// `progress` and then, exactly once, `completion` are called on the main
    /// queue; every report of a run arrives before its completion. A failure is
    /// logged as an ERROR "MLX setup failed: " + its description before the
    /// completion is sent; every report as INFO "MLX setup phase=<phase>
    /// message=<message>".
    ///
    /// On Apple silicon, `mlx_whisper` (the explicit path first, see
    /// `LocalToolSearch`) and `ffmpeg` already on the machine give a `system`
    /// runtime. Otherwise the run makes "local-runtime-venv" in the
    /// application-support folder with `findPython3`'s interpreter (which must
    /// meet the selected engine's minimum), installs the engine's packages with
    /// its pip in up to three attempts, links the `ffmpeg` found into its
    /// "bin" and checks that the installed `mlx_whisper` runs: an `appOwned`
    /// runtime. Each child it starts is registered on the task; a cancelled or
    /// failed run removes the folder when the run made it.
    static std::shared_ptr<MLXInstallationTask> ensureInstalled(std::optional<std::string> explicitMLXPath,
                                                                ProgressHandler progress, Completion completion,
                                                                Options options = {});

    /// The fixed interpreter locations, in the order they are tried.
    static const std::vector<std::filesystem::path>& pythonCandidates();

    /// An interpreter for the diagnostics and the setup: `SAYLOOM_PYTHON_PATH`
    /// when it names an executable file (taken as it is, whatever its version),
    /// else the first candidate that is an executable file and meets the
    /// minimum (`pythonSatisfies`); nothing when none does. Never fails; blocks
    /// the calling thread while candidates are asked their version.
    static std::optional<std::filesystem::path> findPython3();
    static std::optional<std::filesystem::path> findPython3(const PythonSearch& search);
};

}  // namespace sayloom
