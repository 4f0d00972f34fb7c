/*
 * Drives the dictionary store's change operations: proposing, approving and dismissing
 * suggestions, editing rules and editing the vocabulary. Tests that need a store take it from a
 * Fixture, make a change, then check the returned value against what the store holds. Where a call
 * must be refused without effect, the file's bytes are compared before and after, and a Recorder
 * counts the notifications. States that the operations themselves would not produce are written
 * straight into the file, and the store's next operation has to work from them.
 */
#include <gtest/gtest.h>

#include <optional>

#include "Dictionary/DictionaryStore.hpp"
#include "StoreTestSupport.hpp"

using namespace sayloom;
using namespace sayloom::testing_store;

namespace {

// Gives the message of a store error for comparison as a whole. An operation that throws nothing
// yields a marker that equals no expected message, so a missing refusal shows up as a mismatch.
// Exceptions of another type pass through and fail the test.
std::string errorOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const DictionaryStoreError& e) {
        return e.what();
    }
    return "<no error>";
}

// Like errorOf, but gives the stable code of the rule that was broken. A store error without a
// sanitization error, such as an unknown id, gets its own marker, so it can't be mistaken for
// success.
std::string codeOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const DictionaryStoreError& e) {
        return e.sanitizationError() ? e.sanitizationError()->code() : "<not a sanitization error>";
    }
    return "<no error>";
}

}  // namespace

// Outer blanks go first, and nothing left means "agent:unknown". The plain names are compared with
// their letter case: "user" stays as it is, while "User" counts as an agent's name and becomes
// "agent:User". A source that already carries a prefix, as in "mcp:tool", doesn't get a second
// one.
TEST(DictionaryStoreChanges, NormalizesAgentSources) {
    struct Case {
        const char* given;
        const char* expected;
    } cases[] = {{"", "agent:unknown"},
                 {"  \t ", "agent:unknown"},
                 {"history", "history"},
                 {"manual", "manual"},
                 {"user", "user"},
                 {"User", "agent:User"},
                 {" claude ", "agent:claude"},
                 {"agent:codex", "agent:codex"},
                 {" mcp:tool ", "mcp:tool"}};
    for (const auto& c : cases) EXPECT_EQ(DictionaryStore::normalizeAgentSource(c.given), c.expected) << c.given;
}

