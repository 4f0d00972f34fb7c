/*
 * Runs the command line tool against a server at its IPC socket and checks the request it sends,
 * the text or JSON it prints, and the errors it reports. In the online tests a scripted
 * application records requests and gives a preset answer, so each check is a round trip: set the
 * answer, run the tool, compare output and the recorded request. An answer stays in force for
 * later runs until another replaces it, while the request log grows until it is cleared. The last
 * tests put something else at the socket path, to separate "not running", where the tool works on
 * local files, from "running but unreachable", which is an error.
 */
#include "ToolFixture.hpp"

namespace sayloom::test {
namespace {

// Upper case is the form expected in requests: the approve case passes the same UUID in lower case
// and still expects this spelling to be sent.
const char* const kId = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// Keeps a ScriptedApp at the socket path for the length of each test, which is what makes the tool
// take its online path.
class OnlineTool : public Tool {
protected:
    void SetUp() override { app = std::make_unique<ScriptedApp>(socket()); }
    void TearDown() override { app.reset(); }

    /// The one request the tool sent, as the server read it.
    Json onlyRequest() {
        // Works on a copy of the log, so clearing it here is harmless and the next run starts from
        // zero. Call this once after each run whose request matters; two runs without it would
        // fail the size check.
        auto requests = app->requests();
        EXPECT_EQ(requests.size(), 1u);
        app->clear();
        // A null value matches no expected request, so the caller's comparison fails too, instead
        // of the code below reading past an empty list.
        if (requests.empty()) return nullptr;
        // The id must already be in the form that parsing and printing gives back. One that does
        // not parse is compared with a default UUID's text and so fails as well.
        EXPECT_EQ(platform::Uuid::parse(requests[0].id).value_or(platform::Uuid()).string(), requests[0].id);
        Json json = requests[0].toJSON();
        // The expected requests carry no id, so it is checked above and then dropped.
        json.erase("id");
        return json;
    }

