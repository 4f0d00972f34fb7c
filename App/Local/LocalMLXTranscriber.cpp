/*
 * Turns a recording into text with a program run on this machine, by one of two routes that the
 * engine's runtime picks. Parakeet engines convert the audio and run a Python worker while the
 * calling thread waits; the others first pass an installation check and then start an mlx_whisper
 * child whose result comes later from a queue thread. A whisper run keeps its state in one shared
 * object: two readers collect the streams, a timer may stop the child, and its exit starts the
 * step that chooses the result. Both routes work in a temporary folder that is gone before the
 * result is handed over. The tool paths and the slot for the latest child sit behind one lock.
 */
#include "Local/LocalMLXTranscriber.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <system_error>
#include <variant>

#include "Audio/PrivateTemporaryFolder.hpp"
#include "Base/ElasticQueue.hpp"
#include "Base/FileIO.hpp"
#include "Base/JsonParsing.hpp"
#include "Base/PipeIO.hpp"
#include "Base/Scheduler.hpp"
#include "Base/Unicode.hpp"
#include "Base/Uuid.hpp"
#include "Local/LocalToolSearch.hpp"
#include "Local/MLXWhisperInstaller.hpp"
#include "Local/MLXWorkerProcess.hpp"
#include "Logging/Logger.hpp"
#include "Media/AudioFileServices.hpp"
#include "Support/AppEnvironment.hpp"
#include "TranscriptionAPI/TextDeduplicator.hpp"

