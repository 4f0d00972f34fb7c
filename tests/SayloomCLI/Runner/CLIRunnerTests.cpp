/*
 * Checks the text the command-line tool shows to people and the table of commands behind it,
 * without starting the tool. Values, config summaries and replacement listings are rendered in
 * memory and compared with literal text. The command table is then compared with the help text and
 * with CLIParser::parse, so that the three cannot drift apart. The last test pins the error code
 * reported for each dictionary failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <variant>

#include "CLIOutput.hpp"
#include "CLIParser.hpp"
#include "CLIRunner.hpp"
#include "DictionaryFormatter.hpp"

namespace sayloom {
namespace {

// A string prints raw, without quotes, while a string inside an array keeps its JSON quotes, since
// containers are written as JSON. The rows 0.1 and 1e21 keep numbers in their short form.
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

// Members come out one per line in key order, with no newline after the last: b is given before a,
// yet a is printed first. A nested object stays on its line as compact JSON, an empty object gives
// an empty string, and a value that is no object is printed by itself.
TEST(CLIRunnerText, ConfigSummarySortsMembersAndRendersOtherValuesWhole) {
    JSONValue object(JSONValue::Object{{"b", 2}, {"a", "x y"}, {"c", JSONValue::Object{{"k", true}}}});
    EXPECT_EQ(CLIRunner::formatConfigSummary(object), "a = x y\nb = 2\nc = {\"k\":true}");
    EXPECT_EQ(CLIRunner::formatConfigSummary(JSONValue(JSONValue::Object{})), "");
    EXPECT_EQ(CLIRunner::formatConfigSummary(JSONValue("plain")), "plain");
}

// Case and surrounding whitespace are ignored, but inner whitespace is not: "On\n" is true and "o
// n" is neither. An empty optional keeps unrecognized text apart from a real false.
TEST(CLIRunnerText, ParseBool) {
    for (const char* yes : {"true", "1", "yes", "on", " YES ", "On\n"}) EXPECT_EQ(CLIRunner::parseBool(yes), true);
    for (const char* no : {"false", "0", "no", "off", "\tFALSE"}) EXPECT_EQ(CLIRunner::parseBool(no), false);
    for (const char* neither : {"", "y", "2", "truthy", "o n"}) EXPECT_EQ(CLIRunner::parseBool(neither), std::nullopt);
}

/// The application's listing as the tool prints it; the records the reply holds
/// do not matter to the text, which is read from the reply as it came.
void printApplicationListing(CLIOutput& output, const JSONValue& reply, bool pendingOnly) {
    ReplacementListing listing;
    // An engaged but empty list asks for the replacements section; leaving it unset is what limits
    // the output to pending suggestions.
    if (!pendingOnly) listing.replacements.emplace();
    DictionaryFormatter(output).print(DictionaryAnswer<ReplacementListing>{listing, reply});
}

// The first three replies hold nothing to list: an empty object, a plain string and two empty
// arrays. None of them may print even a heading.
TEST(CLIRunnerText, ReplacementsListingFromAReply) {
    std::ostringstream out, err;
    CLIOutput output(out, err, OutputForm::text);
    printApplicationListing(output, JSONValue(JSONValue::Object{}), false);
    printApplicationListing(output, JSONValue("not an object"), false);
    printApplicationListing(
        output,
        JSONValue(JSONValue::Object{{"pendingSuggestions", JSONValue::Array{}}, {"replacements", JSONValue::Array{}}}),
        false);
    output.flush();  // lines for people are held until then
    EXPECT_EQ(out.str(), "");

    // A deliberately ragged reply. The numeric match 5 prints as an empty string, the bare 7 among
    // the replacements is skipped, and the suggestion without replacement or reason prints as ""
    // and ().
    JSONValue reply(JSONValue::Object{
        {"replacements", JSONValue::Array{JSONValue::Object{{"id", "I"}, {"match", 5}, {"replacement", "r"}}, 7}},
        {"pendingSuggestions", JSONValue::Array{JSONValue::Object{{"id", "P"}, {"match", "m"}}}}});
    printApplicationListing(output, reply, true);
    output.flush();
    EXPECT_EQ(out.str(), "Pending suggestions:\n[P] \"m\" -> \"\" ()\n");
    // Empties the stream, so the next comparison sees the full listing alone and not the pending
    // one before it.
    out.str("");
    printApplicationListing(output, reply, false);
    output.flush();
    EXPECT_EQ(out.str(), "[I] \"\" -> \"r\"\n\nPending suggestions:\n[P] \"m\" -> \"\" ()\n");
    EXPECT_EQ(err.str(), "");
}

// Compares the whole text, so order, spacing and the missing final newline all count. A new or
// reworded command must be entered here too.
TEST(CLICommandTable, TheHelpTextListsTheTableInOrder) {
    EXPECT_EQ(CLIRunner::helpText(),
              "sayloom (sl) 2.0.0\n\nUsage:\n"
              "  sayloom status [--json]\n"
              "  sayloom setup local [--model turbo|base|large] [--json]\n"
              "  sayloom config get [key] [--json]\n"
              "  sayloom config set <engine|model|hotkey|cleanup|agentPolicy|skipTerminals> <value> [--json]\n"
              "  sayloom replacements list [--pending] [--json]\n"
              "  sayloom replacements propose --match <text> --replace <text> --reason <why> [--source <agent>] "
              "[--preserve-case] [--json]\n"
              "  sayloom replacements approve <id|--all> [--json]\n"
              "  sayloom replacements remove <id|--match <text>> [--json]\n"
              "  sayloom vocab list [--json]\n"
              "  sayloom vocab add <term...> [--json]\n"
              "  sayloom vocab remove <term> [--json]\n"
              "  sayloom history list [--limit 10] [--json]\n"
              "  sayloom history last [--json]\n"
              "  sayloom history search <query> [--limit 20] [--json]\n"
              "  sayloom reprocess [last|<path>] [--engine local|cloud] [--json]\n"
              "  sayloom skill install [--target claude|codex|cursor|antigravity|all] [--json]");
}

/// The command a parse gives, or the message it fails with.
template <typename Parse>
std::variant<CLICommandAction, std::string> outcome(Parse parse) {
    // Turns success and failure into one comparable value, so two parses agree only if both give
    // the same action or both fail with the same message.
    try {
        return parse();
    } catch (const CLIOptionError& error) {
        return error.message;
    }
}

std::string upper(std::string text) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, which a plain char may hold.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Parses each command twice, once through its own table entry and once through the full parser
// with its words in capitals, and expects the same outcome, errors included.
TEST(CLICommandTable, EveryCommandOfTheHelpIsReachedByItsWordsInAnyCase) {
    const std::string help = CLIRunner::helpText();
    // Stops the test at once if a command is added or dropped, since an empty or shortened table
    // would otherwise pass the loop unnoticed.
    ASSERT_EQ(CLIParser::commands().size(), 16u);
    const std::vector<std::vector<std::string>> tails = {{}, {"x"}, {"--json"}, {"--all"}, {"--match", "m"}};
    for (const auto& command : CLIParser::commands()) {
        SCOPED_TRACE(std::string(command.words));
        std::string words(command.words);
        EXPECT_NE(help.find("\n  sayloom " + words + " " + std::string(command.usage)), std::string::npos);
        std::vector<std::string> typed;
        // Splits at single spaces; std::min turns a failed search into the end of the text. For
        // "vocab add" the words start at 0 and 6, and the next start, 10, exceeds the length 9 and
        // ends the loop.
        for (std::size_t start = 0; start <= words.size();) {
            auto end = std::min(words.find(' ', start), words.size());
            typed.push_back(upper(words.substr(start, end - start)));
            start = end + 1;
        }
        for (const auto& tail : tails) {
            auto arguments = typed;
            arguments.insert(arguments.end(), tail.begin(), tail.end());
            // The switch belongs to the invocation and not to the command, so the command's own
            // parse is given an empty list for this tail. Only the actions are compared below.
            bool json = !tail.empty() && tail[0] == "--json";
            auto expected = outcome([&] { return command.parse(json ? std::vector<std::string>{} : tail); });
            auto parsed = outcome([&] { return CLIParser::parse(arguments).action; });
            EXPECT_EQ(parsed, expected) << testing::PrintToString(arguments);
        }
    }
}

// A sanitization failure reports the code of the rule error it wraps, not one for sanitization in
// general.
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
