/*
 * Runs the tool with real arguments and checks its exit status, both output streams and the files
 * it leaves behind. Argument errors must end with status 2, and failures while carrying out a
 * valid command with status 1. Errors appear as a line of text or, with --json, as an object with
 * a code and a message. Several tests also compare files or look for folders after the runs,
 * because a refused command must leave nothing changed.
 */
#include "CLIRunner.hpp"
#include "ToolFixture.hpp"

namespace sayloom::test {
namespace {

// Must be a valid UUID, so that the rows using it fail for combining an ID with --all or --match
// and not for a malformed ID.
const char* const kId = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// The message is stored without its prefix; the test adds "Error (invalid_arguments): " for text
// and compares the bare message in JSON.
struct ArgumentError {
    std::vector<std::string> args;
    std::string message;
};

// One row per message of the grammar.
const std::vector<ArgumentError> argumentErrors = {
    {{"status", "now"}, "Unexpected arguments for 'status': now"},
    {{"Frob"}, "Unknown command 'Frob'. Run 'sayloom --help'."},
    {{"reprocess", "--engine"}, "Flag '--engine' requires a value."},
    {{"replacements", "list", "--pending=1"}, "Unknown flag '--pending=1'."},
    {{"setup"}, "Missing setup target. Expected 'local'."},
    {{"setup", "Remote"}, "Unknown setup subcommand 'remote'. Expected 'local'."},
    {{"setup", "local", "x"}, "Unexpected arguments for 'setup local': x"},
    {{"setup", "local", "--model", "Tiny"}, "Invalid local model 'tiny'. Expected turbo, base, or large."},
    {{"config"}, "Missing config action. Expected 'get' or 'set'."},
    {{"config", "get", "a", "b"}, "'config get' accepts at most one key."},
    {{"config", "set", "a"}, "'config set' requires <key> <value>."},
    {{"config", "Drop"}, "Unknown config subcommand 'drop'. Expected 'get' or 'set'."},
    {{"replacements"}, "Missing replacements subcommand. Expected list, propose, approve, or remove."},
    {{"replacements", "list", "x"}, "Unexpected arguments for 'replacements list'."},
    {{"replacements", "propose", "x"}, "Unexpected positional arguments for 'replacements propose': x"},
    {{"replacements", "propose", "--replace", "b"}, "Missing required flag '--match <text>'."},
    {{"replacements", "propose", "--match", "a"}, "Missing required flag '--replace <text>'."},
    {{"replacements", "approve", "--all", kId}, "Cannot combine '--all' with a specific suggestion ID."},
    {{"replacements", "approve"}, "'replacements approve' requires <id> or --all."},
    {{"replacements", "approve", "42"}, "Invalid suggestion UUID '42'."},
    {{"replacements", "remove", "--match", "a", "--id", kId}, "Specify either --match or an ID, not both."},
    {{"replacements", "remove"}, "'replacements remove' requires <id> or --match <text>."},
    {{"replacements", "remove", "42"}, "Invalid replacement UUID '42'."},
    {{"replacements", "Edit"}, "Unknown replacements subcommand 'edit'."},
    {{"vocab"}, "Missing vocab subcommand. Expected list, add, or remove."},
    {{"vocab", "list", "x"}, "Unexpected arguments for 'vocab list'."},
    {{"vocab", "add"}, "'vocab add' requires at least one term."},
    {{"vocab", "remove"}, "'vocab remove' requires exactly one <term>."},
    {{"vocab", "Clear"}, "Unknown vocab subcommand 'clear'."},
    {{"history"}, "Missing history subcommand. Expected list, last, or search."},
    {{"history", "list", "x"}, "Unexpected arguments for 'history list'."},
    {{"history", "list", "--limit", "0"}, "Invalid --limit '0'. Expected a positive integer."},
    {{"history", "last", "x"}, "Unexpected arguments for 'history last'."},
    {{"history", "search"}, "'history search' requires a <query>."},
    {{"history", "search", "q", "--limit", "-3"}, "Invalid --limit '-3'."},
    {{"history", "Wipe"}, "Unknown history subcommand 'wipe'."},
    {{"reprocess", "a", "b"}, "'reprocess' accepts at most one target ('last' or file path)."},
    {{"reprocess", "--engine", "Gpu"}, "Invalid engine 'gpu'. Expected local or cloud."},
    {{"skill"}, "Expected 'skill install [--target claude|codex|cursor|antigravity|all]'."},
    {{"skill", "install", "x"}, "Unexpected positional arguments for 'skill install'."},
};

// Each row runs twice, as text and as JSON, and must report the same message both times with
// status 2.
TEST_F(Tool, EveryArgumentErrorInTextAndJSON) {
    for (const auto& row : argumentErrors) {
        SCOPED_TRACE(row.message);
        auto text = run(row.args);
        EXPECT_EQ(text.status, 2);
        // Nothing may reach the regular output in text form, so a script that captures it never
        // mistakes an error for a result.
        EXPECT_EQ(text.out, "");
        EXPECT_EQ(text.err, "Error (invalid_arguments): " + row.message + "\n");

        auto args = row.args;
        // Places the switch in the middle to show that its position does not matter. In the row
        // "replacements remove --match a --id" it lands at index 3 of 6, between --match and its
        // value, so it must be taken out before flags collect their values.
        args.insert(args.begin() + static_cast<long>(args.size() / 2), "--json");
        auto json = run(args);
        EXPECT_EQ(json.status, 2);
        // In JSON form the error object replaces the text line, so the error stream stays empty.
        EXPECT_EQ(json.err, "");
        EXPECT_EQ(json.json(),
                  (Json{{"ok", false}, {"error", {{"code", "invalid_arguments"}, {"message", row.message}}}}));
    }
    // Only the exact switch selects JSON.
    auto other = run({"Frob", "--JSON"});
    // --JSON in capitals leaves the error in text form.
    EXPECT_EQ(other.status, 2);
    EXPECT_EQ(other.err, "Error (invalid_arguments): Unknown command 'Frob'. Run 'sayloom --help'.\n");
}

// The two commands at the start create the dictionary and the configuration, so there is content
// to compare once the bad arguments have been refused.
TEST_F(Tool, ArgumentsThatAreNotUTF8AreRefusedBeforeAnyFileIsWritten) {
    ok({"vocab", "add", "good"});
    ok({"config", "set", "model", "base"});
    // Both files are read only after the setup commands have finished; the later comparison of
    // their full contents would catch even a rewrite that changed a single byte.
    std::string dictionaryBefore = readFile(dictionary());
    std::string configBefore = readFile(cliConfig());
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"vocab", "add", "ab\xff"},
                                               {"config", "set", "engine", "\xfe"},
                                               {"replacements", "propose", "--match", "x\xc3y", "--replace", "z"}}) {
        // The bytes ff and fe never occur in UTF-8, and c3 opens a two-byte sequence that the
        // letter y cannot complete. The message does not echo the bad bytes.
        auto text = run(args);
        EXPECT_EQ(text.status, 2);
        EXPECT_EQ(text.err, "Error (invalid_arguments): Arguments must be valid UTF-8 text.\n");
        auto withJson = args;
        withJson.push_back("--json");
        // The switch is still honoured when another argument is malformed, and the reply is still
        // readable JSON.
        EXPECT_EQ(run(withJson).json()["error"]["code"], "invalid_arguments");
    }
    EXPECT_EQ(readFile(dictionary()), dictionaryBefore);
    EXPECT_EQ(readFile(cliConfig()), configBefore);
    // c3 a9 is a complete two-byte sequence, so text beyond ASCII is accepted. The total of 2
    // counts "good" and this term, which shows that no refused term was stored.
    EXPECT_EQ(ok({"vocab", "add", "caf\xc3\xa9"}).out, "Added 1 vocabulary term(s) (total: 2).\n");
}

