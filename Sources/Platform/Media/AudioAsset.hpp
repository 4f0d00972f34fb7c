#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Media/MediaError.hpp"

namespace sayloom::platform {

struct AudioTrackInfo {
    int trackIndex = 0;  ///< the stream's index in the file
    std::string codecName;
    int sampleRate = 0;
    int channels = 0;
    double duration = 0;  ///< seconds; 0 when the file does not say
};

/// What a media file holds, as far as audio is concerned.
struct AudioAssetInfo {
    /// The file could be opened and its streams understood.
    bool isReadable = false;
    /// Seconds: the container's duration, else the longest audio track's.
    double duration = 0;
    /// Audio streams in file order (empty for a video-only file).
    std::vector<AudioTrackInfo> audioTracks;
    /// Why the file is not readable.
    std::optional<MediaError> error;
};

}  // namespace sayloom::platform
