#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sayloom::test {

/// A private PulseAudio daemon for one test program: its own runtime folder,
/// socket and configuration, nothing shared with a desktop session. While it
/// runs, `PULSE_SERVER` (and the runtime variables) of this process point at
/// it; they are restored when it stops.
///
/// Example: a default source that plays what the test writes into a FIFO:
///
///     PulseAudioDaemon pulse({PulseAudioDaemon::pipeSource("mic", "Test Microphone", "s16le", 16000, 1)}, "mic");
///     pulse.feed("mic", samples);
class PulseAudioDaemon {
public:
    /// `modules` are lines of the daemon's start-up script, in which "{dir}"
    /// stands for the daemon's private folder (the native protocol is loaded
    /// first by the daemon itself); `defaultSource` names the source to make
    /// the default, when given.
    PulseAudioDaemon(const std::vector<std::string>& modules, const std::string& defaultSource = {});
    ~PulseAudioDaemon();
    PulseAudioDaemon(const PulseAudioDaemon&) = delete;
    PulseAudioDaemon& operator=(const PulseAudioDaemon&) = delete;

    /// Empty when the daemon runs; otherwise why it could not start (no
    /// `pulseaudio` program, or it would not answer). Tests skip with it.
    const std::string& failure() const { return failure_; }
    bool running() const { return failure_.empty(); }

    const std::filesystem::path& directory() const { return dir_; }
    std::string serverAddress() const { return "unix:" + (dir_ / "native").string(); }
    /// The FIFO of a pipe source made by `pipeSource`.
    std::filesystem::path fifo(const std::string& sourceName) const { return dir_ / (sourceName + ".fifo"); }

    /// Writes raw samples into a pipe source's FIFO (blocks until written).
    void feed(const std::string& sourceName, const std::string& bytes) const;
    /// Runs `pactl` against this daemon; returns its output, or none on failure.
    std::optional<std::string> pactl(const std::string& arguments) const;

    /// A `module-pipe-source` line: the source plays the raw samples written
    /// into `fifo(name)`; it delivers nothing while nothing is written.
    static std::string pipeSource(const std::string& name, const std::string& description, const std::string& format,
                                  int rate, int channels);
    /// A `module-sine-source` line.
    static std::string sineSource(const std::string& name, int rate, int frequency);
    /// A `module-null-sink` line (its monitor is a source that is no input).
    static std::string nullSink(const std::string& name);

private:
    void start(const std::vector<std::string>& modules, const std::string& defaultSource);
    void stop();
    void setEnv(const std::string& name, const std::string& value);

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::string failure_;
    std::map<std::string, std::optional<std::string>> savedEnv_;
};

}  // namespace sayloom::test
