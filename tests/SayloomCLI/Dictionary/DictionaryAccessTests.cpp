// The two ways to the dictionary agree. The application is stood in for by the
// tool's own store behind a real socket, answering with the store's answers as
// the tool prints them with --json; what the application dictionary reads back
// must print the same.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <sstream>

#include "ApplicationDictionary.hpp"
#include "CLIOutput.hpp"
#include "CLIRunner.hpp"
#include "DictionaryFormatter.hpp"
#include "IPC/IPCSocketServer.hpp"
#include "LocalDictionary.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

using namespace std::chrono_literals;

// Written in upper case, as a test below compares it with the text that the parsed id gives back.
const char* const kId = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

/// An answer of the store as the tool prints it with --json. An answer that
/// carries the application's reply prints that instead, so compare a read-back
/// answer through `recordsOnly`.
template <typename Value, typename... Context>
JSONValue printed(const DictionaryAnswer<Value>& answer, const Context&... context) {
    // The two streams are kept apart and only the first is parsed, so text on the error stream
    // cannot spoil the JSON.
    std::ostringstream out, err;
    CLIOutput output(out, err, OutputForm::json);
    // The context is whatever the formatter needs besides the answer: the proposal itself for a
    // proposed replacement, nothing for the other operations.
    DictionaryFormatter(output).print(answer, context...);
    return JSONValue::fromJSON(Json::parse(out.str()));
}

template <typename Value>
DictionaryAnswer<Value> recordsOnly(const DictionaryAnswer<Value>& answer) {
    // Copies the records and leaves the application's reply empty, which forces printed to build
    // its JSON from the records. Without this step a comparison with the reply would compare it
    // with itself.
    return {.value = answer.value};
}

// Each request that arrives at the socket goes to answer, which runs it on the local dictionary
// and sends back the printed JSON, unless script has set a fixed reply. Both take the same mutex,
// so a test may change the script while the server is running.
class StoreBehindASocket {
public:
    StoreBehindASocket(std::shared_ptr<DictionaryStore> store, std::filesystem::path socket)
        : local_({.store = std::move(store), .proposalPolicy = [] { return AgentProposalPolicy::ask; }}),
          server_(std::move(socket), [this](const IPCRequest& request) { return answer(request); }) {
        // Started in the body, when the members that answer uses have been built.
        server_.start();
    }

    /// Answers every request with `reply` from now on, or with the store again.
    void script(std::optional<IPCResponse> reply) {
        std::lock_guard lock(mutex_);
        scripted_ = std::move(reply);
    }

private:
    IPCResponse answer(const IPCRequest& request) {
        // Held for the whole answer: requests are handled one after another, and script waits for
        // one in progress.
        std::lock_guard lock(mutex_);
        if (scripted_) {
            auto response = *scripted_;
            // The scripted reply is copied and given the id of the request at hand, so the same
            // script can serve many requests and tests may leave its id empty.
            response.id = request.id;
            return response;
        }
        // A missing parameter reads as a null value, so an optional one such as the reason needs
        // no separate check.
        auto param = [&](const char* key) {
            auto found = request.params.find(key);
            return found == request.params.end() ? JSONValue() : found->second;
        };
        auto uuid = [&](const char* key) { return *Uuid::parse(param(key).stringValue().value_or("")); };
        JSONValue reply;
        switch (request.command) {
            case IPCCommand::replacementsList:
                reply = printed(local_.listReplacements({.pendingOnly = *param("pendingOnly").boolValue()}));
                break;
            case IPCCommand::replacementsPropose: {
                // The reason is passed on as it is and may be absent. The other members are
                // dereferenced, so a proposal request has to carry them with the right types.
                ReplacementProposal proposal{.match = *param("match").stringValue(),
                                             .replacement = *param("replacement").stringValue(),
                                             .reason = param("reason").stringValue(),
                                             .source = *param("source").stringValue(),
                                             .preserveCase = *param("preserveCase").boolValue()};
                // The proposal goes along as context for the formatter.
                reply = printed(local_.proposeReplacement(proposal), proposal);
                break;
            }
            case IPCCommand::replacementsApprove:
                // The conditional evaluates one side alone, so the id is parsed only when "all" is
                // false.
                reply = printed(local_.approveSuggestions(*param("all").boolValue() ? SuggestionChoice(AllSuggestions{})
                                                                                    : SuggestionChoice(uuid("id"))));
                break;
            case IPCCommand::replacementsRemove:
                // A null or missing id means removal by matching text, and then "match" must be
                // present.
                reply = printed(local_.removeReplacements(param("id").isNull()
                                                              ? RuleChoice(RulesMatching{*param("match").stringValue()})
                                                              : RuleChoice(uuid("id"))));
                break;
            case IPCCommand::vocabList: reply = printed(local_.vocabulary()); break;
            case IPCCommand::vocabAdd: {
                std::vector<std::string> terms;
                // Held in a variable because param returns a temporary; a loop directly over a
                // reference into it could outlive what it refers to.
                auto list = param("terms").arrayValue().value();
                for (const auto& term : list) terms.push_back(*term.stringValue());
                reply = printed(local_.addVocabularyTerms(terms));
                break;
            }
            case IPCCommand::vocabRemove:
                reply = printed(local_.removeVocabularyTerm(*param("term").stringValue()));
                break;
            // Other commands get a failure reply, so the client hears back instead of waiting for
            // its time-out.
            default: return IPCResponse::failure(request.id, "unknown_command", "Not a dictionary command.");
        }
        return IPCResponse::success(request.id, reply);
    }

