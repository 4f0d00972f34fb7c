/*
 * Runs the command line tool with no application answering and checks its output, its exit status
 * and the files it leaves behind. Commands in a test share state through files in the fixture's
 * temporary home, so their order matters: a proposal writes the dictionary, a listing reads it
 * back, an approval turns the suggestion into a rule. Other tests write a dictionary,
 * configuration or history file first, to see how the tool treats contents it did not produce.
 * Where a command must refuse, the file is often compared byte for byte with its earlier state.
 * The history tests at the end build their records with a few small helpers and put them in the
 * history file or in preferences stores.
 */
#include "Base/Base64.hpp"
#include "Base/Unicode.hpp"
#include "ToolFixture.hpp"

namespace sayloom::test {
namespace {

// Follows one suggestion from proposal to approval to removal. The dictionary is read again after
// the steps that change it, so both the printed reply and the stored result are checked.
TEST_F(Tool, OfflineReplacementsRoundTripUnderAsk) {
    EXPECT_EQ(ok({"replacements", "list"}).out, "No replacement rules configured.\n");
    EXPECT_EQ(ok({"replacements", "list", "--pending"}).out, "No pending replacement suggestions.\n");
    EXPECT_EQ(ok({"replacements", "list", "--json"}).json(),
              (Json{{"replacements", Json::array()}, {"pendingSuggestions", Json::array()}}));

    auto queued = ok({"replacements", "propose", "--match", "teh", "--replace", "the", "--reason", " typo "});
    auto doc = document();
    ASSERT_EQ(doc.pendingSuggestions.size(), 1u);
    // This refers into doc, which is assigned anew after the approval. The id is therefore copied
    // out, and the last use of the reference comes before that assignment.
    const auto& suggestion = doc.pendingSuggestions[0];
    std::string id = suggestion.id.string();
    EXPECT_EQ(queued.out, "Queued pending suggestion [" + id + "]: \"teh\" -> \"the\"\n");
    EXPECT_EQ(suggestion.source, "agent:cli");
    // The reason was passed as " typo " and is stored without the spaces around it.
    EXPECT_EQ(suggestion.reason, "typo");
    EXPECT_TRUE(doc.replacements.empty());

    // Pending only: a blank line, then the header with the count.
    EXPECT_EQ(ok({"replacements", "list"}).out,
              "\nPending suggestions (1):\n  [" + id + "] \"teh\" -> \"the\" (agent:cli)\n");
    // With --pending the object has no "replacements" member at all, unlike the plain JSON listing
    // above, which shows both lists even when they are empty.
    auto listed = ok({"replacements", "list", "--pending", "--json"}).json();
    EXPECT_EQ(listed, (Json{{"pendingSuggestions", Json::array({toJson(suggestion)})}}));

    // Approval does three things in one step: it adds the rule, drops the suggestion and puts the
    // replacement text into the vocabulary. The reply holds the finished rule, so it is compared
    // with what the file now contains.
    auto approved = ok({"replacements", "approve", id, "--json"}).json();
    doc = document();
    ASSERT_EQ(doc.replacements.size(), 1u);
    EXPECT_EQ(approved, (Json{{"approved", Json::array({toJson(doc.replacements[0])})}}));
    EXPECT_TRUE(doc.pendingSuggestions.empty());
    EXPECT_EQ(doc.vocabulary, std::vector<std::string>{"the"});
    EXPECT_EQ(doc.replacements[0].provenance->approvedBy, "user");
    std::string ruleId = doc.replacements[0].id.string();
    EXPECT_EQ(ok({"replacements", "list"}).out, "[" + ruleId + "] \"teh\" -> \"the\" [on, agent:cli]\n");

    // Approving all with nothing pending succeeds with a count of zero, whereas approving an
    // unknown id is an error.
    EXPECT_EQ(ok({"replacements", "approve", "--all"}).out, "Approved 0 replacement suggestion(s).\n");
    // The match is compared without surrounding spaces and without regard to case, so "  TEH "
    // finds the rule for "teh".
    EXPECT_EQ(ok({"replacements", "remove", "--match", "  TEH "}).out, "Removed 1 replacement rule(s).\n");
    EXPECT_TRUE(document().replacements.empty());
}

TEST_F(Tool, OfflineListShowsDisabledAndManualRules) {
    DictionaryDocument doc;
    // The trailing nullopt leaves the rule without provenance. The listing shows such a rule as
    // "manual", and a disabled one as "off".
    Replacement manual{*platform::Uuid::parse("11111111-1111-4111-8111-111111111111"),
                       "gonna",
                       "going to",
                       false,
                       false,
                       std::nullopt};
    doc.replacements.push_back(manual);
    writeFile(dictionary(), doc.encoded());
    EXPECT_EQ(ok({"replacements", "list"}).out,
              "[11111111-1111-4111-8111-111111111111] \"gonna\" -> \"going to\" [off, manual]\n");
    // The reply carries the whole removed rule, not just its id, so a caller could put it back.
    auto removed = ok({"replacements", "remove", "11111111-1111-4111-8111-111111111111", "--json"}).json();
    EXPECT_EQ(removed, (Json{{"removed", Json::array({toJson(manual)})}}));
}

TEST_F(Tool, OfflineProposeUnderAutoApplyAddsTheRuleAndTheTerm) {
    // "auto" is accepted as a short form of "auto-apply", and the reply repeats the word as typed.
    // The setting is kept in the configuration file, which is how the separate runs below come to
    // know of it.
    EXPECT_EQ(ok({"config", "set", "agentPolicy", "auto"}).out, "Updated agentPolicy = auto\n");
    auto applied = ok({"replacements", "propose", "--match", "kube cuddle", "--replace", "kubectl", "--source",
                       "claude", "--preserve-case", "--json"})
                       .json();
    auto doc = document();
    ASSERT_EQ(doc.replacements.size(), 1u);
    // Under this policy the reply has a status and the rule itself, and the proposal skips the
    // pending list.
    EXPECT_EQ(applied, (Json{{"status", "applied"}, {"rule", toJson(doc.replacements[0])}}));
    EXPECT_TRUE(doc.replacements[0].preserveCase);
    // The name given with --source gets the prefix "agent:". Without the option the source is
    // "agent:cli", as in the round trip above.
    EXPECT_EQ(doc.replacements[0].provenance->source, "agent:claude");
    EXPECT_EQ(doc.replacements[0].provenance->approvedBy, "auto-apply");
    EXPECT_EQ(doc.vocabulary, std::vector<std::string>{"kubectl"});

    auto text = ok({"replacements", "propose", "--match", "pie torch", "--replace", "PyTorch"});
    // New rules are appended, so the second one applied is at index 1.
    EXPECT_EQ(text.out,
              "Applied replacement [" + document().replacements[1].id.string() + "]: \"pie torch\" -> \"PyTorch\"\n");
}

TEST_F(Tool, OfflineRefusalsChangeNothing) {
    ok({"replacements", "propose", "--match", "teh", "--replace", "the"});
    // Taken after one suggestion is pending, so the refusals below run against a dictionary with
    // content. One comparison after all of them shows that none wrote to it.
    std::string before = readFile(dictionary());
    // Pending suggestions are compared without regard to case, so "TEH" collides with the queued
    // "teh" even though the replacement differs.
    fails({"replacements", "propose", "--match", "TEH", "--replace", "x"}, "duplicate_pending_suggestion");
    fails({"replacements", "propose", "--match", "ab", "--replace", "rm -rf / && echo"}, "shell_metacharacter",
          "Replacement contains disallowed shell token '&&'.");
    fails({"replacements", "propose", "--match", "a", "--replace", "b"}, "match_too_short");
    fails({"replacements", "approve", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"}, "suggestion_not_found",
          "Pending suggestion '0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D' was not found.");
    fails({"replacements", "remove", "--match", "nothing"}, "replacement_not_found",
          "Replacement 'nothing' was not found.");
    fails({"replacements", "remove", "--match", "  "}, "empty_match", "Replacement match text cannot be empty.");
    // The first term is acceptable and the second, at 121 characters, is too long. The unchanged
    // file shows that the command is refused as a whole and does not store "fine" on the way.
    fails({"vocab", "add", "fine", std::string(121, 'x')}, "replacement_too_long");
    EXPECT_EQ(readFile(dictionary()), before);

    // Once approved, "teh" is a rule and no longer a suggestion, so the same collision now has
    // another error code. The message shows the match trimmed but with its case as typed.
    ok({"replacements", "approve", "--all"});
    fails({"replacements", "propose", "--match", " Teh ", "--replace", "y"}, "duplicate_replacement",
          "A replacement rule matching 'Teh' already exists.");
}

TEST_F(Tool, AProposalsSourceAndReasonMayNotHideTextOnATerminal) {
    // Makes sure there is a dictionary file to compare with afterwards.
    ok({"vocab", "add", "Term"});
    const std::string before = readFile(dictionary());
    struct Row {
        std::string flag, value, message;
    };
    // The message names the first character refused: the title sequence also ends in U+0007, but
    // U+001B comes earlier. A carriage return is reported as a newline and not by its code point.
    for (const auto& row : std::vector<Row>{
             {"--source", "agent\x1b[8m", "Disallowed characters in source: control character U+001B."},
             {"--source", "agent\r", "Disallowed characters in source: newline."},
             {"--reason", "fine\x1b]0;title\x07", "Disallowed characters in reason: control character U+001B."},
             {"--reason", "right\u2067to left", "Disallowed characters in reason: BiDi override U+2067."},
             {"--reason", "zero\uFEFFwidth", "Disallowed characters in reason: format character U+FEFF."},
         }) {
        std::vector<std::string> args{"replacements", "propose", "--match", "teh",
                                      "--replace",    "the",     row.flag,  row.value};
        fails(args, "disallowed_characters", row.message);
        // The same arguments run again for the JSON form, which must give the same code and
        // message inside an error object.
        args.push_back("--json");
        auto json = run(args);
        EXPECT_EQ(json.status, 1);
        EXPECT_EQ(json.json(),
                  (Json{{"ok", false}, {"error", {{"code", "disallowed_characters"}, {"message", row.message}}}}));
    }
    EXPECT_EQ(readFile(dictionary()), before);
}

// Treating a damaged file as empty would hide the user's rules, and the next change would then
// write over them. So reading commands fail too, and the bytes stay as they were.
TEST_F(Tool, AnUnreadableDictionaryIsReportedNotListedAsEmpty) {
    writeFile(dictionary(), "{ not json");
    auto result = run({"replacements", "list", "--json"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.json()["error"]["code"], "invalid_dictionary_file");
    fails({"vocab", "list"}, "invalid_dictionary_file");
    fails({"vocab", "add", "term"}, "invalid_dictionary_file");
    EXPECT_EQ(readFile(dictionary()), "{ not json");
}

TEST_F(Tool, ADictionaryThatReadsOutOfRangeIsReportedAndKept) {
    // The members are left without their closing brace, so that a case can add more of them before
    // it closes the object.
    const std::string rule = R"("id":"00000000-0000-4000-8000-000000000000","match":"a","replacement":"b")";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        // A time in milliseconds where seconds belong: written back it would be
        // a date that neither program reads.
        {R"({"replacements":[{)" + rule +
             R"(,"preserveCase":false,"isEnabled":true,"provenance":{"source":"manual","addedAt":1734300000000}}]})",
         "Invalid ISO-8601 date string: 1734300000000"},
        {R"({"version":1e400})",
         "The given data was not valid JSON. [json.exception.out_of_range.406] number overflow parsing '1e400'"},
    };
    for (const auto& c : cases) {
        // Rewritten for each case, so the comparison at the end of the loop is with this case's
        // own text.
        writeFile(dictionary(), c.text);
        fails({"replacements", "list"}, "invalid_dictionary_file", "Failed to read dictionary.json: " + c.error);
        auto listed = run({"replacements", "list", "--json"});
        EXPECT_EQ(listed.status, 1);
        EXPECT_EQ(listed.json()["error"]["code"], "invalid_dictionary_file");
        // A command that would write gives a longer message than the listing: it adds the path and
        // tells the user to repair or remove the file.
        fails({"vocab", "add", "term"}, "invalid_dictionary_file",
              "Failed to read dictionary.json: " + dictionary().string() + " is not a valid dictionary file (" +
                  c.error + "); repair or remove it, then try again.");
        fails({"replacements", "propose", "--match", "kube cuddle", "--replace", "kubectl", "--reason", "r"},
              "invalid_dictionary_file");
        // Neither the listings nor the refused changes may rewrite the file, since it is the
        // user's one copy to repair.
        EXPECT_EQ(readFile(dictionary()), c.text);
    }
}

TEST_F(Tool, OfflineVocabulary) {
    EXPECT_EQ(ok({"vocab", "list"}).out, "Vocabulary is empty.\n");
    // Terms are trimmed before they are stored, so " gRPC " is listed as "gRPC" below.
    EXPECT_EQ(ok({"vocab", "add", "Kubernetes", " gRPC "}).out, "Added 2 vocabulary term(s) (total: 2).\n");
    // A term that differs from a stored one by case alone is not added again. The command still
    // succeeds, with an empty list and the total still 2.
    EXPECT_EQ(ok({"vocab", "add", "kubernetes", "--json"}).json(), (Json{{"added", Json::array()}, {"totalCount", 2}}));
    EXPECT_EQ(ok({"vocab", "list"}).out, "Kubernetes\ngRPC\n");
    EXPECT_EQ(ok({"vocab", "list", "--json"}).json(), (Json{{"vocabulary", {"Kubernetes", "gRPC"}}}));
    // Removal ignores case as well, and the reply repeats the term as typed, not the stored
    // spelling "gRPC".
    EXPECT_EQ(ok({"vocab", "remove", "GRPC"}).out, "Removed 'GRPC' from vocabulary.\n");
    // Removing an absent term succeeds and says so, unlike removing an absent replacement rule,
    // which is an error.
    EXPECT_EQ(ok({"vocab", "remove", "gone"}).out, "Term 'gone' was not in vocabulary.\n");
    EXPECT_EQ(ok({"vocab", "remove", "gone", "--json"}).json(),
              (Json{{"removed", false}, {"term", "gone"}, {"totalCount", 1}}));
    EXPECT_EQ(document().vocabulary, std::vector<std::string>{"Kubernetes"});
}

TEST_F(Tool, TextFromTheDictionaryFileCannotDriveTheTerminal) {
    // Another program wrote the file: a term and a rule that try to clear the
    // screen, retitle the window and overwrite the line they are on.
    writeFile(dictionary(), R"({"version":1,"vocabulary":["ok\u001b[2J\u001b]0;owned\u0007\rFORGED"],
      "replacements":[{"id":"AAAAAAAA-0000-4000-8000-000000000001","match":"a\u009b2J","replacement":"b\tc",
      "preserveCase":false,"isEnabled":true}],"pendingSuggestions":[]})");
    EXPECT_EQ(ok({"vocab", "list"}).out, "ok\\x1B[2J\\x1B]0;owned\\x07\\rFORGED\n");
    EXPECT_EQ(ok({"replacements", "list"}).out,
              "[AAAAAAAA-0000-4000-8000-000000000001] \"a\\u009B2J\" -> \"b\tc\" [on, manual]\n");
    // The JSON form gives back the original characters once parsed, because escaping for the
    // terminal belongs to the text form alone.
    EXPECT_EQ(ok({"vocab", "list", "--json"}).json()["vocabulary"][0], "ok\x1B[2J\x1B]0;owned\x07\rFORGED");
}

TEST_F(Tool, JsonCarriesTheFileTextExactlyAsProgramsParseIt) {
    // Another program wrote the file: its texts hold what a terminal acts on.
    // JSON is for programs, which must read back exactly what the file holds.
    const std::string odd = "del\x7F c1\u0085 esc\x1B[2J cr\r tab\t ls\u2028 end";
    // The time is written in the form the tool prints, so that the whole object can be compared as
    // it stands.
    const Json provenance = {{"source", "agent:" + odd}, {"reason", "why " + odd}, {"addedAt", "2024-01-01T00:00:00Z"}};
    const Json rule = {{"id", "AAAAAAAA-0000-4000-8000-000000000001"},
                       {"match", "match " + odd},
                       {"replacement", "replacement " + odd},
                       {"preserveCase", false},
                       {"isEnabled", true},
                       {"provenance", provenance}};
    // Holds the same odd text in its own fields, so that the approval at the end can show it
    // survives the move from suggestion to rule.
    const Json suggestion = {{"id", "AAAAAAAA-0000-4000-8000-000000000002"},
                             {"match", "proposal " + odd},
                             {"replacement", "proposed " + odd},
                             {"preserveCase", true},
                             {"source", "agent:" + odd},
                             {"reason", "because " + odd},
                             {"proposedAt", "2024-01-01T00:00:00Z"}};
    const std::string term = "term " + odd;
    writeFile(
        dictionary(),
        Json{{"version", 1}, {"vocabulary", {term}}, {"replacements", {rule}}, {"pendingSuggestions", {suggestion}}}
            .dump());
    struct Row {
        std::vector<std::string> args;
        Json expected;
    };
    // The rows run in order on one file: the listings come first and the removals last, since
    // these change it. The vocabulary holds a single term, so removing it leaves a total of 0. The
    // suggestion is left in place for the approval after the loop.
    for (const auto& row : std::vector<Row>{
             {{"replacements", "list", "--json"}, {{"replacements", {rule}}, {"pendingSuggestions", {suggestion}}}},
             {{"replacements", "list", "--pending", "--json"}, {{"pendingSuggestions", {suggestion}}}},
             {{"vocab", "list", "--json"}, {{"vocabulary", {term}}}},
             {{"replacements", "remove", "AAAAAAAA-0000-4000-8000-000000000001", "--json"}, {{"removed", {rule}}}},
             {{"vocab", "remove", term, "--json"}, {{"removed", true}, {"term", term}, {"totalCount", 0}}},
         }) {
        auto result = ok(row.args);
        // Checked on the raw output, before parsing, because a program reading it needs valid
        // UTF-8 in the first place.
        EXPECT_TRUE(platform::unicode::isValidUTF8(result.out));
        EXPECT_EQ(result.json(), row.expected) << result.out;
    }
    // The auto copies the member out of the parsed reply, which is a temporary and gone after this
    // statement.
    auto approved = ok({"replacements", "approve", "--all", "--json"}).json()["approved"];
    ASSERT_EQ(approved.size(), 1u);
    // The approved rule is compared member by member and not as a whole, since its provenance also
    // records the approval.
    for (const char* key : {"match", "replacement", "preserveCase"}) EXPECT_EQ(approved[0][key], suggestion[key]);
    EXPECT_EQ(approved[0]["provenance"]["source"], suggestion["source"]);
    EXPECT_EQ(approved[0]["provenance"]["reason"], suggestion["reason"]);
}

TEST_F(Tool, ADictionaryThatIsNotUTF8IsReportedInUTF8AndWithoutRawBytes) {
    // A lone 0x9B is CSI to an 8-bit terminal; a JSON reader refuses it.
    writeFile(dictionary(),
              "{\"version\":1,\"vocabulary\":[\"a\x9B"
              "2J\"]}");
    // Both listing commands read the same damaged file, so both must report it, first as text and
    // then as JSON.
    for (const auto& args : std::vector<std::vector<std::string>>{{"vocab", "list"}, {"replacements", "list"}}) {
        auto text = run(args);
        EXPECT_EQ(text.status, 1);
        // The error quotes the offending text, so the byte itself must be absent from it and its
        // written escape must be present.
        EXPECT_EQ(text.err.find('\x9B'), std::string::npos) << text.err;
        EXPECT_NE(text.err.find("\\x9B"), std::string::npos) << text.err;
        auto withJson = args;
        withJson.push_back("--json");
        auto json = run(withJson);
        EXPECT_EQ(json.status, 1);
        // An assertion, since the next line parses this output and needs it to be valid UTF-8.
        ASSERT_TRUE(platform::unicode::isValidUTF8(json.out)) << json.out;
        EXPECT_EQ(json.json()["error"]["code"], "invalid_dictionary_file") << json.out;
    }
}

TEST_F(Tool, OfflineConfiguration) {
    // Without a configuration file the defaults are printed, sorted by key. Reading does not
    // create the file, which is checked below before the first change.
    EXPECT_EQ(ok({"config", "get"}).out,
              "agentPolicy = ask\ncleanup = false\nengine = local\nhotkey = Option+V\n"
              "model = whisper-large-v3-turbo\nskipTerminals = false\n");
    EXPECT_EQ(ok({"config", "get", "model", "--json"}).json(),
              (Json{{"key", "model"}, {"value", "whisper-large-v3-turbo"}}));
    EXPECT_EQ(ok({"config", "get", "cleanup"}).out, "cleanup = false\n");
    // Keys are matched with their case, so "Engine" is unknown. The same text is expected again
    // when setting it.
    std::string unknown =
        "Unknown configuration key 'Engine'. Supported keys: engine, model, hotkey, cleanup, agentPolicy, "
        "skipTerminals.";
    fails({"config", "get", "Engine"}, "unknown_config_key", unknown);
    EXPECT_FALSE(std::filesystem::exists(cliConfig()));

    // The reply repeats the value exactly as typed, hence the extra spaces, while the file stores
    // it as the boolean true.
    EXPECT_EQ(ok({"config", "set", "cleanup", " YES "}).out, "Updated cleanup =  YES \n");
    // Here too the reply holds the typed word "on" as a string, not the boolean that is stored.
    EXPECT_EQ(ok({"config", "set", "skipTerminals", "on", "--json"}).json(),
              (Json{{"ok", true}, {"key", "skipTerminals"}, {"value", "on"}, {"offline", true}}));
    // The policy is accepted in any case and stored in its full form "auto-apply". The engine on
    // the next line is free text and is stored unchanged.
    ok({"config", "set", "agentPolicy", "AUTO"});
    ok({"config", "set", "engine", "anything at all"});
    // The file gets all six keys, including hotkey and model, which were not set here. The
    // comparison fixes the layout too: sorted keys, a space on both sides of the colon and no
    // newline at the end.
    EXPECT_EQ(readFile(cliConfig()),
              "{\n  \"agentPolicy\" : \"auto-apply\",\n  \"cleanup\" : true,\n  \"engine\" : \"anything at all\",\n"
              "  \"hotkey\" : \"Option+V\",\n  \"model\" : \"whisper-large-v3-turbo\",\n"
              "  \"skipTerminals\" : true\n}");
    EXPECT_EQ(ok({"config", "get", "--json"}).json(), (Json{{"agentPolicy", "auto-apply"},
                                                            {"cleanup", true},
                                                            {"engine", "anything at all"},
                                                            {"hotkey", "Option+V"},
                                                            {"model", "whisper-large-v3-turbo"},
                                                            {"skipTerminals", true}}));

    std::string before = readFile(cliConfig());
    struct Refused {
        std::string key, value, code, message;
    };
    // The rows cover the ways a change is refused: a value that is no boolean, an unknown policy
    // and an unknown key. The file is compared after each row, so a failure points at the command
    // that wrote.
    for (const auto& row : std::vector<Refused>{
             {"cleanup", "maybe", "invalid_arguments", "Invalid boolean 'maybe' for 'cleanup'. Use true/false."},
             {"skipTerminals", "", "invalid_arguments", "Invalid boolean '' for 'skipTerminals'. Use true/false."},
             {"agentPolicy", "never", "invalid_arguments", "Invalid agentPolicy 'never'. Use 'ask' or 'auto-apply'."},
             {"Engine", "x", "unknown_config_key", unknown}}) {
        fails({"config", "set", row.key, row.value}, row.code, row.message);
        EXPECT_EQ(readFile(cliConfig()), before);
    }
}

TEST_F(Tool, AnIncompleteConfigurationFileCountsAsDefaultsAsAWhole) {
    // The file lacks skipTerminals, so none of its values count: the engine is read as "local"
    // although the file says "cloud".
    writeFile(cliConfig(), R"({"agentPolicy":"auto-apply","cleanup":true,"engine":"cloud","hotkey":"F5","model":"m"})");
    EXPECT_EQ(ok({"config", "get", "engine"}).out, "engine = local\n");
    // The setting starts from the defaults; the file it replaces is kept aside, which it says.
    auto set = run({"config", "set", "hotkey", "Ctrl+H"});
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.out, "Updated hotkey = Ctrl+H\n");
    // The notice goes to standard error, which leaves the normal reply on standard output as it
    // would be without the damaged file.
    EXPECT_NE(set.err.find(" could not be read; it was moved to "), std::string::npos) << set.err;
    // Apart from the new hotkey these are the defaults. The "auto-apply" of the old file is gone
    // too, so a damaged file cannot leave the looser policy in force.
    EXPECT_EQ(ok({"config", "get", "--json"}).json(), (Json{{"agentPolicy", "ask"},
                                                            {"cleanup", false},
                                                            {"engine", "local"},
                                                            {"hotkey", "Ctrl+H"},
                                                            {"model", "whisper-large-v3-turbo"},
                                                            {"skipTerminals", false}}));
    // All six keys are present this time, but the policy is not a known one, and status falls back
    // to "ask".
    writeFile(cliConfig(), R"({"agentPolicy":"sometimes","cleanup":true,"engine":"cloud","hotkey":"F5","model":"m",
                              "skipTerminals":false})");
    EXPECT_EQ(ok({"status", "--json"}).json()["agentPolicy"], "ask");
}

