/*
 * Prepares a local transcription runtime in the background and reports the outcome as a value. A
 * call returns a task handle at once, while the run itself goes step by step on one serial queue
 * and sends progress and the final result to the main queue. Inside the run failures travel as
 * exceptions, so that unwinding removes a half-made runtime folder, and they become a `Result` at
 * the queue boundary. The task handle is the state shared between threads: it carries the cancel
 * flag and the current child process, and the run looks at the flag before and after its slow
 * steps.
 */
#include "Local/MLXWhisperInstaller.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "Base/DispatchQueue.hpp"
#include "Base/FileIO.hpp"
#include "Base/ThreadChecks.hpp"
#include "Base/UserDefaults.hpp"
#include "Local/LocalEngineCatalog.hpp"
#include "Local/LocalToolSearch.hpp"
#include "Local/PythonVersionTest.hpp"
#include "Logging/Logger.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom {

namespace fs = std::filesystem;

namespace {

LocalEngine selectedEngine() {
    return LocalEngineCatalog::engine(platform::UserDefaults::standard().string("selectedLocalEngine"));
}

// Created on first use and shared by all runs, so two preparations in this process never work on
// the private folder at the same time.
platform::DispatchQueue& installQueue() {
    static platform::DispatchQueue queue("com.velkorin.Sayloom.MLXWhisperInstaller");
    return queue;
}

void report(MLXInstallPhase phase, const std::string& message, std::optional<double> fraction,
            const MLXWhisperInstaller::ProgressHandler& progress) {
    MLXInstallProgress value{.phase = phase, .message = message, .fraction = fraction};
    // Handler and value are captured by copy, since the block may run after this call has returned
    // and its arguments are gone. The log line below is written even when no handler was given.
    platform::MainQueue::shared().async([progress, value] {
        if (progress) progress(value);
    });
    Logger::log("MLX setup phase=" + std::string(rawValue(phase)) + " message=" + message);
}

using Kind = MLXWhisperInstallerError::Kind;

// What a child wrote to standard error, for a log line or an error: line
// breaks as spaces, trimmed, at most `limit` bytes.
std::string summary(std::string text, std::size_t limit) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    auto first = text.find_first_not_of(" \t");
    // Text of nothing but blanks gives an empty result, which `failureDetails` takes as the sign
    // to describe the exit instead. "\n error: x\r\n" gives "error: x".
    if (first == std::string::npos) return {};
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    if (text.size() > limit) text.resize(limit);
    return text;
}

// Reads until the writing end is closed. A read interrupted by a signal is repeated; any other
// read error ends the loop with the bytes collected so far.
std::string readToEnd(const platform::FileDescriptor& descriptor) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(descriptor.get(), buffer, sizeof buffer);
        if (count > 0) {
            bytes.append(buffer, static_cast<std::size_t>(count));
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            return bytes;
        }
    }
}

struct StepRun {
    platform::ChildExit exit;
    std::string errorOutput;
};

// Runs one step's child to its end, registered on the task so that `cancel()`
// stops it; its standard error is kept for the error that a failure carries.
StepRun runStep(MLXInstallationTask& task, const fs::path& program, std::vector<std::string> arguments,
                const platform::EnvironmentMap& environment) {
    if (task.isCancelled()) throw MLXWhisperInstallerError(Kind::cancelled);
    std::shared_ptr<platform::ChildProcess> child;
    try {
        child = platform::ChildProcess::launch({.program = program,
                                                .arguments = std::move(arguments),
                                                .environment = environment,
                                                .standardError = platform::ChildStream::pipe()});
    } catch (const platform::ChildProcessError& error) {
        // A child that cannot be launched is turned into an ordinary failed step, with 127, the
        // shell's code for a command not found. Callers thus need one failure path: a pip launch
        // that fails is logged and retried like a failed install.
        return {.exit = {.reason = platform::ChildExit::Reason::exited, .code = 127},
                .errorOutput = error.description()};
    }
    // Registered before the blocking read, so `cancel()` has a child to stop. A cancel that
    // arrived between the check above and this line is caught inside `setProcess`.
    task.setProcess(child);
    StepRun run;
    // Must come before the wait: a child that fills the pipe blocks until someone reads, and
    // waiting for its exit first could then last forever.
    run.errorOutput = readToEnd(child->takeStandardError());
    run.exit = child->waitForExit();
    // Tested before the exit status is handed on; otherwise a child terminated by `cancel()` would
    // look like a failed install and be retried or reported as one.
    if (task.isCancelled()) throw MLXWhisperInstallerError(Kind::cancelled);
    return run;
}

