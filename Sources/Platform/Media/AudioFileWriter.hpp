#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "Media/MediaError.hpp"
#include "Media/SampleBuffer.hpp"

namespace sayloom::platform {

/// How the writer's only input encodes: AAC at this rate, channel count and
/// bit rate.
struct AacEncoderSettings {
    int sampleRate = 44100;
    int channels = 1;
    int bitRate = 128000;
    /// The encoder's fast coefficient search instead of its thorough one:
    /// about twice as fast, for a copy whose encoding someone waits for.
    bool fastSearch = false;

    friend bool operator==(const AacEncoderSettings&, const AacEncoderSettings&) = default;
};

enum class AudioWriterStatus {
    unknown,  ///< made, not yet writing
    writing,
    completed,  ///< finished, the file is whole
    failed,     ///< see `error()`
    cancelled,
};

/// Writes sample buffers into an AAC file in an MPEG-4 audio container (.m4a).
///
/// Order of use: `canAddInput`/`addInput`, `startWriting`, `startSession` at the
/// source time where the file begins, `append` buffers (any format, rate and
/// channel count: they are converted to the input's settings), then
/// `markAsFinished` and `finishWriting`, or `cancelWriting`.
///
/// Buffers are placed by their presentation time: the part of a buffer before
/// the session start or overlapping audio already written is dropped, and a gap
/// after the audio already written is filled with silence.
///
/// Calls come from one thread at a time (the caller's queues keep them apart);
/// `status` and `error` may be read from any thread.
class AudioFileWriter {
public:
    virtual ~AudioFileWriter() = default;

    virtual bool canAddInput(const AacEncoderSettings& settings) const = 0;
    /// False when an input was already added or the settings cannot be encoded.
    virtual bool addInput(const AacEncoderSettings& settings) = 0;
    /// Opens the encoder and writes the container header. False (status
    /// failed, `error()` says why) when that fails or there is no input.
    virtual bool startWriting() = 0;
    virtual void startSession(double sourceTime) = 0;
    /// Always true for this writer: it encodes as buffers arrive.
    virtual bool isReadyForMoreMediaData() const = 0;
    /// False when the buffer was not taken: no session, not writing, or the
    /// write failed (then the status is failed and `error()` says why).
    virtual bool append(const SampleBuffer& buffer) = 0;
    /// No more buffers will come.
    virtual void markAsFinished() = 0;
    /// Encodes what is left and completes the file; the completion runs once,
    /// on a thread of the writer's own, after the status became completed or
    /// failed. Called while not writing, it only runs the completion. No other
    /// work holds a finish back, and the end of the program waits for the
    /// finish and its completion (a few seconds at most).
    virtual void finishWriting(std::function<void()> completion) = 0;
    /// Stops writing and removes the partial file. Nothing happens once the
    /// writer has completed or failed.
    virtual void cancelWriting() = 0;

    virtual AudioWriterStatus status() const = 0;
    virtual std::optional<MediaError> error() const = 0;
    virtual const std::filesystem::path& outputPath() const = 0;
};

}  // namespace sayloom::platform