namespace sayloom {

namespace fs = std::filesystem;
namespace unicode = platform::unicode;
using Kind = MLXTranscriberError::Kind;
using Seconds = std::chrono::duration<double>;

namespace {

// Children's output readers and exit handling block: they get threads of
// their own instead of the fixed pool. Never destroyed: a thread that
// outlives `main` (a child's exit report) may still send it work.
platform::ElasticQueue& runQueue() {
    static auto* queue = new platform::ElasticQueue("com.sayloom.localTranscriber");
    return *queue;
}

// Counts grapheme clusters, so a cut does not split an accented letter or an emoji. The byte-size
// test is a shortcut: a text of 250 bytes cannot hold more than 300 clusters, so with a count of
// 300 it comes back without being segmented.
std::string firstCharacters(const std::string& text, std::size_t count) {
    if (text.size() <= count) return text;
    std::string result;
    std::size_t taken = 0;
    for (auto& cluster : unicode::graphemes(text)) {
        if (taken++ == count) break;
        result += cluster;
    }
    return result;
}

// Rounds to two places, so 3.14159 gives "3.14" and 2 gives "2.00". A huge value would be cut at
// 63 characters instead of overrunning the buffer.
std::string twoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// The cast drops the fraction instead of rounding: 59.9 seconds gives "59".
std::string wholeSeconds(Seconds value) { return std::to_string(static_cast<long long>(value.count())); }

using platform::unicode::trimmed;

// All or nothing: one malformed byte discards the whole text. For standard error this means that
// the failure is then classified, and logged, from an empty string.
std::string utf8OrEmpty(std::string bytes) { return unicode::isValidUTF8(bytes) ? std::move(bytes) : std::string(); }

// Every occurrence of `from`, left to right, in one pass.
std::string replacedAll(std::string text, std::string_view from, std::string_view to) {
    // Replaced text is not searched again, so turning two spaces into one leaves two of an
    // original three or four. `from` must not be empty, or the search position would not advance
    // and the loop would not end.
    std::string result;
    std::size_t start = 0;
    for (std::size_t found; (found = text.find(from, start)) != std::string::npos; start = found + from.size())
        result.append(text, start, found - start).append(to);
    return result.append(text, start);
}

// The error-code overload keeps a failed removal from replacing the result that is about to be
// delivered. A folder that is already gone is no error, so removing twice does no harm.
void removeFolder(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// A fresh working folder in the private temporary folder.
fs::path makeWorkingFolder(const std::string& prefix) {
    // The random name keeps runs that overlap apart, which matters because a whisper run picks up
    // the text files it finds in its folder. A failure to create the folder throws, and both
    // callers turn that into a failed result.
    fs::path folder = PrivateTemporaryFolder::path() / (prefix + platform::Uuid::random().string());
    fs::create_directories(folder);
    return folder;
}

// Gives 0 for audio that cannot be read and lets the run go on, since the duration is used only in
// log lines here.
double audioDuration(const fs::path& file) {
    auto asset = platform::AudioFileServices::shared().loadAsset(file);
    if (!asset.isReadable) {
        Logger::log("Could not read audio duration: " +
                        (asset.error ? asset.error->description() : std::string("unreadable audio file")),
                    Logger::Level::warn);
        return 0;
    }
    return asset.duration;
}

// Ends only at end of file, which comes once every holder of the pipe's write end has closed it.
// The 24 hours bound a single wait, not the whole read: a wait that runs out just starts another.
std::string readAll(const platform::FileDescriptor& pipe) {
    std::string bytes;
    while (platform::readPipeWithin(pipe, std::chrono::hours(24), bytes) != platform::PipeReadStatus::endOfFile) {
    }
    return bytes;
}

// The transcription result of whatever the one-shot route threw.
TranscriptionResult failureOf(const std::exception_ptr& error) {
    // The specific types come before `std::exception`, which would otherwise catch those derived
    // from it. They reach the result with their own type, while anything else keeps only its
    // `what()` text.
    try {
        std::rethrow_exception(error);
    } catch (const MLXTranscriberError& e) {
        return TranscriptionResult::failure(e);
    } catch (const MLXWorkerError& e) {
        return TranscriptionResult::failure(e);
    } catch (const platform::ChildProcessError& e) {
        return TranscriptionResult::failure(e);
    } catch (const fs::filesystem_error& e) {
        return TranscriptionResult::failure(e);
    } catch (const nlohmann::json::parse_error& e) {
        return TranscriptionResult::failure(e);
    } catch (const std::exception& e) {
        return TranscriptionResult::failure(std::runtime_error(e.what()));
    }
}

}  // namespace

// --- errors -------------------------------------------------------------------

MLXTranscriberError::MLXTranscriberError(Kind kind) : kind_(kind) {
    // Only the kinds with a fixed text are described here. The others start with the description
    // untouched, and the factories below build it from their details.
    switch (kind_) {
        case Kind::mlxWhisperNotFound:
            description_ =
                "The local transcription engine is not ready. Open Settings \u2192 Service and run Local Setup.";
            break;
        case Kind::ffmpegNotFound:
            description_ =
                "The local audio converter is missing. Open Settings \u2192 Service and run Local Setup again; Sayloom "
                "installs a private copy.";
            break;
        case Kind::noOutput:
            description_ =
                "The local engine ran but returned no text. Check the microphone, then run Test Setup in Settings.";
            break;
        default: break;
    }
}

// `setupFailed` gets the working-folder text; every other kind passed here reads as an engine that
// could not start.
MLXTranscriberError MLXTranscriberError::underlying(Kind kind, std::string description) {
    MLXTranscriberError error(kind);
    error.details_ = std::move(description);
    error.description_ = kind == Kind::setupFailed
                             ? "Local transcription could not prepare its working folder: " + error.details_
                             : "The local engine could not start: " + error.details_ +
                                   ". Run Test Setup in Settings and copy Diagnostics if it still fails.";
    return error;
}

// The whole text is kept in the details, and only the description shown to the user is cut to 300
// characters. The callers that pass standard error have already reduced it to one line of at most
// 2000.
MLXTranscriberError MLXTranscriberError::subprocess(int exitCode, std::string standardError) {
    MLXTranscriberError error(Kind::subprocessFailed);
    error.exitCode_ = exitCode;
    error.details_ = std::move(standardError);
    error.description_ = "Local transcription failed (exit " + std::to_string(exitCode) +
                         "). Run Test Setup in Settings. Details: " + firstCharacters(error.details_, 300);
    return error;
}

MLXTranscriberError MLXTranscriberError::modelDownload(std::string standardError) {
    MLXTranscriberError error(Kind::modelDownloadFailed);
    error.details_ = std::move(standardError);
    error.description_ =
        "The Whisper model could not be downloaded. Check your internet connection and run Local Setup again. "
        "Details: " +
        firstCharacters(error.details_, 300);
    return error;
}

// `elapsed` is the measured time, not the configured limit, so it can include the wait for the
// child to end. With 301.8 seconds the text says "301", while `seconds_` keeps the fraction.
MLXTranscriberError MLXTranscriberError::timeout(Seconds elapsed) {
    MLXTranscriberError error(Kind::timedOut);
    error.seconds_ = elapsed.count();
    error.description_ = "Local transcription did not finish within " + wholeSeconds(elapsed) +
                         " seconds. Run Test Setup in Settings or choose Cloud.";
    return error;
}

// --- one mlx_whisper run --------------------------------------------------------

// What the threads of one `mlx_whisper` run share: the two streams' bytes
// (each stored once by its reader) and whether the time limit struck.
struct LocalMLXTranscriber::Run {
    // Weak, so a run in progress does not keep its transcriber alive. The run can finish and
    // report without it, because everything it needs for that is copied into this object.
    std::weak_ptr<LocalMLXTranscriber> owner;
    std::string repo;
    fs::path folder;
    double duration = 0;
    std::chrono::steady_clock::time_point startedAt;
    Completion completion;
    // The exit handler given to the child captures this run, so run and child refer to each other;
    // `finishRun` resets this pointer to part them.
    std::shared_ptr<platform::ChildProcess> process;
    platform::Scheduler::Handle limit;

