#include <gtest/gtest.h>

#include <sstream>

#include "CLIRunner.hpp"

namespace sayloom {
namespace {

TEST(CLIRunnerText, StringDescriptionOfEachKind) {
    struct Row {
        JSONValue value;
        std::string text;
    };
    for (const auto& row : std::vector<Row>{{JSONValue(true), "true"},
                                            {JSONValue(false), "false"},
                                            {JSONValue(), "null"},
                                            {JSONValue("a/b"), "a/b"},
                                            {JSONValue(-42), "-42"},
                                            {JSONValue(0.1), "0.1"},
                                            {JSONValue(1e21), "1e+21"},
                                            {JSONValue(JSONValue::Array{1, "x"}), R"([1,"x"])"}}) {
        EXPECT_EQ(CLIRunner::stringDescription(row.value), row.text);
    }
}

TEST(CLIRunnerText, ConfigSummarySortsMembersAndRendersOtherValuesWhole) {
    JSONValue object(JSONValue::Object{{"b", 2}, {"a", "x y"}, {"c", JSONValue::Object{{"k", true}}}});
    EXPECT_EQ(CLIRunner::formatConfigSummary(object), "a = x y\nb = 2\nc = {\"k\":true}");
    EXPECT_EQ(CLIRunner::formatConfigSummary(JSONValue(JSONValue::Object{})), "");
    EXPECT_EQ(CLIRunner::formatConfigSummary(JSONValue("plain")), "plain");
}

TEST(CLIRunnerText, ParseBool) {
    for (const char* yes : {"true", "1", "yes", "on", " YES ", "On\n"}) EXPECT_EQ(CLIRunner::parseBool(yes), true);
    for (const char* no : {"false", "0", "no", "off", "\tFALSE"}) EXPECT_EQ(CLIRunner::parseBool(no), false);
    for (const char* neither : {"", "y", "2", "truthy", "o n"}) EXPECT_EQ(CLIRunner::parseBool(neither), std::nullopt);
}

TEST(CLIRunnerText, ReplacementsListingFromAReply) {
    std::ostringstream out, err;
    CLIRunner runner({}, out, err);
    runner.printReplacementsHuman(JSONValue(JSONValue::Object{}), false);
    runner.printReplacementsHuman(JSONValue("not an object"), false);
    runner.printReplacementsHuman(
        JSONValue(JSONValue::Object{{"pendingSuggestions", JSONValue::Array{}}, {"replacements", JSONValue::Array{}}}),
        false);
    EXPECT_EQ(out.str(), "");

    JSONValue reply(JSONValue::Object{
        {"replacements", JSONValue::Array{JSONValue::Object{{"id", "I"}, {"match", 5}, {"replacement", "r"}}, 7}},
        {"pendingSuggestions", JSONValue::Array{JSONValue::Object{{"id", "P"}, {"match", "m"}}}}});
    runner.printReplacementsHuman(reply, true);
    EXPECT_EQ(out.str(), "Pending suggestions:\n[P] \"m\" -> \"\" ()\n");
    out.str("");
    runner.printReplacementsHuman(reply, false);
    EXPECT_EQ(out.str(), "[I] \"\" -> \"r\"\n\nPending suggestions:\n[P] \"m\" -> \"\" ()\n");
    EXPECT_EQ(err.str(), "");
}

TEST(CLIRunnerText, DictionaryErrorCodes) {
    EXPECT_EQ(CLIRunner::dictionaryErrorCode(
                  DictionaryStoreError::sanitizationFailed(RuleSanitizationError::stopwordOrDangerousVerbMatch("the"))),
              "blocked_match_word");
    EXPECT_EQ(CLIRunner::dictionaryErrorCode(DictionaryStoreError::suggestionNotFound(platform::Uuid())),
              "suggestion_not_found");
    EXPECT_EQ(CLIRunner::dictionaryErrorCode(DictionaryStoreError::replacementNotFound("x")), "replacement_not_found");
    EXPECT_EQ(CLIRunner::dictionaryErrorCode(DictionaryStoreError::atomicWriteFailed("x")), "atomic_write_failed");
    EXPECT_EQ(CLIRunner::dictionaryErrorCode(DictionaryStoreError::invalidDictionaryFile("x")),
              "invalid_dictionary_file");
    EXPECT_EQ(CLIRunner::dictionaryErrorCode(DictionaryStoreError::emptyMatch()), "empty_match");
}

}  // namespace
}  // namespace sayloom