TEST_F(Tool, OfflineStatus) {
    // Set before the proposal so that it is applied at once, which gives 1 enabled rule and 0
    // pending. The vocabulary then has 3 terms: "the" from that rule, and "a1" and "b2".
    ok({"config", "set", "agentPolicy", "auto-apply"});
    ok({"replacements", "propose", "--match", "teh", "--replace", "the"});
    ok({"vocab", "add", "a1", "b2"});
    EXPECT_EQ(ok({"status"}).out, "Sayloom 2.0.0 (offline fallback \u2014 app not running)\nConfig: " +
                                      configDir().string() + "\nDictionary: " + dictionary().string() +
                                      "\nReplacements: 1 (1 enabled, 0 pending)\nVocabulary: 3 terms\n"
                                      "Agent policy: auto-apply\n");
    auto json = ok({"status", "--json"}).json();
    // Counting the members makes the test fail when one is added or dropped, even one that is not
    // checked by name.
    EXPECT_EQ(json.size(), 11u);
    EXPECT_EQ(json["appRunning"], false);
    EXPECT_EQ(json["version"], "2.0.0");
    EXPECT_EQ(json["socketPath"], socket().string());
    EXPECT_EQ(json["enabledReplacementsCount"], 1);
    // Asserted before index 3 is read below.
    ASSERT_EQ(json["skillStatus"].size(), 4u);
    EXPECT_EQ(json["skillStatus"][3]["target"], "antigravity");
}

