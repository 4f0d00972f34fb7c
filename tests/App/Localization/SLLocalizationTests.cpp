/*
 * Checks the lookup of interface texts, the shape of the shipped keys and the formatter that fills
 * placeholders. Lookup falls back to the key itself, and text with arguments passes whatever the
 * lookup gave to the formatter as its pattern.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Localization/SLLocalization.hpp"

namespace sayloom {
namespace {

TEST(SLLocalization, LooksUpKeysAndShowsMissingKeys) {
    EXPECT_EQ(SLLocalization::text("settings.main.microphone.system_default"), "System Default");
    EXPECT_EQ(SLLocalization::text("history.window_title.not_there"), "history.window_title.not_there");
    EXPECT_EQ(SLLocalization::text(""), "");
    // Compares addresses: both calls must return the same object.
    EXPECT_EQ(&SLLocalization::bundle(), &SLLocalization::bundle());

    const StringBundle empty({});
    EXPECT_EQ(empty.localizedString("history.window_title", "history.window_title"), "history.window_title");
}

TEST(SLLocalization, EveryShippedKeyIsWellFormed) {
    for (const auto& [key, text] : englishStringTable()) {
        EXPECT_FALSE(text.empty()) << key;
        // A key without a dot is its own area, as substr then takes the whole key.
        const auto area = key.substr(0, key.find('.'));
        EXPECT_TRUE(area == "settings" || area == "onboarding" || area == "history" || area == "menu" ||
                    area == "overlay" || area == "errors" || area == "common" || area == "engine")
            << key;
        for (char c : key) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_') << key;
    }
}

TEST(SLLocalization, FillsPrintfStylePlaceholders) {
    struct Row {
        std::string pattern;
        std::vector<FormatArgument> arguments;
        std::string expected;
    };
    // A placeholder that cannot be filled stays as written: no argument left, text where a number
    // is due, an unknown letter, or a position outside the list. Numbers convert to the
    // placeholder's kind, so 2.9 under %d gives 2. 1.25 is exact in binary and lies halfway, so
    // %.1f rounds to the even digit, 1.2. Inserted text is not searched for placeholders again.
    const std::vector<Row> rows = {
        {"%d rules", {3}, "3 rules"},
        {"%ld of %lld", {1, 2LL}, "1 of 2"},
        {"Model %@ ready", {"turbo"}, "Model turbo ready"},
        {"%s and %@", {std::string("a"), 7}, "a and 7"},
        {"%2$@ before %1$@", {"one", "two"}, "two before one"},
        {"%.1f s", {1.25}, "1.2 s"},
        {"%05.2f", {3.14159}, "03.14"},
        {"%3d|%-3d|", {7, 8}, "  7|8  |"},
        {"100%% sure", {1}, "100% sure"},
        {"%x", {255}, "ff"},
        {"%d", {2.9}, "2"},
        {"%.0f", {4}, "4"},
        {"%@ and %@", {"only one"}, "only one and %@"},
        {"%d", {"text"}, "%d"},
        {"%k stays", {1}, "%k stays"},
        {"trailing %", {1}, "trailing %"},
        {"%0$@", {"x"}, "%0$@"},
        {"%9$@", {"x"}, "%9$@"},
        {"%s", {"%d %n %s"}, "%d %n %s"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SLLocalization::format(row.pattern, row.arguments), row.expected) << row.pattern;
}

TEST(SLLocalization, TextWithArgumentsFormatsTheTableText) {
    // A key that is missing is its own pattern.
    EXPECT_EQ(SLLocalization::text("errors.count %d", 4), "errors.count 4");
    // An argument without a placeholder is ignored.
    EXPECT_EQ(SLLocalization::text("settings.main.microphone.system_default", 1), "System Default");
}

}  // namespace
}  // namespace sayloom
