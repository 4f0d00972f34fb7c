/*
 * Runs a pulseaudio process from a temporary folder and points this process's PULSE_ variables at
 * it. The constructor makes the folder and calls start() up to three times; start() writes the
 * script, spawns the daemon and polls it through pactl() until it answers. Success or failure
 * travels in failure_, and pid_ is above zero only while there is a child to signal and reap. The
 * destructor stops the daemon, puts the variables back and deletes the folder.
 */
#include "PulseAudioDaemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "Base/ChildProcess.hpp"
#include "PeerEnvironment.hpp"

namespace sayloom::test {

namespace {

constexpr int pulseStartAttempts = 3;
// A safety net for a daemon that stopped answering, not a measurement.
constexpr auto pactlLimit = std::chrono::seconds(60);

bool programExists(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // For "/usr/bin:/bin" the passes begin at 0 and 9. A trailing colon leaves start equal to the
    // size, which substr still accepts; the empty entry it gives is skipped.
    while (start <= dirs.size()) {
        const auto end = dirs.find(':', start);
        const auto dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string PulseAudioDaemon::pipeSource(const std::string& name, const std::string& description,
                                         const std::string& format, int rate, int channels) {
    std::string escaped;
    for (char c : description) {
        if (c == ' ') escaped += '\\';
        escaped += c;
    }
    return "load-module module-pipe-source source_name=" + name + " file={dir}/" + name + ".fifo" +
           " format=" + format + " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
           " source_properties=device.description=\"" + escaped + "\"";
}

std::string PulseAudioDaemon::sineSource(const std::string& name, int rate, int frequency) {
    return "load-module module-sine-source source_name=" + name + " rate=" + std::to_string(rate) +
           " frequency=" + std::to_string(frequency);
}

std::string PulseAudioDaemon::nullSink(const std::string& name) {
    return "load-module module-null-sink sink_name=" + name;
}

PulseAudioDaemon::PulseAudioDaemon(const std::vector<std::string>& modules, const std::string& defaultSource) {
    std::string pattern = (std::filesystem::temp_directory_path() / "sayloom-pulse-XXXXXX").string();
    // mkdtemp writes the real name over the six X in place, so pattern holds the folder's path
    // afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    if (!programExists("pulseaudio")) {
        failure_ = "the pulseaudio program is not installed";
        return;
    }
    // A loaded machine now and then loses a start (the daemon ends at
    // start-up, or answers late); each try is a fresh daemon.
    for (int attempt = 1; attempt <= pulseStartAttempts; ++attempt) {
        // start() only ever sets a reason, so one from a lost try has to go first or a good start
        // would still count as failed.
        failure_.clear();
        std::error_code ignored;
        std::filesystem::remove(dir_ / "native", ignored);  // a lost try's
        start(modules, defaultSource);
        if (failure_.empty()) return;
        stop();
    }
}

PulseAudioDaemon::~PulseAudioDaemon() {
    // The daemon has to end before its folder goes, as its socket, log and script are in there.
    stop();
    for (const auto& [name, value] : savedEnv_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void PulseAudioDaemon::setEnv(const std::string& name, const std::string& value) {
    // Only the first call for a name saves the old value. A retry sets the same names again, and
    // would otherwise store this class's own value as the one to restore.
    if (!savedEnv_.count(name)) {
        const char* old = std::getenv(name.c_str());
        savedEnv_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
}

void PulseAudioDaemon::start(const std::vector<std::string>& modules, const std::string& defaultSource) {
    const auto script = dir_ / "daemon.pa";
    {
        // The enclosing block closes the file, and so flushes it, before the daemon is started on
        // it.
        std::ofstream out(script);
        out << "load-module module-native-protocol-unix socket=" << (dir_ / "native").string() << " auth-anonymous=1\n";
        for (auto line : modules) {
            // Works on a copy of the line, so the placeholder is still there for the next try. In
            // a folder /tmp/sayloom-pulse-abc123, "file={dir}/mic.fifo" becomes
            // "file=/tmp/sayloom-pulse-abc123/mic.fifo"; 5 is the length of "{dir}".
            for (std::size_t at; (at = line.find("{dir}")) != std::string::npos;) line.replace(at, 5, dir_.string());
            out << line << "\n";
        }
        if (!defaultSource.empty()) out << "set-default-source " << defaultSource << "\n";
    }
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::create_directories(dir_ / "state");
    std::filesystem::create_directories(dir_ / "home");

    // The daemon and every client of this process talk only to each other.
    setEnv("PULSE_RUNTIME_PATH", (dir_ / "runtime").string());
    setEnv("PULSE_STATE_PATH", (dir_ / "state").string());
    setEnv("PULSE_SERVER", serverAddress());

    // No session bus: the daemon would take its D-Bus names on one that every
    // daemon of the tests running beside it shares, and all but one would end.
    std::vector<std::string> env;
    for (const auto& [name, value] : peerEnvironment({{"HOME", (dir_ / "home").string()}}))
        env.push_back(name + "=" + value);
    // These pointers reach into the strings of env, which must be complete by now and stay
    // unchanged until the spawn. The null pointer marks the end of the list; argv below follows
    // the same rule.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string scriptArg = "--file=" + script.string();
    std::vector<std::string> args = {"pulseaudio",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "-n",
                                     scriptArg,
                                     "--use-pid-file=no",
                                     "--disable-shm=yes",
                                     "--log-target=file:" + (dir_ / "daemon.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int r = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) {
        // A failed spawn leaves the value of pid_ unspecified, and stop() must not signal a
        // process that is not ours.
        pid_ = -1;
        failure_ = "pulseaudio could not be started";
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // With WNOHANG this gives 0 while the daemon runs and its pid once it has ended. It also
        // reaps the child, after which the system may reuse the number, so pid_ is dropped.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            failure_ = "pulseaudio exited at start-up (see its log: " + (dir_ / "daemon.log").string() + ")";
            return;
        }
        // The file check is cheap and spares a pactl process while there is no socket yet; the
        // answer to "info" is what shows that the daemon serves clients.
        if (std::filesystem::exists(dir_ / "native") && pactl("info")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    failure_ = "pulseaudio did not answer within 15 seconds";
    // The constructor calls stop() again after this, which then finds pid_ at -1 and returns.
    stop();
}

void PulseAudioDaemon::stop() {
    // kill() takes 0 as the whole process group and -1 as every process it may signal, so neither
    // may reach the calls below.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waits up to 100 times 20 ms, about two seconds, for a clean end before SIGKILL.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void PulseAudioDaemon::feed(const std::string& sourceName, const std::string& bytes) const {
    // Opening a FIFO for writing waits until some process has it open for reading.
    const int fd = ::open(fifo(sourceName).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the FIFO of " + sourceName);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One write may take only part of the samples, so the next goes on from done. While the
        // FIFO is full, the call blocks until the reader makes room.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::optional<std::string> PulseAudioDaemon::pactl(const std::string& arguments) const {
    platform::ChildProcess::RunResult result;
    try {
        // The shell splits the arguments into words, so a caller can pass several in one string
        // and quote within it. With exec the child becomes pactl itself, not a shell waiting for
        // it.
        result = platform::ChildProcess::runToEnd({.program = "/bin/sh",
                                                   .arguments = {"-c", "exec pactl " + arguments + " 2>/dev/null"},
                                                   .environment = peerEnvironment({{"PULSE_SERVER", serverAddress()}})},
                                                  {.timeLimit = pactlLimit});
    } catch (const platform::ChildProcessError&) {
        return std::nullopt;
    }
    if (!result.exit.succeeded()) return std::nullopt;
    return result.standardOutput;
}

}  // namespace sayloom::test
