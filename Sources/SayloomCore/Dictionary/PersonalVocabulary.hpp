#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Base/UserDefaults.hpp"

namespace sayloom {

/// The user's words and names for the speech engines: where the text lives in
/// the preferences, how it becomes terms, and how the terms become the prompt
/// of a cloud transcription request. Stateless; callable from any thread.
struct PersonalVocabulary {
    /// The preferences key of the vocabulary text.
    static constexpr const char* defaultsKey = "vocabulary";
    /// The longest prompt, in user-perceived characters, that callers ask for.
    static constexpr std::size_t maxPromptLength = 896;

    /// The terms of a vocabulary text: split at line breaks and commas, trimmed
    /// of spaces and tabs, empty pieces and repeats dropped, first order kept.
    static std::vector<std::string> keywords(std::optional<std::string_view> text);

    /// The terms stored under `defaultsKey`; none when the value is missing or
    /// is not text. Reads the preferences at every call.
    static std::vector<std::string> storedKeywords(const platform::UserDefaults& defaults);
    static std::vector<std::string> storedKeywords() { return storedKeywords(platform::UserDefaults::standard()); }

    /// The terms joined by ", " for as long as the whole prompt stays within
    /// `maxLength` user-perceived characters; the first term that does not fit
    /// ends it. Nothing when no term fits.
    static std::optional<std::string> prompt(const std::vector<std::string>& terms,
                                             std::size_t maxLength = maxPromptLength);
};

}  // namespace sayloom