// Prefers the child's own words, cut to 300 bytes, and falls back on the exit description when it
// wrote nothing useful.
std::string failureDetails(const StepRun& run) {
    std::string details = summary(run.errorOutput, 300);
    return details.empty() ? run.exit.description() : details;
}

// The private runtime folder of one run: made by the run when it was missing,
// and then removed again when the run does not finish.
class RuntimeFolder {
public:
    // Stores the path without touching the disk. Until `prepare()` runs `made_` stays false, so a
    // run that ends early leaves an existing folder alone.
    explicit RuntimeFolder(fs::path path) : path_(std::move(path)) {}
    ~RuntimeFolder() {
        if (made_ && !kept_) {
            // The destructor also runs while an exception unwinds, so removal uses the
            // non-throwing overload and a failed removal is ignored.
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    // Copying is ruled out because a second owner's destructor could delete the folder while the
    // first still uses it.
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;

    const fs::path& path() const { return path_; }
    fs::path bin(const std::string& name) const { return path_ / "bin" / name; }

    void prepare() {
        std::error_code error;
        // Has to be noted before the folder is created, since afterwards it exists either way. It
        // separates a folder from an earlier run, which must survive a failure, from one this run
        // has to clean up.
        made_ = !fs::exists(path_, error);
        fs::create_directories(path_, error);
        // Creating a folder that already exists succeeds without showing whether it can be
        // written, hence the separate `access` test.
        if (error || !fs::is_directory(path_) || ::access(path_.c_str(), W_OK) != 0) {
            std::string reason = error ? error.message() : platform::systemErrorText(errno);
            throw MLXWhisperInstallerError(Kind::permissionDenied, path_.string() + ": " + reason + ".");
        }
    }
    // Call this after the last step that can throw; from then on the destructor leaves the folder
    // in place.
    void keep() { kept_ = true; }

private:
    fs::path path_;
    bool made_ = false;
    bool kept_ = false;
};

// Runs on the install queue. Off Apple silicon: one report, then
// `unsupportedArchitecture`. On it: tools already on the machine are taken as
// they are; otherwise an interpreter that meets the engine's minimum makes the
// private runtime folder, its pip installs the engine's packages (three
// attempts), ffmpeg is linked in, and the installed `mlx_whisper` must run.
MLXRuntime ensureInstalledSync(const std::optional<std::string>& explicitMLXPath, MLXInstallationTask& task,
                               const MLXWhisperInstaller::ProgressHandler& progress,
                               const MLXWhisperInstaller::Options& options) {
    SAYLOOM_ASSERT_ON(installQueue());
    if (task.isCancelled()) throw MLXWhisperInstallerError(Kind::cancelled);
    report(MLXInstallPhase::checking, "Checking your Mac and existing local tools\u2026", 0.05, progress);
    if (!options.processor.isAppleSilicon()) throw MLXWhisperInstallerError(Kind::unsupportedArchitecture);

    const auto search = LocalToolSearch::Context::current();
    const auto engine = selectedEngine();
    auto environment = search.environment;
    // Set on a copy of the environment that is handed to the interpreter's version test here and
    // to the venv, pip and `--help` children.
    environment["MLX_DEFAULT_DEVICE"] = "gpu";
    RuntimeFolder runtime(LocalToolSearch::privateRuntimeFolder(search));

    // Tools that are already on the machine, outside the private folder, are
    // used as they are.
    const fs::path existing = LocalToolSearch::resolveMLXWhisperPath(
        explicitMLXPath ? std::optional<fs::path>(*explicitMLXPath) : std::nullopt, search);
    const auto existingFFmpeg = LocalToolSearch::resolveFFmpegPath(search);
    auto outsideRuntime = [&runtime](const fs::path& tool) {
        // Two parents up from "local-runtime-venv/bin/ffmpeg" is the runtime folder itself. The
        // comparison works on the path's text, so links are not followed.
        return tool.parent_path().parent_path() != runtime.path();
    };
    // Both tools must qualify. With just one of them outside the private folder, the run goes on
    // to the private setup.
    if (LocalToolSearch::isExecutableFile(existing) && outsideRuntime(existing) && existingFFmpeg &&
        outsideRuntime(*existingFFmpeg)) {
        report(MLXInstallPhase::ready, "Local transcription is ready.", 1.0, progress);
        return {.mlxWhisperPath = existing.string(),
                .ffmpegPath = existingFFmpeg->string(),
                .source = MLXRuntime::Source::system};
    }

    if (task.isCancelled()) throw MLXWhisperInstallerError(Kind::cancelled);
    report(MLXInstallPhase::preparingPython, "Preparing Python\u2026", 0.15, progress);
    auto pythonSearch = MLXWhisperInstaller::PythonSearch::current();
    // Uses the engine read at the start of the run. The settings may have changed since, and the
    // interpreter and the package list must belong to the same engine.
    pythonSearch.minimum = engine.minimumPythonVersion();
    auto python = MLXWhisperInstaller::findPython3(pythonSearch);
    // The version is tested again because `findPython3` returns a `SAYLOOM_PYTHON_PATH`
    // interpreter without checking it.
    if (!python || !pythonSatisfies(*python, pythonSearch.minimum, environment))
        throw MLXWhisperInstallerError(Kind::pythonNotFound, engine.minimumPython);
    runtime.prepare();
    // A folder left by an earlier run that already has its interpreter is reused, and creating the
    // environment is skipped.
    if (!LocalToolSearch::isExecutableFile(runtime.bin("python3"))) {
        auto made = runStep(task, *python, {"-m", "venv", runtime.path().string()}, environment);
        // A zero exit status alone is not enough: the next steps launch this interpreter, so it
        // has to be there.
        if (!made.exit.succeeded() || !LocalToolSearch::isExecutableFile(runtime.bin("python3")))
            throw MLXWhisperInstallerError(Kind::installFailed, failureDetails(made));
    }

    report(MLXInstallPhase::installingPackages, "Installing " + engine.name + "\u2026", 0.35, progress);
    // Running pip as a module of the private interpreter puts the packages into the private
    // folder, not into the Python that created it.
    std::vector<std::string> pipArguments{"-m", "pip", "install"};
    pipArguments.insert(pipArguments.end(), engine.packages.begin(), engine.packages.end());
    // The loop has no condition of its own: success breaks out, and the third failure throws.
    // Attempts follow each other without a pause, and a cancel in between is noticed by `runStep`.
    for (int attempt = 1;; ++attempt) {
        auto installed = runStep(task, runtime.bin("python3"), pipArguments, environment);
        if (installed.exit.succeeded()) break;
        // The log gets up to 2000 bytes of pip's output for diagnosis, while the error shown to
        // the user carries at most 300.
        Logger::log("MLX setup: package install attempt " + std::to_string(attempt) +
                        " failed: " + summary(installed.errorOutput, 2000),
                    Logger::Level::warn);
        if (attempt == 3) throw MLXWhisperInstallerError(Kind::installFailed, failureDetails(installed));
    }

    if (task.isCancelled()) throw MLXWhisperInstallerError(Kind::cancelled);
    report(MLXInstallPhase::configuringFFmpeg, "Setting up audio conversion\u2026", 0.75, progress);
    const fs::path ffmpeg = runtime.bin("ffmpeg");
    // If the search above found the private copy itself, this test is false, so the link is never
    // made to point at itself.
    if (!LocalToolSearch::isExecutableFile(ffmpeg)) {
        if (!existingFFmpeg)
            throw MLXWhisperInstallerError(Kind::verificationFailed, "No ffmpeg was found on this Mac.");
        std::error_code error;
        // Clears a leftover such as a link whose target is gone, because creating a link fails
        // when the name is taken. A missing file is no error here, and the next call overwrites
        // `error` in any case.
        fs::remove(ffmpeg, error);
        fs::create_symlink(*existingFFmpeg, ffmpeg, error);
        if (error)
            throw MLXWhisperInstallerError(Kind::permissionDenied, ffmpeg.string() + ": " + error.message() + ".");
    }

    report(MLXInstallPhase::verifying, "Checking the local engine\u2026", 0.9, progress);
    const fs::path mlxWhisper = runtime.bin("mlx_whisper");
    if (!LocalToolSearch::isExecutableFile(mlxWhisper))
        throw MLXWhisperInstallerError(Kind::verificationFailed, "mlx_whisper was not installed.");
    // Being executable does not prove that the program starts, for instance when a package it
    // imports is broken, so it is run once with a harmless argument.
    auto checked = runStep(task, mlxWhisper, {"--help"}, environment);
    if (!checked.exit.succeeded()) throw MLXWhisperInstallerError(Kind::verificationFailed, failureDetails(checked));

    // The last point at which a cancel takes effect. Once `keep()` has run, the folder stays and
    // the run reports success.
    if (task.isCancelled()) throw MLXWhisperInstallerError(Kind::cancelled);
    runtime.keep();
    report(MLXInstallPhase::ready, "Local transcription is ready.", 1.0, progress);
    return {
        .mlxWhisperPath = mlxWhisper.string(), .ffmpegPath = ffmpeg.string(), .source = MLXRuntime::Source::appOwned};
}

}  // namespace

// `whatText_` is built by calling `description()`, which reads the other two members, so it must
// stay declared after them in the class.
MLXWhisperInstallerError::MLXWhisperInstallerError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), whatText_(description()) {}

