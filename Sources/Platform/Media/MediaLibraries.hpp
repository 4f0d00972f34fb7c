#pragma once

#include <optional>
#include <string>

#include "Media/MediaError.hpp"

namespace sayloom::platform {

/// Why the audio libraries (FFmpeg) could not be loaded.
struct MediaLibrariesFailure {
    /// The library that failed, by the name it was asked for ("libavformat.so.59").
    std::string library;
    /// The error every audio file operation fails with from then on
    /// (`librariesUnavailable`, its detail the dynamic loader's reason).
    MediaError error;
};

/// The failure of this process's one attempt to load the audio libraries, or
/// nothing while they are loaded or have not been needed yet. The attempt is
/// made once, at the first use of an audio file, and logged once: the
/// libraries cannot appear while the program runs. Any thread.
std::optional<MediaLibrariesFailure> mediaLibrariesFailure();

}  // namespace sayloom::platform