// Status is not a pure read: on a fresh home it leaves a dictionary file behind, unlike reading
// the configuration, which creates no file.
TEST_F(Tool, StatusCreatesTheConfigurationFolderAndDictionary) {
    ok({"status"});
    EXPECT_TRUE(std::filesystem::is_regular_file(dictionary()));
}

TEST_F(Tool, AConfigurationFolderSetByTheEnvironment) {
    auto folder = home.path() / "elsewhere";
    // The space and the newline around the path are dropped before it is used, as the folder
    // reported by status shows.
    home.setEnv("SAYLOOM_CONFIG_DIR", " " + folder.string() + "\n");
    ok({"vocab", "add", "Term"});
    ok({"config", "set", "model", "base"});
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "dictionary.json"));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "cli-config.json"));
    EXPECT_EQ(ok({"status", "--json"}).json()["configDirectory"], folder.string());
    // Nothing may be written to the usual folder when another one is set.
    EXPECT_FALSE(std::filesystem::exists(configDir()));
}

TEST_F(Tool, SkillInstall) {
    std::string none =
        "No AI agent harnesses detected. Pass --target all to install for Claude Code, Codex, Cursor, and "
        "Antigravity.\n";
    // Finding no harness is a success with a hint, not an error.
    EXPECT_EQ(ok({"skill", "install"}).out, none);
    auto empty = ok({"skill", "install", "--json"}).json();
    EXPECT_EQ(empty["installed"], Json::array());
    // A SHA-256 digest is 64 hexadecimal digits. It is reported even when nothing was installed.
    EXPECT_EQ(empty["sha256"].get<std::string>().size(), 64u);

    // This folder in the home is what makes an install without a target find Codex.
    std::filesystem::create_directories(home.path() / ".codex");
    auto codex = home.path() / ".codex/skills/sayloom/SKILL.md";
    EXPECT_EQ(ok({"skill", "install"}).out, "[installed] Codex: " + codex.string() + "\n");
    // A named target is installed without its folder being there first, and its name is accepted
    // in any case.
    EXPECT_EQ(ok({"skill", "install", "--target", "Cursor"}).out,
              "[installed] Cursor: " + (home.path() / ".cursor/skills/sayloom/SKILL.md").string() + "\n");
    auto all = ok({"skill", "install", "--target", "all", "--json"}).json();
    ASSERT_EQ(all["installed"].size(), 4u);
    // Claude Code comes first and is new here, while Codex, second, already has the same skill
    // from the step above. That is why the two actions differ.
    EXPECT_EQ(all["installed"][0]["action"], "installed");
    EXPECT_EQ(all["installed"][1]["action"], "unchanged");
    auto again = ok({"skill", "install", "--target", "all", "--json"}).json();
    for (const auto& result : again["installed"]) EXPECT_EQ(result["action"], "unchanged");
    fails({"skill", "install", "--target", "foo"}, "skill_install_error",
          "Unknown skill target 'foo'. Expected one of: claude, codex, cursor, antigravity, all.");
}

