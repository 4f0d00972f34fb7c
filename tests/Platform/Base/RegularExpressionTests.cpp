/*
 * Pins down how RegularExpression reports positions and matches over UTF-16 text. Patterns are
 * compiled once, texts go through unicode::toUTF16, and match ranges count UTF-16 units.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "Base/RegularExpression.hpp"
#include "Base/Unicode.hpp"

namespace sayloom::platform {
namespace {

using Range = RegularExpression::Range;

TEST(RegularExpression, OffsetsAreUTF16Units) {
    RegularExpression words(R"(\p{L}+)");
    // "😀" is two UTF-16 units, "é" one.
    auto text = unicode::toUTF16("😀 ab é");
    // The emoji takes units 0 and 1 and the space unit 2, so "ab" is [3, 5) and "é" is [6, 7),
    // with the end exclusive.
    EXPECT_EQ(words.matches(text), (std::vector<Range>{{3, 5}, {6, 7}}));
    EXPECT_EQ(words.firstMatch(text), (Range{3, 5}));
    EXPECT_FALSE(words.containsMatch(unicode::toUTF16("12 😀")));
}

TEST(RegularExpression, GroupsAndEarlyStop) {
    RegularExpression pairs(R"((\w)=(\w))");
    std::vector<std::string> seen;
    pairs.forEachMatch(unicode::toUTF16("a=1 b=2 c=3"), [&](const icu::RegexMatcher& m) {
        UErrorCode status = U_ZERO_ERROR;
        seen.push_back(unicode::toUTF8(m.group(1, status)) + unicode::toUTF8(m.group(2, status)));
        // False ends the walk: after "b2" the size is 2, so "c=3" is not visited.
        return seen.size() < 2;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b2"}));
}

TEST(RegularExpression, BadPatternThrows) {
    EXPECT_THROW(RegularExpression("(unclosed"), std::invalid_argument);
    EXPECT_TRUE(RegularExpression("(?i)abc").containsMatch(unicode::toUTF16("xABCx")));
}

}  // namespace
}  // namespace sayloom::platform