// The raw value must be spelled exactly, while the command line form forgives outer blanks, letter
// case and the short "auto". Unknown or empty input gives no policy rather than a default, which
// leaves the choice to the caller.
TEST(DictionaryStoreChanges, ProposalPolicies) {
    EXPECT_EQ(agentProposalPolicyFromRawValue("auto-apply"), AgentProposalPolicy::autoApply);
    EXPECT_EQ(agentProposalPolicyFromRawValue("Auto-Apply"), std::nullopt);
    struct Case {
        const char* value;
        std::optional<AgentProposalPolicy> expected;
    } cases[] = {{" ASK\n", AgentProposalPolicy::ask},
                 {"auto", AgentProposalPolicy::autoApply},
                 {"AutoApply", AgentProposalPolicy::autoApply},
                 {"auto-apply", AgentProposalPolicy::autoApply},
                 {"always", std::nullopt},
                 {"", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(agentProposalPolicyFromCLIValue(c.value), c.expected) << c.value;
}

TEST(DictionaryStoreChanges, ProposingQueuesOrAppliesAndRefusesDuplicates) {
    Fixture f;
    auto store = f.makeStore();
    Recorder recorder(*store);

    // With no policy given the proposal is queued, and a queued one adds nothing to the vocabulary
    // until it is approved.
    auto queued = store->proposeReplacement("  jay son ", " JSON ", {.reason = "   ", .preserveCase = true});
    ASSERT_TRUE(queued.queuedPending());
    EXPECT_EQ(queued.queuedPending()->match, "jay son");
    EXPECT_EQ(queued.queuedPending()->replacement, "JSON");
    EXPECT_EQ(queued.queuedPending()->source, "agent:unknown");
    EXPECT_FALSE(queued.queuedPending()->reason);  // blanks only count as none
    EXPECT_TRUE(store->vocabulary().empty());

    auto applied = store->proposeReplacement(
        "kube", "Kubernetes", {.reason = " infra ", .source = "claude", .policy = AgentProposalPolicy::autoApply});
    ASSERT_TRUE(applied.appliedImmediately());
    const auto& rule = *applied.appliedImmediately();
    EXPECT_TRUE(rule.isEnabled);
    EXPECT_EQ(rule.provenance->approvedBy, "auto-apply");
    EXPECT_EQ(rule.provenance->source, "agent:claude");
    EXPECT_EQ(rule.provenance->reason, "infra");
    EXPECT_EQ(store->vocabulary(), std::vector<std::string>{"Kubernetes"});
    // A second auto-applied rule whose replacement the vocabulary holds in another case adds no term.
    store->proposeReplacement("k eight s", "kubernetes",
                              {.source = "claude", .policy = AgentProposalPolicy::autoApply});
    EXPECT_EQ(store->vocabulary(), std::vector<std::string>{"Kubernetes"});
    // One notification for each change so far: one queued proposal and two applied ones. The
    // manual rule below makes it 4, and the three refusals after it must not raise it.
    EXPECT_EQ(recorder.count(), 3);

    // A disabled rule still blocks its match; a pending suggestion blocks with its own code.
    store->addManualReplacement("off rule", "x", {.isEnabled = false});
    // Read after the manual rule is stored, so that the later comparison covers the refused
    // proposals alone.
    auto bytesBefore = test::readFile(f.file());
    EXPECT_EQ(codeOf([&] { store->proposeReplacement(" OFF RULE ", "y", {.source = "a"}); }), "duplicate_replacement");
    // Clashes with "jay son", still waiting from the first proposal, although the letter case
    // differs.
    EXPECT_EQ(codeOf([&] { store->proposeReplacement("Jay Son", "y", {.source = "a"}); }),
              "duplicate_pending_suggestion");
    EXPECT_EQ(errorOf([&] { store->proposeReplacement("the", "y", {.source = "a"}); }),
              "Match 'the' is a blocked stopword or dangerous CLI verb.");
    EXPECT_EQ(test::readFile(f.file()), bytesBefore);
    EXPECT_EQ(recorder.count(), 4);
}

TEST(DictionaryStoreChanges, AProposalsSourceAndReasonHoldNoControlOrFormatCharacters) {
    Fixture f;
    auto store = f.makeStore();
    const auto before = test::readFile(f.file());
    struct Row {
        std::string source;
        std::optional<std::string> reason;
        std::string message;
    };
    // A newline at the end of a reason is refused, not trimmed away, whereas the outer spaces of
    // the accepted reason at the end of the test are dropped.
    const std::vector<Row> rows{
        // Hides what follows on a terminal.
        {"agent\x1b[8m", std::nullopt, "Disallowed characters in source: control character U+001B."},
        {"a\tb", std::nullopt, "Disallowed characters in source: control character U+0009."},
        {"agent\xC2\x9B", std::nullopt, "Disallowed characters in source: control character U+009B."},
        {"claude", "typo\n", "Disallowed characters in reason: newline."},
        {"claude", "zero\u200Bwidth", "Disallowed characters in reason: format character U+200B."},
        {"claude", "\u202Egnirts", "Disallowed characters in reason: BiDi override U+202E."},
        {"tag\U000E0041", std::nullopt, "Disallowed characters in source: Unicode tag character U+E0041."},
        {"soft\u00ADhyphen", std::nullopt, "Disallowed characters in source: format character U+00AD."},
    };
    for (const auto& row : rows) {
        // Both policies are tried because a bad source or reason must be stopped whether the
        // proposal would wait for approval or become a rule at once.
        for (auto policy : {AgentProposalPolicy::ask, AgentProposalPolicy::autoApply}) {
            try {
                // The match is the same in every round and again in the accepted proposal below.
                // Had a refused proposal been stored, the next one would fail as a duplicate
                // instead of with the expected code.
                store->proposeReplacement("teh", "the", {.reason = row.reason, .source = row.source, .policy = policy});
                ADD_FAILURE() << row.message;
            } catch (const DictionaryStoreError& e) {
                EXPECT_EQ(e.kind(), DictionaryStoreError::Kind::sanitizationFailed);
                ASSERT_TRUE(e.sanitizationError());
                EXPECT_EQ(e.sanitizationError()->code(), "disallowed_characters");
                EXPECT_EQ(e.description(), row.message);
            }
        }
    }
    EXPECT_EQ(test::readFile(f.file()), before);
    // Letters of any script and plain spaces stay welcome.
    auto queued = store->proposeReplacement("teh", "the", {.reason = " Zoë's typo ", .source = "código"});
    EXPECT_EQ(queued.queuedPending()->source, "agent:código");
    EXPECT_EQ(queued.queuedPending()->reason, "Zoë's typo");
}

TEST(DictionaryStoreChanges, ApprovingPromotesIntoAnExistingRule) {
    Fixture f;
    auto store = f.makeStore();
    auto disabled = store->addManualReplacement("Gee Pee Tee", "gpt", {.isEnabled = false});
    // Copied out, since the result it comes from ends with this statement and the id is needed
    // further down.
    auto s = *store->proposeReplacement("Unrelated", "x", {.source = "a"}).queuedPending();
    // Proposals for an existing rule's match are refused, so a file edited by the
    // other program stands in for a suggestion that clashes with a rule.
    auto document = store->document();
    document.pendingSuggestions.push_back(
        PendingSuggestion{Uuid::random(), "gee pee tee ", "GPT", true, "agent:x", std::string("why"), Date{5}});
    // Changes the file behind the open store. The approval below can find the suggestion only if
    // the store reads the file again before it changes anything.
    test::writeFile(f.file(), document.encoded() + "\n");

    auto id = DictionaryDocument::decode(test::readFile(f.file())).pendingSuggestions.back().id;
    auto promoted = store->approveSuggestion(id, "user");
    // The existing rule keeps its id and the spelling of its match. Replacement, case setting and
    // provenance come from the suggestion, and the rule is switched on even though it was disabled
    // before.
    EXPECT_EQ(promoted.id, disabled.id);
    EXPECT_EQ(promoted.match, "Gee Pee Tee");
    EXPECT_EQ(promoted.replacement, "GPT");
    EXPECT_TRUE(promoted.preserveCase);
    EXPECT_TRUE(promoted.isEnabled);
    EXPECT_EQ(promoted.provenance->source, "agent:x");
    EXPECT_EQ(promoted.provenance->reason, "why");
    EXPECT_EQ(promoted.provenance->approvedBy, "user");
    EXPECT_EQ(store->replacements().size(), 1u);
    // The term comes from the approval; adding the manual rule with "gpt" had put nothing in the
    // vocabulary.
    EXPECT_EQ(store->vocabulary(), std::vector<std::string>{"GPT"});

    // No rule has this match, so a new one is made, with an id of its own instead of the
    // suggestion's.
    auto fresh = store->approveSuggestion(s.id, "user");
    EXPECT_NE(fresh.id, s.id);
    EXPECT_EQ(store->replacements().size(), 2u);
    EXPECT_TRUE(store->pendingSuggestions().empty());

    auto missing = Uuid::random();
    auto expected = "Pending suggestion '" + missing.string() + "' was not found.";
    EXPECT_EQ(errorOf([&] { store->approveSuggestion(missing, "user"); }), expected);
    EXPECT_EQ(errorOf([&] { store->dismissSuggestion(missing); }), expected);
}

TEST(DictionaryStoreChanges, ApproveAllFoldsSameMatchesIntoOneRule) {
    Fixture f;
    auto store = f.makeStore();
    auto document = store->document();
    document.pendingSuggestions = {
        PendingSuggestion{Uuid::random(), "post gres", "Postgres", false, "agent:a", {}, Date{1}},
        PendingSuggestion{Uuid::random(), "Post Gres", "PostgreSQL", false, "agent:b", {}, Date{2}},
    };
    test::writeFile(f.file(), document.encoded());
    auto rules = store->approveAllSuggestions("user");
    // There is one result for each suggestion, not for each rule. The first creates the rule with
    // "Postgres", the second finds it by its match in another letter case and changes it to
    // "PostgreSQL". Each result shows the rule as it stood at that step, so the ids agree while
    // the replacements differ.
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].id, rules[1].id);
    EXPECT_EQ(rules[0].replacement, "Postgres");
    EXPECT_EQ(rules[1].replacement, "PostgreSQL");
    ASSERT_EQ(store->replacements().size(), 1u);
    EXPECT_EQ(store->replacements()[0].replacement, "PostgreSQL");
    // Both terms stay, because they differ in more than letter case.
    EXPECT_EQ(store->vocabulary(), (std::vector<std::string>{"Postgres", "PostgreSQL"}));
    // An empty queue still writes and notifies.
    Recorder recorder(*store);
    EXPECT_TRUE(store->approveAllSuggestions("user").empty());
    store->dismissAllSuggestions();
    EXPECT_EQ(recorder.count(), 2);
}