// History -----------------------------------------------------------------

const char* const kFirst = "AAAAAAAA-0000-4000-8000-000000000001";
// In lower case on purpose of comparison: the tool prints ids in upper case, which the history
// listing below checks.
const char* const kSecond = "aaaaaaaa-0000-4000-8000-000000000002";

// Two records that differ in form. The first has a date string with a fraction and an extra
// member. The second has a number as its time, a null service, no model, and text with line breaks
// and control characters.
std::string historyFile() {
    return std::string(R"([
      {"id":")") +
           kFirst + R"(","text":"Deploy the Kubernetes cluster","timestamp":"2024-05-01T12:30:00.750Z",
       "status":"success","service":"Groq","model":"whisper-large-v3","extra":1},
      {"id":")" +
           kSecond +
           R"(","text":"second\nline\tend\u001b[2J\u0000\r\u007f\u009b","timestamp":0,"status":"failed","service":null}
    ])";
}

// The first record as the tool prints it: the fraction .750 and the extra member are dropped, and
// the text moves into a transcript object with its own kind.
Json firstEntry() {
    return Json{{"id", kFirst},
                {"timestamp", "2024-05-01T12:30:00Z"},
                {"status", "success"},
                {"service", "Groq"},
                {"model", "whisper-large-v3"},
                {"transcript", {{"kind", "untrusted_transcript"}, {"text", "Deploy the Kubernetes cluster"}}}};
}

