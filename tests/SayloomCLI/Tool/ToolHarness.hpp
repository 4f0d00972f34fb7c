#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Base/Base64.hpp"
#include "Dictionary/DictionaryDocument.hpp"
#include "IPC/IPCSocketServer.hpp"
#include "TempHome.hpp"

extern char** environ;

namespace sayloom::test {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;

    Json json() const { return Json::parse(out); }
};

/// Starts the built tool with the test's environment, standard input from
/// /dev/null and its output in the given files (an empty path for standard
/// output starts it with that stream closed); the process id, or -1.
inline pid_t spawnTool(const std::vector<std::string>& args, const std::filesystem::path& outPath,
                       const std::filesystem::path& errPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outPath.empty())
        posix_spawn_file_actions_addclose(&actions, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all{SAYLOOM_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, SAYLOOM_CLI_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

/// Waits for a tool started by `spawnTool`: its exit status, or 128 + the signal
/// that ended it. A tool still running after two minutes is hung: it is killed,
/// so that a test of a hang fails instead of hanging the suite.
inline int waitForTool(pid_t pid) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, std::chrono::minutes(2), [&] { return done; })) ::kill(pid, SIGKILL);
    });
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    watchdog.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// Runs the built tool with the test's environment; standard output and error
/// are captured through files in the home folder, unless standard output is
/// given (an empty path: closed).
inline ToolRun runTool(const TempHome& home, const std::vector<std::string>& args,
                       const std::optional<std::filesystem::path>& standardOutput = std::nullopt) {
    auto outPath = standardOutput.value_or(home.path() / ".tool.out");
    auto errPath = home.path() / ".tool.err";
    ToolRun run;
    pid_t pid = spawnTool(args, outPath, errPath);
    if (pid < 0) return run;
    run.status = waitForTool(pid);
    if (!standardOutput) run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

/// The application's stand-in: the real socket server with scripted answers,
/// recording every request it was sent.
class ScriptedApp {
public:
    explicit ScriptedApp(std::filesystem::path socket) {
        server_ = std::make_unique<IPCSocketServer>(std::move(socket), [this](const IPCRequest& request) {
            std::lock_guard guard(mutex_);
            requests_.push_back(request);
            IPCResponse response = response_;
            response.id = request.id;
            return response;
        });
        server_->start();
    }
    ~ScriptedApp() { server_.reset(); }

    void answer(IPCResponse response) {
        std::lock_guard guard(mutex_);
        response_ = std::move(response);
    }
    void answerResult(const Json& result) { answer(IPCResponse::success("", JSONValue::fromJSON(result))); }

    std::vector<IPCRequest> requests() {
        std::lock_guard guard(mutex_);
        return requests_;
    }
    void clear() {
        std::lock_guard guard(mutex_);
        requests_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<IPCRequest> requests_;
    IPCResponse response_ = IPCResponse::success("", JSONValue(JSONValue::Object{}));
    std::unique_ptr<IPCSocketServer> server_;
};

/// A socket file that nobody serves any more, as a crashed application leaves it.
inline void makeStaleSocket(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

/// A listening socket that never accepts nor answers; closed on destruction.
class SilentServer {
public:
    explicit SilentServer(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 4);
    }
    ~SilentServer() { ::close(fd_); }

private:
    int fd_ = -1;
};

}  // namespace sayloom::test
