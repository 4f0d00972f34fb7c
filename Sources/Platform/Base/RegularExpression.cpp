/*
 * Wraps ICU's regular expressions: the constructor compiles a pattern or throws, and the searches
 * run over the result. Each search gets a fresh matcher from the private helper and steps it with
 * find, so no search state is kept in the object. An ICU error during a search ends it quietly,
 * with whatever was found up to then.
 */
#include "Base/RegularExpression.hpp"

#include <stdexcept>
#include <string>

#include <unicode/utypes.h>

namespace sayloom::platform {

RegularExpression::RegularExpression(std::string_view pattern, std::uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<std::int32_t>(pattern.size())));
    pattern_.reset(icu::RegexPattern::compile(source, flags, parseError, status));
    if (U_FAILURE(status) || !pattern_) {
        pattern_.reset();
        throw std::invalid_argument("Invalid regular expression '" + std::string(pattern) + "': " + u_errorName(status) +
                                    " at offset " + std::to_string(parseError.offset));
    }
}

RegularExpression::~RegularExpression() = default;

// The matcher refers to the text without copying it, so the text must outlive the matcher and stay
// unchanged. Null means ICU could not make one, which callers treat as no match.
std::unique_ptr<icu::RegexMatcher> RegularExpression::matcher(const icu::UnicodeString& text) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(text, status));
    if (U_FAILURE(status)) return nullptr;
    return m;
}

void RegularExpression::forEachMatch(const icu::UnicodeString& text,
                                     const std::function<bool(const icu::RegexMatcher&)>& visit) const {
    auto m = matcher(text);
    if (!m) return;
    UErrorCode status = U_ZERO_ERROR;
    while (m->find(status) && U_SUCCESS(status)) {
        // The matcher is valid only during this call, as it is destroyed when the loop ends.
        if (!visit(*m)) return;
    }
}

std::vector<RegularExpression::Range> RegularExpression::matches(const icu::UnicodeString& text) const {
    std::vector<Range> out;
    auto m = matcher(text);
    if (!m) return out;
    UErrorCode status = U_ZERO_ERROR;
    while (m->find(status) && U_SUCCESS(status)) {
        // The end is exclusive: "[0-9]+" on "a12b3" gives {1, 3} and then {4, 5}.
        Range r{m->start(status), m->end(status)};
        if (U_FAILURE(status)) break;
        out.push_back(r);
    }
    return out;
}

std::optional<RegularExpression::Range> RegularExpression::firstMatch(const icu::UnicodeString& text) const {
    auto m = matcher(text);
    if (!m) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    if (!m->find(status) || U_FAILURE(status)) return std::nullopt;
    Range r{m->start(status), m->end(status)};
    if (U_FAILURE(status)) return std::nullopt;
    return r;
}

}  // namespace sayloom::platform
