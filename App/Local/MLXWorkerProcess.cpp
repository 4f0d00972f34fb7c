/*
 * Keeps one Python worker process per handle and talks to it in lines of JSON over two pipes.
 * Starting runs in a fixed order: install the script, choose an interpreter, launch, wait for the
 * ready line, then arm the exit relay, so the exit handler stays silent for a start that failed.
 * Each request is written as one line and the next complete line is taken as its answer, which is
 * why a timeout ends the worker instead of leaving a late reply in the pipe. Bytes read past a
 * line feed stay in the handle's buffer for the next read. The relay is shared by the handle and
 * the child's exit callback, and its lock settles the race between an early exit and the end of
 * starting.
 */
#include "Local/MLXWorkerProcess.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <system_error>

#include "Base/AtomicFile.hpp"
#include "Base/FileIO.hpp"
#include "Base/JsonParsing.hpp"
#include "Base/PipeIO.hpp"
#include "Base/Unicode.hpp"
#include "Local/PythonVersionTest.hpp"
#include "Logging/Logger.hpp"
#include "Support/AppDirectories.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom {

namespace fs = std::filesystem;
using platform::Json;

namespace {

// The first `count` user-perceived characters of `text`.
std::string prefixCharacters(const std::string& text, std::size_t count) {
    // A character takes at least one byte, so a text of at most `count` bytes cannot hold more
    // than `count` characters and needs no splitting.
    if (text.size() <= count) return text;
    std::string result;
    std::size_t taken = 0;
    for (auto& cluster : platform::unicode::graphemes(text)) {
        // The test compares before it increments: with a count of 2, two clusters are appended and
        // the third ends the loop.
        if (taken++ == count) break;
        result += cluster;
    }
    return result;
}

std::string describe(MLXWorkerError::Kind kind, const std::string& payload, const std::string& minimum) {
    using Kind = MLXWorkerError::Kind;
    switch (kind) {
        case Kind::pythonNotFound: return "No Python " + minimum + " or newer was found to run " + payload + ".";
        case Kind::handshakeFailed:
            return "The local transcription worker did not start: " + prefixCharacters(payload, 200);
        case Kind::malformedResponse:
            return "The local worker returned an unreadable response: " + prefixCharacters(payload, 200);
        case Kind::workerError: return "The local worker failed: " + prefixCharacters(payload, 200);
        case Kind::workerExited: return "The local worker exited unexpectedly.";
        case Kind::timedOut: return "The local worker did not respond in time.";
    }
    // Reached only by a value outside the enumeration, since each named kind returns above.
    return {};
}

std::string decodedLine(std::string bytes) {
    // Bytes that are not UTF-8 become an empty line instead of an exception here; the callers then
    // judge that line like any other text that holds no JSON object.
    return platform::unicode::isValidUTF8(bytes) ? std::move(bytes) : std::string();
}

// The ready line's account of the buffer cache, as one INFO line.
void logCacheBounds(const Json& ready) {
    // Indexing a const JSON object with a key it lacks is undefined in nlohmann::json, so
    // `contains` has to come first.
    const Json* limit = ready.contains("cacheLimitBytes") ? &ready["cacheLimitBytes"] : nullptr;
    const Json* trimming = ready.contains("cacheTrimming") ? &ready["cacheTrimming"] : nullptr;
    const bool trims = trimming && trimming->is_boolean() && trimming->get<bool>();
    // Both facts are needed: an integer limit without trimming, or trimming with a limit that is
    // missing or fractional, takes the warning branch.
    if (trims && limit && limit->is_number_integer()) {
        // Unsigned values are divided before the cast, so even the largest 64-bit number fits in a
        // long long afterwards. A limit of 2147483648 bytes gives 2048 MB.
        long long megabytes = limit->is_number_unsigned()
                                  ? static_cast<long long>(limit->get<unsigned long long>() / 1048576)
                                  : limit->get<long long>() / 1048576;
        Logger::logAs("start(engine:onExit:)", "MLXWorkerProcess: Metal buffer cache bounded at " +
                                                   std::to_string(megabytes) + " MB, trimmed per chunk");
    } else {
        Logger::logAs("start(engine:onExit:)",
                      "MLXWorkerProcess: WARNING - this MLX build exposes no cache-limit/clear-cache call, so GPU "
                      "buffers will accumulate for as long as the worker runs");
    }
}

// The worker's own environment: the run's, with the device and unbuffered
// output that the worker relies on.
platform::EnvironmentMap workerEnvironment() {
    // The map is held by value, so the two settings below replace inherited ones for the child
    // without changing the run's own environment.
    auto environment = AppEnvironment::current()->environment();
    environment["MLX_DEFAULT_DEVICE"] = "gpu";
    // Python block-buffers output that goes to a pipe. Without this setting a finished reply could
    // sit in the child's buffer while readLine waits for it.
    environment["PYTHONUNBUFFERED"] = "1";
    return environment;
}

// Standard error of a new worker: the log file, emptied, or the null device
// when it cannot be made.
platform::ChildStream standardErrorStream() {
    const fs::path log = MLXWorkerProcess::standardErrorLogPath();
    AppDirectories::ensureDirectoryExists(log.parent_path());
    // Opening the log here creates it with owner-only access, empties it, and shows whether it can
    // be written before the child is given its path.
    auto file = platform::openFile(
        log, {.access = platform::OpenOptions::Access::writeOnly, .create = true, .truncate = true, .mode = 0600});
    if (!file.valid()) {
        Logger::log("MLXWorkerProcess: cannot write " + log.string() + ": " + platform::systemErrorText(errno),
                    Logger::Level::warn);
        // A log that cannot be opened costs only the worker's diagnostics; the launch goes on.
        return platform::ChildStream::nullDevice();
    }
    return platform::ChildStream::toFile(log);
}

}  // namespace

