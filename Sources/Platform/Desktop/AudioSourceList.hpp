#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace sayloom::platform {

/// One capture source of the sound server.
struct AudioSource {
    std::string name;         // the server's unique name of the source
    std::string description;  // the text shown to people
    bool isMonitor = false;   // records what a sink plays, not a microphone

    friend bool operator==(const AudioSource&, const AudioSource&) = default;
};

/// Why the source list could not be read.
class AudioSourceListError : public std::runtime_error {
public:
    enum class Code { connectionFailed, timedOut, queryFailed };
    AudioSourceListError(Code code, const std::string& detail);
    Code code() const { return code_; }
    std::string description() const { return what(); }

private:
    Code code_;
};

/// Asks the PulseAudio server (the one `PULSE_SERVER` or the client
/// configuration names) for its capture sources, in the server's order. Opens
/// and closes its own connection; never starts a server. Throws
/// `AudioSourceListError` when no answer comes within `timeout`.
std::vector<AudioSource> listAudioSources(std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace sayloom::platform
