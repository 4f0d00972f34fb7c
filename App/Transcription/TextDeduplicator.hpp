#pragma once

#include <string>
#include <string_view>

namespace sayloom {

/// Removes repetition from the end of a transcript, where speech models tend
/// to loop: a last sentence repeated, a closing run of three or more similar
/// sentences (collapsed into the longest of them), and a closing phrase of two
/// to thirty words repeated. Repetition in the middle of a text is left alone.
///
/// Pure and safe on any thread; the only side effect is one INFO log line
/// when something was removed.
class TextDeduplicator {
public:
    TextDeduplicator() = delete;

    /// The text with its trailing repetitions removed, trimmed of white space
    /// and line ends; or, when nothing was removed (a text under 10
    /// user-perceived characters once trimmed is never touched), the input
    /// exactly as it came, surrounding white space included.
    static std::string cleanRepetitions(std::string_view text);
};

}  // namespace sayloom
