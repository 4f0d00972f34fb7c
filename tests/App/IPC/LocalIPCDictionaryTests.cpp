// The dictionary commands of the application's IPC server, over a real socket:
// what each answers, what reaches the file, which closure is told, and the
// stable codes of every failure.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Base/FileIO.hpp"
#include "Base/UserDefaults.hpp"
#include "IPC/IPCClient.hpp"
#include "IPC/LocalIPCServer.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// Sends the dictionary commands through a client and a socket to a server that shares its
// dictionary store with the test, then checks the answer, the store or its file, and the handler
// calls. `SetUp` builds a fresh store, preferences and server in a temporary home for each test.
// The handlers turn every call into a line in `told`, and `takeTold` hands these over for
// comparison. `told` is under a mutex and `policy` is atomic, so handlers may run on another
// thread than the test. The last test skips the socket and calls the error mapping directly.
class LocalIPCDictionaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = DictionaryStore::create({.directory = home.path() / "config"});
        defaults = std::make_unique<platform::UserDefaults>(platform::UserDefaults::applicationDomain,
                                                            home.path() / "prefs" / "app.json");
        LocalIPCServer::Handlers handlers;
        // The policy is passed as a function, not a value, so a test can change `policy` while the
        // server is running.
        handlers.agentPolicyProvider = [this] { return policy.load(); };
        // An outcome is either queued or applied. The second branch reads `appliedImmediately()`
        // without a check and relies on that.
        handlers.onProposalOutcome = [this](const ProposalOutcome& outcome) {
            tell(outcome.queuedPending() ? "pending " + outcome.queuedPending()->match
                                         : "applied " + outcome.appliedImmediately()->match);
        };
        handlers.onRuleApproved = [this](const std::vector<Replacement>& rules) {
            tell("approved " + std::to_string(rules.size()));
        };
        handlers.onRuleRemoved = [this](const std::vector<Replacement>& rules) {
            tell("removed " + std::to_string(rules.size()));
        };
        handlers.onVocabularyAdded = [this](const std::vector<std::string>& terms) {
            tell("added " + std::to_string(terms.size()));
        };
        // The flag tells a removal from a request for a term that was not listed; the handler is
        // called for both.
        handlers.onVocabularyRemoved = [this](const std::string& term, bool removed) {
            tell("unlisted " + term + (removed ? " yes" : " no"));
        };
        // The store and the preferences must exist by now. The server receives the preferences as
        // a bare pointer, so they have to outlive it; being declared before `server`, they are
        // destroyed after it.
        server = LocalIPCServer::make({.socketURL = home.path() / "support" / "ipc.sock",
                                       .dictionaryStore = store,
                                       .handlers = std::move(handlers),
                                       .defaults = defaults.get()});
        server->start();
    }

    void tell(std::string line) {
        std::lock_guard lock(toldMutex);
        told.push_back(std::move(line));
    }
    std::vector<std::string> takeTold() {
        std::lock_guard lock(toldMutex);
        // The lines are taken and the list is left empty in one step under the lock, so a second
        // call returns only what was told in between.
        return std::exchange(told, {});
    }

    IPCResponse send(IPCCommand command, JSONValue::Object params = {}) {
        // Each request gets its own client. The ten seconds bound the wait, so a server that does
        // not answer fails the test and does not hang it.
        IPCClient client(server->socketURL(), std::chrono::seconds(10));
        auto response = client.send(IPCRequest("DICT-7", command, std::move(params)));
        // The answer must carry the identifier of the request, whether it succeeded or failed.
        EXPECT_EQ(response.id, "DICT-7");
        return response;
    }
    Json resultOf(IPCCommand command, JSONValue::Object params = {}) {
        auto response = send(command, std::move(params));
        // An ASSERT cannot be used in a function that returns a value. After a failure the caller
        // gets a null value, and its own comparisons then fail as well without reading a missing
        // result.
        EXPECT_TRUE(response.ok) << (response.error ? response.error->code + ": " + response.error->message : "");
        return response.result ? response.result->toJSON() : Json();
    }
    std::string fileBytes() const { return test::readFile(store->fileURL()); }

    // Declared first and so destroyed last, after the store and the server that have their files
    // in it.
    test::TempHome home;
    std::shared_ptr<DictionaryStore> store;
    std::unique_ptr<platform::UserDefaults> defaults;
    std::shared_ptr<LocalIPCServer> server;
    std::atomic<AgentProposalPolicy> policy{AgentProposalPolicy::ask};
    std::mutex toldMutex;
    std::vector<std::string> told;
};

