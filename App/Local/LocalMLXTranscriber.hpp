#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Base/ChildProcess.hpp"
#include "Local/LocalEngine.hpp"
#include "Local/ProcessorCheck.hpp"
#include "TranscriptionAPI/AudioTranscriptionAPI.hpp"

namespace sayloom {

/// Why a local whole-file transcription failed, with the text the user is
/// shown. Details are cut to 300 characters in the text.
class MLXTranscriberError : public std::exception {
public:
    enum class Kind {
        setupFailed,
        processFailed,
        subprocessFailed,
        modelDownloadFailed,
        timedOut,
        mlxWhisperNotFound,
        ffmpegNotFound,
        noOutput
    };

    /// The working folder could not be made (`setupFailed`) or the program
    /// could not be started (`processFailed`): the underlying error's text.
    static MLXTranscriberError underlying(Kind kind, std::string description);
    /// A child that ended with a non-zero status, with its error text.
    static MLXTranscriberError subprocess(int exitCode, std::string standardError);
    static MLXTranscriberError modelDownload(std::string standardError);
    /// The time limit stopped the child after `elapsed`.
    static MLXTranscriberError timeout(std::chrono::duration<double> elapsed);
    explicit MLXTranscriberError(Kind kind);

    Kind kind() const { return kind_; }
    int exitCode() const { return exitCode_; }
    /// The underlying error's text or the child's error text.
    const std::string& details() const { return details_; }
    double seconds() const { return seconds_; }
    std::string description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Kind kind_;
    int exitCode_ = 0;
    std::string details_;
    double seconds_ = 0;
    std::string description_;
};

/// How a transcriber runs its children.
struct LocalMLXTranscriberOptions {
    /// An `mlx_whisper` the caller already holds; searched for otherwise.
    std::optional<std::filesystem::path> mlxWhisperPath = std::nullopt;
    /// How long one `mlx_whisper` run, or each step of a one-shot worker run
    /// (conversion, worker), may take.
    std::chrono::duration<double> transcriptionTimeout = std::chrono::seconds(300);
    /// How long a child that was asked to stop (SIGTERM) may take before it
    /// is killed (SIGKILL).
    std::chrono::steady_clock::duration terminationGrace = std::chrono::seconds(5);
    /// Handed to the runtime preparation.
    ProcessorCheck processor = {};
};

/// Turns one finished recording into text on this machine. A `whisper`
/// engine runs the `mlx_whisper` program on the whole file once the runtime
/// preparation (`MLXWhisperInstaller`, which fails at once off Apple silicon)
/// has succeeded; a `parakeet` engine converts the file with `ffmpeg` and runs
/// the worker script once in its one-shot mode, on the calling thread.
///
/// Working folders ("mlx_whisper_" and "sl_local_" + a UUID) live in the
/// private temporary folder and are removed when their run ends. Runs and
/// preparations hold the transcriber weakly. Create it with `make`; every
/// call is safe on any thread (the running child and the two tool paths sit
/// under one lock).
class LocalMLXTranscriber : public AudioTranscriptionAPI, public std::enable_shared_from_this<LocalMLXTranscriber> {
public:
    using Options = LocalMLXTranscriberOptions;

    /// Finds the tools (`LocalToolSearch`) and logs one INFO line.
    static std::shared_ptr<LocalMLXTranscriber> make(LocalEngine engine, Options options = {});

    /// Prepares the runtime and, when that succeeds, starts `mlx_whisper
    /// --help` once, without waiting for it. Off Apple silicon nothing starts.
    void warmup();

    /// The `AudioTranscriptionAPI` call. `speedUp` only logs a warning;
    /// `improveGrammar` and `maxRetries` are not used. The completion comes
    /// once: for a `parakeet` engine on the calling thread before this
    /// returns; for a `whisper` engine on the main queue when the preparation
    /// fails (its `MLXWhisperInstallerError` unchanged) or on a background
    /// thread after the child's exit. Errors are `MLXTranscriberError`s, the
    /// preparation's error, or (one-shot route) the underlying error.
    void transcribe(const std::filesystem::path& audioFileURL, const TranscriptionOptions& options,
                    Completion completion) override;

    /// Asks the running child, if any, to stop (SIGTERM, then SIGKILL after
    /// the grace); its run ends through its usual exit handling.
    void cancel();

    /// The tools in use now.
    std::filesystem::path mlxWhisperPath() const;
    std::optional<std::filesystem::path> ffmpegPath() const;
    /// The process of the child launched last, while it is in the slot.
    std::optional<int> runningProcessID() const;

    /// The words of each "[time range] words" line of `mlx_whisper`'s
    /// standard output, joined by single blanks.
    static std::string parseSegments(std::string_view output);
    /// A failed run's error by its standard error: a missing ffmpeg, a model
    /// that could not be fetched, or a plain failure with the summary.
    static MLXTranscriberError classifySubprocessFailure(int exitCode, const std::string& standardError);
    /// Line breaks as blanks, trimmed, at most 2000 characters: for log lines
    /// and error payloads.
    static std::string standardErrorSummary(std::string_view standardError);

    ~LocalMLXTranscriber() override;

private:
    struct Run;

    LocalMLXTranscriber(LocalEngine engine, Options options);

    void performWarmup();
    void performTranscribe(const std::filesystem::path& audioFileURL, Completion completion);
    void performWorkerTranscribe(const std::filesystem::path& audioFileURL, const Completion& completion);
    /// Exit handling of one `mlx_whisper` run; `self` is empty when the
    /// transcriber is gone (the run still delivers).
    static void finishRun(const std::shared_ptr<LocalMLXTranscriber>& self, const std::shared_ptr<Run>& run,
                          const platform::ChildExit& exit);
    void setRunningProcess(std::shared_ptr<platform::ChildProcess> process);
    void clearRunningProcess(const platform::ChildProcess* process);
    void stopChild(const std::shared_ptr<platform::ChildProcess>& process) const;

    const LocalEngine engine_;
    const Options options_;
    mutable std::mutex lock_;
    std::filesystem::path mlxWhisperPath_;                    // guarded by lock_
    std::optional<std::filesystem::path> ffmpegPath_;         // guarded by lock_
    std::shared_ptr<platform::ChildProcess> runningProcess_;  // guarded by lock_
};

}  // namespace sayloom
