/*
 * Runs CLIParser::parse over two tables: argument lists that must give an exact
 * ParsedCLIInvocation, and lists that must throw CLIOptionError with an exact message. Small
 * builders produce the expected invocations, so a row spells out little more than what differs
 * from the defaults. Each test walks one table and traces the arguments of the current row, so a
 * single loop can report several broken rows by name. A change to the grammar, to a default or to
 * the wording of a message has to be matched by a change to its row.
 */
#include <gtest/gtest.h>

#include <limits>

#include "CLIParser.hpp"

namespace sayloom {
namespace {

using A = CLICommandAction;
using Args = std::vector<std::string>;

// The letters are upper case on purpose: one accepted row types the same digits in lower case and
// must still give the value of id(), so the case of the hex digits may not matter.
const char* const kId = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
// Dereferences the parse result unchecked, so kId has to stay a well-formed UUID. The tables call
// this while they are being initialized, before any test runs, where a bad value could not be
// reported as a test failure.
platform::Uuid id() { return *platform::Uuid::parse(kId); }

// One argument list, without the program name, and the whole invocation it must give. The JSON
// switch is part of the expected value, so a row also fails when only that switch is wrong.
struct ParseCase {
    Args args;
    ParsedCLIInvocation expected;
};

// Wraps an action in an invocation with JSON off unless asked for. The members are filled by
// position, so the order here depends on json coming before action in ParsedCLIInvocation.
ParsedCLIInvocation inv(A action, bool json = false) { return ParsedCLIInvocation{json, std::move(action)}; }

// The default arguments are the values the parser must fill in itself: with just --match and
// --replace given, the reason is absent, the source is "cli" and case is not preserved. An empty
// reason differs from an absent one, so the row with --reason "" passes "" here instead of leaving
// it out.
A::ReplacementsPropose propose(std::string match, std::string replacement, std::optional<std::string> reason = {},
                               std::string source = "cli", bool preserveCase = false) {
    // Initialized by position, so the order must follow the members of ReplacementsPropose; match
    // and replacement are both strings, and swapping them would still compile.
    return {std::move(match), std::move(replacement), std::move(reason), std::move(source), preserveCase};
}

// Puts each argument in brackets so that empty ones and inner spaces stay visible: {"vocab",
// "remove", "x y"} becomes [vocab][remove][x y], and an empty list becomes an empty string.
std::string shown(const Args& args) {
    std::string out;
    for (const auto& a : args) out += "[" + a + "]";
    return out;
}

// Several rows pin precedence and spelling. Help wins wherever it stands, even where --match
// expects its value. A repeated flag keeps its last value, and --replacement and --replace fill
// the same field: "a" then "teh" gives "teh", "x" then "the" gives "the". Models and engines come
// out in lower case (LARGE gives "large"), while a config key ("Engine") and a skill target
// ("Cursor") keep their case. An --id beats a positional ID for approve. Vocabulary terms and
// config values may look like flags. Search words are joined with one space, and the default limit
// is 10 for list but 20 for search.
const std::vector<ParseCase> accepted = {
    ParseCase{{}, inv(A::Help{})},
    ParseCase{{"--json"}, inv(A::Help{}, true)},
    ParseCase{{"status", "--help"}, inv(A::Help{})},
    ParseCase{{"vocab", "add", "a", "-h"}, inv(A::Help{})},
    ParseCase{{"replacements", "propose", "--match", "--help"}, inv(A::Help{})},
    ParseCase{{"--help", "--version"}, inv(A::Help{})},
    ParseCase{{"--version"}, inv(A::Version{})},
    ParseCase{{"-v"}, inv(A::Version{})},
    ParseCase{{"--json", "--version"}, inv(A::Version{}, true)},
    ParseCase{{"--version", "--json"}, inv(A::Version{}, true)},
    ParseCase{{"version", "--json"}, inv(A::Version{}, true)},
    ParseCase{{"STATUS"}, inv(A::Status{})},
    ParseCase{{"status", "--json", "--json"}, inv(A::Status{}, true)},
    ParseCase{{"setup", "LoCaL"}, inv(A::SetupLocal{})},
    ParseCase{{"setup", "local", "--model", "LARGE"}, inv(A::SetupLocal{"large"})},
    ParseCase{{"setup", "local", "--model=base"}, inv(A::SetupLocal{"base"})},
    ParseCase{{"config", "get"}, inv(A::ConfigGet{})},
    ParseCase{{"config", "GET", "Engine"}, inv(A::ConfigGet{"Engine"})},
    ParseCase{{"config", "set", "hotkey", "-x"}, inv(A::ConfigSet{"hotkey", "-x"})},
    ParseCase{{"replacements", "list"}, inv(A::ReplacementsList{false})},
    ParseCase{{"replacements", "List", "--pending", "--pending"}, inv(A::ReplacementsList{true})},
    ParseCase{{"replacements", "propose", "--match", "teh", "--replace", "the"}, inv(propose("teh", "the"))},
    ParseCase{{"replacements", "propose", "--match", "a", "--match", "teh", "--replacement", "x", "--replace", "the",
               "--reason", "", "--source", "claude", "--preserve-case"},
              inv(propose("teh", "the", "", "claude", true))},
    ParseCase{{"replacements", "propose", "--match= spaced ", "--replace=-"}, inv(propose(" spaced ", "-"))},
    ParseCase{{"replacements", "approve", "--all"}, inv(A::ReplacementsApprove{std::nullopt, true})},
    ParseCase{{"replacements", "approve", kId}, inv(A::ReplacementsApprove{id(), false})},
    ParseCase{{"replacements", "approve", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
              inv(A::ReplacementsApprove{id(), false})},
    ParseCase{{"replacements", "approve", "ignored", "--id", kId}, inv(A::ReplacementsApprove{id(), false})},
    ParseCase{{"replacements", "remove", "--match", "teh"}, inv(A::ReplacementsRemove{std::nullopt, "teh"})},
    ParseCase{{"replacements", "remove", kId}, inv(A::ReplacementsRemove{id(), std::nullopt})},
    ParseCase{{"vocab", "list"}, inv(A::VocabList{})},
    ParseCase{{"vocab", "add", "Kubernetes", "--flag-like"}, inv(A::VocabAdd{{"Kubernetes", "--flag-like"}})},
    ParseCase{{"vocab", "remove", "x y"}, inv(A::VocabRemove{"x y"})},
    ParseCase{{"history", "list"}, inv(A::HistoryList{10})},
    ParseCase{{"history", "list", "--limit", "5"}, inv(A::HistoryList{5})},
    ParseCase{{"history", "list", "--limit", "+5"}, inv(A::HistoryList{5})},
    ParseCase{{"history", "list", "--limit=5"}, inv(A::HistoryList{5})},
    ParseCase{{"history", "list", "--limit", "9223372036854775807"},
              inv(A::HistoryList{std::numeric_limits<std::int64_t>::max()})},
    ParseCase{{"history", "last"}, inv(A::HistoryLast{})},
    ParseCase{{"history", "search", "hello", "world"}, inv(A::HistorySearch{"hello world", 20})},
    ParseCase{{"history", "search", "--limit", "3", "x"}, inv(A::HistorySearch{"x", 3})},
    ParseCase{{"reprocess"}, inv(A::Reprocess{})},
    ParseCase{{"reprocess", "last", "--engine", "CLOUD"}, inv(A::Reprocess{"last", "cloud"})},
    ParseCase{{"reprocess", "-"}, inv(A::Reprocess{"-", std::nullopt})},
    ParseCase{{"skill", "install"}, inv(A::SkillInstall{})},
    ParseCase{{"skill", "INSTALL", "--target", "Cursor"}, inv(A::SkillInstall{"Cursor"})}};

// The parse sits inside a try block in the loop, so a row that is wrongly refused is recorded and
// the remaining rows still run.
TEST(CLIParser, AcceptsEveryFormOfTheTable) {
    for (const auto& c : accepted) {
        // Without this trace a failure would show the two invocations but not which argument list
        // produced them.
        SCOPED_TRACE(shown(c.args));
        try {
            // One comparison covers the JSON switch, the kind of action and the action's fields,
            // so a field nobody expected to change is caught as well.
            EXPECT_EQ(CLIParser::parse(c.args), c.expected);
        } catch (const CLIOptionError& error) {
            // Adds the parser's own message to the failure, which tells at once which rule refused
            // the row.
            ADD_FAILURE() << error.message;
        }
    }
}

// Holds no error code, because every refused row shares "invalid_arguments", which the loop checks
// for all of them.
struct ErrorCase {
    Args args;
    std::string message;
};

// An unknown top-level command is echoed as typed ('Frobnicate'), an unknown subcommand in lower
// case ('remote' for REMOTE). STATUS is accepted in capitals but VERSION is not. A value flag
// takes whatever follows it: in --match --replace x the match becomes "--replace", so x is left
// over and reported as a positional argument. The limit 9223372036854775808 is one above the
// largest 64-bit signed value, which the accepted table allows. A bad limit gives a shorter
// message for search than for list.
const std::vector<ErrorCase> refused = {
    ErrorCase{{"status", "now", "please"}, "Unexpected arguments for 'status': now please"},
    ErrorCase{{"Frobnicate"}, "Unknown command 'Frobnicate'. Run 'sayloom --help'."},
    ErrorCase{{"VERSION"}, "Unknown command 'VERSION'. Run 'sayloom --help'."},
    ErrorCase{{"version", "x"}, "Unknown command 'version'. Run 'sayloom --help'."},
    ErrorCase{{"--pending", "replacements", "list"}, "Unknown command '--pending'. Run 'sayloom --help'."},
    ErrorCase{{"replacements", "--pending", "list"}, "Unknown replacements subcommand '--pending'."},
    ErrorCase{{"reprocess", "--engine"}, "Flag '--engine' requires a value."},
    ErrorCase{{"replacements", "list", "--pending=yes"}, "Unknown flag '--pending=yes'."},
    ErrorCase{{"reprocess", "--"}, "Unknown flag '--'."},
    ErrorCase{{"setup"}, "Missing setup target. Expected 'local'."},
    ErrorCase{{"setup", "REMOTE"}, "Unknown setup subcommand 'remote'. Expected 'local'."},
    ErrorCase{{"setup", "local", "now", "x"}, "Unexpected arguments for 'setup local': now x"},
    ErrorCase{{"setup", "local", "--model", "HUGE"}, "Invalid local model 'huge'. Expected turbo, base, or large."},
    ErrorCase{{"config"}, "Missing config action. Expected 'get' or 'set'."},
    ErrorCase{{"config", "get", "a", "b"}, "'config get' accepts at most one key."},
    ErrorCase{{"config", "set", "a"}, "'config set' requires <key> <value>."},
    ErrorCase{{"config", "Unset"}, "Unknown config subcommand 'unset'. Expected 'get' or 'set'."},
    ErrorCase{{"replacements"}, "Missing replacements subcommand. Expected list, propose, approve, or remove."},
    ErrorCase{{"replacements", "list", "x"}, "Unexpected arguments for 'replacements list'."},
    ErrorCase{{"replacements", "propose", "a", "b"}, "Unexpected positional arguments for 'replacements propose': a b"},
    ErrorCase{{"replacements", "propose", "--match", "--replace", "x"},
              "Unexpected positional arguments for 'replacements propose': x"},
    ErrorCase{{"replacements", "propose", "--replace", "x"}, "Missing required flag '--match <text>'."},
    ErrorCase{{"replacements", "propose", "--match", "x"}, "Missing required flag '--replace <text>'."},
    ErrorCase{{"replacements", "approve", "--all", kId}, "Cannot combine '--all' with a specific suggestion ID."},
    ErrorCase{{"replacements", "approve", "--all", "--id", kId},
              "Cannot combine '--all' with a specific suggestion ID."},
    ErrorCase{{"replacements", "approve"}, "'replacements approve' requires <id> or --all."},
    ErrorCase{{"replacements", "approve", kId, kId}, "'replacements approve' requires <id> or --all."},
    ErrorCase{{"replacements", "approve", "12"}, "Invalid suggestion UUID '12'."},
    ErrorCase{{"replacements", "remove", "--match", "x", kId}, "Specify either --match or an ID, not both."},
    ErrorCase{{"replacements", "remove"}, "'replacements remove' requires <id> or --match <text>."},
    ErrorCase{{"replacements", "remove", "a", "b", "--id", kId},
              "'replacements remove' requires <id> or --match <text>."},
    ErrorCase{{"replacements", "remove", "--id", "12"}, "Invalid replacement UUID '12'."},
    ErrorCase{{"replacements", "EDIT"}, "Unknown replacements subcommand 'edit'."},
    ErrorCase{{"vocab"}, "Missing vocab subcommand. Expected list, add, or remove."},
    ErrorCase{{"vocab", "list", "x"}, "Unexpected arguments for 'vocab list'."},
    ErrorCase{{"vocab", "add"}, "'vocab add' requires at least one term."},
    ErrorCase{{"vocab", "remove", "a", "b"}, "'vocab remove' requires exactly one <term>."},
    ErrorCase{{"vocab", "clear"}, "Unknown vocab subcommand 'clear'."},
    ErrorCase{{"history"}, "Missing history subcommand. Expected list, last, or search."},
    ErrorCase{{"history", "list", "x"}, "Unexpected arguments for 'history list'."},
    ErrorCase{{"history", "list", "--limit", "0"}, "Invalid --limit '0'. Expected a positive integer."},
    ErrorCase{{"history", "list", "--limit", "-3"}, "Invalid --limit '-3'. Expected a positive integer."},
    ErrorCase{{"history", "list", "--limit", "1.5"}, "Invalid --limit '1.5'. Expected a positive integer."},
    ErrorCase{{"history", "list", "--limit", "5x"}, "Invalid --limit '5x'. Expected a positive integer."},
    ErrorCase{{"history", "list", "--limit", " 5"}, "Invalid --limit ' 5'. Expected a positive integer."},
    ErrorCase{{"history", "list", "--limit="}, "Invalid --limit ''. Expected a positive integer."},
    ErrorCase{{"history", "list", "--limit", "9223372036854775808"},
              "Invalid --limit '9223372036854775808'. Expected a positive integer."},
    ErrorCase{{"history", "last", "x"}, "Unexpected arguments for 'history last'."},
    ErrorCase{{"history", "last", "--limit"}, "Unexpected arguments for 'history last'."},
    ErrorCase{{"history", "search"}, "'history search' requires a <query>."},
    ErrorCase{{"history", "search", "x", "--limit", "0"}, "Invalid --limit '0'."},
    ErrorCase{{"history", "search", "x", "--limit", "1.5"}, "Invalid --limit '1.5'."},
    ErrorCase{{"history", "Forget"}, "Unknown history subcommand 'forget'."},
    ErrorCase{{"reprocess", "a", "b"}, "'reprocess' accepts at most one target ('last' or file path)."},
    ErrorCase{{"reprocess", "--engine", "GPU"}, "Invalid engine 'gpu'. Expected local or cloud."},
    ErrorCase{{"skill"}, "Expected 'skill install [--target claude|codex|cursor|antigravity|all]'."},
    ErrorCase{{"skill", "remove"}, "Expected 'skill install [--target claude|codex|cursor|antigravity|all]'."},
    ErrorCase{{"skill", "install", "claude"}, "Unexpected positional arguments for 'skill install'."}};

// Messages are compared in full because they are what a user sees; even a changed quote or full
// stop fails the row.
TEST(CLIParser, RefusesEveryFormOfTheTableWithItsExactMessage) {
    for (const auto& c : refused) {
        SCOPED_TRACE(shown(c.args));
        try {
            CLIParser::parse(c.args);
            // Reached only when parse returns normally, which for these rows means that the
            // grammar accepted something it must refuse.
            ADD_FAILURE() << "parsed";
        } catch (const CLIOptionError& error) {
            // The code is the same for each row, so callers can tell an argument error from other
            // failures without reading the message.
            EXPECT_EQ(error.code, "invalid_arguments");
            EXPECT_EQ(error.message, c.message);
            // Checks what() apart from the message field, so a handler that reads either one gets
            // the same text.
            EXPECT_STREQ(error.what(), c.message.c_str());
        }
    }
}

}  // namespace
}  // namespace sayloom