struct LocalIPCDictionaryFailureRow {
    const char* name;
    IPCCommand command;
    JSONValue::Object params;
    const char* code;
    // When this is empty, the exact wording is not compared and the message only has to contain
    // something.
    std::string message;
};

TEST_F(LocalIPCDictionaryTest, FailuresCarryStableCodesAndLeaveTheFileAsItWas) {
    // One active rule, one waiting suggestion and one term give the duplicate rows something to
    // collide with, and the file contents that a wrong write would change. They are made on the
    // store directly, so no handler hears of them.
    store->addManualReplacement("teh", "the");
    store->proposeReplacement("recieve", "receive", {.source = "agent:claude"});
    store->addVocabularyTerms({"Sayloom"});
    const auto before = fileBytes();
    // A well-formed identifier that belongs to nothing, so the commands get past parsing and fail
    // at the lookup.
    const auto unknown = *Uuid::parse("6F1C1C8E-0D7A-4B8B-9C3E-2B8F4D7A1E55");

    // A parameter of the wrong type counts as missing: the number 5 as `match`, the text "true" as
    // `all`, a list as `term`. Numbers within `terms` are skipped, so the list of 1 and 2 ends up
    // empty and is refused. Presence and content are separate checks: an empty `match` in a
    // proposal is present, and fails later as `match_too_short`. One blank term refuses the whole
    // list, so "Qt" beside it is not added.
    const std::vector<LocalIPCDictionaryFailureRow> rows{
        {"match as a number",
         IPCCommand::replacementsPropose,
         {{"match", 5}, {"replacement", "five"}},
         "missing_parameter",
         "replacements.propose requires 'match' and 'replacement' parameters."},
        {"no replacement",
         IPCCommand::replacementsPropose,
         {{"match", "colour"}},
         "missing_parameter",
         "replacements.propose requires 'match' and 'replacement' parameters."},
        {"empty match", IPCCommand::replacementsPropose, {{"match", ""}, {"replacement", "x"}}, "match_too_short", ""},
        {"duplicate rule",
         IPCCommand::replacementsPropose,
         {{"match", "teh"}, {"replacement", "the"}},
         "duplicate_replacement",
         ""},
        {"duplicate pending",
         IPCCommand::replacementsPropose,
         {{"match", "recieve"}, {"replacement", "receive"}},
         "duplicate_pending_suggestion",
         ""},
        {"shell text",
         IPCCommand::replacementsPropose,
         {{"match", "list files"}, {"replacement", "ls; rm -rf"}},
         "shell_metacharacter",
         ""},
        {"approve without id or all",
         IPCCommand::replacementsApprove,
         {{"all", false}},
         "missing_parameter",
         "replacements.approve requires a valid UUID 'id' or 'all: true'."},
        {"approve with a bad id",
         IPCCommand::replacementsApprove,
         {{"id", "not-a-uuid"}},
         "missing_parameter",
         "replacements.approve requires a valid UUID 'id' or 'all: true'."},
        {"approve all as text",
         IPCCommand::replacementsApprove,
         {{"all", "true"}},
         "missing_parameter",
         "replacements.approve requires a valid UUID 'id' or 'all: true'."},
        {"approve unknown id",
         IPCCommand::replacementsApprove,
         {{"id", unknown.string()}},
         "suggestion_not_found",
         "Pending suggestion '" + unknown.string() + "' was not found."},
        {"remove without id or match",
         IPCCommand::replacementsRemove,
         {},
         "missing_parameter",
         "replacements.remove requires 'id' or 'match'."},
        {"remove unknown id",
         IPCCommand::replacementsRemove,
         {{"id", unknown.string()}},
         "replacement_not_found",
         "Replacement '" + unknown.string() + "' was not found."},
        {"remove nothing matching",
         IPCCommand::replacementsRemove,
         {{"match", "zzz"}},
         "replacement_not_found",
         "Replacement 'zzz' was not found."},
        {"remove a match of spaces",
         IPCCommand::replacementsRemove,
         {{"match", "   "}},
         "empty_match",
         "Replacement match text cannot be empty."},
        {"vocab add of numbers",
         IPCCommand::vocabAdd,
         {{"terms", JSONValue::Array{1, 2}}},
         "missing_parameter",
         "vocab.add requires non-empty 'terms' array."},
        {"vocab add of text",
         IPCCommand::vocabAdd,
         {{"terms", "Qt"}},
         "missing_parameter",
         "vocab.add requires non-empty 'terms' array."},
        {"vocab add of a blank term",
         IPCCommand::vocabAdd,
         {{"terms", JSONValue::Array{"Qt", "   "}}},
         "replacement_too_short",
         ""},
        {"vocab remove empty",
         IPCCommand::vocabRemove,
         {{"term", ""}},
         "missing_parameter",
         "vocab.remove requires 'term' parameter."},
        {"vocab remove as a list",
         IPCCommand::vocabRemove,
         {{"term", JSONValue::Array{"Qt"}}},
         "missing_parameter",
         "vocab.remove requires 'term' parameter."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto response = send(row.command, row.params);
        // ASSERT, because the lines below read `response.error`, which a successful answer need
        // not have.
        ASSERT_FALSE(response.ok);
        ASSERT_TRUE(response.error.has_value());
        EXPECT_FALSE(response.result.has_value());
        EXPECT_EQ(response.error->code, row.code);
        if (!row.message.empty()) {
            EXPECT_EQ(response.error->message, row.message);
        }
        EXPECT_FALSE(response.error->message.empty());
    }
    // Compared once after all rows: no refused command may have written to the file or called a
    // handler.
    EXPECT_EQ(fileBytes(), before);
    EXPECT_TRUE(takeTold().empty());
}

TEST_F(LocalIPCDictionaryTest, ProposeQueuesUnderAskAndAppliesUnderAuto) {
    // A reason made of spaces is dropped, so the suggestion has no `reason` member. With no
    // `source` given it becomes "agent:ipc", and `preserveCase` becomes false.
    auto pending = resultOf(IPCCommand::replacementsPropose,
                            {{"match", "clod code"}, {"replacement", "Claude Code"}, {"reason", "  "}});
    EXPECT_EQ(pending["status"], "pending");
    EXPECT_EQ(pending["suggestion"]["source"], "agent:ipc");
    EXPECT_FALSE(pending["suggestion"].contains("reason"));
    EXPECT_EQ(pending["suggestion"]["preserveCase"], false);
    EXPECT_EQ(pending["suggestion"]["id"], store->pendingSuggestions().at(0).id.string());
    EXPECT_TRUE(store->replacements().empty());

    // The same server sees the new policy with the next request, without a restart.
    policy = AgentProposalPolicy::autoApply;
    auto applied = resultOf(IPCCommand::replacementsPropose, {{"match", "jason"},
                                                              {"replacement", "JSON"},
                                                              {"source", "agent:codex"},
                                                              {"reason", "format name"},
                                                              {"preserveCase", true}});
    EXPECT_EQ(applied["status"], "applied");
    EXPECT_EQ(applied["rule"]["isEnabled"], true);
    EXPECT_EQ(applied["rule"]["preserveCase"], true);
    EXPECT_EQ(applied["rule"]["provenance"]["approvedBy"], "auto-apply");
    EXPECT_EQ(applied["rule"]["provenance"]["reason"], "format name");
    // The rule is active in the file itself, not only in this process.
    auto reread = DictionaryStore::create({.directory = home.path() / "config"});
    // Only the applied rule counts. The first proposal is still waiting in the same file and is
    // not active.
    ASSERT_EQ(reread->activeReplacements().size(), 1u);
    EXPECT_EQ(reread->activeReplacements()[0].match, "jason");
    EXPECT_EQ(takeTold(), (std::vector<std::string>{"pending clod code", "applied jason"}));
}

TEST_F(LocalIPCDictionaryTest, ListApproveAndRemove) {
    // A disabled rule, which the plain list below still has to show.
    auto kept = store->addManualReplacement("teh", "the", {.isEnabled = false});
    // `std::get` throws if the proposal was not queued, so the test cannot go on with a wrong
    // identifier.
    auto first = std::get<PendingSuggestion>(store->proposeReplacement("recieve", "receive").value);
    store->proposeReplacement("seperate", "separate");

    // The text "yes" is not a boolean, so the option is ignored and both lists come back. With a
    // real true, the answer has no `replacements` member at all.
    auto listed = resultOf(IPCCommand::replacementsList, {{"pendingOnly", "yes"}});  // text: absent
    EXPECT_EQ(listed["replacements"].size(), 1u);
    EXPECT_EQ(listed["pendingSuggestions"].size(), 2u);
    EXPECT_EQ(listed["pendingSuggestions"][0]["match"], "recieve");
    EXPECT_EQ(resultOf(IPCCommand::replacementsList, {{"pendingOnly", true}}),
              (Json{{"pendingSuggestions", listed["pendingSuggestions"]}}));

    // "all" decides before "id".
    auto approved = resultOf(IPCCommand::replacementsApprove, {{"id", first.id.string()}});
    ASSERT_EQ(approved["approved"].size(), 1u);
    EXPECT_EQ(approved["approved"][0]["provenance"]["approvedBy"], "user");
    // The junk identifier would be refused on its own, but `all` wins and approves the one
    // suggestion left. Repeating it with nothing waiting succeeds with an empty list.
    EXPECT_EQ(resultOf(IPCCommand::replacementsApprove, {{"all", true}, {"id", "junk"}})["approved"].size(), 1u);
    EXPECT_EQ(resultOf(IPCCommand::replacementsApprove, {{"all", true}}), Json::parse(R"({"approved": []})"));
    EXPECT_TRUE(store->pendingSuggestions().empty());

    // An id that is no UUID falls back to the match, which ignores case and spaces.
    auto removed = resultOf(IPCCommand::replacementsRemove, {{"id", "nope"}, {"match", "  RECIEVE "}});
    ASSERT_EQ(removed["removed"].size(), 1u);
    // A valid `id` takes precedence over `match`: the disabled "teh" rule goes, although the match
    // names "seperate". Of three rules, one manual and two approved, that leaves "seperate" alone.
    EXPECT_EQ(
        resultOf(IPCCommand::replacementsRemove, {{"id", kept.id.string()}, {"match", "seperate"}})["removed"][0]["id"],
        kept.id.string());
    ASSERT_EQ(store->replacements().size(), 1u);
    EXPECT_EQ(store->replacements()[0].match, "seperate");
    // The approval that found nothing is announced too, as "approved 0".
    EXPECT_EQ(takeTold(),
              (std::vector<std::string>{"approved 1", "approved 1", "approved 0", "removed 1", "removed 1"}));
}

TEST_F(LocalIPCDictionaryTest, VocabularyAddListAndRemove) {
    store->addVocabularyTerms({"Sayloom"});
    // " Qt " is trimmed, 4 and true are skipped as non-text, and "sayloom" is already listed in
    // another case. Two terms are new, and with the one from before the total is 3.
    EXPECT_EQ(resultOf(IPCCommand::vocabAdd, {{"terms", JSONValue::Array{" Qt ", 4, "sayloom", true, "PulseAudio"}}}),
              Json::parse(R"({"added": ["Qt", "PulseAudio"], "totalCount": 3})"));
    EXPECT_EQ(resultOf(IPCCommand::vocabAdd, {{"terms", JSONValue::Array{"QT"}}}),
              Json::parse(R"({"added": [], "totalCount": 3})"));
    EXPECT_EQ(resultOf(IPCCommand::vocabList), Json::parse(R"({"vocabulary": ["Sayloom", "Qt", "PulseAudio"]})"));
    // The lookup ignores case, and the answer repeats the spelling of the request, not the listed
    // "Qt".
    EXPECT_EQ(resultOf(IPCCommand::vocabRemove, {{"term", "qt"}}),
              Json::parse(R"({"removed": true, "term": "qt", "totalCount": 2})"));
    // Removing an unlisted term succeeds with `removed` false, whereas removing an unknown
    // replacement is an error.
    EXPECT_EQ(resultOf(IPCCommand::vocabRemove, {{"term", "Absent"}}),
              Json::parse(R"({"removed": false, "term": "Absent", "totalCount": 2})"));
    EXPECT_EQ(takeTold(), (std::vector<std::string>{"added 2", "added 0", "unlisted qt yes", "unlisted Absent no"}));
}

TEST_F(LocalIPCDictionaryTest, AFailedWriteIsReportedByEachCommandsOwnCode) {
    // Permission bits do not stop root, so the writes below would succeed and the test would fail
    // without cause.
    if (platform::currentUserID() == 0) GTEST_SKIP() << "root writes into a read-only folder";
    store->addVocabularyTerms({"Sayloom"});
    const auto folder = store->fileURL().parent_path();
    // The folder can still be read and entered but not written, so no new file can be created in
    // it. The term is added beforehand, while writing still works.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    auto added = send(IPCCommand::vocabAdd, {{"terms", JSONValue::Array{"Qt"}}});
    auto removed = send(IPCCommand::vocabRemove, {{"term", "Sayloom"}});
    // Restored before the first ASSERT. An early return would otherwise leave a read-only folder
    // behind, and the temporary home could not be cleared.
    fs::permissions(folder, fs::perms::owner_all);
    ASSERT_FALSE(added.ok);
    ASSERT_FALSE(removed.ok);
    // The same cause is reported under two codes, depending on the command: adding passes on the
    // store's write error, removing reports `internal_error`.
    EXPECT_EQ(added.error->code, "atomic_write_failed");
    EXPECT_EQ(removed.error->code, "internal_error");
    EXPECT_FALSE(removed.error->message.empty());
    // Neither failed command may show in the store's list: "Qt" is not in it and "Sayloom" still
    // is.
    EXPECT_EQ(store->vocabulary(), std::vector<std::string>{"Sayloom"});
}

TEST_F(LocalIPCDictionaryTest, StoreErrorsMapToTheirCodes) {
    // A sanitization failure wraps a second error, and the code comes from the inner one:
    // `matchTooLong` gives `match_too_long`. The others are mapped by their own kind.
    const std::vector<std::pair<DictionaryStoreError, const char*>> rows{
        {DictionaryStoreError::sanitizationFailed(RuleSanitizationError::matchTooLong(200)), "match_too_long"},
        {DictionaryStoreError::sanitizationFailed(RuleSanitizationError::stopwordOrDangerousVerbMatch("delete")),
         "blocked_match_word"},
        {DictionaryStoreError::atomicWriteFailed("disk full"), "atomic_write_failed"},
        {DictionaryStoreError::invalidDictionaryFile("bad"), "invalid_dictionary_file"},
        {DictionaryStoreError::emptyMatch(), "empty_match"},
    };
    for (const auto& [error, code] : rows) {
        auto response = LocalIPCServer::mapDictionaryError("M", error);
        // The whole response is compared, so the request's identifier and the error's own
        // description as message are checked along with the code.
        EXPECT_EQ(response, IPCResponse::failure("M", code, error.description()));
    }
}

}  // namespace
}  // namespace sayloom