std::string MLXWhisperInstallerError::description() const {
    switch (kind_) {
        case Kind::pythonNotFound:
            // The detail is a bare version here, such as "3.10", and is set into the middle of the
            // sentence.
            return selectedEngine().name + " needs Python " + detail_ +
                   " or newer, and this Mac has none. Install one \u2014 `brew install python@3.13` \u2014 then reopen "
                   "Sayloom and try again. Or pick a different engine in Settings \u203a Transcription.";
        case Kind::networkUnavailable:
            return "The local engine could not be downloaded. Check your internet connection and try again. "
                   "Details: " +
                   detail_;
        case Kind::permissionDenied:
            // The detail stands as a sentence of its own, so the throwing code ends it with a full
            // stop: path, colon, reason, ".".
            return "Sayloom could not write its private local setup. " + detail_ +
                   " Check the Application Support folder permissions and try again.";
        case Kind::installFailed:
            return "The local transcription engine could not be installed after three attempts. Try again or choose "
                   "Cloud. Details: " +
                   detail_;
        case Kind::timeout:
            // The detail continues "while trying to", so it has to be a verb phrase.
            return "Local setup timed out while trying to " + detail_ +
                   ". Try again on a stable connection or choose Cloud.";
        case Kind::verificationFailed:
            return "Local setup finished but verification failed. " + detail_ +
                   " Copy Diagnostics and send them to support.";
        case Kind::unsupportedArchitecture:
            return "Local transcription requires an Apple Silicon Mac. Choose Cloud instead.";
        case Kind::cancelled: return "Local setup was cancelled. The partial setup was removed safely.";
    }
    // Reached by no declared kind, as each case above returns; a new kind needs its own case or
    // its text will be empty.
    return {};
}

