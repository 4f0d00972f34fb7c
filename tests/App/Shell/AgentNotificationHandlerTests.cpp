// The rule-proposal notifications: what they show and carry, and what each
// answer does to a real dictionary file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Settings/PendingRuleSuggestion.hpp"
#include "Shell/AgentNotificationHandler.hpp"
#include "Support/AppInformation.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

using AgentNotes = AgentNotificationHandler;

/// Keeps what the handler registered and posted.
class NotificationRecorder : public platform::UserNotificationCenter {
public:
    // A new registration replaces the earlier list, whereas add() appends, so posts can be counted
    // and compared in order.
    void setNotificationCategories(std::vector<platform::NotificationCategory> list) override {
        categories = std::move(list);
    }
    void add(const std::string& identifier, const platform::NotificationContent& content) override {
        posted.emplace_back(identifier, content);
    }
    // The handler is dropped on purpose: the tests pass each answer to perform() themselves, so no
    // response has to be delivered through the centre.
    void setResponseHandler(std::function<void(const platform::NotificationResponse&)>) override {}

    std::vector<platform::NotificationCategory> categories;
    std::vector<std::pair<std::string, platform::NotificationContent>> posted;
};

// Each test gets a dictionary of its own in a fresh home. The functions under test are static and
// receive the centre and the store as arguments, so all state a test can change is here, apart
// from the process-wide application information.
class AgentNotificationHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::MainQueue::adoptCurrentThread();
        // Without installed information post() and registerNotificationCategories() do nothing, as
        // the end of the first test shows, so each test has to start with the compiled values in
        // place.
        AppInformation::install(AppInformation::compiledValues());
        store = DictionaryStore::create({.directory = home.path() / "config"});
    }
    // The information belongs to the process and not to the fixture, so it is cleared for whatever
    // test runs next.
    void TearDown() override { AppInformation::install(std::nullopt); }

    // Declared before the store and so destroyed after it: the folder outlasts the object that
    // writes into it.
    test::TempHome home;
    std::shared_ptr<DictionaryStore> store;
    NotificationRecorder center;
};

TEST_F(AgentNotificationHandlerTest, PostsTitleBodyCategoryAndUserInfo) {
    auto queued = store->proposeReplacement("clod code", "Claude Code", {.source = "agent:claude-code"});
    // The policy applies this rule at once while the one above waits for an answer. The two
    // outcomes lead to the two notification categories checked below.
    auto applied = store->proposeReplacement("jason", "JSON", {.policy = AgentProposalPolicy::autoApply});
    AgentNotes::post(center, queued);
    // Posted a second time on purpose, to compare the identifiers of two notifications about one
    // proposal.
    AgentNotes::post(center, queued);
    AgentNotes::post(center, applied);
    // A fatal check, because the entries are indexed below.
    ASSERT_EQ(center.posted.size(), 3u);

    const auto& [firstID, first] = center.posted[0];
    EXPECT_EQ(first.title, "Sayloom · Claude Code suggested a fix");
    EXPECT_EQ(first.body, "\"clod code\" \u2192 \"Claude Code\"");
    EXPECT_EQ(first.categoryIdentifier, "SAYLOOM_RULE_PROPOSAL");
    const auto& suggestion = *queued.queuedPending();
    EXPECT_EQ(first.userInfo, (Json{{"ruleID", suggestion.id.string()},
                                    {"match", "clod code"},
                                    {"replacement", "Claude Code"},
                                    {"source", suggestion.source}}));
    EXPECT_TRUE(firstID.starts_with("sl-proposal-"));
    // The prefix has 12 characters, so the whole identifier has 48. The varying part keeps a
    // repeated post from reusing the identifier of the first.
    EXPECT_EQ(firstID.size(), std::string("sl-proposal-").size() + 36);
    EXPECT_NE(firstID, center.posted[1].first);  // the same proposal twice: two identifiers

    const auto& third = center.posted[2].second;
    EXPECT_EQ(third.categoryIdentifier, "SAYLOOM_RULE_AUTO_ADDED");
    EXPECT_TRUE(third.title.starts_with("Sayloom · Rule added by ")) << third.title;

    // A rule without provenance is announced as the agent's.
    Replacement bare{.id = platform::Uuid::random(), .match = "a b", .replacement = "c", .provenance = std::nullopt};
    // The outcome is built straight from a rule, which needs neither store nor centre. The missing
    // provenance must yield "agent" both in the title and in the payload.
    auto content = AgentNotes::content(ProposalOutcome{bare});
    EXPECT_EQ(content.title, "Sayloom · Rule added by " + PendingRuleSuggestion::displayName("agent"));
    EXPECT_EQ(content.userInfo["source"], "agent");

    // A program without a bundle identifier posts and registers nothing.
    AppInformation::install(std::nullopt);
    // Three notifications were posted before the information was removed, so the count has to stay
    // at 3; no categories were registered earlier in this test, so that list has to stay empty.
    AgentNotes::post(center, queued);
    AgentNotes::registerNotificationCategories(center);
    EXPECT_EQ(center.posted.size(), 3u);
    EXPECT_TRUE(center.categories.empty());
}

