#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TempHome.hpp"

extern char** environ;

namespace sayloom::test {

/// The real server in a process of its own (the `ipc-server-peer` program), so
/// that a test can lower its limits and read its memory and processor time.
/// Its standard error (the log) goes to a file the test can read.
class IPCServerProcess {
public:
    IPCServerProcess(const std::filesystem::path& socket, const std::filesystem::path& logFile,
                     const std::vector<std::string>& options = {}) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all{IPC_SERVER_PEER_PATH, socket.string()};
        all.insert(all.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, IPC_SERVER_PEER_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        stdin_ = input[1];
        // Ready once it said so (or gone, when the pipe closes first).
        std::string said;
        char c;
        while (said.find('\n') == std::string::npos && ::read(output[0], &c, 1) == 1) said.push_back(c);
        ::close(output[0]);
        ready_ = said == "ready\n";
    }
    ~IPCServerProcess() { stop(); }
    IPCServerProcess(const IPCServerProcess&) = delete;
    IPCServerProcess& operator=(const IPCServerProcess&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

    /// Ends its input, so that it stops; gives its exit status (128 + signal
    /// when a signal ended it), -1 when it never ran.
    int stop() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
        }
        return status_;
    }

    /// A line of /proc/<pid>/status in kibibytes ("VmHWM", "VmRSS"); -1 when gone.
    long statusKiB(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
        return -1;
    }
    long peakMiB() const { return statusKiB("VmHWM") / 1024; }
    long residentMiB() const { return statusKiB("VmRSS") / 1024; }

    /// The processor time it has used so far, user and system together.
    std::chrono::milliseconds processorTime() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The fields after the command name, which is in parentheses.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stol(field);
        return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    bool ready_ = false;
    int status_ = -1;
};

}  // namespace sayloom::test