TEST(DictionaryStoreChanges, ManualRulesUpdatesAndRemovals) {
    Fixture f;
    auto store = f.makeStore();
    EXPECT_EQ(errorOf([&] { store->addManualReplacement(" \t ", "x"); }), "Replacement match text cannot be empty.");
    auto a = store->addManualReplacement(
        "  teh ", " the ", {.preserveCase = true, .source = "window", .reason = "", .addToVocabulary = true});
    // The match is trimmed but the replacement keeps its outer spaces, which may be meant for the
    // output; the vocabulary term made from it is trimmed to "the". Unlike a proposal, a manual
    // rule keeps its source without an "agent:" prefix and an empty reason as an empty string.
    EXPECT_EQ(a.match, "teh");
    EXPECT_EQ(a.replacement, " the ");
    EXPECT_EQ(a.provenance->source, "window");
    EXPECT_EQ(a.provenance->reason, "");
    EXPECT_EQ(store->vocabulary(), std::vector<std::string>{"the"});
    auto b = store->addManualReplacement("TEH", "THE");  // no duplicate check
    auto c = store->addManualReplacement("other", "o");

    auto changed = c;
    changed.replacement = "changed";
    store->updateReplacement(changed);
    // Rules stay in the order they were added, so the third is the one changed. The update finds
    // its rule by id, which is why the stranger with a random id is refused.
    EXPECT_EQ(store->replacements()[2].replacement, "changed");
    auto stranger = Replacement{Uuid::random(), "x", "y", false, true, {}};
    EXPECT_EQ(errorOf([&] { store->updateReplacement(stranger); }),
              "Replacement '" + stranger.id.string() + "' was not found.");

    // Removing by text takes every rule whose match is equal apart from outer blanks and letter
    // case, here both "teh" and "TEH", and returns them in stored order.
    auto removed = store->removeReplacements("  Teh ");
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0].id, a.id);
    EXPECT_EQ(removed[1].id, b.id);
    // The message quotes the text as it was given, blanks included. Blank text is a separate error
    // and not a search that finds nothing.
    EXPECT_EQ(errorOf([&] { store->removeReplacements(" nothing "); }), "Replacement ' nothing ' was not found.");
    EXPECT_EQ(errorOf([&] { store->removeReplacements("  "); }), "Replacement match text cannot be empty.");
    // Returns the rule as stored, with the updated replacement, not as the local copy has it.
    EXPECT_EQ(store->removeReplacement(c.id).replacement, "changed");
    EXPECT_EQ(errorOf([&] { store->removeReplacement(c.id); }), "Replacement '" + c.id.string() + "' was not found.");
}