bool MLXInstallationTask::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

void MLXInstallationTask::cancel() {
    std::shared_ptr<platform::ChildProcess> running;
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
        // The copied pointer keeps the child object alive after the lock is released, even if the
        // run registers another child meanwhile.
        running = process_;
    }
    // A finished child stays registered, so its exit status is checked first to avoid signalling a
    // process that has already ended.
    if (running && !running->exitStatus()) running->terminate();
}

void MLXInstallationTask::setProcess(std::shared_ptr<platform::ChildProcess> process) {
    bool stop = false;
    {
        std::lock_guard guard(lock_);
        // Storing the child and reading the flag under one lock closes the gap with `cancel()`.
        // Either the cancel came first and `stop` is true, or it comes later and finds this child.
        process_ = process;
        stop = cancelled_;
    }
    if (stop && process && !process->exitStatus()) process->terminate();
}

std::shared_ptr<MLXInstallationTask> MLXWhisperInstaller::ensureInstalled(std::optional<std::string> explicitMLXPath,
                                                                          ProgressHandler progress,
                                                                          Completion completion, Options options) {
    auto task = std::make_shared<MLXInstallationTask>();
    // The block shares ownership of the task, so the caller may drop its handle without ending the
    // run. A cancel made while the run still waits in the queue is seen at its first check.
    installQueue().async([task, explicitMLXPath = std::move(explicitMLXPath), progress = std::move(progress),
                          completion = std::move(completion), options = std::move(options)] {
        std::optional<Result> result;
        try {
            // When this throws, the run's `RuntimeFolder` has already been destroyed, so cleanup
            // is finished before the failure is logged and delivered.
            result.emplace(ensureInstalledSync(explicitMLXPath, *task, progress, options));
        } catch (const MLXWhisperInstallerError& error) {
            Logger::log("MLX setup failed: " + error.description(), Logger::Level::error);
            result.emplace(error);
        }
        // Sent to the same queue as the progress reports and after the last of them, which keeps
        // the completion behind them.
        platform::MainQueue::shared().async([completion, result = std::move(*result)] {
            if (completion) completion(result);
        });
    });
    return task;
}