// Writes a preferences store as a file, with the history as base64 under "$data". The caller
// passes plain JSON text.
void writePreferences(const std::filesystem::path& home, const std::string& domain, const std::string& history) {
    Json prefs{{"com.sayloom.transcriptionHistory", {{"$data", platform::base64Encode(history)}}}};
    writeFile(home / ".config/sayloom/preferences" / (domain + ".json"), prefs.dump());
}

// A missing history is a normal result: the list is empty, the last entry is null and the commands
// succeed. Several search words are joined with a space, as 'x y' shows.
TEST_F(Tool, HistoryWithNoSourceIsEmpty) {
    EXPECT_EQ(ok({"history", "list"}).out, "No transcription history found.\n");
    EXPECT_EQ(ok({"history", "list", "--json"}).json(), (Json{{"entries", Json::array()}}));
    EXPECT_EQ(ok({"history", "last", "--json"}).json(), (Json{{"entry", nullptr}}));
    EXPECT_EQ(ok({"history", "last"}).out, "No transcription history found.\n");
    EXPECT_EQ(ok({"history", "search", "x", "y"}).out, "No history entries matching 'x y'.\n");
}

TEST_F(Tool, HistoryFromTheFileInTheAppSupportFolder) {
    writeFile(appSupport() / "history.json", historyFile());
    // Line breaks and tabs print as stored; what would act on the terminal
    // shows as escapes beside them.
    EXPECT_EQ(ok({"history", "list"}).out,
              "[2024-05-01T12:30:00Z] (Groq) Deploy the Kubernetes cluster\n[2001-01-01T00:00:00Z] (unknown) "
              "second\nline\tend\\x1B[2J\\x00\\r\\x7F\\u009B\n");
    // A numeric time counts seconds from the start of 2001 in UTC, so the second record's 0 is
    // listed as 2001-01-01T00:00:00Z.
    auto list = ok({"history", "list", "--json"}).json();
    ASSERT_EQ(list["entries"].size(), 2u);
    EXPECT_EQ(list["entries"][0], firstEntry());
    // A null service is left out of the JSON, while the text form prints "unknown" for it.
    EXPECT_FALSE(list["entries"][1].contains("service"));
    EXPECT_EQ(list["entries"][1]["id"], "AAAAAAAA-0000-4000-8000-000000000002");
    // The last entry is the one at the front of the file, here also the most recent by its time.
    EXPECT_EQ(ok({"history", "last", "--json"}).json(), (Json{{"entry", firstEntry()}}));
    EXPECT_EQ(ok({"history", "list", "--limit", "1", "--json"}).json()["entries"].size(), 1u);
    EXPECT_EQ(ok({"history", "search", "KUBERNETES", "--json"}).json(),
              (Json{{"query", "KUBERNETES"}, {"entries", {firstEntry()}}}));
    // A blank query matches both entries and does not count as an error.
    EXPECT_EQ(ok({"history", "search", " ", "--json"}).json()["entries"].size(), 2u);
    EXPECT_EQ(ok({"history", "search", "nothing"}).out, "No history entries matching 'nothing'.\n");
}