    std::mutex mutex_;
    LocalDictionary local_;
    std::optional<IPCResponse> scripted_;
    // Declared last on purpose: members are built in order of declaration and destroyed in
    // reverse, so the mutex, the dictionary and the script exist for as long as the server can
    // call answer.
    IPCSocketServer server_;
};

class DictionaryAccessTest : public ::testing::Test {
protected:
    // The order of these members matters: the runner takes the home path and both streams, the
    // socket path lies in the home, and the application needs the socket. No server is started
    // here; a test that wants one creates it.
    test::TempHome home;
    std::ostringstream out, err;
    CLIRunner runner{{{"HOME", home.path().string()}}, out, err};
    std::filesystem::path socket = home.path() / "ipc.sock";
    ApplicationDictionary application{ApplicationChannel({.socket = socket, .timeout = 5s})};
};

TEST_F(DictionaryAccessTest, WhatTheApplicationAnswersReadsBackIntoTheSameRecords) {
    // The runner's HOME is the temporary folder, which keeps the store away from the dictionary of
    // whoever runs the tests.
    StoreBehindASocket app(runner.makeOfflineDictionaryStore(), socket);
    // Prints the records read back and compares them with the reply they came from, so a member
    // lost or altered in reading shows up as a difference. The assertion leaves just this lambda;
    // the test goes on after it.
    auto same = [](const auto& answer) {
        ASSERT_TRUE(answer.applicationReply);
        EXPECT_EQ(printed(recordsOnly(answer)), *answer.applicationReply) << answer.applicationReply->toJSON();
    };

    ReplacementProposal proposal{.match = "teh", .replacement = "the", .reason = "typo", .source = "agent:x"};
    auto proposed = application.proposeReplacement(proposal);
    EXPECT_EQ(proposed.value.status, "pending");
    EXPECT_FALSE(proposed.value.outcome);  // the application's answer names only its status
    // A second suggestion, so that approving one by id leaves another for the approval of all.
    application.proposeReplacement({.match = "gonna", .replacement = "going to", .source = "cli"});

    same(application.listReplacements({.pendingOnly = true}));
    same(application.vocabulary());
    auto pending = application.listReplacements({});
    same(pending);
    ASSERT_EQ(pending.value.pendingSuggestions.size(), 2u);
    EXPECT_EQ(pending.value.pendingSuggestions[0].reason, "typo");

    // The first pending one is "teh", as its reason shows. "gonna" stays pending until the next
    // approval, after which two replacements are listed.
    auto approved = application.approveSuggestions(pending.value.pendingSuggestions[0].id);
    same(approved);
    ASSERT_EQ(approved.value.approved.size(), 1u);
    EXPECT_EQ(approved.value.approved[0].provenance->approvedBy, "user");
    same(application.approveSuggestions(AllSuggestions{}));
    auto listed = application.listReplacements({});
    same(listed);
    EXPECT_EQ(listed.value.replacements->size(), 2u);

    auto added = application.addVocabularyTerms({"Kubernetes", "the"});
    same(added);
    // Two terms were sent and one is reported as added, so the answer must tell the added terms
    // from the requested ones.
    EXPECT_EQ(added.value.added, std::vector<std::string>{"Kubernetes"});
    // Removes the term added as "Kubernetes" under another case; the next line does the same for a
    // term that was not there, whose answer must read back as well.
    same(application.removeVocabularyTerm("kubernetes"));
    same(application.removeVocabularyTerm("absent"));
    same(application.vocabulary());

    same(application.removeReplacements(listed.value.replacements->at(0).id));
    // Finds the rule for "gonna" despite the capitals. That one rule is still removed here shows
    // that the removal by id before it took the other one.
    auto removed = application.removeReplacements(RulesMatching{"GONNA"});
    same(removed);
    EXPECT_EQ(removed.value.removed.size(), 1u);
    // With both rules gone, the empty listing must agree too.
    same(application.listReplacements({}));
}

