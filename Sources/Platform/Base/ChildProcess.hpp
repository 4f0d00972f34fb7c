#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/Environment.hpp"
#include "Base/FileDescriptor.hpp"

namespace sayloom::platform {

/// Where one standard stream of a child goes: the null device (the default), a
/// pipe whose other end the parent takes, or a file. A file given for standard
/// input is opened for reading; for output it is created (mode 0600) when
/// missing and either emptied or appended to.
struct ChildStream {
    enum class Kind { nullDevice, pipe, file };

    Kind kind = Kind::nullDevice;
    std::filesystem::path file = {};
    bool append = false;

    static ChildStream nullDevice() { return {}; }
    static ChildStream pipe() { return {.kind = Kind::pipe}; }
    static ChildStream toFile(std::filesystem::path path, bool append = false) {
        return {.kind = Kind::file, .file = std::move(path), .append = append};
    }
};

/// How a child ended: its exit status, or the signal that ended it.
struct ChildExit {
    enum class Reason { exited, signalled };

    Reason reason = Reason::exited;
    /// The exit status (0 to 255) or the signal number.
    int code = 0;

    /// Exited with status 0.
    bool succeeded() const { return reason == Reason::exited && code == 0; }
    /// "exited with status 3", "ended by signal 9 (Killed)": for log lines.
    std::string description() const;

    friend bool operator==(const ChildExit&, const ChildExit&) = default;
};

/// What to start. The program is run as given, never looked up on a search
/// path; it receives `arguments` after its own path (argv[0]) and exactly
/// `environment`: nothing of the parent's environment is inherited.
struct ChildProcessOptions {
    std::filesystem::path program;
    std::vector<std::string> arguments = {};
    EnvironmentMap environment = {};
    /// The child's working folder; the parent's when not set.
    std::optional<std::filesystem::path> workingDirectory = std::nullopt;
    ChildStream standardInput = {};
    ChildStream standardOutput = {};
    ChildStream standardError = {};
};

/// A program that could not be started: it does not exist, is not executable,
/// a stream's file could not be opened, or the system refused a process.
class ChildProcessError : public std::exception {
public:
    ChildProcessError(std::filesystem::path program, int errorNumber);

    const std::filesystem::path& program() const { return program_; }
    int errorNumber() const { return errorNumber_; }
    /// "The program /x/y could not be started: No such file or directory."
    std::string description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::filesystem::path program_;
    int errorNumber_ = 0;
    std::string description_;
};

/// One child process, started with `posix_spawn`. The child runs in a process
/// group of its own, with default signal handling and no blocked signals, and
/// holds no descriptor of the parent beyond its three standard streams.
/// Signals go to the whole group, so that a helper the child started cannot
/// outlive it holding the pipes open.
///
/// A thread of this layer waits for the child and reaps it the moment it ends:
/// no child is ever left a zombie. That thread reports the end once, to the
/// `onExit` handler given at launch, possibly before `launch` has returned;
/// the handler must not block for long and may destroy the process object.
///
/// Destroying the object while the child still runs kills its group
/// (SIGKILL); destroying it waits until the child has been reaped and its
/// exit report has run (so the owner must not hold a lock the handler takes).
/// All calls are safe on any thread.
class ChildProcess {
public:
    using ExitHandler = std::function<void(const ChildExit&)>;

    /// Starts the child. Throws `ChildProcessError` when it cannot be started;
    /// nothing is left behind then.
    static std::unique_ptr<ChildProcess> launch(const ChildProcessOptions& options, ExitHandler onExit = {});

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int processID() const;

    /// The parent's ends of the streams given as pipes (the write end for
    /// standard input, the read ends for the others). Each can be taken once;
    /// an empty descriptor otherwise. Closing the standard input end gives the
    /// child its end of file.
    FileDescriptor takeStandardInput();
    FileDescriptor takeStandardOutput();
    FileDescriptor takeStandardError();

    /// Sends SIGTERM to the child's process group.
    void terminate() const;
    /// Sends SIGKILL to the child's process group.
    void kill() const;
    /// Sends `signalNumber` to the child's process group. Harmless once the
    /// group has ended.
    void signalGroup(int signalNumber) const;

    /// How the child ended; nothing while it runs.
    std::optional<ChildExit> exitStatus() const;
    /// Blocks until the child has ended and been reaped.
    ChildExit waitForExit() const;
    /// Blocks until the child has ended or `limit` has passed; nothing then.
    std::optional<ChildExit> waitForExit(Duration limit) const;

    struct RunOptions {
        /// How long the child may take to close its output and exit; no limit
        /// when not set.
        std::optional<Duration> timeLimit;
        /// When the limit passes: SIGTERM to the group, then SIGKILL once this
        /// much more time has gone by. Zero sends SIGKILL at once.
        Duration terminationGrace = std::chrono::seconds(5);
    };

    struct RunResult {
        /// Everything the child (and whatever it started) wrote to standard
        /// output before the pipe closed or the limit passed.
        std::string standardOutput;
        ChildExit exit;
        /// The time limit passed and the group was killed.
        bool timedOut = false;
    };

    /// Starts the child with standard output on a pipe (whatever `options`
    /// say for it), reads that to its end and waits for the exit; blocks the
    /// calling thread throughout. When the time limit passes first, the group
    /// is signalled as `run` says, and the child is reaped before the call
    /// returns. Throws `ChildProcessError` when the child cannot be started.
    static RunResult runToEnd(ChildProcessOptions options, const RunOptions& run);

    struct State;

private:
    ChildProcess(std::shared_ptr<State> state, FileDescriptor input, FileDescriptor output, FileDescriptor error);

    std::shared_ptr<State> state_;
    FileDescriptor standardInput_;
    FileDescriptor standardOutput_;
    FileDescriptor standardError_;
};

}  // namespace sayloom::platform
