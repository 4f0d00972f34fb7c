#pragma once

#include <string>
#include <string_view>

namespace sayloom {

/// Removes repetition from the end of a transcript, where speech models tend
/// to loop: a last sentence said again (any number of times), a closing run
/// of three or more similar sentences (the longest one stays), and a closing
/// phrase of two to thirty words said again (the first copy stays, and the
/// text ends with a terminator). Repetition before the end is left alone.
///
/// "Characters" are user-perceived characters; sentences end at runs of
/// ".", "!" and "?" (a decimal point too). Pure and safe on any thread; the
/// only side effect is one log line when something was removed.
class TextDeduplicator {
public:
    TextDeduplicator() = delete;

    /// The cleaned text, trimmed of surrounding whitespace; or the input
    /// unchanged, surrounding whitespace included, when nothing was removed
    /// or it holds fewer than 10 characters once trimmed.
    static std::string cleanRepetitions(std::string_view text);
};

}  // namespace sayloom
