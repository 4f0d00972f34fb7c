#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Media/SampleBuffer.hpp"

namespace sayloom::platform {

/// An audio input (a PulseAudio source).
struct AudioCaptureDevice {
    std::string uniqueID;       ///< stable id (the source's name)
    std::string localizedName;  ///< the name people see (the source's description)

    friend bool operator==(const AudioCaptureDevice&, const AudioCaptureDevice&) = default;
};

/// An open capture from one input. Made stopped; while running it delivers
/// every captured buffer, in the input's own format, to the handler on the
/// handler's queue. Presentation times are seconds on a monotonic clock and
/// follow on from one buffer to the next.
class AudioCaptureSession {
public:
    using SampleBufferHandler = std::function<void(const SampleBufferRef&)>;

    virtual ~AudioCaptureSession() = default;

    virtual const AudioCaptureDevice& device() const = 0;
    /// Sets the receiver of buffers and the queue it runs on, or clears both
    /// (nothing, nullptr). Once this returns, the previous handler and queue
    /// are not used again. The queue must outlive its use here.
    virtual void setSampleBufferHandler(SampleBufferHandler handler, Executor* queue) = 0;
    virtual void startRunning() = 0;
    /// Stops delivering; buffers already sent to the queue still arrive.
    virtual void stopRunning() = 0;
    /// False after `stopRunning`, or when the input went away.
    virtual bool isRunning() const = 0;
};

/// How a capture system introduces itself to the sound server.
struct AudioCaptureClientInfo {
    std::string applicationName = "Sayloom";
    std::string applicationID = "com.tollivar.Sayloom";
    /// The stream's role; "production" keeps desktop policies from ducking
    /// other audio while the user dictates (as "phone" would).
    std::string mediaRole = "production";
    /// How long connecting waits for the server before giving up.
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(5);
};

/// The machine's audio inputs. Safe from several threads.
class AudioCaptureSystem {
public:
    virtual ~AudioCaptureSystem() = default;

    /// The system's default input; none when there is no input at all.
    /// Throws `MediaException` (audioServerUnavailable) when the sound server
    /// cannot be reached.
    virtual std::optional<AudioCaptureDevice> defaultDevice() = 0;
    /// Every input that is a real capture device (monitors of outputs left
    /// out), in the server's order. Throws like `defaultDevice`.
    virtual std::vector<AudioCaptureDevice> devices() = 0;
    /// Opens a stopped capture from the device. Throws `MediaException`:
    /// noCaptureDevice when it is gone, captureFailed when the server refuses
    /// the stream, audioServerUnavailable when there is no server.
    virtual std::unique_ptr<AudioCaptureSession> openSession(const AudioCaptureDevice& device) = 0;
    /// Answers, on a background thread, whether capture is allowed: on Linux,
    /// whether the default input can be opened.
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;

    /// The platform's implementation (PulseAudio), shared by the whole process.
    static std::shared_ptr<AudioCaptureSystem> shared();
    /// A new instance of the platform's implementation with a connection of
    /// its own, made on first use and made again when the server went away.
    static std::shared_ptr<AudioCaptureSystem> make(AudioCaptureClientInfo info = {});
};

}  // namespace sayloom::platform