const std::vector<fs::path>& MLXWhisperInstaller::pythonCandidates() {
    // Newest first, with versioned Homebrew interpreters ahead of the plain `python3` names. The
    // order matters because the search stops at the first one that qualifies.
    static const std::vector<fs::path> candidates{
        "/opt/homebrew/opt/python@3.14/bin/python3.14",
        "/opt/homebrew/opt/python@3.13/bin/python3.13",
        "/opt/homebrew/opt/python@3.12/bin/python3.12",
        "/opt/homebrew/opt/python@3.11/bin/python3.11",
        "/opt/homebrew/opt/python@3.10/bin/python3.10",
        "/opt/homebrew/bin/python3",
        "/usr/local/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/Current/bin/python3",
        "/usr/bin/python3",
    };
    return candidates;
}

MLXWhisperInstaller::PythonSearch MLXWhisperInstaller::PythonSearch::current() {
    return {.environment = AppEnvironment::current()->environment(),
            .candidates = pythonCandidates(),
            .minimum = selectedEngine().minimumPythonVersion()};
}

std::optional<fs::path> MLXWhisperInstaller::findPython3() { return findPython3(PythonSearch::current()); }

std::optional<fs::path> MLXWhisperInstaller::findPython3(const PythonSearch& search) {
    // An override that is missing or not executable is passed over silently, and the candidates
    // are tried as if it were unset.
    if (auto chosen = search.environment.find("SAYLOOM_PYTHON_PATH");
        chosen != search.environment.end() && LocalToolSearch::isExecutableFile(chosen->second))
        return fs::path(chosen->second);
    // The file test comes before the version test, so no attempt is made to question an
    // interpreter that is not installed.
    for (const auto& candidate : search.candidates)
        if (LocalToolSearch::isExecutableFile(candidate) &&
            pythonSatisfies(candidate, search.minimum, search.environment))
            return candidate;
    return std::nullopt;
}

}  // namespace sayloom