// The description is built from the members, not the parameters, because the parameters have
// already been moved from. This relies on `description_` being declared last in the class.
MLXWorkerError::MLXWorkerError(Kind kind, std::string payload, std::string minimum)
    : kind_(kind),
      payload_(std::move(payload)),
      minimum_(std::move(minimum)),
      description_(describe(kind_, payload_, minimum_)) {}

// Hands the child's exit to the owner's handler once the handle has been
// given out; an exit before that (a failed start) reaches nobody.
struct MLXWorkerProcess::ExitRelay {
    std::mutex lock;
    // Weak because the worker itself owns the relay: a strong pointer would form a cycle and keep
    // the worker alive after its last user let go.
    std::weak_ptr<MLXWorkerProcess> handle;  // guarded by lock
    bool armed = false;                      // guarded by lock
    bool exited = false;                     // guarded by lock
    // Not guarded by the lock: start sets it before the launch, and afterwards it is only read.
    ExitHandler onExit;

    void childExited() {
        std::shared_ptr<MLXWorkerProcess> target;
        {
            std::lock_guard guard(lock);
            // Recorded even when not armed, so that a later `arm` learns that the child is already
            // gone.
            exited = true;
            if (!armed) return;
            // Disarming under the lock keeps a second call from reaching the handler again.
            armed = false;
            // Null once the last reference to the worker has been released; the handler is then
            // not called.
            target = handle.lock();
        }
        // Called after the lock is released, so the handler does not run while the relay's mutex
        // is held.
        if (target && onExit) onExit(target);
    }

    void arm(const std::shared_ptr<MLXWorkerProcess>& started) {
        {
            std::lock_guard guard(lock);
            handle = started;
            // Either the exit is still to come and `childExited` will report it, or it has already
            // happened and this call must. The shared lock ensures that exactly one of the two
            // does.
            armed = !exited;
            if (armed) return;
        }
        // The child ended between its ready line and this call. The handler then runs on the
        // thread that called `start`, before `start` has returned.
        if (onExit) onExit(started);
    }
};