TEST_F(Tool, HistorySearchTakesCanonicallyEquivalentTextAsEqual) {
    // "é" as one code point, as "e" with a combining accent, and no accent.
    const std::vector<std::string> texts{"Un caf\u00E9 noir", "Le cafe\u0301 cr\u00E8me", "A cafe latte"};
    Json records = Json::array();
    // The index supplies the final digit of the id, so this works for up to ten texts.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        records.push_back({{"id", "BBBBBBBB-0000-4000-8000-00000000000" + std::to_string(i)},
                           {"text", texts[i]},
                           {"timestamp", i},
                           {"status", "success"}});
    }
    writeFile(appSupport() / "history.json", records.dump());
    // Returns the matching texts in the order of the reply. The times rise with the index, so the
    // expected order below is that of the file and not newest first.
    auto found = [&](const std::string& query) {
        std::vector<std::string> out;
        // The reply is kept in a variable because the loop below refers into it. Looping over a
        // member of a temporary could leave that reference dangling.
        const Json reply = ok({"history", "search", query, "--json"}).json();
        for (const auto& entry : reply["entries"]) out.push_back(entry["transcript"]["text"]);
        return out;
    };
    EXPECT_EQ(found("caf\u00E9"), (std::vector<std::string>{texts[0], texts[1]}));
    EXPECT_EQ(found("CAFE\u0301"), (std::vector<std::string>{texts[0], texts[1]}));
    // A search by bytes would also find the second text, where "cafe" is followed by a separate
    // accent. The plain word must match the plain text alone.
    EXPECT_EQ(found("cafe"), std::vector<std::string>{texts[2]});
}

