/*
 * Starts a private PulseAudio server for a test and ends it when the object is destroyed. The
 * constructor writes a start-up script, forks, runs pulseaudio with an adjusted environment and
 * then polls platform::listAudioSources until the sources answer or 20 seconds pass. A daemon that
 * is not installed or does not start leaves its reason in failure_, while pid_ tells the
 * destructor whether a child remains to be stopped and reaped. PULSE_SERVER is changed for the
 * whole process during the poll, so other threads must not use the environment then.
 */
#include "PulseAudioDaemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Desktop/AudioSourceList.hpp"
#include "TempHome.hpp"

extern char** environ;

namespace sayloom::test {

namespace {

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string all(path);
    // For "/a:/b" start runs 0, 3, 6 and the loop ends past size 5. The <= also tries an empty
    // last entry, which means the current folder.
    for (std::size_t start = 0; start <= all.size();) {
        auto end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        auto candidate = std::filesystem::path(all.substr(start, end - start)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

PulseAudioDaemon::PulseAudioDaemon(const std::filesystem::path& folder) : folder_(folder / "pulse") {
    if (!onPath("pulseaudio")) {
        failure_ = "pulseaudio is not installed";
        return;
    }
    std::filesystem::create_directories(folder_ / "runtime");
    std::filesystem::create_directories(folder_ / "state");
    socket_ = folder_ / "native";
    const auto script = folder_ / "test.pa";
    writeFile(script,
              "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string() + "\n" +
                  "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers\n"
                  "load-module module-null-source source_name=mic_b description=b\n"
                  "load-module module-pipe-source source_name=mic_a file=" +
                  (folder_ / "mic.fifo").string() +
                  " source_properties=device.description=A\n"
                  "load-module module-null-source source_name=mic_c description=c\n");

    // Everything the child needs is made before the fork: only exec follows.
    const std::string log = (folder_ / "daemon.log").string();
    // These three come first and their inherited namesakes are dropped below, so each appears
    // once. The user's server and session bus addresses are dropped too, which keeps the daemon
    // apart from the desktop session.
    std::vector<std::string> environment = {"PULSE_RUNTIME_PATH=" + (folder_ / "runtime").string(),
                                            "PULSE_STATE_PATH=" + (folder_ / "state").string(),
                                            "HOME=" + folder_.string()};
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto name = entry.substr(0, entry.find('='));
        if (name != "PULSE_RUNTIME_PATH" && name != "PULSE_STATE_PATH" && name != "HOME" && name != "PULSE_SERVER" &&
            name != "DBUS_SESSION_BUS_ADDRESS")
            environment.push_back(entry);
    }
    // The pointers refer into the strings of environment, which must not grow after this point.
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string scriptPath = script.string();
    // Staying in the foreground makes the forked child the daemon itself, so pid_ is the process
    // to wait for. With -n the default script is not loaded, and the idle time of -1 keeps the
    // daemon alive without clients.
    std::vector<std::string> args = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-n",
                                     "-F",         scriptPath};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The descriptor closes itself on exec; the copies made as standard output and error stay
    // open.
    int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    pid_ = ::fork();
    if (pid_ == 0) {
        if (logFd >= 0) {
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
        }
        ::execvpe("pulseaudio", argv.data(), envp.data());
        ::_exit(127);
    }
    if (logFd >= 0) ::close(logFd);
    if (pid_ < 0) {
        failure_ = "fork failed";
        return;
    }

    // Ready once all four sources (three microphones and the sink's monitor) answer.
    const std::string previous = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    ::setenv("PULSE_SERVER", serverAddress().c_str(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // The child is already reaped here, so pid_ is reset to keep the destructor from
        // signalling a number the system may have given to another process.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            failure_ = "pulseaudio exited at start-up; see " + log + ":\n" + readFile(log);
            break;
        }
        try {
            // An error only means that the daemon does not answer yet, so the loop tries again.
            ready = platform::listAudioSources(std::chrono::seconds(1)).size() == 4;
        } catch (const platform::AudioSourceListError&) {
        }
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (previous.empty())
        ::unsetenv("PULSE_SERVER");
    else
        ::setenv("PULSE_SERVER", previous.c_str(), 1);
    // After a timeout pid_ stays set, and the destructor still ends the child.
    if (!ready && failure_.empty()) failure_ = "pulseaudio did not become ready; see " + log;
}

PulseAudioDaemon::~PulseAudioDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Waits up to 100 x 20 ms = 2 seconds for an orderly exit before killing it.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
}

}  // namespace sayloom::test
