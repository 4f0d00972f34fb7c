#pragma once

#include <optional>

#include "Media/MediaError.hpp"
#include "Media/SampleBuffer.hpp"

namespace sayloom::platform {

enum class AudioReaderStatus {
    unknown,  ///< made, not yet reading
    reading,
    completed,  ///< every buffer was delivered
    failed,     ///< see `error()`
    cancelled,
};

/// Decodes a file's audio tracks, mixes them together and delivers the result
/// in one output format (rate, channels, sample format), converted as needed.
class AudioFileReader {
public:
    virtual ~AudioFileReader() = default;

    /// The audio tracks being mixed.
    virtual int audioTrackCount() const = 0;
    virtual const AudioFormat& outputFormat() const = 0;
    /// False (status failed, `error()` says why) when decoding cannot start,
    /// for example when there is no audio track.
    virtual bool startReading() = 0;
    /// The next decoded buffer; none at the end or on failure (tell them apart
    /// by `status()`).
    virtual std::optional<SampleBuffer> copyNextSampleBuffer() = 0;
    virtual void cancelReading() = 0;

    virtual AudioReaderStatus status() const = 0;
    virtual std::optional<MediaError> error() const = 0;
};

}  // namespace sayloom::platform
