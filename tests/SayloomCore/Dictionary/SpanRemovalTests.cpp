#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Base/Unicode.hpp"
#include "Dictionary/SpanRemoval.hpp"

namespace sayloom {
namespace {

using Range = platform::RegularExpression::Range;
namespace uni = platform::unicode;

// How the dictation filter cut its removals before they were copied around
// instead: ordered, joined where they overlap or touch, then removed one by one
// from the end. Right, but each removal moves the whole tail behind it.
icu::UnicodeString removedOneByOne(const icu::UnicodeString& text, std::vector<Range> spans) {
    std::stable_sort(spans.begin(), spans.end(), [](const Range& x, const Range& y) { return x.start < y.start; });
    std::vector<Range> merged;
    for (const auto& r : spans) {
        if (!merged.empty() && r.start <= merged.back().end)
            merged.back().end = std::max(merged.back().end, r.end);
        else
            merged.push_back(r);
    }
    icu::UnicodeString result(text);
    for (auto it = merged.rbegin(); it != merged.rend(); ++it) result.remove(it->start, it->end - it->start);
    return result;
}

TEST(SpanRemoval, Table) {
    struct Row {
        std::string text;
        std::vector<Range> spans;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"", {}, ""},
        {"abc", {}, "abc"},
        {"abc", {{0, 3}}, ""},
        {"abcdef", {{4, 5}, {0, 1}}, "bcdf"},   // any order
        {"abcdef", {{1, 4}, {2, 3}}, "aef"},    // one inside another
        {"abcdef", {{1, 3}, {2, 5}}, "af"},     // overlapping
        {"abcdef", {{1, 2}, {2, 3}}, "adef"},   // touching
        {"abcdef", {{2, 2}, {5, 6}}, "abcde"},  // empty
        {"a😀b", {{1, 3}}, "ab"},                // offsets in UTF-16 units
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(uni::toUTF8(removingSpans(uni::toUTF16(row.text), row.spans)), row.expected);
    }
}

TEST(SpanRemoval, RemovesWhatRemovingOneByOneRemoves) {
    std::mt19937 random(20260114);
    for (int round = 0; round < 20000; ++round) {
        icu::UnicodeString text;
        const auto length = static_cast<std::int32_t>(random() % 40);
        for (std::int32_t i = 0; i < length; ++i) text.append(static_cast<char16_t>(u'a' + random() % 26));
        std::vector<Range> spans;
        const auto count = length == 0 ? 0 : random() % 8;
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto start = static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(length + 1));
            const auto end =
                start + static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(length - start + 1));
            spans.push_back({start, std::min(end, start + 6)});
        }
        SCOPED_TRACE(uni::toUTF8(text));
        ASSERT_EQ(removingSpans(text, spans), removedOneByOne(text, spans));
    }
}

}  // namespace
}  // namespace sayloom
