#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/Environment.hpp"
#include "Local/LocalEngine.hpp"
#include "Local/LocalToolSearch.hpp"

namespace sayloom {

/// Why the resident worker could not start or answer, with the text the user
/// is shown. Payloads are cut to their first 200 characters in the text.
class MLXWorkerError : public std::exception {
public:
    enum class Kind { pythonNotFound, handshakeFailed, malformedResponse, workerError, workerExited, timedOut };

    /// `payload` is the line the worker sent (`handshakeFailed`,
    /// `malformedResponse`), its error text (`workerError`) or the engine's
    /// name (`pythonNotFound`, whose `minimum` is the version text).
    explicit MLXWorkerError(Kind kind, std::string payload = {}, std::string minimum = {});

    Kind kind() const { return kind_; }
    const std::string& payload() const { return payload_; }
    std::string description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Kind kind_;
    std::string payload_;
    std::string minimum_;
    std::string description_;
};

/// Limits of one worker; the defaults are the application's.
struct MLXWorkerOptions {
    /// How long the worker may take to load its model and say it is ready.
    std::chrono::steady_clock::duration readyLimit = std::chrono::seconds(180);
    /// How long one request may take.
    std::chrono::steady_clock::duration replyLimit = std::chrono::seconds(300);
};

/// The application's handle on one running worker interpreter: a Python 3
/// process running `local_worker.py` that keeps one speech model loaded and
/// answers one JSON request per line.
///
/// `start`, `transcribe` and `terminate` block the calling thread and are made
/// from one serial queue at a time; the static calls are safe on any thread.
/// The handle owns the child: releasing the last reference ends it (SIGKILL
/// to its group) without calling the exit handler; `terminate()` is the
/// orderly end.
class MLXWorkerProcess : public std::enable_shared_from_this<MLXWorkerProcess> {
public:
    using Options = MLXWorkerOptions;
    /// Called once when a started worker's process ends, for whatever reason
    /// (`terminate()` included), on a thread of the child-process layer; it
    /// receives the handle while the handle still exists and must move any
    /// real work to its owner's queue.
    using ExitHandler = std::function<void(const std::shared_ptr<MLXWorkerProcess>&)>;
    using TimePoint = std::chrono::steady_clock::time_point;

    /// The whole text of `local_worker.py`, as the application carries it.
    static const std::string_view workerSource;

    /// Writes `local_worker.py` into the application-support folder unless it
    /// already holds exactly `workerSource` (no write then), removes the old
    /// `mlx_worker.py` (a failure, a missing file included, is ignored) and
    /// returns the script's path. Throws `std::filesystem::filesystem_error`
    /// when the script cannot be written.
    static std::filesystem::path installWorkerScript();

    /// Where an interpreter is looked for, in order: the private runtime's
    /// `bin/python3` (only when it is an executable file), the interpreter
    /// named by the first line of the `mlx_whisper` found with no explicit
    /// path (when it names one), then three fixed locations.
    static std::vector<std::filesystem::path> pythonCandidates(const LocalToolSearch::Context& context);
    /// The first candidate that is an executable file and meets `minimum`;
    /// nothing when none does. Blocks while candidates are asked their version.
    static std::optional<std::filesystem::path> resolvePython(
        std::pair<int, int> minimum, const LocalToolSearch::Context& context = LocalToolSearch::Context::current());
    /// Asks the interpreter its version (`pythonSatisfies`), with the run's
    /// environment.
    static bool satisfies(const std::filesystem::path& interpreter, std::pair<int, int> minimum);
    /// The absolute interpreter on the first non-empty line ("#!") of the file
    /// at `path`, within its first 512 bytes; nothing for an interpreter found
    /// through "env ", for a relative one, for text that is not UTF-8 or for a
    /// file that cannot be read.
    static std::optional<std::filesystem::path> pythonFromShebang(const std::filesystem::path& path);

    /// "Logs/local-worker.stderr.log" in the application-support folder: the
    /// standard error of the current (or last) resident worker.
    static std::filesystem::path standardErrorLogPath();

    /// Installs the script, chooses an interpreter for the engine's minimum,
    /// launches the worker (the run's environment with MLX_DEFAULT_DEVICE=gpu
    /// and PYTHONUNBUFFERED=1; standard error emptied into the stderr log) and
    /// waits for its ready line, logging whether the MLX build bounds its
    /// buffer cache. Throws `MLXWorkerError` (`pythonNotFound`, `timedOut`,
    /// `workerExited`, `handshakeFailed`), `ChildProcessError` for a failed
    /// launch, or the script's write error. A worker that sent a wrong first
    /// line, or none within the limit, is terminated. `onExit` is called only
    /// for a worker whose start succeeded.
    static std::shared_ptr<MLXWorkerProcess> start(const LocalEngine& engine, ExitHandler onExit = {},
                                                   const Options& options = {});

    ~MLXWorkerProcess();
    MLXWorkerProcess(const MLXWorkerProcess&) = delete;
    MLXWorkerProcess& operator=(const MLXWorkerProcess&) = delete;

    /// Sends one request for the 16-bit mono WAV file at `path`, with the
    /// decoder's `prompt` when there is one, and returns the reply's text
    /// trimmed (empty when the reply has none). Throws `MLXWorkerError`:
    /// `workerExited`, `timedOut` (the worker is then terminated, so that its
    /// late reply can never answer a later request), `malformedResponse`,
    /// `workerError`.
    std::string transcribe(const std::filesystem::path& path, const std::optional<std::string>& prompt = std::nullopt);

    /// When the child runs: closes its standard input and sends SIGTERM to its
    /// group. Nothing otherwise. The exit handler then sees the exit.
    void terminate();

    bool isRunning() const;
    /// "exit status N", or "signal N" for a child ended by a signal; empty
    /// while it runs.
    std::string exitDescription() const;
    /// When the worker was launched.
    TimePoint startedAt() const { return startedAt_; }
    int processID() const;

private:
    struct ExitRelay;

    MLXWorkerProcess(std::unique_ptr<platform::ChildProcess> process, platform::FileDescriptor input,
                     platform::FileDescriptor output, std::shared_ptr<ExitRelay> relay, Options options);

    /// One line of the worker's output, without its line feed. Throws
    /// `timedOut` when none is complete within `limit`, `workerExited` when
    /// the output ends first (a partial line is never returned).
    std::string readLine(std::chrono::steady_clock::duration limit);

    std::unique_ptr<platform::ChildProcess> process_;
    platform::FileDescriptor standardInput_;
    platform::FileDescriptor standardOutput_;
    std::string readBuffer_;
    TimePoint startedAt_;
    std::shared_ptr<ExitRelay> relay_;
    Options options_;
};

}  // namespace sayloom
