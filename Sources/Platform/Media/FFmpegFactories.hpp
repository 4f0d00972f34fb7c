#pragma once

// Internal to the media layer: the FFmpeg implementations behind
// `FFmpegAudioFileServices`.

#include <filesystem>
#include <memory>
#include <vector>

#include "Media/AudioExportSession.hpp"
#include "Media/AudioFileReader.hpp"
#include "Media/AudioFileWriter.hpp"

namespace sayloom::platform {

/// `speed` other than 1: the file plays that many times as fast, pitch kept.
std::unique_ptr<AudioFileWriter> makeFFmpegWriter(const std::filesystem::path& path, double speed = 1.0);
std::unique_ptr<AudioFileReader> makeFFmpegReader(const std::filesystem::path& path, const AudioFormat& output,
                                                  std::vector<int> trackIndexes);
std::unique_ptr<AudioExportSession> makeFFmpegTimeStretchExport(const TimeStretchRequest& request);

}  // namespace sayloom::platform
