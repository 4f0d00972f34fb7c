#include <gtest/gtest.h>

#include "JSON/SimdJSON.hpp"

using namespace sayloom;

namespace {

// The keys the comparison below looks up in every object.
const std::string_view probeKeys[] = {"a", "b", "c", "", "missing"};

std::string numberText(const JSONNumber& number) {
    return std::visit([](auto value) { return Json(value).dump(); }, number);
}

// The date a number stands for, or the error that refuses it.
template <class View>
std::string dateOrError(const View& value) {
    try {
        return platform::formatISO8601(JSONReader<View>::date(value), true);
    } catch (const DecodingError& e) {
        return e.what();
    }
}

// A value read by simdjson answers every question of the readers as the same
// value in the tree does. (The tree keeps non-negative integers as unsigned
// and simdjson as signed; the readers treat both alike, so the number is
// compared by its text and its value.)
void expectSame(const SimdJSONView& fast, const JsonTreeView& tree, const std::string& where) {
    ASSERT_EQ(fast.isNull(), tree.isNull()) << where;
    ASSERT_EQ(fast.isObject(), tree.isObject()) << where;
    ASSERT_EQ(fast.isArray(), tree.isArray()) << where;
    ASSERT_EQ(fast.isString(), tree.isString()) << where;
    ASSERT_EQ(fast.isBoolean(), tree.isBoolean()) << where;
    ASSERT_EQ(fast.isNumber(), tree.isNumber()) << where;
    if (fast.isString()) {
        EXPECT_EQ(fast.string(), tree.string()) << where;
    }
    if (fast.isBoolean()) {
        EXPECT_EQ(fast.boolean(), tree.boolean()) << where;
    }
    if (fast.isNumber()) {
        EXPECT_EQ(numberText(fast.number()), numberText(tree.number())) << where;
        EXPECT_EQ(dateOrError(fast), dateOrError(tree)) << where;
    }
    if (fast.isArray()) {
        std::vector<SimdJSONView> fastElements;
        std::vector<JsonTreeView> treeElements;
        fast.forEachElement([&](const SimdJSONView& e) { fastElements.push_back(e); });
        tree.forEachElement([&](const JsonTreeView& e) { treeElements.push_back(e); });
        ASSERT_EQ(fast.size(), tree.size()) << where;
        ASSERT_EQ(fastElements.size(), treeElements.size()) << where;
        for (std::size_t i = 0; i < fastElements.size(); ++i)
            expectSame(fastElements[i], treeElements[i], where + "[" + std::to_string(i) + "]");
    }
    for (auto key : probeKeys) {
        auto fastMember = fast.member(key);
        auto treeMember = tree.member(key);
        ASSERT_EQ(fastMember.has_value(), treeMember.has_value()) << where << "." << key;
        if (fastMember) expectSame(*fastMember, *treeMember, where + "." + std::string(key));
    }
}

}  // namespace

TEST(SimdJSON, ValuesReadAsTheTreeReadsThem) {
    const std::string texts[] = {
        R"({"a":[0,-1,7.0,1.5,-0.0,1e-300,1e-400,9007199254740993,9223372036854775808,18446744073709551615,)"
        R"(-9223372036854775808,1E2,true,false,null]})",
        R"({"a":["","\u00e9\u0000\"\\\/\b\f\n\r\t","\ud83d\ude00","Zoë 東京"]})",
        R"({"a":1,"b":{"c":{"a":null}},"a":"the last of a key counts","":[[],{}]})",
        R"([{"a":1},{"b":2},[3]])",
        R"("text")",
        "  \n\t 42 \r\n",
        // As deep as any JSON the system reads may be.
        std::string(512, '[') + std::string(512, ']'),
    };
    SimdJSONParser parser;  // one parser for every document in turn
    for (const auto& text : texts) {
        auto fast = parser.parse(text);
        ASSERT_TRUE(fast) << text;
        auto tree = JSONDecoder().parse(text);
        expectSame(*fast, JsonTreeView(tree), text.substr(0, 60));
    }
}

TEST(SimdJSON, RefusesWhatItCannotRead) {
    const std::string texts[] = {
        "",
        "not json",
        R"({"a":1,})",
        R"({"a":1e400})",
        "{\"a\":\"\xff\"}",
        // Forms the tree parser reads: the caller reads them with it.
        "\xef\xbb\xbf{}",
        R"({"a":18446744073709551616})",
        std::string("{}\0", 3),
        std::string(1100, '[') + std::string(1100, ']'),
    };
    SimdJSONParser parser;
    for (const auto& text : texts) EXPECT_FALSE(parser.parse(text)) << text.substr(0, 60);
    // A refusal leaves the parser fit for the next document.
    auto after = parser.parse(R"({"a":true})");
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->member("a")->boolean());
}
