#pragma once

#include <string>
#include <string_view>

namespace sayloom {

/// Removes sentences that speech models invent at the end of a transcript: the
/// closing lines of video subtitles and echoes of the local engine's style
/// prompt. Only trailing sentences go: the last one while it is a known
/// hallucination, then the one before, stopping at the first real sentence.
/// Stateless; never fails; callable from any thread.
struct HallucinationFilter {
    /// The version of the phrase lists.
    static constexpr int rulesetVersion = 1;

    /// `trailingLowSpeech` says that the end of the recording held little
    /// speech; only then is a closing "thank you" dropped.
    static std::string clean(std::string_view text, bool trailingLowSpeech);
    static std::string clean(std::string_view text) { return clean(text, false); }
};

}  // namespace sayloom