    std::unique_ptr<ScriptedApp> app;
};

struct OnlineCase {
    std::vector<std::string> args;
    Json request;  // {"command", "params"}
    Json reply;    // the result the application answers with
    // Expected standard output of the run without --json.
    std::string text;
};

Json rule = {{"id", kId}, {"match", "teh"}, {"replacement", "the"}, {"isEnabled", true}, {"preserveCase", false}};
// Unlike a rule, a suggestion carries a source, which the listing prints in parentheses after the
// replacement.
Json suggestion = {{"id", kId},           {"match", "a/b"},        {"replacement", "c"},
                   {"source", "agent:x"}, {"preserveCase", false}, {"proposedAt", "2024-01-01T00:00:00Z"}};

// A command without parameters is still expected to send an empty "params" object, not to leave
// the member out.
Json req(const char* command, Json params = Json::object()) { return Json{{"command", command}, {"params", params}}; }

TEST_F(OnlineTool, EveryCommandSendsItsRequestAndPrintsTheReply) {
    // Many replies are malformed on purpose, to pin down what the text output tolerates. In the
    // first, the 7 among the rules is passed over. "approved": 3 is no list and counts as 0;
    // "removed": "yes" is not true, so the term counts as absent. A history entry that is a string
    // is dropped, a missing service prints as (unknown), a missing timestamp as []. Requests are
    // pinned as closely: "Large" is sent as "large", but the setting " YES " goes out, and is
    // echoed, with its spaces, whatever value the reply names.
    const std::vector<OnlineCase> cases = {
        {{"replacements", "list"},
         req("replacements.list", {{"pendingOnly", false}}),
         {{"replacements", {rule, 7}}, {"pendingSuggestions", {suggestion}}},
         "[" + std::string(kId) + "] \"teh\" -> \"the\"\n\nPending suggestions:\n[" + kId +
             "] \"a/b\" -> \"c\" (agent:x)\n"},
        {{"replacements", "list", "--pending"},
         req("replacements.list", {{"pendingOnly", true}}),
         {{"replacements", {rule}}, {"pendingSuggestions", Json::array()}},
         ""},
        {{"replacements", "propose", "--match", " Kube Cuddle ", "--replacement", "kubectl", "--preserve-case"},
         req("replacements.propose",
             {{"match", " Kube Cuddle "}, {"replacement", "kubectl"}, {"source", "cli"}, {"preserveCase", true}}),
         {{"status", "pending"}},
         "Replacement pending: \" Kube Cuddle \" -> \"kubectl\"\n"},
        {{"replacements", "propose", "--match", "gonna", "--replace", "going to", "--reason", "", "--source", "a"},
         req("replacements.propose", {{"match", "gonna"},
                                      {"replacement", "going to"},
                                      {"source", "a"},
                                      {"preserveCase", false},
                                      {"reason", ""}}),
         Json::object(),
         "Replacement proposed: \"gonna\" -> \"going to\"\n"},
        {{"replacements", "approve", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
         req("replacements.approve", {{"all", false}, {"id", kId}}),
         {{"approved", {rule, rule}}},
         "Approved 2 replacement suggestion(s).\n"},
        {{"replacements", "approve", "--all"},
         req("replacements.approve", {{"all", true}}),
         {{"approved", 3}},
         "Approved 0 replacement suggestion(s).\n"},
        {{"replacements", "remove", "--match", "teh"},
         req("replacements.remove", {{"match", "teh"}}),
         {{"removed", {rule}}},
         "Removed 1 replacement rule(s).\n"},
        {{"replacements", "remove", kId},
         req("replacements.remove", {{"id", kId}}),
         Json::object(),
         "Removed 0 replacement rule(s).\n"},
        {{"vocab", "list"}, req("vocab.list"), {{"vocabulary", {"Kubernetes", 3, "gRPC"}}}, "Kubernetes\ngRPC\n"},
        {{"vocab", "list"}, req("vocab.list"), Json::object(), "Vocabulary is empty.\n"},
        {{"vocab", "add", "a1", "--b2"},
         req("vocab.add", {{"terms", {"a1", "--b2"}}}),
         {{"added", {"a1", 5}}, {"totalCount", 9}},
         "Added 1 vocabulary term(s).\n"},
        {{"vocab", "remove", "Zed"},
         req("vocab.remove", {{"term", "Zed"}}),
         {{"removed", true}},
         "Removed 'Zed' from vocabulary.\n"},
        {{"vocab", "remove", "Zed"},
         req("vocab.remove", {{"term", "Zed"}}),
         {{"removed", "yes"}},
         "Term 'Zed' was not in vocabulary.\n"},
        {{"config", "get"},
         req("config.get"),
         {{"engine", "cloud"}, {"cleanup", true}, {"n", 1.5}},
         "cleanup = true\nengine = cloud\nn = 1.5\n"},
        {{"config", "get", "engine"},
         req("config.get", {{"key", "engine"}}),
         {{"key", "engine"}, {"value", "cloud"}},
         "key = engine\nvalue = cloud\n"},
        {{"config", "set", "cleanup", " YES "},
         req("config.set", {{"key", "cleanup"}, {"value", " YES "}}),
         {{"ok", true}, {"key", "cleanup"}, {"value", "true"}},
         "Updated cleanup =  YES \n"},
        {{"setup", "local", "--model", "Large"},
         req("setup.local", {{"model", "large"}}),
         {{"started", true}},
         "Local engine setup triggered.\n"},
        {{"setup", "local"}, req("setup.local"), Json::object(), "Local engine setup triggered.\n"},
        {{"reprocess"}, req("reprocess"), {{"started", true}}, "Reprocessing triggered.\n"},
        {{"reprocess", "last", "--engine", "CLOUD"},
         req("reprocess", {{"target", "last"}, {"engine", "cloud"}}),
         {{"started", true}},
         "Reprocessing triggered.\n"},
        {{"history", "list", "--limit", "3"},
         req("history.list", {{"limit", 3}}),
         {{"entries",
           {{{"timestamp", "T2"}, {"transcript", {{"text", "newer"}}}},
            "skipped",
            {{"service", "Groq"}, {"transcript", "not an object"}}}}},
         "[T2] (unknown) newer\n[] (Groq) \n"},
        {{"history", "last"},
         req("history.list", {{"limit", 1}}),
         {{"entries", "nope"}},
         "No transcription history found.\n"},
        {{"history", "search", "a", "b", "--limit", "4"},
         req("history.list", {{"limit", 4}, {"query", "a b"}}),
         Json::object(),
         "No history entries matching 'a b'.\n"},
    };
    for (const auto& c : cases) {
        // The cases have no names, so the expected request identifies the one that failed.
        SCOPED_TRACE(c.request.dump());
        app->answerResult(c.reply);
        EXPECT_EQ(ok(c.args).out, c.text);
        EXPECT_EQ(onlyRequest(), c.request);

        // With JSON the application's result is printed unchanged, except for
        // the history commands, which wrap the entries.
        auto args = c.args;
        // The flag goes last, after free words and unknown options. For "vocab add a1 --b2 --json"
        // the terms sent must still be a1 and --b2 only, so the tool has to take out --json while
        // keeping --b2 as a term.
        args.push_back("--json");
        auto json = ok(args).json();
        std::string command = c.request["command"];
        // The list, last and search subcommands all send history.list, so the request does not
        // tell which wrapper to expect. HistoryJSONWrapsTheReplyEntries checks each shape.
        if (command != "history.list") {
            EXPECT_EQ(json, c.reply);
        }
        EXPECT_EQ(onlyRequest(), c.request);
    }
    // Online, the tool writes neither the dictionary nor its configuration.
    EXPECT_FALSE(std::filesystem::exists(cliConfig()));
    EXPECT_TRUE(document().replacements.empty());
}

TEST_F(OnlineTool, TheDictionaryRepliesArePrintedAsTheyCame) {
    // Members the tool does not know, their order and their number forms reach
    // the caller unchanged: the bytes, not only the values.
    app->answerResult(Json::parse(R"({"vocabulary":["b/c",2.50,1e21],"z":{"y":-0.0,"x":123456789012},"a":true})"));
    // The printed form sorts keys at both levels, indents by two spaces, puts a space on each side
    // of the colon and leaves the slash unescaped. Numbers appear in their shortest form: 2.50 as
    // 2.5, 1e21 as 1e+21, -0.0 as 0.
    const std::string expected =
        "{\n  \"a\" : true,\n  \"vocabulary\" : [\n    \"b/c\",\n    2.5,\n    1e+21\n  ],\n"
        "  \"z\" : {\n    \"x\" : 123456789012,\n    \"y\" : 0\n  }\n}\n";
    // One reply serves every command, although it lacks the members that most of them read for
    // their text, such as "approved" or "removed". With --json that must not matter.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"replacements", "list", "--json"},
             {"replacements", "list", "--pending", "--json"},
             {"replacements", "propose", "--match", "gonna", "--replace", "going to", "--json"},
             {"replacements", "approve", "--all", "--json"},
             {"replacements", "remove", "--match", "x", "--json"},
             {"vocab", "list", "--json"},
             {"vocab", "add", "t", "--json"},
             {"vocab", "remove", "t", "--json"}}) {
        EXPECT_EQ(ok(args).out, expected) << args[1];
    }
}

TEST_F(OnlineTool, CountsAreOfWhatTheReplyLists) {
    // Elements that are no rules still count, as the application listed them.
    app->answerResult({{"approved", {rule, 3, "x"}}, {"removed", {Json::object(), rule}}});
    // One reply holds both lists, and each command counts its own: three elements here, two below.
    EXPECT_EQ(ok({"replacements", "approve", "--all"}).out, "Approved 3 replacement suggestion(s).\n");
    EXPECT_EQ(ok({"replacements", "remove", kId}).out, "Removed 2 replacement rule(s).\n");
    // The total the application names is not part of its text.
    app->answerResult({{"added", {"a"}}, {"totalCount", 4}});
    // Offline the same command does print a total, as AStaleSocketMeansTheApplicationIsNotRunning
    // shows. Added terms are counted more strictly than rules: in the case table {"a1", 5} counts
    // as 1, since the number is no term.
    EXPECT_EQ(ok({"vocab", "add", "a"}).out, "Added 1 vocabulary term(s).\n");
}

TEST_F(OnlineTool, HistoryJSONWrapsTheReplyEntries) {
    Json entries = {{{"id", kId}, {"status", "success"}}};
    app->answerResult({{"entries", entries}});
    EXPECT_EQ(ok({"history", "list", "--json"}).json(), (Json{{"entries", entries}}));
    // "last" returns a single object under "entry", taken from the front of the list, where the
    // other two return the whole list under "entries".
    EXPECT_EQ(ok({"history", "last", "--json"}).json(), (Json{{"entry", entries[0]}}));
    EXPECT_EQ(ok({"history", "search", "q", "--json"}).json(), (Json{{"query", "q"}, {"entries", entries}}));
}

TEST_F(OnlineTool, Status) {
    ok({"vocab", "add", "local"});  // answered by the application: nothing local changes
    // Drops the request of the vocab command, so that onlyRequest() below finds the status request
    // alone.
    app->clear();
    app->answerResult({{"version", "3.1.0"},
                       {"replacementsCount", 4},
                       {"pendingSuggestionsCount", 2},
                       {"vocabularyCount", 9},
                       {"skillStatus", "theirs"},
                       {"appRunning", true}});
    EXPECT_EQ(ok({"status"}).out, "Sayloom 3.1.0 (app running)\nConfig: " + configDir().string() + "\nDictionary: " +
                                      dictionary().string() + "\nReplacements: 4 (2 pending) \u00B7 Vocabulary: 9\n");
    EXPECT_EQ(onlyRequest(), req("status"));
    // Asking for the status leaves a dictionary file in place even when the counts came from the
    // application.
    EXPECT_TRUE(std::filesystem::is_regular_file(dictionary()));
    auto json = ok({"status", "--json"}).json();
    EXPECT_EQ(json["appRunning"], true);
    EXPECT_EQ(json["configDirectory"], configDir().string());
    // The reply's "theirs" must lose to the tool's own list, because the skill state is worked out
    // locally.
    ASSERT_TRUE(json["skillStatus"].is_array());
    EXPECT_EQ(json["skillStatus"].size(), 4u);

    // Counts missing from the reply come from the local dictionary.
    writeFile(dictionary(), R"({"version":1,"vocabulary":["x","y"],"replacements":[],"pendingSuggestions":[]})");
    // A success without a result: the text falls back to the tool's own version and to the file
    // just written, hence 2 vocabulary terms.
    app->answer(IPCResponse::success(""));
    EXPECT_EQ(ok({"status"}).out, "Sayloom 2.0.0 (app running)\nConfig: " + configDir().string() + "\nDictionary: " +
                                      dictionary().string() + "\nReplacements: 0 (0 pending) \u00B7 Vocabulary: 2\n");
    // The fallback counts belong to the text only; the JSON form does not fill in what the reply
    // left out.
    EXPECT_EQ(ok({"status", "--json"}).json().size(), 2u);  // configDirectory and skillStatus
}

TEST_F(OnlineTool, ApplicationErrorsPassThroughUnchanged) {
    app->answer(IPCResponse::failure("", "unknown_config_key", "No such key 'x'."));
    fails({"config", "get", "x"}, "unknown_config_key", "No such key 'x'.");
    // The refusal is the same whatever the command. With --json it goes to standard output as a
    // document, and the exit status is still 1.
    auto json = run({"reprocess", "/tmp/a.m4a", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.json(),
              (Json{{"ok", false}, {"error", {{"code", "unknown_config_key"}, {"message", "No such key 'x'."}}}}));

    // A refusal that names no error gets the tool's general code and message.
    app->answer(IPCResponse{.id = "", .ok = false});
    fails({"vocab", "list"}, "ipc_command_failed", "IPC command failed.");
    fails({"setup", "local"}, "ipc_command_failed", "IPC command failed.");
    // The offline path is not tried after a refusal.
    fails({"config", "set", "engine", "cloud"}, "ipc_command_failed");
    // This is the file an offline "config set" would have created.
    EXPECT_FALSE(std::filesystem::exists(cliConfig()));
}

TEST_F(OnlineTool, ControlCharactersFromTheApplicationAreShownAsEscapes) {
    // A peer's error code and message, and a transcript, each try to repaint
    // the terminal, ring it and forge a line of their own.
    app->answer(IPCResponse::failure("", "bad\x1B[2J", "No such key.\nError (forged): \x07gone\x1B]0;title\x07"));
    // An error must stay on one line, so its line break is escaped along with the ESC and BEL
    // characters.
    fails({"config", "get", "x"}, "bad\\x1B[2J", "No such key.\\nError (forged): \\x07gone\\x1B]0;title\\x07");
    auto json = run({"config", "get", "x", "--json"});
    EXPECT_EQ(json.json()["error"]["code"], "bad\x1B[2J") << "the JSON form carries the text as it came";

    Json entries = {{{"id", kId},
                     {"timestamp", "2024-05-01T12:30:00Z"},
                     {"status", "success"},
                     {"service", "Groq\r"},
                     {"transcript", {{"kind", "untrusted_transcript"}, {"text", "one\x1B[31m\ntwo\x07\u2028"}}}}};
    app->answerResult({{"entries", entries}});
    // A transcript may span lines, so its line break is kept while ESC and BEL are escaped; the
    // service name is a one-line field, so its carriage return is escaped. U+2028 is no control
    // character and passes as it is.
    const std::string line = "[2024-05-01T12:30:00Z] (Groq\\r) one\\x1B[31m\ntwo\\x07\u2028\n";
    EXPECT_EQ(ok({"history", "list"}).out, line);
    EXPECT_EQ(ok({"history", "last"}).out, line);
    EXPECT_EQ(ok({"history", "search", "one"}).out, line);
}

TEST_F(OnlineTool, TextFromTheApplicationCannotDriveTheTerminal) {
    app->answerResult({{"version", "1.0\x1B[2J\x1B]0;owned\x07\rFORGED LINE"}, {"replacementsCount", 1}});
    const std::string status = ok({"status"}).out;
    // Only the first line is compared, since the paths follow. Had the carriage return come
    // through, FORGED LINE would overwrite the start of that line.
    EXPECT_EQ(status.substr(0, status.find('\n')), "Sayloom 1.0\\x1B[2J\\x1B]0;owned\\x07\\rFORGED LINE (app running)");
    EXPECT_EQ(ok({"status", "--json"}).json()["version"], "1.0\x1B[2J\x1B]0;owned\x07\rFORGED LINE");

    app->answerResult({{"vocabulary", {"two\nlines\tand\x1B[8m\u0085"}}});
    EXPECT_EQ(ok({"vocab", "list"}).out, "two\nlines\tand\\x1B[8m\\u0085\n");
}

TEST_F(OnlineTool, ARuleRefusedLocallyIsNeverSent) {
    // The application would accept anything, so a refusal below can only come from the tool
    // itself.
    app->answerResult({{"vocabulary", Json::array()}});
    fails({"replacements", "propose", "--match", "the", "--replace", "x"}, "blocked_match_word");
    fails({"replacements", "propose", "--match", "ok go", "--replace", "$(reboot)"}, "shell_metacharacter");
    // One bad term refuses the whole command: "good" is not sent on its own.
    fails({"vocab", "add", "good", ""}, "replacement_too_short");
    fails({"replacements", "propose", "--match", "ok go", "--replace", "x", "--source", "agent\x1b[8m"},
          "disallowed_characters");
    fails({"replacements", "propose", "--match", "ok go", "--replace", "x", "--reason", "a\u200Eb"},
          "disallowed_characters");
    // A duplicate of a rule in the local file, in another case.
    DictionaryDocument doc;
    doc.replacements.push_back(Replacement{platform::Uuid::random(), "Teh", "the", false, true, std::nullopt});
    writeFile(dictionary(), doc.encoded());
    // The local file is consulted even though an application is running, and "tEH" matches "Teh"
    // because case is ignored.
    fails({"replacements", "propose", "--match", "tEH", "--replace", "x"}, "duplicate_replacement");
    // The log was not cleared in this test, so this one check covers all the refusals above.
    EXPECT_TRUE(app->requests().empty());
}

TEST_F(Tool, AStaleSocketMeansTheApplicationIsNotRunning) {
    // The socket file is there, but nobody listens on it. The tool must treat that like no
    // application and change the local dictionary.
    makeStaleSocket(socket());
    EXPECT_EQ(ok({"vocab", "add", "term"}).out, "Added 1 vocabulary term(s) (total: 1).\n");
    EXPECT_EQ(ok({"status", "--json"}).json()["appRunning"], false);
    // Setup has no offline form, so it fails where the vocabulary command succeeded.
    fails({"setup", "local"}, "app_not_running");
}

TEST_F(Tool, ASilentApplicationIsAnIPCErrorNotTheOfflinePath) {
    SilentServer silent(socket());
    auto result = run({"vocab", "add", "term", "--json"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.json()["error"]["code"], "ipc_error");
    // Silence does not prove that the request was ignored, so the tool must not also make the
    // change itself.
    EXPECT_FALSE(std::filesystem::exists(dictionary()));
}

TEST_F(Tool, ASocketPathTooLongIsAnIPCError) {
    // The folder name alone is 120 bytes, over the limit of 103 wherever the home folder lies.
    auto folder = home.path() / std::string(120, 'x');
    home.setEnv("SAYLOOM_APP_SUPPORT_DIR", folder.string());
    // No file at such a path means no application; one that is there cannot be reached.
    EXPECT_EQ(ok({"history", "list"}).out, "No transcription history found.\n");
    // An empty ordinary file is enough: its presence at the path decides, before any connection is
    // possible. The history command that succeeded above now fails.
    writeFile(folder / "ipc.sock", "");
    fails({"config", "get"}, "ipc_error",
          "IPC socket path exceeds macOS sun_path limit (103 bytes): " + (folder / "ipc.sock").string());
    fails({"history", "list"}, "ipc_error");
}

}  // namespace
}  // namespace sayloom::test