TEST_F(DictionaryAccessTest, ElementsThatAreNoRecordsAreLeftOutAndOddMembersReadAsAbsent) {
    StoreBehindASocket app(runner.makeOfflineDictionaryStore(), socket);
    Json rule{{"id", kId}, {"match", "teh"}, {"replacement", "the"}, {"isEnabled", true}, {"preserveCase", false}};
    // One reply serves every operation below, each reading its own members. Of the four
    // replacements just the first is complete: the others are a number, an object without a
    // replacement text and an empty object. The remaining members mix good and bad elements or
    // have the wrong type altogether.
    Json reply{{"replacements", {rule, 7, {{"id", "I"}, {"match", "m"}}, Json::object()}},
               {"pendingSuggestions", {"x", {{"match", "a"}, {"replacement", "b"}}}},
               {"approved", {rule, rule, 3}},
               {"removed", "all of them"},
               {"vocabulary", {"a", 1, nullptr, "b"}},
               {"added", {"a", false}},
               {"totalCount", -1},
               {"status", 5}};
    app.script(IPCResponse::success("", JSONValue::fromJSON(reply)));

    auto listing = application.listReplacements({});
    ASSERT_EQ(listing.value.replacements->size(), 1u);
    EXPECT_EQ(listing.value.replacements->at(0).id.string(), kId);
    ASSERT_EQ(listing.value.pendingSuggestions.size(), 1u);  // a suggestion needs only its two texts
    EXPECT_EQ(listing.value.pendingSuggestions[0].match, "a");
    // The reply does contain replacements, but a listing of pending suggestions alone must leave
    // them unset, not empty.
    EXPECT_FALSE(application.listReplacements({.pendingOnly = true}).value.replacements);
    // The same rule appears twice and both copies are kept; the number after them is dropped.
    EXPECT_EQ(application.approveSuggestions(AllSuggestions{}).value.approved.size(), 2u);
    // Here "removed" should be a list but is text, which reads as no removed rules; for a
    // vocabulary term further down the same text reads as absent.
    EXPECT_TRUE(application.removeReplacements(RulesMatching{"x"}).value.removed.empty());
    EXPECT_EQ(application.vocabulary().value.vocabulary, (std::vector<std::string>{"a", "b"}));
    auto added = application.addVocabularyTerms({"a"});
    EXPECT_EQ(added.value.added, std::vector<std::string>{"a"});
    // A negative count is treated as no count, not as zero.
    EXPECT_FALSE(added.value.totalCount);
    auto removal = application.removeVocabularyTerm("t");
    // The reply names no term, so this one comes from the call itself.
    EXPECT_EQ(removal.value.term, "t");
    EXPECT_FALSE(removal.value.removed);
    // The status in the reply is a number, so the fallback text "proposed" is used.
    EXPECT_EQ(application.proposeReplacement({.match = "a", .replacement = "b", .source = "cli"}).value.status,
              "proposed");
    // The reply itself is kept whole for --json.
    EXPECT_EQ(listing.applicationReply->toJSON(), reply);
}