fs::path MLXWorkerProcess::installWorkerScript() {
    const fs::path support = AppDirectories::appSupportDirectory();
    const fs::path target = support / "local_worker.py";
    auto current = platform::readRegularFile(target);
    // Null when the read gave no text, for example because the script is not there yet; that
    // counts as a difference and leads to a write.
    auto* text = std::get_if<std::string>(&current);
    if (!text || *text != workerSource) {
        if (auto failed = platform::writeFileAtomically(target, workerSource, {.mode = 0644}))
            throw fs::filesystem_error("Cannot write the local worker script: " + failed->description(), target,
                                       std::error_code(failed->errorNumber, std::generic_category()));
    }
    // Passing an error code selects the overload of `remove` that reports failure through it
    // instead of throwing.
    std::error_code ignored;
    fs::remove(support / "mlx_worker.py", ignored);
    return target;
}

std::vector<fs::path> MLXWorkerProcess::pythonCandidates(const LocalToolSearch::Context& context) {
    std::vector<fs::path> candidates;
    const fs::path privatePython = LocalToolSearch::privateRuntimeFolder(context) / "bin" / "python3";
    if (LocalToolSearch::isExecutableFile(privatePython)) candidates.push_back(privatePython);
    if (auto fromTool = pythonFromShebang(LocalToolSearch::resolveMLXWhisperPath(std::nullopt, context)))
        candidates.push_back(*fromTool);
    // These are added without a check; resolvePython tests each candidate before it uses it.
    for (const char* fixed : {"/opt/homebrew/bin/python3", "/usr/local/bin/python3",
                              "/Library/Frameworks/Python.framework/Versions/Current/bin/python3"})
        candidates.emplace_back(fixed);
    return candidates;
}

std::optional<fs::path> MLXWorkerProcess::resolvePython(std::pair<int, int> minimum,
                                                        const LocalToolSearch::Context& context) {
    // The file test comes first, so no version query is made for a path that is not an executable
    // file. The first match wins, which makes the order of the candidates their priority.
    for (const auto& candidate : pythonCandidates(context))
        if (LocalToolSearch::isExecutableFile(candidate) && pythonSatisfies(candidate, minimum, context.environment))
            return candidate;
    return std::nullopt;
}

bool MLXWorkerProcess::satisfies(const fs::path& interpreter, std::pair<int, int> minimum) {
    return pythonSatisfies(interpreter, minimum, AppEnvironment::current()->environment());
}

std::optional<fs::path> MLXWorkerProcess::pythonFromShebang(const fs::path& path) {
    // Only a regular file is opened: a FIFO planted in a tool's place would
    // hold the search forever.
    auto status = platform::fileStatus(path);
    if (!status || status->type != platform::FileStatus::Type::regular) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) return std::nullopt;
    std::string head(512, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file shorter than 512 bytes sets only the end-of-file and fail flags, which is fine here;
    // `bad` marks a real read error.
    if (file.bad()) return std::nullopt;
    // Drops the zero bytes that were not overwritten, so a short file is not followed by padding.
    head.resize(static_cast<std::size_t>(file.gcount()));
    if (!platform::unicode::isValidUTF8(head)) return std::nullopt;
    std::size_t start = 0;
    std::string line;
    while (start < head.size()) {
        std::size_t end = head.find('\n', start);
        if (end == std::string::npos) end = head.size();
        line = head.substr(start, end - start);
        // A lone carriage return counts as empty, so blank lines with Windows endings are skipped
        // too.
        if (!line.empty() && line != "\r") break;
        // Without this, a file holding only blank lines could leave a "\r" behind; cleared, the
        // line simply fails the "#!" test below.
        line.clear();
        start = end + 1;
    }
    if (line.rfind("#!", 0) != 0) return std::nullopt;
    std::string rest = line.substr(2);
    auto first = rest.find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    // Trims both ends. For "#! /usr/bin/python3\r" the rest has its first kept character at 1 and
    // its last at 16, so 16 characters remain: "/usr/bin/python3".
    rest = rest.substr(first, rest.find_last_not_of(" \t\r") - first + 1);
    // "/usr/bin/env python3" is absolute but names the lookup tool, not an interpreter, so it is
    // refused along with relative paths.
    if (rest.empty() || rest[0] != '/' || rest.find("env ") != std::string::npos) return std::nullopt;
    return fs::path(rest);
}