// Having no command at all counts as a request for help, and --json alone wraps that help in an
// object. All the runs come before the folder check, so it covers each of them.
TEST_F(Tool, HelpAndVersion) {
    std::string help = CLIRunner::helpText();
    // The first 28 characters are 18 for the version line, 2 newlines, 6 for "Usage:", a newline
    // and one space.
    EXPECT_EQ(help.substr(0, 28), "sayloom (sl) 2.0.0\n\nUsage:\n ");
    EXPECT_EQ(ok({}).out, help + "\n");
    EXPECT_EQ(ok({"status", "-h"}).out, help + "\n");
    EXPECT_EQ(ok({"--json"}).json(), (Json{{"help", help}}));
    EXPECT_EQ(ok({"--version"}).out, "sayloom 2.0.0\n");
    EXPECT_EQ(ok({"version", "--json"}).json(), (Json{{"version", "2.0.0"}}));
    EXPECT_EQ(ok({"-v", "--json"}).json(), (Json{{"version", "2.0.0"}}));
    // Help and version touch no file.
    EXPECT_FALSE(std::filesystem::exists(configDir()));
}

// These failures come from commands that parsed correctly, so they end with status 1 and not 2.
TEST_F(Tool, CommandsThatNeedTheApplicationFailWithoutItAndTouchNothing) {
    // The message names the socket path, so it has to be built from the fixture's own location.
    std::string message =
        "Sayloom.app is not running (no active IPC at " + socket().string() + "). Launch Sayloom to run this command.";
    fails({"setup", "local"}, "app_not_running", message);
    fails({"reprocess", "last"}, "app_not_running", message);
    auto json = run({"reprocess", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.json(), (Json{{"ok", false}, {"error", {{"code", "app_not_running"}, {"message", message}}}}));
    // Checked after all three runs; a command that created its folders before looking for the
    // application would fail here.
    EXPECT_FALSE(std::filesystem::exists(configDir()));
    EXPECT_FALSE(std::filesystem::exists(appSupport()));
}

// /dev/full can be opened but fails each write for lack of space, so the tool has to check the
// result of writing to notice. Asking for the version keeps other causes out, as it needs neither
// the application nor a file.
TEST_F(Tool, OutputThatCannotBeWrittenIsAFailure) {
    // A full device, and a closed standard output, which the null device
    // stands in for so that no file the tool opens takes its number.
    for (const std::filesystem::path& output : {std::filesystem::path("/dev/full"), std::filesystem::path()}) {
        SCOPED_TRACE(output.string());
        auto result = runTool(home, {"--version"}, output);
        // A lost result must not look like success to a calling script, even though the command
        // itself had nothing else to do.
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Error (error): Failed to write the output.\n");
    }
}

TEST_F(Tool, AFailedFileWriteIsAGeneralError) {
    // A folder where the configuration file belongs cannot be replaced by a file.
    std::filesystem::create_directories(cliConfig());
    // No message is given here, so only the general code "error" is pinned and the wording may
    // vary with the system.
    fails({"config", "set", "engine", "cloud"}, "error");
    // The folder must survive the failed write; removing it to make room for the file would
    // destroy what the user had there.
    EXPECT_TRUE(std::filesystem::is_directory(cliConfig()));
}

}  // namespace
}  // namespace sayloom::test
