#pragma once

#include <string>
#include <string_view>

namespace sayloom {

/// Removes disfluencies from a transcript: the hesitations "um", "umm", "uh"
/// and "uhh", and stuttered repeats of a few short words ("the the cat"). It
/// mends the commas and spaces around what it removes and capitalises a text
/// whose first word went. Code, quotations, paths, addresses and identifiers
/// are never touched. Stateless; reads no settings; callable from any thread.
struct DictationTextFilter {
    /// The user-defaults key of the user's on/off switch (a Boolean).
    static constexpr const char* defaultsKey = "cleanDictationDisfluencies";

    /// Repeats the clean-up until it changes nothing more. A text with nothing
    /// to remove comes back as it was; otherwise trimmed, and empty when only
    /// punctuation and white space are left.
    static std::string clean(std::string_view text);
};

}  // namespace sayloom