fs::path MLXWorkerProcess::standardErrorLogPath() {
    return AppDirectories::appSupportDirectory() / "Logs" / "local-worker.stderr.log";
}

std::shared_ptr<MLXWorkerProcess> MLXWorkerProcess::start(const LocalEngine& engine, ExitHandler onExit,
                                                          const Options& options) {
    const fs::path script = installWorkerScript();
    auto python = resolvePython(engine.minimumPythonVersion());
    if (!python) throw MLXWorkerError(MLXWorkerError::Kind::pythonNotFound, engine.name, engine.minimumPython);

    // Made before the launch because the exit callback needs it at once. The callback keeps its
    // own reference, so an exit can be recorded even when no handle exists any more.
    auto relay = std::make_shared<ExitRelay>();
    relay->onExit = std::move(onExit);
    auto child = platform::ChildProcess::launch(
        {.program = *python,
         .arguments = {script.string(), "--runtime", std::string(rawValue(engine.runtime)), "--model", engine.repo},
         .environment = workerEnvironment(),
         .standardInput = platform::ChildStream::pipe(),
         .standardOutput = platform::ChildStream::pipe(),
         .standardError = standardErrorStream()},
        [relay](const platform::ChildExit&) { relay->childExited(); });
    // Both pipe ends are taken out before `child` is moved into the worker in the statement below.
    auto input = child->takeStandardInput();
    auto output = child->takeStandardOutput();
    // The constructor is private, which rules out `make_shared`; this member function can call
    // `new` itself.
    std::shared_ptr<MLXWorkerProcess> worker(
        new MLXWorkerProcess(std::move(child), std::move(input), std::move(output), relay, options));

    std::string line;
    try {
        line = worker->readLine(options.readyLimit);
    } catch (const MLXWorkerError& error) {
        // A worker still loading after the limit would hold its memory for
        // nothing: nobody will ever ask it anything.
        if (error.kind() == MLXWorkerError::Kind::timedOut) worker->terminate();
        throw;
    }
    Json ready = platform::parseJsonOrDiscarded(line);
    // Only a JSON true is accepted: {"ready": false} and {"ready": 1} both fail. The tests run
    // from left to right, so the key is indexed only once it is known to exist.
    if (ready.is_discarded() || !ready.is_object() || !ready.contains("ready") || !ready["ready"].is_boolean() ||
        !ready["ready"].get<bool>()) {
        worker->terminate();
        throw MLXWorkerError(MLXWorkerError::Kind::handshakeFailed, line);
    }
    logCacheBounds(ready);
    // Must stay after every step that can reject the worker: arming earlier would let a failed
    // start reach the exit handler.
    relay->arm(worker);
    return worker;
}

MLXWorkerProcess::MLXWorkerProcess(std::unique_ptr<platform::ChildProcess> process, platform::FileDescriptor input,
                                   platform::FileDescriptor output, std::shared_ptr<ExitRelay> relay, Options options)
    : process_(std::move(process)),
      standardInput_(std::move(input)),
      standardOutput_(std::move(output)),
      startedAt_(std::chrono::steady_clock::now()),
      relay_(std::move(relay)),
      options_(options) {}

// Members are destroyed in reverse order of declaration, so both pipe descriptors go before
// `process_`.
MLXWorkerProcess::~MLXWorkerProcess() = default;

