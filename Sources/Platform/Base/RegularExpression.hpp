#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace sayloom::platform {

/// A compiled ICU regular expression. Compile each pattern once and share it:
/// the compiled form is immutable and may be used from several threads at the
/// same time (every search makes its own matcher). Offsets are UTF-16 code
/// units of the searched text.
class RegularExpression {
public:
    struct Range {
        std::int32_t start = 0;
        std::int32_t end = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };

    /// Compiles a UTF-8 pattern in ICU syntax with the given `UREGEX_*` flags.
    /// A pattern that does not compile throws `std::invalid_argument`: patterns
    /// are fixed in the code, so that is a programming error.
    explicit RegularExpression(std::string_view pattern, std::uint32_t flags = 0);
    ~RegularExpression();
    RegularExpression(const RegularExpression&) = delete;
    RegularExpression& operator=(const RegularExpression&) = delete;

    /// Every match from the start, left to right, not overlapping.
    std::vector<Range> matches(const icu::UnicodeString& text) const;
    /// The leftmost match, if any.
    std::optional<Range> firstMatch(const icu::UnicodeString& text) const;
    bool containsMatch(const icu::UnicodeString& text) const { return firstMatch(text).has_value(); }

    /// Calls `visit` with the matcher positioned on each match in turn (its
    /// groups can be read); `visit` returns false to stop.
    void forEachMatch(const icu::UnicodeString& text, const std::function<bool(const icu::RegexMatcher&)>& visit) const;

    const icu::RegexPattern& pattern() const { return *pattern_; }

private:
    std::unique_ptr<icu::RegexMatcher> matcher(const icu::UnicodeString& text) const;

    std::unique_ptr<icu::RegexPattern> pattern_;
};

}  // namespace sayloom::platform
