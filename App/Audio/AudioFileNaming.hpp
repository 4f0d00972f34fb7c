#pragma once

#include <string>
#include <string_view>

namespace sayloom::audio_naming {

/// Seconds since 1970 in plain decimal notation with a point and the fewest
/// fractional digits that read back to the same double ("1765862286.123456",
/// "1765862286.0"): file names carry the time this way and are read back.
std::string secondsText(double secondsSince1970);

/// Whether `name` is one that the system gives the audio files it writes into
/// the recordings folder: "recording_" (a take) or "live_chunk_" (a piece of
/// live capture), the seconds since 1970 as ASCII digits with an optional
/// fraction ("1765862286.123456", "1765862286"), then ".m4a", case and all.
/// Everything else in that folder belongs to the user, who may point it at any
/// folder, and is never swept.
bool isRecordingFileName(std::string_view name);

/// The shortest decimal form of a float that reads back to it ("1.5", "2.4").
std::string shortestText(float value);

}  // namespace sayloom::audio_naming