std::string MLXWorkerProcess::readLine(std::chrono::steady_clock::duration limit) {
    // Fixed once for the whole call, so output that arrives in pieces without a line feed cannot
    // extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The buffer is searched before the clock is checked, so a line that is already complete
        // is returned even when the time is up. With "a\nb" buffered, "a" is returned and "b"
        // stays for the next read.
        if (auto end = readBuffer_.find('\n'); end != std::string::npos) {
            std::string line = readBuffer_.substr(0, end);
            readBuffer_.erase(0, end + 1);
            return decodedLine(std::move(line));
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) throw MLXWorkerError(MLXWorkerError::Kind::timedOut);
        // A child that has ended may still have left its last lines in the
        // pipe; once those are read, nothing more can come.
        const bool ended = !isRunning();
        switch (platform::readPipeWithin(standardOutput_, ended ? std::chrono::steady_clock::duration::zero() : left,
                                         readBuffer_)) {
            // The new bytes may or may not complete a line; the next pass looks.
            case platform::PipeReadStatus::data: break;
            case platform::PipeReadStatus::timedOut:
                if (ended) throw MLXWorkerError(MLXWorkerError::Kind::workerExited);
                // The child still runs, so the next pass decides: it throws `timedOut` if the
                // deadline has passed, or waits for the time left.
                break;
            case platform::PipeReadStatus::endOfFile:
            case platform::PipeReadStatus::failed:
                // The output has ended: whatever is buffered is a partial line
                // that will never be finished.
                throw MLXWorkerError(MLXWorkerError::Kind::workerExited);
        }
    }
}

std::string MLXWorkerProcess::transcribe(const fs::path& path, const std::optional<std::string>& prompt) {
    Json request = {{"cmd", "transcribe"}, {"path", path.string()}};
    if (prompt) request["prompt"] = *prompt;
    // `dump` without an indent writes no line breaks and escapes those inside strings, so even a
    // prompt of several lines stays one request line.
    const std::string bytes = request.dump() + "\n";
    // `terminate` resets this descriptor, so a request made after it fails here without a write.
    if (!standardInput_.valid() || platform::writePipeBytes(standardInput_, bytes) != 0)
        throw MLXWorkerError(MLXWorkerError::Kind::workerExited);

    std::string line;
    try {
        line = readLine(options_.replyLimit);
    } catch (const MLXWorkerError& error) {
        // The protocol carries no request number: a reply that came after its
        // time would be taken as the answer to the next request.
        if (error.kind() == MLXWorkerError::Kind::timedOut) terminate();
        throw;
    }
    Json reply = platform::parseJsonOrDiscarded(line);
    if (reply.is_discarded() || !reply.is_object()) throw MLXWorkerError(MLXWorkerError::Kind::malformedResponse, line);
    // Looked at before the text, so a reply carrying both counts as a failure. An error that is
    // not a string is passed over: {"error": null, "text": " hi "} gives "hi".
    if (auto error = reply.find("error"); error != reply.end() && error->is_string())
        throw MLXWorkerError(MLXWorkerError::Kind::workerError, error->get<std::string>());
    if (auto text = reply.find("text"); text != reply.end() && text->is_string())
        return platform::unicode::trim(text->get<std::string>(),
                                       platform::unicode::CharacterSet::whitespacesAndNewlines);
    return {};
}

void MLXWorkerProcess::terminate() {
    if (!isRunning()) return;
    // Input is closed before the signal is sent, and the invalid descriptor also makes later calls
    // to `transcribe` fail at once.
    standardInput_.reset();
    process_->terminate();
}

bool MLXWorkerProcess::isRunning() const { return !process_->exitStatus().has_value(); }

std::string MLXWorkerProcess::exitDescription() const {
    auto exit = process_->exitStatus();
    if (!exit) return {};
    // A child ended by SIGTERM reads "signal 15"; one that returned 1 reads "exit status 1".
    return (exit->reason == platform::ChildExit::Reason::signalled ? "signal " : "exit status ") +
           std::to_string(exit->code);
}

int MLXWorkerProcess::processID() const { return process_->processID(); }

}  // namespace sayloom
