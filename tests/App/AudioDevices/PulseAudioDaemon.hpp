#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace sayloom::test {

/// A private PulseAudio daemon for one test: a null sink "Speakers" and the
/// capture sources "b" (null source), "A" (pipe source fed through a FIFO) and
/// "c" (null source), reachable only through its own socket. `PULSE_SERVER`
/// is left for the test to point at `serverAddress()`.
class PulseAudioDaemon {
public:
    explicit PulseAudioDaemon(const std::filesystem::path& folder);
    ~PulseAudioDaemon();
    PulseAudioDaemon(const PulseAudioDaemon&) = delete;
    PulseAudioDaemon& operator=(const PulseAudioDaemon&) = delete;

    /// Empty when the daemon is running; otherwise why it could not start.
    const std::string& failure() const { return failure_; }
    std::string serverAddress() const { return "unix:" + socket_.string(); }

private:
    std::filesystem::path folder_;
    std::filesystem::path socket_;
    pid_t pid_ = -1;
    std::string failure_;
};

}  // namespace sayloom::test