TEST(DictionaryStoreChanges, VocabularyOperations) {
    Fixture f;
    auto store = f.makeStore();
    Recorder recorder(*store);
    // Returns the terms really added, trimmed: "A" is left out because "a" came before it.
    EXPECT_EQ(store->addVocabularyTerms({"a", "A", " b "}), (std::vector<std::string>{"a", "b"}));
    auto before = test::readFile(f.file());
    // One bad term refuses the whole call, so the valid "ok" is not stored either.
    EXPECT_EQ(codeOf([&] { store->addVocabularyTerms({"ok", "two\nlines"}); }), "disallowed_characters");
    EXPECT_EQ(codeOf([&] { store->addVocabularyTerms({"trailing\n"}); }), "disallowed_characters");
    EXPECT_EQ(test::readFile(f.file()), before);

    store->setVocabulary({" Foo ", "FOO", "", "foo", "Bar"});
    EXPECT_EQ(store->vocabulary(), (std::vector<std::string>{"Foo", "Bar"}));
    // Replaces the whole list, and the first spelling in the new one wins. The "Foo" held until
    // now has no say, so "foo" stays.
    store->setVocabulary({"foo", "Foo"});
    EXPECT_EQ(store->vocabulary(), std::vector<std::string>{"foo"});

    int writes = recorder.count();
    EXPECT_TRUE(store->removeVocabularyTerm(" FOO "));  // falls back to any letter case
    EXPECT_FALSE(store->removeVocabularyTerm("bar"));   // not found: still written
    EXPECT_FALSE(store->removeVocabularyTerm("   "));   // blank: not even written
    EXPECT_EQ(recorder.count(), writes + 2);

    // An exact match wins over an earlier match in another case.
    store->setVocabulary({"foo"});
    auto document = store->document();
    // Written through the file because setVocabulary would fold these two into one term, as shown
    // above.
    document.vocabulary = {"foo", "Foo"};
    test::writeFile(f.file(), document.encoded());
    EXPECT_TRUE(store->removeVocabularyTerm("Foo"));
    EXPECT_EQ(store->vocabulary(), std::vector<std::string>{"foo"});
}