/// Every operation of the interface, for the failures that end them all alike.
const std::vector<std::pair<const char*, std::function<void(DictionaryAccess&)>>> everyOperation = {
    {"list", [](DictionaryAccess& d) { d.listReplacements({}); }},
    {"propose", [](DictionaryAccess& d) { d.proposeReplacement({.match = "ab", .replacement = "cd", .source = "x"}); }},
    {"approve", [](DictionaryAccess& d) { d.approveSuggestions(AllSuggestions{}); }},
    {"remove", [](DictionaryAccess& d) { d.removeReplacements(RulesMatching{"x"}); }},
    {"vocabulary", [](DictionaryAccess& d) { d.vocabulary(); }},
    {"add", [](DictionaryAccess& d) { d.addVocabularyTerms({"t"}); }},
    {"remove term", [](DictionaryAccess& d) { d.removeVocabularyTerm("t"); }},
};

TEST_F(DictionaryAccessTest, NoApplicationAndItsRefusals) {
    // Runs before any server exists, so nothing listens at the socket path. Each operation must
    // throw, and the message must name that path; an exception of another type would leave the
    // loop and fail the test.
    for (const auto& [name, operation] : everyOperation) {
        SCOPED_TRACE(name);
        try {
            operation(application);
            ADD_FAILURE() << "answered";
        } catch (const ApplicationNotRunningError& error) {
            EXPECT_EQ(error.code, "app_not_running");
            EXPECT_NE(error.message.find(socket.string()), std::string::npos);
        }
    }

    // The same application object that just failed now reaches the server, so an earlier failure
    // does not stick to it.
    StoreBehindASocket app(runner.makeOfflineDictionaryStore(), socket);
    // The first refusal brings its own code and message, which must come through unchanged. The
    // second is a failure with neither, for which the general code and text are expected.
    for (const auto& [response, code, message] : std::vector<std::tuple<IPCResponse, std::string, std::string>>{
             {IPCResponse::failure("", "busy", "Try later."), "busy", "Try later."},
             {IPCResponse("", false), "ipc_command_failed", "IPC command failed."}}) {
        // Stays in force for all operations of the inner loop, since the script is copied and not
        // used up.
        app.script(response);
        for (const auto& [name, operation] : everyOperation) {
            SCOPED_TRACE(name);
            try {
                operation(application);
                ADD_FAILURE() << "answered";
            } catch (const CLIOptionError& error) {
                EXPECT_EQ(error.code, code);
                EXPECT_EQ(error.message, message);
            }
        }
    }
}

TEST_F(DictionaryAccessTest, AnUnreadableFileIsReportedByTheReadingsOfTheLocalDictionary) {
    // Made first to learn where the dictionary file lies. The one under test is built from a
    // second store, created after the file has been spoiled.
    auto store = runner.makeOfflineDictionaryStore();
    test::writeFile(store->fileURL(), "{ not json");
    LocalDictionary local({.store = runner.makeOfflineDictionaryStore(),
                           .proposalPolicy = [] { return AgentProposalPolicy::autoApply; }});
    EXPECT_THROW(local.listReplacements({}), DictionaryStoreError);
    EXPECT_THROW(local.vocabulary(), DictionaryStoreError);
    // Adding has to read the existing terms first, so it must fail in the same way as the two
    // readings.
    EXPECT_THROW(local.addVocabularyTerms({"t"}), DictionaryStoreError);
    // The failed addition must leave the file as it was: writing a fresh dictionary over it would
    // destroy content that a user might still repair by hand.
    EXPECT_EQ(test::readFile(store->fileURL()), "{ not json");
}

}  // namespace
}  // namespace sayloom
