#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "Dictionary/DictionaryDocument.hpp"

namespace sayloom {

/// Why a proposed rule or vocabulary term was refused. Every case carries a
/// stable snake_case `code()` and a fixed English message that the store, the
/// IPC handlers and the command-line tool pass on unchanged.
class RuleSanitizationError : public std::exception {
public:
    enum class Kind {
        matchTooShort,
        matchTooLong,
        replacementTooShort,
        replacementTooLong,
        disallowedCharacters,
        shellMetacharacterInReplacement,
        stopwordOrDangerousVerbMatch,
        duplicateReplacement,
        duplicatePendingSuggestion,
    };

    static RuleSanitizationError matchTooShort(std::int64_t length);
    static RuleSanitizationError matchTooLong(std::int64_t length);
    static RuleSanitizationError replacementTooShort(std::int64_t length);
    static RuleSanitizationError replacementTooLong(std::int64_t length);
    /// `field` is "match", "replacement" or "vocabulary term".
    static RuleSanitizationError disallowedCharacters(std::string field, std::string detail);
    static RuleSanitizationError shellMetacharacterInReplacement(std::string token);
    static RuleSanitizationError stopwordOrDangerousVerbMatch(std::string word);
    static RuleSanitizationError duplicateReplacement(std::string match);
    static RuleSanitizationError duplicatePendingSuggestion(std::string match);

    Kind kind() const { return kind_; }
    /// The length payload of the four length cases (0 for the others).
    std::int64_t length() const { return length_; }
    /// The field of `disallowedCharacters`; the token, word or match of the
    /// three cases that carry one text (empty otherwise).
    const std::string& text() const { return text_; }
    /// The detail of `disallowedCharacters` (empty otherwise).
    const std::string& detail() const { return detail_; }
    /// Named views of `text()` for the cases that carry it.
    const std::string& field() const { return text_; }
    const std::string& token() const { return text_; }
    const std::string& word() const { return text_; }
    const std::string& match() const { return text_; }

    /// "match_too_short", "disallowed_characters", ...
    std::string code() const;
    /// The user-facing message.
    const std::string& errorDescription() const { return description_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const RuleSanitizationError& a, const RuleSanitizationError& b) {
        return a.kind_ == b.kind_ && a.length_ == b.length_ && a.text_ == b.text_ && a.detail_ == b.detail_;
    }

private:
    RuleSanitizationError(Kind kind, std::int64_t length, std::string text, std::string detail);

    Kind kind_;
    std::int64_t length_ = 0;
    std::string text_;
    std::string detail_;
    std::string description_;
};

/// An accepted rule: both texts trimmed.
struct SanitizedRule {
    std::string match;
    std::string replacement;

    friend bool operator==(const SanitizedRule&, const SanitizedRule&) = default;
};

/// The outcome of a check: the accepted value, or the first refusal.
template <typename T>
class SanitizationResult {
public:
    SanitizationResult(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
    SanitizationResult(RuleSanitizationError error) : storage_(std::in_place_index<1>, std::move(error)) {}

    bool isSuccess() const { return storage_.index() == 0; }
    explicit operator bool() const { return isSuccess(); }

    /// The value; throws the error when the check failed.
    const T& get() const {
        if (!isSuccess()) throw std::get<1>(storage_);
        return std::get<0>(storage_);
    }
    const T* value() const { return std::get_if<0>(&storage_); }
    const RuleSanitizationError* error() const { return std::get_if<1>(&storage_); }

    friend bool operator==(const SanitizationResult&, const SanitizationResult&) = default;

private:
    std::variant<T, RuleSanitizationError> storage_;
};

/// Decides whether a proposed replacement rule or vocabulary term may enter the
/// dictionary. The texts come from coding assistants and are untrusted. Pure:
/// reads nothing, keeps no state, never throws; callable from any thread.
/// Lengths are user-perceived characters (extended grapheme clusters) after
/// trimming white space and line breaks.
struct RuleSanitizer {
    static constexpr std::int64_t minMatchLength = 2;
    static constexpr std::int64_t maxMatchLength = 80;
    static constexpr std::int64_t minReplacementLength = 1;
    static constexpr std::int64_t maxReplacementLength = 120;

    /// Whole matches that are refused: very common words and command names.
    static const std::unordered_set<std::string>& blockedExactMatchWords();
    /// Shell tokens refused anywhere in a replacement, in the order tried.
    static constexpr std::array<std::string_view, 6> literalShellTokens{"&&", "||", ";", "|", "`", "$("};

    /// Checks a proposed rule against the current rules and pending suggestions
    /// (enabled or not); the texts are taken as received, untrimmed. On success
    /// the store builds the rule from the trimmed texts of the result.
    static SanitizationResult<SanitizedRule> validate(std::string_view match, std::string_view replacement,
                                                      const std::vector<Replacement>& existingReplacements,
                                                      const std::vector<PendingSuggestion>& existingPending);

    /// Checks one vocabulary term as received; success carries the trimmed term.
    static SanitizationResult<std::string> sanitizeVocabularyTerm(std::string_view term);

    /// Checks a text that comes with a proposal and is shown to the user later
    /// (its source, its reason) as received: no control or format character
    /// (Unicode Cc and Cf), nor any other character a rule's texts may not hold,
    /// so that it cannot hide or fake text on a terminal. `field` names it in
    /// the refusal ("source", "reason"), which is `disallowedCharacters`.
    static std::optional<RuleSanitizationError> validateProposalAnnotation(std::string_view text,
                                                                           std::string_view field);

private:
    static std::optional<RuleSanitizationError> validateAllowedCharacters(std::string_view text,
                                                                          std::string_view field);
    static std::optional<std::string> detectShellMetacharacter(std::string_view text);
};

}  // namespace sayloom
