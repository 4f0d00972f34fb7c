#include "Base/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "Base/FileIO.hpp"
#include "Base/Log.hpp"

namespace sayloom::platform {

std::string ChildExit::description() const {
    if (reason == Reason::exited) return "exited with status " + std::to_string(code);
    const char* name = ::strsignal(code);
    return "ended by signal " + std::to_string(code) + " (" + (name ? name : "unknown") + ")";
}

ChildProcessError::ChildProcessError(std::filesystem::path program, int errorNumber)
    : program_(std::move(program)),
      errorNumber_(errorNumber),
      description_("The program " + program_.string() + " could not be started: " + systemErrorText(errorNumber) +
                   ".") {}

struct ChildProcess::State {
    pid_t pid = -1;
    std::string program;
    ExitHandler onExit;
    mutable std::mutex mutex;
    mutable std::condition_variable ended;
    std::optional<ChildExit> exit;
    std::thread waiter;
};

namespace {

/// Owns the spawn's file actions and attributes for the length of one launch.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

/// The two ends of one stream: the child's (placed on its standard descriptor,
/// closed in the parent after the spawn) and the parent's (pipes only).
struct StreamEnds {
    FileDescriptor child;
    FileDescriptor parent;
};

/// Prepares one standard stream; an errno on failure. Every descriptor made
/// here is close-on-exec, so that only the one placed by the file actions
/// reaches the child (and no other child spawned meanwhile by another thread).
int prepareStream(const ChildStream& stream, int target, SpawnSetup& setup, StreamEnds& ends) {
    const bool input = target == STDIN_FILENO;
    switch (stream.kind) {
        case ChildStream::Kind::nullDevice:
            return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", input ? O_RDONLY : O_WRONLY,
                                                    0);
        case ChildStream::Kind::pipe: {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
            FileDescriptor readEnd(fds[0]);
            FileDescriptor writeEnd(fds[1]);
            ends.child = input ? std::move(readEnd) : std::move(writeEnd);
            ends.parent = input ? std::move(writeEnd) : std::move(readEnd);
            break;
        }
        case ChildStream::Kind::file: {
            const int flags = input ? O_RDONLY : O_WRONLY | O_CREAT | (stream.append ? O_APPEND : O_TRUNC);
            ends.child.reset(::open(stream.file.c_str(), flags | O_CLOEXEC, 0600));
            if (!ends.child) return errno;
            break;
        }
    }
    // dup2 onto the standard descriptor clears close-on-exec on the copy.
    return posix_spawn_file_actions_adddup2(&setup.actions, ends.child.get(), target);
}

std::vector<std::string> environmentStrings(const EnvironmentMap& environment) {
    std::vector<std::string> strings;
    strings.reserve(environment.size());
    for (const auto& [name, value] : environment) strings.push_back(name + "=" + value);
    return strings;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

/// The child starts as the leader of a new process group, with every signal
/// at its default and none blocked: the parent may ignore SIGPIPE or block
/// signals on the spawning thread, and a child must not inherit that.
int prepareAttributes(SpawnSetup& setup) {
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int r = posix_spawnattr_setpgroup(&setup.attributes, 0)) return r;
    if (int r = posix_spawnattr_setsigdefault(&setup.attributes, &all)) return r;
    if (int r = posix_spawnattr_setsigmask(&setup.attributes, &none)) return r;
    return posix_spawnattr_setflags(&setup.attributes,
                                    POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

ChildExit exitFromStatus(int status) {
    if (WIFSIGNALED(status)) return {.reason = ChildExit::Reason::signalled, .code = WTERMSIG(status)};
    return {.reason = ChildExit::Reason::exited, .code = WEXITSTATUS(status)};
}

/// Waits for the child and reaps it, then reports the end once.
void awaitExit(const std::shared_ptr<ChildProcess::State>& state) {
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(state->pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    ChildExit exit;
    if (result < 0) {
        // Only when something else reaped it (SIGCHLD ignored process-wide).
        log(LogLevel::error, "Child process " + state->program + " could not be waited for: " + systemErrorText(errno));
        exit = {.reason = ChildExit::Reason::exited, .code = 255};
    } else {
        exit = exitFromStatus(status);
    }
    ChildProcess::ExitHandler handler;
    {
        std::lock_guard lock(state->mutex);
        state->exit = exit;
        handler = std::move(state->onExit);
    }
    state->ended.notify_all();
    if (handler) handler(exit);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::launch(const ChildProcessOptions& options, ExitHandler onExit) {
    SpawnSetup setup;
    StreamEnds input;
    StreamEnds output;
    StreamEnds error;
    int r = prepareStream(options.standardInput, STDIN_FILENO, setup, input);
    if (r == 0) r = prepareStream(options.standardOutput, STDOUT_FILENO, setup, output);
    if (r == 0) r = prepareStream(options.standardError, STDERR_FILENO, setup, error);
    // Whatever else is open in this process (descriptors of other libraries
    // that forgot close-on-exec included) stays out of the child.
    if (r == 0) r = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    if (r == 0 && options.workingDirectory) {
        r = posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory->c_str());
    }
    if (r == 0) r = prepareAttributes(setup);
    if (r != 0) throw ChildProcessError(options.program, r);

    std::vector<std::string> argumentStrings;
    argumentStrings.reserve(options.arguments.size() + 1);
    argumentStrings.push_back(options.program.string());
    argumentStrings.insert(argumentStrings.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> environment = environmentStrings(options.environment);
    std::vector<char*> argv = pointers(argumentStrings);
    std::vector<char*> envp = pointers(environment);

    pid_t pid = -1;
    r = ::posix_spawn(&pid, options.program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (r != 0) throw ChildProcessError(options.program, r);

    auto state = std::make_shared<State>();
    state->pid = pid;
    state->program = options.program.filename().string();
    state->onExit = std::move(onExit);
    try {
        state->waiter = std::thread([state] { awaitExit(state); });
    } catch (const std::system_error& error) {
        // Without its waiter the child would never be reaped: end it here.
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw ChildProcessError(options.program, error.code().value());
    }
    return std::unique_ptr<ChildProcess>(
        new ChildProcess(std::move(state), std::move(input.parent), std::move(output.parent), std::move(error.parent)));
}

ChildProcess::ChildProcess(std::shared_ptr<State> state, FileDescriptor input, FileDescriptor output,
                           FileDescriptor error)
    : state_(std::move(state)),
      standardInput_(std::move(input)),
      standardOutput_(std::move(output)),
      standardError_(std::move(error)) {}

ChildProcess::~ChildProcess() {
    if (!exitStatus()) kill();
    // The waiter thread belongs to the state; it ends right after its report.
    // Destroyed from within that report, it is left to finish on its own.
    std::thread waiter;
    {
        std::lock_guard lock(state_->mutex);
        waiter = std::move(state_->waiter);
    }
    if (waiter.get_id() == std::this_thread::get_id()) {
        waiter.detach();
    } else if (waiter.joinable()) {
        waiter.join();
    }
}

int ChildProcess::processID() const { return state_->pid; }

FileDescriptor ChildProcess::takeStandardInput() { return std::move(standardInput_); }
FileDescriptor ChildProcess::takeStandardOutput() { return std::move(standardOutput_); }
FileDescriptor ChildProcess::takeStandardError() { return std::move(standardError_); }

void ChildProcess::terminate() const { signalGroup(SIGTERM); }
void ChildProcess::kill() const { signalGroup(SIGKILL); }

void ChildProcess::signalGroup(int signalNumber) const {
    // The group keeps the leader's number while any member lives, even after
    // the leader has been reaped, so the number cannot name someone else's
    // group then. ESRCH only says that the group has ended.
    if (::kill(-state_->pid, signalNumber) != 0 && errno != ESRCH) {
        log(LogLevel::warning,
            "Could not signal the process group of " + state_->program + ": " + systemErrorText(errno));
    }
}

std::optional<ChildExit> ChildProcess::exitStatus() const {
    std::lock_guard lock(state_->mutex);
    return state_->exit;
}

ChildExit ChildProcess::waitForExit() const {
    std::unique_lock lock(state_->mutex);
    state_->ended.wait(lock, [&] { return state_->exit.has_value(); });
    return *state_->exit;
}

std::optional<ChildExit> ChildProcess::waitForExit(Duration limit) const {
    std::unique_lock lock(state_->mutex);
    state_->ended.wait_for(lock, limit, [&] { return state_->exit.has_value(); });
    return state_->exit;
}

namespace {

/// Milliseconds until `deadline` for poll(), rounded up; -1 without one.
int pollTimeout(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

/// Reads `fd` to its end into `output`; false when the deadline passed first.
bool readUntilEnd(int fd, std::string& output, const std::optional<std::chrono::steady_clock::time_point>& deadline,
                  const std::string& program) {
    char buffer[65536];
    for (;;) {
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&entry, 1, pollTimeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            log(LogLevel::error, "Reading the output of " + program + " failed: " + systemErrorText(errno));
            return true;
        }
        if (ready == 0) return false;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR && errno != EAGAIN) {
            log(LogLevel::error, "Reading the output of " + program + " failed: " + systemErrorText(errno));
            return true;
        }
    }
}

}  // namespace

ChildProcess::RunResult ChildProcess::runToEnd(ChildProcessOptions options, const RunOptions& run) {
    options.standardOutput = ChildStream::pipe();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (run.timeLimit) deadline = std::chrono::steady_clock::now() + *run.timeLimit;
    auto child = launch(options);

    RunResult result;
    {
        FileDescriptor output = child->takeStandardOutput();
        result.timedOut = !readUntilEnd(output.get(), result.standardOutput, deadline, child->state_->program);
    }
    std::optional<ChildExit> exit;
    if (!result.timedOut) {
        if (deadline) {
            exit = child->waitForExit(std::max(Duration::zero(), *deadline - std::chrono::steady_clock::now()));
            result.timedOut = !exit;
        } else {
            exit = child->waitForExit();
        }
    }
    if (result.timedOut) {
        // The group is signalled even when the child itself has ended: a
        // helper it started may be what held the output open. SIGKILL always
        // follows, so that no member of the group outlives the call.
        if (run.terminationGrace > Duration::zero()) {
            child->terminate();
            child->waitForExit(run.terminationGrace);
        }
        child->kill();
        if (!exit) exit = child->waitForExit();
    }
    result.exit = *exit;
    return result;
}

}  // namespace sayloom::platform
