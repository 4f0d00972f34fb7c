/*
 * Sorts the spans by start and copies only the gaps between them, so overlapping spans need no
 * merging beforehand.
 */
#include "Dictionary/SpanRemoval.hpp"

#include <algorithm>

namespace sayloom {

using Range = platform::RegularExpression::Range;

icu::UnicodeString removingSpans(const icu::UnicodeString& text, std::vector<Range> spans) {
    std::sort(spans.begin(), spans.end(), [](const Range& x, const Range& y) { return x.start < y.start; });
    icu::UnicodeString result;
    result.getBuffer(text.length());  // one allocation for the longest result
    result.releaseBuffer(0);
    std::int32_t keptFrom = 0;  // everything before it is copied or removed
    for (const auto& span : spans) {
        if (span.start > keptFrom) result.append(text, keptFrom, span.start - keptFrom);
        // After [0, 10), a nested span [2, 4) must not move the mark back to 4, or characters 4 to
        // 9 would return.
        keptFrom = std::max(keptFrom, span.end);
    }
    if (keptFrom < text.length()) result.append(text, keptFrom, text.length() - keptFrom);
    return result;
}

}  // namespace sayloom
