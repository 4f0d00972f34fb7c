#pragma once

#include <string>

namespace sayloom::audio_naming {

/// Seconds since 1970 in plain decimal notation with a point and the fewest
/// fractional digits that read back to the same double ("1765862286.123456",
/// "1765862286.0"): file names carry the time this way and are read back.
std::string secondsText(double secondsSince1970);

/// The shortest decimal form of a float that reads back to it ("1.5", "2.4").
std::string shortestText(float value);

}  // namespace sayloom::audio_naming
