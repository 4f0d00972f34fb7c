#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "Media/AudioAsset.hpp"
#include "Media/AudioExportSession.hpp"
#include "Media/AudioFileReader.hpp"
#include "Media/AudioFileWriter.hpp"

namespace sayloom::platform {

/// Everything the application does with audio files, behind one interface so
/// that a test can put a fake (for example a writer that fails) in its place.
class AudioFileServices {
public:
    virtual ~AudioFileServices() = default;

    /// Never throws; an unreadable file answers `isReadable` false.
    virtual AudioAssetInfo loadAsset(const std::filesystem::path& path) = 0;
    /// A writer whose file is created at once (mode 0600). Throws
    /// `MediaException`: fileExists when something is already at the path,
    /// cannotCreateFile when it cannot be created.
    virtual std::unique_ptr<AudioFileWriter> makeWriter(const std::filesystem::path& path) = 0;
    /// A reader that mixes the given audio tracks (all when empty) into
    /// `output`. Throws `MediaException` (cannotOpenFile) when the file cannot
    /// be opened as media, or unsupportedFormat for a bad output format.
    virtual std::unique_ptr<AudioFileReader> makeReader(const std::filesystem::path& path, const AudioFormat& output,
                                                        std::vector<int> trackIndexes = {}) = 0;
    /// Throws `MediaException` when the export cannot be set up (bad speed, no
    /// such track, unreadable source).
    virtual std::unique_ptr<AudioExportSession> makeTimeStretchExport(const TimeStretchRequest& request) = 0;
    /// A writer as `makeWriter` makes, whose file plays the appended audio
    /// `speed` times as fast with its pitch kept (the filter of the
    /// time-stretch export): the sped-up copy made while the audio comes in
    /// instead of from the finished file. It does not log its failures (its
    /// `error()` says why): its user still has the audio, makes the copy
    /// another way and reports that once. Throws as `makeWriter` does, and `MediaException` (unsupportedFormat)
    /// for a speed that is not a positive number. The base refuses every
    /// request that way: services without it make no such copies.
    virtual std::unique_ptr<AudioFileWriter> makeTimeStretchWriter(const std::filesystem::path& path, double speed);

    /// The FFmpeg implementation, shared by the whole process.
    static AudioFileServices& shared();
};

/// The FFmpeg implementation.
class FFmpegAudioFileServices : public AudioFileServices {
public:
    AudioAssetInfo loadAsset(const std::filesystem::path& path) override;
    std::unique_ptr<AudioFileWriter> makeWriter(const std::filesystem::path& path) override;
    std::unique_ptr<AudioFileReader> makeReader(const std::filesystem::path& path, const AudioFormat& output,
                                                std::vector<int> trackIndexes = {}) override;
    std::unique_ptr<AudioExportSession> makeTimeStretchExport(const TimeStretchRequest& request) override;
    std::unique_ptr<AudioFileWriter> makeTimeStretchWriter(const std::filesystem::path& path, double speed) override;
};

}  // namespace sayloom::platform