TEST_F(AgentNotificationHandlerTest, RegistersTwoCategoriesWithTheirActions) {
    // The order of categories and actions is checked along with their names. The action
    // identifiers are the strings perform() is given in the last test, and the category
    // identifiers are those the posted notifications carry, so a change to one has to be made in
    // each place.
    AgentNotes::registerNotificationCategories(center);
    ASSERT_EQ(center.categories.size(), 2u);
    EXPECT_EQ(center.categories[0].identifier, "SAYLOOM_RULE_PROPOSAL");
    ASSERT_EQ(center.categories[0].actions.size(), 2u);
    EXPECT_EQ(center.categories[0].actions[0].identifier, "APPROVE_RULE");
    EXPECT_EQ(center.categories[0].actions[1].identifier, "DISMISS_RULE");
    EXPECT_EQ(center.categories[1].identifier, "SAYLOOM_RULE_AUTO_ADDED");
    ASSERT_EQ(center.categories[1].actions.size(), 1u);
    EXPECT_EQ(center.categories[1].actions[0].identifier, "UNDO_RULE");
    for (const auto& category : center.categories)
        for (const auto& action : category.actions) EXPECT_FALSE(action.title.empty());
}

TEST_F(AgentNotificationHandlerTest, ExtractPayloadTakesOnlyStringsAndUUIDText) {
    const std::string id = "6F1C1C8E-0D7A-4B8B-9C3E-2B8F4D7A1E55";
    // A field of the wrong type or with unusable text is left empty and does not spoil the call:
    // the number 3 gives no match, null no replacement, "not a uuid" no id. A payload that is no
    // object at all gives an empty result.
    const std::vector<std::pair<Json, AgentNotes::RulePayload>> rows{
        {Json{{"ruleID", id}, {"match", "m"}, {"replacement", "r"}, {"source", "s"}},
         {platform::Uuid::parse(id), "m", "r", "s"}},
        {Json{{"ruleID", "not a uuid"}, {"match", 3}, {"replacement", nullptr}}, {}},
        {Json{{"ruleID", 12}, {"source", Json::array({"s"})}}, {}},
        {Json::array(), {}},
    };
    for (const auto& [info, expected] : rows) EXPECT_EQ(AgentNotes::extractPayload(info), expected) << info.dump();
}

TEST_F(AgentNotificationHandlerTest, AnswersChangeOnlyWhatTheyName) {
    // Two proposals wait for an answer, and two rules are already in force whose matches differ
    // only in case. The pair is there for the undo steps, where removing one must not take the
    // other along.
    auto pending = *store->proposeReplacement("recieve", "receive").queuedPending();
    auto other = *store->proposeReplacement("seperate", "separate").queuedPending();
    auto first = store->addManualReplacement("teh", "the");
    auto twin = store->addManualReplacement("TEH", "the");
    // Reads the file anew at each call, so equal results mean that not a byte on disk changed.
    auto bytes = [&] { return test::readFile(store->fileURL()); };

    // A click, or an approval without a usable id, changes nothing.
    const auto before = bytes();
    // The payload's fields are rule id, match, replacement and source. The id is valid here; it is
    // the action name that asks for nothing.
    AgentNotes::perform("default", {pending.id, "recieve", "receive", "agent"}, nullptr, *store);
    // The match names a waiting proposal, but an approval goes by id alone and does not search by
    // text.
    AgentNotes::perform("APPROVE_RULE", {std::nullopt, "recieve", "receive", "agent"}, nullptr, *store);
    AgentNotes::perform("DISMISS_RULE", {}, nullptr, *store);
    EXPECT_EQ(bytes(), before);

    // Without the settings store the answer goes straight to the dictionary.
    AgentNotes::perform("APPROVE_RULE", {pending.id, {}, {}, {}}, nullptr, *store);
    // A dismissed proposal leaves the waiting list without becoming a rule, so the store holds the
    // two manual rules and the approved one: three.
    AgentNotes::perform("DISMISS_RULE", {other.id, {}, {}, {}}, nullptr, *store);
    EXPECT_TRUE(store->pendingSuggestions().empty());
    ASSERT_EQ(store->replacements().size(), 3u);
    // The approved rule stands after the two manual ones, hence index 2.
    EXPECT_EQ(store->replacements()[2].provenance->approvedBy, "user");

    // Approving again (already approved elsewhere) is dropped silently.
    const auto approved = bytes();
    AgentNotes::perform("APPROVE_RULE", {pending.id, {}, {}, {}}, nullptr, *store);
    EXPECT_EQ(bytes(), approved);

    // Undo by id removes that rule only, even when another shares its match;
    // once it is gone nothing falls back to the match.
    AgentNotes::perform("UNDO_RULE", {first.id, "teh", "the", {}}, nullptr, *store);
    // The repeated undo finds no rule with this id. Falling back to the text "teh" would take the
    // twin "TEH" as well and leave one rule instead of two.
    AgentNotes::perform("UNDO_RULE", {first.id, "teh", "the", {}}, nullptr, *store);
    ASSERT_EQ(store->replacements().size(), 2u);
    EXPECT_EQ(store->replacements()[0].id, twin.id);
    // Without an id, every rule with the match.
    AgentNotes::perform("UNDO_RULE", {std::nullopt, " teh ", {}, {}}, nullptr, *store);
    ASSERT_EQ(store->replacements().size(), 1u);
    EXPECT_EQ(store->replacements()[0].match, "recieve");
}

}  // namespace
}  // namespace sayloom
