#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "Media/AudioFileWriter.hpp"
#include "Media/MediaError.hpp"

namespace sayloom::platform {

/// The numbers are those callers report ("Unexpected export status: 2").
enum class AudioExportStatus {
    unknown = 0,
    waiting = 1,
    exporting = 2,
    completed = 3,
    failed = 4,
    cancelled = 5,
};

/// A copy of one audio track played `speed` times as fast with its pitch
/// kept (a time-domain stretch), encoded as AAC into an .m4a file.
struct TimeStretchRequest {
    std::filesystem::path source;
    /// The stream index of the audio track; -1 takes the first audio track.
    int trackIndex = -1;
    /// 1.5 plays 1.5 times as fast; the copy lasts the source's length
    /// divided by it. Must be greater than 0.
    double speed = 1.0;
    std::filesystem::path destination;
    AacEncoderSettings settings;
};

/// One export running in the background.
class AudioExportSession {
public:
    virtual ~AudioExportSession() = default;

    /// Starts the export; the completion runs once, on a background thread,
    /// when the status is completed, failed or cancelled. Only the first call
    /// starts anything.
    virtual void exportAsynchronously(std::function<void()> completion) = 0;
    /// Asks a running export to stop: it ends cancelled and its partial file
    /// is removed. A finished export is not changed.
    virtual void cancelExport() = 0;

    virtual AudioExportStatus status() const = 0;
    virtual std::optional<MediaError> error() const = 0;
    virtual const std::filesystem::path& outputPath() const = 0;

    /// Runs the export and waits for its end; returns the final status.
    AudioExportStatus exportAndWait();
};

}  // namespace sayloom::platform