    std::mutex lock;
    std::condition_variable readersDone;
    // One for each stream. `finishRun` waits on the count and not on the signal alone, so readers
    // that finish before the wait begins are not missed.
    int readersLeft = 2;      // guarded by lock
    std::string output;       // guarded by lock
    std::string errorOutput;  // guarded by lock
    // Looked at before the exit code, because a child ended by the time limit normally reports a
    // failed exit too.
    bool timedOut = false;    // guarded by lock
};

// The object has to be owned by a `shared_ptr` from the start. Without one `weak_from_this()`
// would be empty, so warm-up would stop quietly and a whisper transcription would report that the
// transcriber was released.
std::shared_ptr<LocalMLXTranscriber> LocalMLXTranscriber::make(LocalEngine engine, Options options) {
    return std::shared_ptr<LocalMLXTranscriber>(new LocalMLXTranscriber(std::move(engine), std::move(options)));
}

LocalMLXTranscriber::LocalMLXTranscriber(LocalEngine engine, Options options)
    : engine_(std::move(engine)), options_(std::move(options)) {
    // These paths are first guesses made without the installer: a successful installation check
    // replaces both. A missing ffmpeg is only logged here, as it becomes an error when a
    // transcription needs it.
    mlxWhisperPath_ = LocalToolSearch::resolveMLXWhisperPath(options_.mlxWhisperPath);
    ffmpegPath_ = LocalToolSearch::resolveFFmpegPath();
    Logger::log("LocalMLXTranscriber initialized model=" + engine_.repo + " mlx=" + mlxWhisperPath_.string() +
                " ffmpeg=" + (ffmpegPath_ ? ffmpegPath_->string() : std::string("missing")) +
                " device=gpu timeout=" + wholeSeconds(options_.transcriptionTimeout) + "s");
}

LocalMLXTranscriber::~LocalMLXTranscriber() = default;

// Returns a copy made under the lock, as an installer callback may replace the path while another
// thread asks for it.
fs::path LocalMLXTranscriber::mlxWhisperPath() const {
    std::lock_guard guard(lock_);
    return mlxWhisperPath_;
}

std::optional<fs::path> LocalMLXTranscriber::ffmpegPath() const {
    std::lock_guard guard(lock_);
    return ffmpegPath_;
}

// The slot names the latest child only. It can still name one that has just ended, until the code
// that handles the exit clears it.
std::optional<int> LocalMLXTranscriber::runningProcessID() const {
    std::lock_guard guard(lock_);
    if (!runningProcess_) return std::nullopt;
    return runningProcess_->processID();
}

// Overwrites whatever child was there without stopping it. An earlier child keeps running, but
// `cancel()` can no longer reach it.
void LocalMLXTranscriber::setRunningProcess(std::shared_ptr<platform::ChildProcess> process) {
    std::lock_guard guard(lock_);
    runningProcess_ = std::move(process);
}

void LocalMLXTranscriber::clearRunningProcess(const platform::ChildProcess* process) {
    // Declared before the guard so that it is destroyed after it: if this was the last reference,
    // the child is torn down with the lock already released.
    std::shared_ptr<platform::ChildProcess> released;
    std::lock_guard guard(lock_);
    // Any child's exit clears the slot, as the slot names only the latest
    // child; a pointer to another child leaves a newer one in place.
    if (!process || runningProcess_.get() == process) released = std::move(runningProcess_);
}

// Asks first and forces later, and returns without waiting for either. No child, or one that has
// already ended, is left alone.
void LocalMLXTranscriber::stopChild(const std::shared_ptr<platform::ChildProcess>& process) const {
    if (!process || process->exitStatus()) return;
    process->terminate();
    std::weak_ptr<platform::ChildProcess> weak = process;
    // A child that ignores the request must not hold its run forever.
    platform::Scheduler::system().schedule(options_.terminationGrace, platform::DispatchQueue::global(), [weak] {
        // Looks again after the grace time: a child that has ended or has been let go by its
        // holders gets no kill. Holding it weakly keeps this timer from prolonging its life.
        if (auto child = weak.lock(); child && !child->exitStatus()) child->kill();
    });
}

// Takes the child out of the slot under the lock and stops it outside. No result is delivered from
// here: the run's completion is still called by its usual path once the child has ended. Before a
// child is in the slot, for instance during the installation check, this does nothing.
void LocalMLXTranscriber::cancel() {
    std::shared_ptr<platform::ChildProcess> running;
    {
        std::lock_guard guard(lock_);
        running = std::move(runningProcess_);
    }
    stopChild(running);
}

// Runs the installation check first, so that the warm-up uses the program the installer settled
// on. The callback holds the transcriber weakly and does nothing once it is gone.
void LocalMLXTranscriber::warmup() {
    std::weak_ptr<LocalMLXTranscriber> weak = weak_from_this();
    MLXWhisperInstaller::ensureInstalled(mlxWhisperPath().string(), {},
                                         [weak](const MLXWhisperInstaller::Result& result) {
                                             auto self = weak.lock();
                                             auto* runtime = std::get_if<MLXRuntime>(&result);
                                             // A failed check ends the warm-up quietly, as there
                                             // is no completion to tell. The next whisper
                                             // transcription runs the check again and reports the
                                             // failure to its caller.
                                             if (!self || !runtime) return;
                                             {
                                                 std::lock_guard guard(self->lock_);
                                                 // Both paths change under one lock, and before
                                                 // `performWarmup`, which reads the program's path
                                                 // back from this field.
                                                 self->mlxWhisperPath_ = runtime->mlxWhisperPath;
                                                 self->ffmpegPath_ = runtime->ffmpegPath;
                                             }
                                             self->performWarmup();
                                         },
                                         {.processor = options_.processor});
}

// Starts the program with `--help` alone, with no recording and no model argument, and returns
// without waiting for it. Failures are only logged.
void LocalMLXTranscriber::performWarmup() {
    const fs::path program = mlxWhisperPath();
    std::error_code error;
    // The error-code form does not throw; a path that cannot be examined counts as missing.
    if (!fs::exists(program, error)) {
        Logger::log("LocalMLXTranscriber warmup skipped: mlx_whisper not found", Logger::Level::warn);
        return;
    }
    Logger::log("LocalMLXTranscriber: warming up (preloading model into memory)...");
    std::weak_ptr<LocalMLXTranscriber> weak = weak_from_this();
    std::shared_ptr<platform::ChildProcess> child;
    try {
        child = platform::ChildProcess::launch(
            {.program = program, .arguments = {"--help"}, .environment = AppEnvironment::current()->environment()},
            [weak](const platform::ChildExit&) {
                if (auto self = weak.lock()) self->clearRunningProcess(nullptr);
                Logger::log("LocalMLXTranscriber: warmup complete");
            });
    } catch (const platform::ChildProcessError& failure) {
        Logger::log("LocalMLXTranscriber warmup failed: " + failure.description(), Logger::Level::error);
        return;
    }
    setRunningProcess(child);
    // A quick child may have ended before the line above stored it, and its handler then cleared
    // the slot too early. This second look removes the dead child, and passing its pointer leaves
    // a newer child in place.
    if (child->exitStatus()) clearRunningProcess(child.get());
}

// `completion` receives failures as well as text, also when the transcriber is released during the
// installation check. `speedUp` changes nothing but the log.
void LocalMLXTranscriber::transcribe(const fs::path& audioFileURL, const TranscriptionOptions& options,
                                     Completion completion) {
    if (options.speedUp)
        Logger::log(
            "LocalMLXTranscriber ignores speedUp: the local route never time-compresses. Transcribing the recording "
            "as captured.",
            Logger::Level::warn);
    if (engine_.runtime == LocalEngine::Runtime::parakeet) {
        // Runs to its end before `transcribe` returns, so the caller's thread is held for the
        // conversion and the worker, and the completion runs on that thread. This route does not
        // go through the installer.
        performWorkerTranscribe(audioFileURL, completion);
        return;
    }
    std::weak_ptr<LocalMLXTranscriber> weak = weak_from_this();
    MLXWhisperInstaller::ensureInstalled(
        mlxWhisperPath().string(), {},
        [weak, audioFileURL, completion](const MLXWhisperInstaller::Result& result) {
            // Looked at before the transcriber itself, so an installation error reaches the caller
            // even when the transcriber has been released meanwhile.
            if (auto* failure = std::get_if<MLXWhisperInstallerError>(&result)) {
                completion(TranscriptionResult::failure(*failure));
                return;
            }
            auto self = weak.lock();
            // The caller still waits for an answer, so a released transcriber is reported as a
            // failure instead of being passed over as in the warm-up.
            if (!self) {
                completion(TranscriptionResult::failure(MLXTranscriberError::underlying(
                    Kind::processFailed, "the local transcriber was released before it could start")));
                return;
            }
            const auto& runtime = std::get<MLXRuntime>(result);
            {
                std::lock_guard guard(self->lock_);
                self->mlxWhisperPath_ = runtime.mlxWhisperPath;
                self->ffmpegPath_ = runtime.ffmpegPath;
            }
            self->performTranscribe(audioFileURL, completion);
        },
        {.processor = options_.processor});
}

// Prepares folder, tools and environment, starts the child and its two readers, sets the time
// limit and returns. From a successful launch on, the result comes from `finishRun`; every earlier
// way out calls the completion itself.
void LocalMLXTranscriber::performTranscribe(const fs::path& audioFileURL, Completion completion) {
    std::error_code sizeError;
    auto size = fs::file_size(audioFileURL, sizeError);
    // On an error `file_size` returns the largest value of its type, which would look absurd in
    // the log. An unreadable size does not stop the run.
    if (sizeError) size = 0;
    const double duration = audioDuration(audioFileURL);
    Logger::log("LocalMLXTranscriber input=" + audioFileURL.filename().string() + " bytes=" + std::to_string(size) +
                " duration=" + twoDecimals(duration) + "s model=" + engine_.repo + " device=gpu");

    fs::path folder;
    try {
        // From here on each early return has to remove the folder, as `finishRun` does so only for
        // a child that was started.
        folder = makeWorkingFolder("mlx_whisper_");
    } catch (const std::exception& error) {
        completion(TranscriptionResult::failure(MLXTranscriberError::underlying(Kind::setupFailed, error.what())));
        return;
    }
    const fs::path program = mlxWhisperPath();
    const auto ffmpeg = ffmpegPath();
    // Tested again at each run, because the file may have been removed or lost its execute
    // permission since its path was stored.
    if (!ffmpeg || !LocalToolSearch::isExecutableFile(*ffmpeg)) {
        removeFolder(folder);
        completion(TranscriptionResult::failure(MLXTranscriberError(Kind::ffmpegNotFound)));
        return;
    }
    auto environment = AppEnvironment::current()->environment();
    environment["MLX_DEFAULT_DEVICE"] = "gpu";
    // The chosen ffmpeg comes first, so that mlx_whisper runs it and no other.
    const auto inherited = environment.find("PATH");
    // With ffmpeg in /a/bin, the program in /b/bin and an inherited "/usr/bin", the child gets
    // "/a/bin:/b/bin:/usr/bin". Only this copy of the environment changes, not the app's own.
    environment["PATH"] = ffmpeg->parent_path().string() + ":" + program.parent_path().string() + ":" +
                          (inherited != environment.end() ? inherited->second : std::string());

    // Shared by the exit handler and both readers, so it outlives this call. The completion moves
    // into it and must be reached through it from here on.
    auto run = std::make_shared<Run>();
    run->owner = weak_from_this();
    run->repo = engine_.repo;
    run->folder = folder;
    run->duration = duration;
    run->completion = std::move(completion);

    Logger::log("LocalMLXTranscriber: starting mlx_whisper subprocess");
    run->startedAt = std::chrono::steady_clock::now();
    try {
        // `finishRun` depends on these arguments: it looks for a ".txt" file in the output folder.
        // Switching off conditioning on previous text keeps Whisper from prompting each window
        // with the last one, which can carry a repetition onwards.
        run->process = platform::ChildProcess::launch(
            {.program = program,
             .arguments = {audioFileURL.string(), "--model", engine_.repo, "--language", "en", "--output-format", "txt",
                           "--output-dir", folder.string(), "--condition-on-previous-text", "False",
                           "--compression-ratio-threshold", "2.4"},
             .environment = environment,
             .standardOutput = platform::ChildStream::pipe(),
             .standardError = platform::ChildStream::pipe()},
            [run](const platform::ChildExit& exit) {
                // Exit handling waits for the readers: not on the exit thread.
                runQueue().async([run, exit] { finishRun(run->owner.lock(), run, exit); });
            });
    } catch (const platform::ChildProcessError& error) {
        // A failed launch brings no exit report, so the folder and the completion are dealt with
        // here.
        removeFolder(folder);
        Logger::log("LocalMLXTranscriber failed to start subprocess: " + error.description(), Logger::Level::error);
        run->completion(
            TranscriptionResult::failure(MLXTranscriberError::underlying(Kind::processFailed, error.description())));
        return;
    }
    setRunningProcess(run->process);

    // Each stream needs its own reader: if one were left unread, its pipe could fill and the child
    // would block while writing. `into` names the field that receives the bytes. The descriptor is
    // wrapped in a `shared_ptr` so that the queued task can be copied even if the descriptor
    // cannot.
    auto startReader = [run](platform::FileDescriptor pipe, std::string Run::*into) {
        runQueue().async([run, pipe = std::make_shared<platform::FileDescriptor>(std::move(pipe)), into] {
            // Reads without the lock, since this can last as long as the child does; the lock
            // covers only the store and the count.
            std::string bytes = readAll(*pipe);
            std::lock_guard guard(run->lock);
            (*run).*into = std::move(bytes);
            // Falls only after the bytes are stored, in the same locked section, so a count of 0
            // means that both texts are complete.
            if (--run->readersLeft == 0) run->readersDone.notify_all();
        });
    };
    startReader(run->process->takeStandardOutput(), &Run::output);
    startReader(run->process->takeStandardError(), &Run::errorOutput);

    // The timer holds the run weakly, so a finished run is not kept in memory until the limit
    // would have struck.
    std::weak_ptr<Run> weakRun = run;
    const auto limit = options_.transcriptionTimeout;
    run->limit = platform::Scheduler::system().schedule(
        std::chrono::duration_cast<platform::Duration>(limit), platform::DispatchQueue::global(), [weakRun, limit] {
            auto run = weakRun.lock();
            if (!run || run->process->exitStatus()) return;
            {
                std::lock_guard guard(run->lock);
                // Set before the child is asked to end. In the other order the exit could be
                // handled first and the timeout reported as an ordinary failure.
                run->timedOut = true;
            }
            Logger::log("LocalMLXTranscriber timed out after " + wholeSeconds(limit) + "s; terminating",
                        Logger::Level::error);
            if (auto self = run->owner.lock()) {
                // Names this run's child, so that a newer one in the slot stays there and can
                // still be cancelled.
                self->clearRunningProcess(run->process.get());
                self->stopChild(run->process);
            } else {
                run->process->terminate();
            }
        });
}

// Chooses one result, in this order: timeout, failed exit, the text file, the segments on standard
// output, and last `noOutput`. `self` is null when the transcriber has been released, which
// affects only the slot.
void LocalMLXTranscriber::finishRun(const std::shared_ptr<LocalMLXTranscriber>& self, const std::shared_ptr<Run>& run,
                                    const platform::ChildExit& exit) {
    run->limit.cancel();
    if (self) self->clearRunningProcess(nullptr);
    // Taken before the wait for the readers, so the time spent draining the pipes is not counted.
    const Seconds latency = std::chrono::steady_clock::now() - run->startedAt;
    std::string output, errorOutput;
    bool timedOut = false;
    {
        std::unique_lock guard(run->lock);
        // Also guards against a child that ends at once: the readers start only after `launch` has
        // returned and `run->process` is set, so `deliver` cannot reset that pointer before it is
        // assigned.
        run->readersDone.wait(guard, [&run] { return run->readersLeft == 0; });
        output = std::move(run->output);
        errorOutput = utf8OrEmpty(std::move(run->errorOutput));
        timedOut = run->timedOut;
    }
    // Call it once, and only after the output folder has been read, since it deletes that folder
    // and moves the completion out. Each branch below returns right after it.
    auto deliver = [&run](TranscriptionResult result) {
        removeFolder(run->folder);
        auto completion = std::move(run->completion);
        // The run's child is let go here, on a thread that is not its exit
        // report's.
        run->process.reset();
        completion(std::move(result));
    };
    if (timedOut) {
        Logger::log("LocalMLXTranscriber timed out model=" + run->repo + " duration=" + twoDecimals(run->duration) +
                        "s latency=" + twoDecimals(latency.count()) + "s",
                    Logger::Level::error);
        deliver(TranscriptionResult::failure(MLXTranscriberError::timeout(latency)));
        return;
    }
    if (!exit.succeeded()) {
        Logger::log("LocalMLXTranscriber subprocess exit=" + std::to_string(exit.code) +
                        " latency=" + twoDecimals(latency.count()) + "s",
                    Logger::Level::error);
        Logger::log("LocalMLXTranscriber stderr: " + standardErrorSummary(errorOutput), Logger::Level::error);
        deliver(TranscriptionResult::failure(classifySubprocessFailure(exit.code, errorOutput)));
        return;
    }

    std::vector<fs::path> textFiles;
    std::error_code listError;
    // A listing error ends the loop without throwing, and with no file found the standard output
    // is tried. The order of the listing is unspecified, so with several files the one used is
    // simply the first listed.
    for (fs::directory_iterator it(run->folder, listError), end; !listError && it != end; it.increment(listError))
        if (unicode::lowercased(it->path().extension().string()) == ".txt") textFiles.push_back(it->path());
    Logger::log("LocalMLXTranscriber: found " + std::to_string(textFiles.size()) + " txt file(s) in output dir");
    if (!textFiles.empty()) {
        auto read = platform::readRegularFile(textFiles.front());
        // A file that cannot be read, is not UTF-8 or comes out empty is not yet a failure: each
        // case falls through to the standard output.
        if (auto* failure = std::get_if<platform::FileReadError>(&read)) {
            Logger::log("LocalMLXTranscriber failed to read output: " + failure->description(), Logger::Level::warn);
        } else if (!unicode::isValidUTF8(std::get<std::string>(read))) {
            Logger::log("LocalMLXTranscriber failed to read output: the text is not UTF-8", Logger::Level::warn);
        } else {
            // Trimmed first, so line breaks at the ends do not turn into spaces. "Hello \nworld"
            // becomes "Hello  world" with two spaces and then "Hello world".
            std::string text =
                replacedAll(replacedAll(trimmed(std::get<std::string>(read)), "\n", " "), "  ", " ");
            text = TextDeduplicator::cleanRepetitions(text);
            if (!text.empty()) {
                Logger::log("LocalMLXTranscriber succeeded model=" + run->repo + " device=gpu inputDuration=" +
                            twoDecimals(run->duration) + "s latency=" + twoDecimals(latency.count()) +
                            "s outputChars=" + std::to_string(unicode::graphemeCount(text)));
                deliver(TranscriptionResult::success(std::move(text)));
                return;
            }
            Logger::log("LocalMLXTranscriber: txt file was empty", Logger::Level::warn);
        }
    }
    // Standard output that is not valid UTF-8 becomes empty here and so ends as `noOutput`.
    std::string parsed = TextDeduplicator::cleanRepetitions(parseSegments(utf8OrEmpty(std::move(output))));
    if (!parsed.empty()) {
        Logger::log("LocalMLXTranscriber parsed stdout latency=" + twoDecimals(latency.count()) +
                    "s outputChars=" + std::to_string(unicode::graphemeCount(parsed)));
        deliver(TranscriptionResult::success(std::move(parsed)));
        return;
    }
    Logger::log("LocalMLXTranscriber produced no output; stderr=" + standardErrorSummary(errorOutput),
                Logger::Level::error);
    deliver(TranscriptionResult::failure(MLXTranscriberError(Kind::noOutput)));
}

// --- the one-shot worker route ------------------------------------------------------

void LocalMLXTranscriber::performWorkerTranscribe(const fs::path& audioFileURL, const Completion& completion) {
    // A missing Python is reported as an engine that is not ready, with the same advice to run
    // Local Setup.
    auto python = MLXWorkerProcess::resolvePython(engine_.minimumPythonVersion());
    if (!python) {
        completion(TranscriptionResult::failure(MLXTranscriberError(Kind::mlxWhisperNotFound)));
        return;
    }
    auto ffmpeg = ffmpegPath();
    // ffmpeg may have appeared since the transcriber was made, so it is searched for once more.
    // The find serves this run only and is not stored.
    if (!ffmpeg) ffmpeg = LocalToolSearch::resolveFFmpegPath();
    if (!ffmpeg) {
        completion(TranscriptionResult::failure(MLXTranscriberError(Kind::ffmpegNotFound)));
        return;
    }

    const auto startedAt = std::chrono::steady_clock::now();
    // Applied in full to the conversion and again to the worker. With a limit of 300 seconds the
    // route may take about 600, plus the grace times, before it gives up.
    const auto limit = std::chrono::duration_cast<platform::Duration>(options_.transcriptionTimeout);
    // Declared outside the `try` so that the handler can remove it. It is still empty there when
    // creating it was what failed.
    fs::path folder;
    try {
        folder = makeWorkingFolder("sl_local_");
        const fs::path converted = folder / "input.wav";
        // Produces one channel at 16000 samples a second as 16-bit PCM. Runs to its end before the
        // worker starts, since the worker reads the file.
        auto conversion = platform::ChildProcess::runToEnd(
            {.program = *ffmpeg,
             .arguments = {"-v", "error", "-y", "-i", audioFileURL.string(), "-ac", "1", "-ar", "16000", "-c:a",
                           "pcm_s16le", converted.string()},
             .environment = AppEnvironment::current()->environment()},
            {.timeLimit = limit, .terminationGrace = options_.terminationGrace});
        // Comes before the exit test, as a conversion stopped by the limit would otherwise be
        // reported as a failed one.
        if (conversion.timedOut) throw MLXTranscriberError::timeout(std::chrono::steady_clock::now() - startedAt);
        if (!conversion.exit.succeeded())
            throw MLXTranscriberError::subprocess(conversion.exit.code, "ffmpeg conversion failed");

        const fs::path script = MLXWorkerProcess::installWorkerScript();
        auto environment = AppEnvironment::current()->environment();
        environment["MLX_DEFAULT_DEVICE"] = "gpu";
        environment["PYTHONUNBUFFERED"] = "1";
        // Only standard output is piped, so this one thread can read it without a second reader.
        // No exit handler is given because the exit is awaited directly below.
        std::shared_ptr<platform::ChildProcess> worker = platform::ChildProcess::launch(
            {.program = *python,
             .arguments = {script.string(), "--runtime", std::string(rawValue(engine_.runtime)), "--model",
                           engine_.repo, "--once", converted.string()},
             .environment = environment,
             .standardOutput = platform::ChildStream::pipe()},
            {});
        // Lets `cancel()` on another thread stop the worker while this one is blocked reading.
        setRunningProcess(worker);
        const auto output = worker->takeStandardOutput();
        std::string bytes;
        // Fixed once, so that steady output does not extend the limit: with 10 seconds allowed, a
        // read that returns after 4 leaves 6 for the rest.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool timedOut = false;
        for (;;) {
            const auto left = deadline - std::chrono::steady_clock::now();
            // Once the time is used up the pipe is not read again, and the loop ends as timed out.
            auto status = left > platform::Duration::zero() ? platform::readPipeWithin(output, left, bytes)
                                                            : platform::PipeReadStatus::timedOut;
            if (status == platform::PipeReadStatus::data) continue;
            if (status == platform::PipeReadStatus::timedOut) {
                timedOut = true;
                // Returns at once; the wait for the exit below then lasts until the worker obeys
                // or is killed after the grace time.
                stopChild(worker);
            }
            break;
        }
        const auto exit = worker->waitForExit();
        clearRunningProcess(worker.get());
        // Only after the exit, because the worker may read the converted audio until then.
        removeFolder(folder);
        const Seconds latency = std::chrono::steady_clock::now() - startedAt;
        if (timedOut) throw MLXTranscriberError::timeout(latency);

        // Keeps the last line that is not empty, so progress lines before the reply do no harm.
        // For "loading", a line feed, the JSON and a final line feed, the pieces are "loading",
        // the JSON and an empty one, which is skipped.
        std::string lastLine;
        if (unicode::isValidUTF8(bytes)) {
            std::size_t start = 0;
            while (start <= bytes.size()) {
                std::size_t end = bytes.find('\n', start);
                if (end == std::string::npos) end = bytes.size();
                if (end > start) lastLine = bytes.substr(start, end - start);
                start = end + 1;
            }
        }
        auto reply = platform::parseJson(lastLine);
        if (!reply.is_object()) throw MLXTranscriberError(Kind::noOutput);
        // An error text in the reply wins over any text beside it. The exit code does not decide
        // anything here; it only goes into the message.
        if (auto error = reply.find("error"); error != reply.end() && error->is_string())
            throw MLXTranscriberError::subprocess(exit.code, error->get<std::string>());
        std::string text;
        // A missing "text", or one that is not a string, leaves the text empty and so ends as
        // `noOutput`.
        if (auto found = reply.find("text"); found != reply.end() && found->is_string())
            text = found->get<std::string>();
        text = TextDeduplicator::cleanRepetitions(trimmed(text));
        if (text.empty()) throw MLXTranscriberError(Kind::noOutput);
        Logger::log("LocalMLXTranscriber succeeded via worker engine=" + engine_.id +
                    " runtime=" + std::string(rawValue(engine_.runtime)) + " latency=" + twoDecimals(latency.count()) +
                    "s outputChars=" + std::to_string(unicode::graphemeCount(text)));
        completion(TranscriptionResult::success(std::move(text)));
    } catch (...) {
        // Everything thrown above lands here, the timeouts and `noOutput` included, so these
        // failures share one clean-up and one log line.
        auto result = failureOf(std::current_exception());
        if (!folder.empty()) removeFolder(folder);
        Logger::log("LocalMLXTranscriber worker path failed engine=" + engine_.id + ": " + result.errorDescription(),
                    Logger::Level::error);
        completion(std::move(result));
    }
}

// --- text of a run ------------------------------------------------------------------

std::string LocalMLXTranscriber::parseSegments(std::string_view output) {
    std::string joined;
    std::size_t start = 0;
    while (start <= output.size()) {
        // Either character ends a line, so CR LF yields an extra empty line, which is skipped
        // below, and progress text rewritten with a bare CR is separated from the segments.
        std::size_t end = output.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(start, end - start);
        start = end + 1;
        auto first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
        if (line.front() != '[') continue;
        // The first closing bracket ends the span, so later brackets belong to the words: "[a] b
        // [c]" gives "b [c]".
        auto close = line.find(']');
        if (close == std::string_view::npos) continue;
        std::string_view words = line.substr(close + 1);
        auto wordStart = words.find_first_not_of(" \t");
        if (wordStart == std::string_view::npos) continue;
        words = words.substr(wordStart, words.find_last_not_of(" \t") - wordStart + 1);
        if (!joined.empty()) joined += ' ';
        joined += words;
    }
    return joined;
}

// Line breaks become spaces so that the text fits on one log line. The limit is 2000 characters,
// counted after trimming.
std::string LocalMLXTranscriber::standardErrorSummary(std::string_view standardError) {
    std::string text(standardError);
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return firstCharacters(trimmed(text), 2000);
}

// Guesses the cause from words in the error text, so the order counts. "No such file or directory:
// 'ffmpeg'" has both the name and the absence and means a missing converter, while "ffmpeg:
// connection reset" lacks the second part and falls to the download test. The words sought must be
// lowercase, as they are compared with a lowercased copy.
MLXTranscriberError LocalMLXTranscriber::classifySubprocessFailure(int exitCode, const std::string& standardError) {
    const std::string lower = unicode::lowercased(standardError);
    auto has = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
    if (has("ffmpeg") && (has("not found") || has("no such file"))) return MLXTranscriberError(Kind::ffmpegNotFound);
    if (has("huggingface") || has("connection") || has("timed out"))
        return MLXTranscriberError::modelDownload(standardErrorSummary(standardError));
    return MLXTranscriberError::subprocess(exitCode, standardErrorSummary(standardError));
}

}  // namespace sayloom
