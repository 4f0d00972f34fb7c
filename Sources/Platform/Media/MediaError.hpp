#pragma once

#include <exception>
#include <string>

namespace sayloom::platform {

/// What went wrong in the media layer. The detail, when there is one, is the
/// underlying library's own text (FFmpeg's or PulseAudio's).
enum class MediaErrorCode {
    fileExists,         ///< a writer was pointed at a file that is already there
    cannotCreateFile,   ///< the output file could not be created
    cannotOpenFile,     ///< the input file could not be opened or is not media
    noAudioTrack,       ///< the input holds no audio stream
    unsupportedFormat,  ///< a sample format or setting this layer does not handle
    decodeFailed,
    encodeFailed,
    writeFailed,   ///< the output could not be written (disk full, I/O error)
    invalidState,  ///< an operation was called out of order
    cancelled,
    audioServerUnavailable,  ///< no connection to the sound server
    noCaptureDevice,         ///< there is no default input
    captureFailed,           ///< the capture stream could not be opened or broke down
    librariesUnavailable,    ///< the FFmpeg libraries (or a function of theirs) could not be loaded
};

class MediaError {
public:
    MediaError(MediaErrorCode code, std::string detail = {}) : code_(code), detail_(std::move(detail)) {}

    MediaErrorCode code() const { return code_; }
    const std::string& detail() const { return detail_; }
    /// The text shown to the user: a sentence for the case, then the detail.
    std::string description() const;

private:
    MediaErrorCode code_;
    std::string detail_;
};

/// Thrown by the media layer's throwing functions; `what()` is the description.
class MediaException : public std::exception {
public:
    explicit MediaException(MediaError error) : error_(std::move(error)), what_(error_.description()) {}
    MediaException(MediaErrorCode code, std::string detail = {})
        : MediaException(MediaError(code, std::move(detail))) {}

    const MediaError& error() const { return error_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    MediaError error_;
    std::string what_;
};

}  // namespace sayloom::platform