TEST_F(Tool, HistorySourcesInOrder) {
    std::string prefsHistory = std::string(R"([{"id":")") + kSecond +
                               R"(","text":"from preferences","timestamp":100,"status":"success","offline":false}])";
    std::string legacyHistory =
        std::string(R"([{"id":")") + kFirst + R"(","text":"from legacy","timestamp":100,"status":"success"}])";
    // The legacy suite serves when the application's own holds nothing usable.
    writePreferences(home.path(), "com.velkorin.Sayloom", legacyHistory);
    // A time of 100 seconds is 1 minute 40 past the start of 2001, hence 00:01:40.
    EXPECT_EQ(ok({"history", "last"}).out, "[2001-01-01T00:01:40Z] (unknown) from legacy\n");
    writePreferences(home.path(), "com.tollivar.Sayloom", prefsHistory);
    // Both stores now hold a usable history, and the application's own wins over the legacy one.
    EXPECT_EQ(ok({"history", "last"}).out, "[2001-01-01T00:01:40Z] (unknown) from preferences\n");

    // A file whose records lack a member is ignored whole.
    writeFile(appSupport() / "history.json", std::string(R"([{"id":")") + kFirst + R"(","text":"t","timestamp":1}])");
    EXPECT_EQ(ok({"history", "last"}).out, "[2001-01-01T00:01:40Z] (unknown) from preferences\n");
    // An empty array is a history: the preferences are not consulted.
    writeFile(appSupport() / "history.json", "[]");
    // This differs from the case above, where the record had no status and the preferences still
    // served.
    EXPECT_EQ(ok({"history", "list", "--json"}).json(), (Json{{"entries", Json::array()}}));

    // A folder set for the run, even one the folder rule ignores, keeps the preferences out.
    std::filesystem::remove(appSupport() / "history.json");
    // Both preferences stores are still filled at this point, so the empty result comes from the
    // variable being set and not from a lack of history.
    home.setEnv("SAYLOOM_APP_SUPPORT_DIR", "relative/folder");
    EXPECT_EQ(ok({"history", "list"}).out, "No transcription history found.\n");
}

TEST_F(Tool, HistoryWithATimeOutsideTheFourDigitYearsIsIgnoredWhole) {
    // The time is inserted without quotes, so it becomes a JSON number and callers can pass forms
    // such as 1e20.
    auto history = [](const char* text, const std::string& timestamp) {
        return std::string(R"([{"id":")") + kFirst + R"(","text":")" + text + R"(","timestamp":)" + timestamp +
               R"(,"status":"success"}])";
    };
    writePreferences(home.path(), "com.velkorin.Sayloom", history("from legacy", "100"));
    // In the application's file, as a record that lacks a member: the next
    // source serves.
    writeFile(appSupport() / "history.json", history("milliseconds", "1734300000000"));
    EXPECT_EQ(ok({"history", "last"}).out, "[2001-01-01T00:01:40Z] (unknown) from legacy\n");
    std::filesystem::remove(appSupport() / "history.json");
    // In the preferences, where times are numbers only.
    writePreferences(home.path(), "com.tollivar.Sayloom", history("far ahead", "1e20"));
    // The application's store is skipped for its time of 1e20, and the legacy store written at the
    // start of the test serves again.
    EXPECT_EQ(ok({"history", "last"}).out, "[2001-01-01T00:01:40Z] (unknown) from legacy\n");
    // Replaces the one usable history left. With both stores out of range the result is an empty
    // history and not an error.
    writePreferences(home.path(), "com.velkorin.Sayloom", history("far behind", "-1e300"));
    EXPECT_EQ(ok({"history", "list"}).out, "No transcription history found.\n");
    EXPECT_EQ(ok({"history", "list", "--json"}).json(), (Json{{"entries", Json::array()}}));
}

}  // namespace
}  // namespace sayloom::test
