/*
 * Runs the operations of a settings store and checks what each one leaves behind in observable
 * values, stored preferences, keychain, log lines, posted notifications and callbacks. The tests
 * usually prepare files, preferences or secrets first, then build the store through the harness,
 * since the store reads its surroundings as it is made. They then put starting values in place
 * with setInitialValue, clear the records they will compare, run one operation and check the
 * results. Several tests share one recorder that puts the calls of different callbacks into a
 * single list, so the order between callbacks is checked too. Work finished on another thread
 * shows up only after the main queue is drained.
 */
#include <sys/stat.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Desktop/LoginItem.hpp"
#include "Localization/SLLocalization.hpp"
#include "PeerRequirement.hpp"
#include "PulseAudioDaemon.hpp"
#include "SettingsStoreTest.hpp"
#include "Skill/SkillTemplate.hpp"

namespace sayloom::test {
namespace {

using Lines = std::vector<std::string>;
using Posts = std::vector<PostedNotification>;

// Posted together with the number of proposals still waiting, so a pair with 1 means that one is
// left after the edit.
const std::string pendingCountChanged = SettingsStore::pendingSuggestionsChanged;

// Each call draws a new random id, so two proposals built from equal arguments are still different
// ones. The fixed reason and preserveCase = true are not arbitrary: the approval test expects to
// find both again in the rule made from the proposal.
PendingRuleSuggestion proposal(std::string match, std::string replacement, std::string source, double at) {
    return {.id = platform::Uuid::random(),
            .match = std::move(match),
            .replacement = std::move(replacement),
            .preserveCase = true,
            .reason = "brand name",
            .source = std::move(source),
            .proposedAt = platform::Date{at}};
}

// Every callback of the dictionary edits, recorded in call order.
struct RecordedCallbacks {
    // One list for all callbacks rather than one per callback, because the tests compare the order
    // in which different callbacks fire, such as a term before its rule.
    std::vector<std::string> calls;

    // The lambdas keep the address of this recorder, so it must not be moved or copied away, and
    // must still exist whenever the store makes one of these calls.
    void install(SettingsStore& s) {
        s.onApprovePendingRule = [this](const PendingRuleSuggestion& p) { calls.push_back("approve " + p.match); };
        s.onDismissPendingRule = [this](const PendingRuleSuggestion& p) { calls.push_back("dismiss " + p.match); };
        s.onApproveAllPendingRules = [this] { calls.push_back("approve all"); };
        s.onDismissAllPendingRules = [this] { calls.push_back("dismiss all"); };
        s.onAddReplacementRule = [this](const Replacement& r) { calls.push_back("add rule " + r.match); };
        s.onRemoveReplacementRule = [this](const Replacement& r) { calls.push_back("remove rule " + r.match); };
        s.onAddVocabularyTerm = [this](const std::string& t) { calls.push_back("add term " + t); };
        s.onRemoveVocabularyTerm = [this](const std::string& t) { calls.push_back("remove term " + t); };
    }
};

class SettingsStoreOperationTest : public SettingsStoreTest {};

// A stored device id is kept if the sound server still lists it. Otherwise the selection falls
// back to system-default, and that fallback is also written to the preferences.
TEST_F(SettingsStoreOperationTest, RefreshingTheMicrophonesDropsASelectedSourceThatIsGone) {
    PulseAudioDaemon daemon({PulseAudioDaemon::pipeSource("mic_b", "Beta", "s16le", 16000, 1),
                             PulseAudioDaemon::pipeSource("mic_a", "alpha", "s16le", 16000, 1)},
                            "mic_a");
    if (!daemon.running()) SAYLOOM_PEER_MISSING() << "PulseAudio cannot run here: " << daemon.failure();
    // The daemon was given mic_b before mic_a, but the list has them the other way round, behind
    // the system-default entry. A plain byte comparison of the names would put "Beta" before
    // "alpha", since capitals sort first.
    const std::vector<AudioInputDevice> listed = {
        {"system-default", "System Default"}, {"mic_a", "alpha"}, {"mic_b", "Beta"}};

    struct Row {
        std::string stored;
        std::string selected;
        Lines lines;
    };
    // In the second row the stored headset is not among the daemon's sources, so building the
    // store logs exactly one change. In the first row mic_b is found and nothing is logged.
    const std::vector<Row> rows = {
        {"mic_b", "mic_b", {}},
        {"usb_headset_unplugged",
         "system-default",
         {"INFO selectedInputDeviceID: Setting changed: selectedInputDeviceID = system-default"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored);
        // A new harness for each row keeps the preferences and log lines of one row out of the
        // next. The preferences must be written before makeStore, because the selection is already
        // checked and corrected by the time the store is returned.
        freshHarness();
        h().devices.reset();  // the sound server's list
        h().writePreferences({{"selectedInputDeviceID", row.stored}});
        auto& store = h().makeStore();
        EXPECT_EQ(store.availableInputDevices.get(), listed);
        EXPECT_EQ(store.selectedInputDeviceID.get(), row.selected);
        EXPECT_EQ(h().logLines("Setting changed"), row.lines);
        // The correction reaches the stored preference as well, so the missing headset does not
        // come back at the next start.
        EXPECT_EQ(h().storedPreferences()["selectedInputDeviceID"], row.selected);

        // Asked again with nothing changed: nothing happens.
        h().clearLog();
        // The selection is valid by now in both rows, so a second refresh must not log a change
        // again.
        store.refreshAudioInputs();
        EXPECT_EQ(store.selectedInputDeviceID.get(), row.selected);
        EXPECT_EQ(h().logLines("Setting changed"), Lines{});
    }
}

// Detection takes the first candidate that exists and is executable, and reports whether one was
// found along with its path, written with a tilde for the home folder.
TEST_F(SettingsStoreOperationTest, TheCommandLineToolIsFoundAtTheFirstExecutableCandidate) {
    // These two places lie outside the test's home folder, so a tool really installed there could
    // be found instead of the files the rows create.
    if (fs::exists("/usr/local/bin/sayloom") || fs::exists("/opt/homebrew/bin/sayloom"))
        GTEST_SKIP() << "a tool is installed on this machine";
    struct Row {
        std::vector<std::pair<std::string, bool>> files;  // under the home folder, executable or not
        bool installed;
        std::string path;
    };
    // With no usable file the path still names ~/.local/bin/sayloom, but installed is false. In
    // the third row sayloom exists without the execute bit and is passed over for sl; in the
    // fourth both can run and sayloom wins by order.
    const std::vector<Row> rows = {
        {{}, false, "~/.local/bin/sayloom"},
        {{{".local/bin/sayloom", false}}, false, "~/.local/bin/sayloom"},
        {{{".local/bin/sayloom", false}, {".local/bin/sl", true}}, true, "~/.local/bin/sl"},
        {{{".local/bin/sayloom", true}, {".local/bin/sl", true}}, true, "~/.local/bin/sayloom"},
    };
    // One store serves all rows, so each detection has to replace the result of the one before:
    // the fourth row must turn ~/.local/bin/sl back into ~/.local/bin/sayloom.
    auto& store = h().makeStore();
    for (const auto& row : rows) {
        // Files of the previous row would change the outcome of this one, so the folder is emptied
        // first. Passing an error code keeps a failed removal from throwing.
        std::error_code ec;
        fs::remove_all(h().home.path() / ".local", ec);
        for (const auto& [file, executable] : row.files) {
            writeFile(h().home.path() / file, "#!/bin/sh\n");
            // owner_all includes the execute bit. The other choice gives read and write only,
            // which makes the file present but not runnable.
            fs::permissions(h().home.path() / file,
                            executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
        }
        store.detectLocalCLI();
        EXPECT_EQ(store.cliInstalled.get(), row.installed) << row.path;
        EXPECT_EQ(store.cliPath.get(), row.path);
    }
    // What detection finds is held in memory only; after all four rows the preferences are still
    // an empty object.
    EXPECT_EQ(h().storedPreferences(), Json::object());
}

// Approval moves one proposal out of the pending list and into the rules, adds its replacement
// text to the vocabulary if missing, and leaves the other proposal waiting.
TEST_F(SettingsStoreOperationTest, ApprovingAProposalAddsAnAgentRuleAndItsTermThenCallsBack) {
    auto& store = h().makeStore();
    RecordedCallbacks recorded;
    recorded.install(store);
    const auto kube = proposal("kube", "Kubernetes", "claude-code", 787000000.25);
    const auto other = proposal("sail loom", "Sayloom", "codex", 787000001);
    store.pendingSuggestions.setInitialValue({kube, other});

    struct Row {
        std::string vocabulary;
        std::string vocabularyAfter;
        std::vector<std::string> calls;
    };
    // In the first row Kubernetes is appended on a new line and its callback comes before the
    // approval's. In the second the vocabulary text stays exactly as typed, comma included,
    // because no term needs adding.
    const std::vector<Row> rows = {
        {"Docker", "Docker\nKubernetes", {"add term Kubernetes", "approve kube"}},
        // The term is there in another letter case: no term added, no term callback.
        {"kubernetes, Docker", "kubernetes, Docker", {"approve kube"}},
    };
    for (const auto& row : rows) {
        store.vocabulary.setInitialValue(row.vocabulary);
        store.pendingSuggestions.setInitialValue({kube, other});
        store.replacements.setInitialValue({});
        // Records are cleared after the starting values are set and before the approval, so the
        // comparisons below see only what the approval caused.
        recorded.calls.clear();
        h().posted.clear();

        store.approvePendingSuggestion(kube);

        EXPECT_EQ(store.pendingSuggestions.get(), std::vector<PendingRuleSuggestion>{other});
        ASSERT_EQ(store.replacements.get().size(), 1u);
        const auto& rule = store.replacements.get()[0];
        // The rule gets an id of its own instead of taking over the proposal's.
        EXPECT_NE(rule.id, kube.id);
        EXPECT_EQ(rule.match, "kube");
        EXPECT_EQ(rule.replacement, "Kubernetes");
        EXPECT_TRUE(rule.preserveCase);
        EXPECT_TRUE(rule.isEnabled);
        // The source gains the prefix "agent:", and addedAt is the time of the proposal, not of
        // the approval. The quarter second in 787000000.25 shows that the time is carried over
        // without rounding.
        EXPECT_EQ(rule.provenance, (RuleProvenance{.source = "agent:claude-code",
                                                   .reason = "brand name",
                                                   .addedAt = platform::Date{787000000.25},
                                                   .approvedBy = "user"}));
        EXPECT_EQ(store.vocabulary.get(), row.vocabularyAfter);
        // The list has no "add rule" entry: a rule made by approval is announced through the
        // approval callback alone.
        EXPECT_EQ(recorded.calls, row.calls);
        // Two proposals were pending and one was approved, so the posted count is 1.
        EXPECT_EQ(h().posted, (Posts{{pendingCountChanged, 1}}));
    }

    // The rule left by the last row is still there. Dismissing the second proposal empties the
    // pending list without adding a rule, so the size stays 1.
    recorded.calls.clear();
    store.dismissPendingSuggestion(other);
    EXPECT_TRUE(store.pendingSuggestions.get().empty());
    EXPECT_EQ(store.replacements.get().size(), 1u);
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"dismiss sail loom"}));
}

// A bulk approval goes through the proposals in order, but posts the pending count once, at the
// end, instead of after each one.
TEST_F(SettingsStoreOperationTest, ApprovingAllAnnouncesTheCountOnceAndWritesTheRulesOncePerProposal) {
    auto& store = h().makeStore();
    RecordedCallbacks recorded;
    recorded.install(store);
    store.pendingSuggestions.setInitialValue(
        {proposal("a", "Alpha", "cursor", 1), proposal("b", "Beta", "codex", 2), proposal("c", "alpha", "history", 3)});
    h().clearLog();

    store.approveAllPendingSuggestions();

    // The posts were not cleared after the proposals were put in place, so this also shows that
    // setInitialValue posts no count of its own.
    EXPECT_EQ(h().posted, (Posts{{pendingCountChanged, 0}}));
    // The growing totals 1, 2 and 3 show that the rules list is assigned once per proposal and not
    // once for the whole batch.
    EXPECT_EQ(h().logLines("Setting changed: replacements"),
              (Lines{"INFO replacements: Setting changed: replacements updated (1 rules)",
                     "INFO replacements: Setting changed: replacements updated (2 rules)",
                     "INFO replacements: Setting changed: replacements updated (3 rules)"}));
    // Three rules give only two terms: "alpha" from the third proposal matches "Alpha", added by
    // the first, when case is ignored.
    EXPECT_EQ(store.vocabulary.get(), "Alpha\nBeta");
    // The individual callbacks stay silent; the shell approves all at once.
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"add term Alpha", "add term Beta", "approve all"}));
    EXPECT_EQ(store.replacements.get()[2].provenance->source, "agent:history");

    recorded.calls.clear();
    h().posted.clear();
    // Dismissing everything leaves the three approved rules alone, fires only the bulk callback
    // and posts a count of 0.
    store.pendingSuggestions.setInitialValue({proposal("d", "Delta", "codex", 4)});
    store.dismissAllPendingSuggestions();
    EXPECT_TRUE(store.pendingSuggestions.get().empty());
    EXPECT_EQ(store.replacements.get().size(), 3u);
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"dismiss all"}));
    EXPECT_EQ(h().posted, (Posts{{pendingCountChanged, 0}}));
}

// Direct edits of rules and terms report through their own callbacks. The rows also pin down how
// terms are compared: adding and looking up trim the text and ignore case, while removing needs
// the exact spelling.
TEST_F(SettingsStoreOperationTest, RuleAndVocabularyEditsChangeTheListsFirstThenCallBack) {
    auto& store = h().makeStore();
    RecordedCallbacks recorded;
    recorded.install(store);
    const Replacement rule{.id = platform::Uuid::random(),
                           .match = "gonna",
                           .replacement = "going to",
                           .preserveCase = false,
                           .isEnabled = true,
                           .provenance = std::nullopt};

    struct Row {
        std::string name;
        std::string vocabularyBefore;
        // The edit is a function so that one loop can drive adding and removing alike. Two of the
        // rows capture the rule by reference, so it has to stay alive while the rows are used.
        std::function<void(SettingsStore&)> edit;
        std::string vocabularyAfter;
        std::vector<std::string> calls;
    };
    // Adding an existing or blank term does nothing and calls nothing back. Removing "KUBE"
    // matches no term, yet its callback fires and the text is rewritten from "kube, Docker" to one
    // term per line. Removing "kube" takes out both of its copies. Adding gamma to "alpha,
    // beta,alpha" also drops the repeated alpha.
    const std::vector<Row> rows = {
        {"a rule and its term", "", [&](SettingsStore& s) { s.addReplacement(rule, true); }, "going to",
         std::vector<std::string>{"add term going to", "add rule gonna"}},
        {"a rule alone", "", [&](SettingsStore& s) { s.addReplacement(rule, false); }, "",
         std::vector<std::string>{"add rule gonna"}},
        {"a term in other case and spaces", "kubernetes",
         [](SettingsStore& s) { s.addVocabularyTermIfMissing("  KUBERNETES \n"); }, "kubernetes",
         std::vector<std::string>{}},
        {"a blank term", "kubernetes", [](SettingsStore& s) { s.addVocabularyTermIfMissing(" \t\n"); }, "kubernetes",
         std::vector<std::string>{}},
        {"a new term is trimmed and the list normalised", "alpha, beta,alpha",
         [](SettingsStore& s) { s.addVocabularyTermIfMissing("  gamma "); }, "alpha\nbeta\ngamma",
         std::vector<std::string>{"add term gamma"}},
        {"removal is exact and case-sensitive", "kube, Docker",
         [](SettingsStore& s) { s.removeVocabularyTerm("KUBE"); }, "kube\nDocker",
         std::vector<std::string>{"remove term KUBE"}},
        {"removal of a term", "kube, Docker\nkube", [](SettingsStore& s) { s.removeVocabularyTerm("kube"); }, "Docker",
         std::vector<std::string>{"remove term kube"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        store.vocabulary.setInitialValue(row.vocabularyBefore);
        store.replacements.setInitialValue({});
        recorded.calls.clear();
        row.edit(store);
        EXPECT_EQ(store.vocabulary.get(), row.vocabularyAfter);
        EXPECT_EQ(recorded.calls, row.calls);
    }

    // The two rules differ only in id and match and share the replacement "going to", so the
    // removal cannot be picking its rule by replacement text.
    Replacement other = rule;
    other.id = platform::Uuid::random();
    other.match = "wanna";
    store.replacements.setInitialValue({rule, other});
    recorded.calls.clear();
    store.removeReplacement(rule);
    ASSERT_EQ(store.replacements.get().size(), 1u);
    EXPECT_EQ(store.replacements.get()[0].match, "wanna");
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"remove rule gonna"}));

    // A lookup compares whole terms: " docker\n" is found after trimming and ignoring case, but
    // "Dock" is only part of a term, and blank text is never found.
    store.vocabulary.setInitialValue("Kubernetes, Docker");
    EXPECT_TRUE(store.containsVocabularyTerm(" docker\n"));
    EXPECT_FALSE(store.containsVocabularyTerm("Dock"));
    EXPECT_FALSE(store.containsVocabularyTerm("  "));
}

// Choosing an engine family sets four values that have to agree: the choice itself, the
// transcription method, the fallback mode and the local fallback switch.
TEST_F(SettingsStoreOperationTest, ChoosingTheEngineFamily) {
    struct Row {
        std::string name;
        bool localEngines;
        EngineChoice choice;
        LocalEngineAdapter adapter;
        std::string modeBefore;
        bool fallbackBefore;
        EngineChoice engineAfter;
        std::string methodAfter;
        std::string modeAfter;
        bool fallbackAfter;
    };
    // A local choice takes its method name from the adapter and forces "Local Only" with fallback
    // on. A cloud choice keeps "Cloud Only", but "Local Only" makes no sense there and becomes the
    // dual mode with fallback on. If local engines cannot run, a local choice changes none of the
    // four.
    const std::vector<Row> rows = {
        {"this computer cannot run local engines", false, EngineChoice::thisMac, LocalEngineAdapter::mlxWhisper,
         "Cloud Only", false, EngineChoice::proCloud, "Relvane", "Cloud Only", false},
        {"this computer with the MLX engine", true, EngineChoice::thisMac, LocalEngineAdapter::mlxWhisper, "Cloud Only",
         false, EngineChoice::thisMac, "MLX Whisper (Local)", "Local Only", true},
        {"this computer with the on-device engine", true, EngineChoice::thisMac, LocalEngineAdapter::onDeviceWhisper,
         "Adaptive Dual Mode", true, EngineChoice::thisMac, "On-Device Whisper (Local)", "Local Only", true},
        {"the cloud leaves Cloud Only alone", false, EngineChoice::proCloud, LocalEngineAdapter::mlxWhisper,
         "Cloud Only", false, EngineChoice::proCloud, "Relvane", "Cloud Only", false},
        {"the cloud turns Local Only into the dual mode", false, EngineChoice::proCloud, LocalEngineAdapter::mlxWhisper,
         "Local Only", false, EngineChoice::proCloud, "Relvane", "Adaptive Dual Mode", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        freshHarness();
        // Set before the store is built, so the answer is in place for anything the store asks
        // while starting as well as for the choice itself.
        h().localEnginesCanRun = row.localEngines;
        auto& store = h().makeStore();
        store.localEngineAdapter.setInitialValue(row.adapter);
        store.fallbackMode.setInitialValue(row.modeBefore);
        store.enableLocalFallback.setInitialValue(row.fallbackBefore);
        h().clearLog();
        store.selectEngineChoice(row.choice);
        EXPECT_EQ(store.engineChoice.get(), row.engineAfter);
        EXPECT_EQ(store.transcriptionMethod.get(), row.methodAfter);
        EXPECT_EQ(store.fallbackMode.get(), row.modeAfter);
        EXPECT_EQ(store.enableLocalFallback.get(), row.fallbackAfter);
        // Only the first row gets here. Unchanged values alone would not show that nothing was
        // assigned, so the whole log has to be empty too.
        if (!row.localEngines && row.choice == EngineChoice::thisMac) {
            EXPECT_EQ(h().logLines(), Lines{});  // nothing at all
        }
    }
}

// The install callback may finish on any thread. The store takes in the result, and calls the
// completion, only when the main queue runs.
TEST_F(SettingsStoreOperationTest, InstallingTheToolThroughTheCallbackRecordsItOnTheMainQueue) {
    auto& store = h().makeStore();
    std::function<void(SettingsResult<std::string>)> finish;
    // The completion given by the store is kept rather than called, so the test decides when and
    // on which thread the installation ends.
    store.onInstallCLI = [&](std::function<void(SettingsResult<std::string>)> done) { finish = std::move(done); };
    std::vector<std::string> completions;
    bool completedOnMain = true;
    store.installCLI([&](SettingsResult<std::string> result) {
        completedOnMain = completedOnMain && platform::isMainThread();
        // Success is recorded as the path and failure as the error's domain, so a wrong outcome
        // shows up as a readable difference in the list.
        completions.push_back(std::holds_alternative<std::string>(result) ? std::get<std::string>(result)
                                                                          : std::get<SettingsError>(result).domain);
    });
    // Calling an empty function inside the thread would throw there and end the whole test
    // program, so this has to stop the test first.
    ASSERT_TRUE(finish);
    // The join proves that the callback has returned before the checks below. Nothing has changed
    // yet, because its result is still waiting in the main queue.
    std::thread([&] { finish(std::string("/home/u/.local/bin/sayloom")); }).join();
    EXPECT_TRUE(completions.empty());
    EXPECT_FALSE(store.cliInstalled.get());

    platform::MainQueue::drain();
    EXPECT_EQ(completions, std::vector<std::string>{"/home/u/.local/bin/sayloom"});
    EXPECT_TRUE(completedOnMain);
    EXPECT_TRUE(store.cliInstalled.get());
    EXPECT_EQ(store.cliPath.get(), "/home/u/.local/bin/sayloom");

    // A failure is passed on and records nothing; a store gone by then is left alone.
    store.cliInstalled.setInitialValue(false);
    // Reading the error alternative directly throws if the result holds a path, so a success here
    // cannot pass unnoticed.
    store.installCLI([&](SettingsResult<std::string> result) {
        completions.push_back(std::get<SettingsError>(result).description);
    });
    std::thread([&] { finish(SettingsError{"Sayloom", 7, "copy failed"}); }).join();
    platform::MainQueue::drain();
    EXPECT_EQ(completions.back(), "copy failed");
    EXPECT_FALSE(store.cliInstalled.get());

    store.installCLI([&](SettingsResult<std::string> result) { completions.push_back(std::get<std::string>(result)); });
    // The order matters: the result is queued first, the store is released next, and only then
    // does the queue run. The completion still receives "/late" although there is no store left to
    // record it.
    std::thread([&] { finish(std::string("/late")); }).join();
    h().releaseStore();
    platform::MainQueue::drain();
    EXPECT_EQ(completions.back(), "/late");
}

// With no install callback the store looks for an existing tool itself and completes before
// installCLI returns, so no queue has to be drained.
TEST_F(SettingsStoreOperationTest, InstallingTheToolWithoutTheCallbackReportsAtOnce) {
    if (fs::exists("/usr/local/bin/sayloom") || fs::exists("/opt/homebrew/bin/sayloom"))
        GTEST_SKIP() << "a tool is installed on this machine";
    auto& store = h().makeStore();
    // Empty means the completion was not called, which is different from a call with an error. It
    // is reset before the second attempt so the first result cannot stand in for it.
    std::optional<SettingsResult<std::string>> result;
    store.installCLI([&](SettingsResult<std::string> r) { result = std::move(r); });
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<SettingsError>(*result),
              (SettingsError{"Sayloom", 1, SLLocalization::text("errors.cli_not_bundled")}));
    EXPECT_FALSE(store.cliInstalled.get());

    // An executable sl is enough for success. The result is the path in its tilde form, not the
    // full path under the test's home folder.
    writeFile(h().home.path() / ".local/bin/sl", "#!/bin/sh\n");
    fs::permissions(h().home.path() / ".local/bin/sl", fs::perms::owner_all);
    result.reset();
    store.installCLI([&](SettingsResult<std::string> r) { result = std::move(r); });
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<std::string>(*result), "~/.local/bin/sl");
}

// The result is the number of targets written, or an error for the whole call. Each target has its
// own folder below the home folder, and the file's text is the template's canonical text.
TEST_F(SettingsStoreOperationTest, InstallingTheSkillWritesEachTargetInOrderUntilTheFirstFailure) {
    auto& store = h().makeStore();
    const auto home = h().home.path();
    std::vector<SettingsResult<int>> results;
    const auto record = [&](SettingsResult<int> r) { results.push_back(std::move(r)); };

    store.installAgentSkills({AgentHarnessTarget::claudeCode, AgentHarnessTarget::antigravity}, record);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(std::get<int>(results[0]), 2);
    EXPECT_EQ(readFile(home / ".claude/skills/sayloom/SKILL.md"), std::string(SkillTemplate::canonicalMarkdown()));
    EXPECT_EQ(readFile(home / ".gemini/config/skills/sayloom/SKILL.md"),
              std::string(SkillTemplate::canonicalMarkdown()));

    // An empty list is no error: the completion is still called, with a count of 0.
    store.installAgentSkills({}, record);
    EXPECT_EQ(std::get<int>(results[1]), 0);

    // A file where the Codex folder should be stops the loop there.
    writeFile(home / ".codex", "in the way");
    // Cursor comes before the blocked Codex target, so its file is written and stays there even
    // though the call as a whole reports an error. Nothing is rolled back.
    store.installAgentSkills({AgentHarnessTarget::cursor, AgentHarnessTarget::codex, AgentHarnessTarget::claudeCode},
                             record);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<SettingsError>(results[2]));
    EXPECT_TRUE(fs::exists(home / ".cursor/skills/sayloom/SKILL.md"));

    // With the callback, the targets and the completion go there unchanged.
    std::vector<AgentHarnessTarget> handed;
    // 42 matches no number of targets, so seeing it in the results proves that the callback's own
    // answer was passed on and not a count made by the store.
    store.onInstallAgentSkills = [&](std::vector<AgentHarnessTarget> targets,
                                     std::function<void(SettingsResult<int>)> done) {
        handed = targets;
        done(42);
    };
    store.installAgentSkills({AgentHarnessTarget::codex}, record);
    EXPECT_EQ(handed, std::vector<AgentHarnessTarget>{AgentHarnessTarget::codex});
    EXPECT_EQ(std::get<int>(results[3]), 42);
}

// The setting and the autostart entry are kept in step: assigning the setting creates or deletes
// the file, while at start an entry that is present can turn the setting on.
TEST_F(SettingsStoreOperationTest, TheLoginItemFollowsTheSetting) {
    const fs::path autostart = h().home.path() / ".config" / "autostart";
    const fs::path entry = autostart / "com.tollivar.Sayloom.desktop";
    // Every item made here points at the same file, so a second one can register the entry without
    // the store knowing, as a change from outside would.
    const auto makeItem = [&] {
        return platform::LoginItem::make({.autostartDirectory = autostart,
                                          .identifier = "com.tollivar.Sayloom",
                                          .name = "Sayloom",
                                          .executable = "/opt/Sayloom/bin/Sayloom"});
    };
    h().loginItem = makeItem();
    auto& store = h().makeStore();
    EXPECT_FALSE(store.launchAtLogin.get());

    store.launchAtLogin = true;
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(h().loginItem->isEnabled());
    store.launchAtLogin = false;
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(h().storedPreferences()["launchAtLogin"], false);

    // Present at start while the setting is off: the setting follows, and is stored.
    makeItem()->registerItem();
    h().clearLog();
    // The stored value is false at this point but the entry exists, so the new store starts with
    // true and writes it back, logging one change.
    auto& restarted = h().makeStore();
    EXPECT_TRUE(restarted.launchAtLogin.get());
    EXPECT_EQ(h().storedPreferences()["launchAtLogin"], true);
    EXPECT_EQ(h().logLines("Setting changed"), (Lines{"INFO launchAtLogin: Setting changed: launchAtLogin = true"}));

    // Hidden counts as absent; a login item turned off outside is not copied back.
    writeFile(entry, "[Desktop Entry]\nExec=sayloom\nHidden=true\n");
    // The stored value is still true from the previous start. The hidden entry does not turn it
    // off, so the two may differ after a start.
    auto& again = h().makeStore();
    EXPECT_TRUE(again.launchAtLogin.get());
}

// A failed registration costs one warning and nothing else: the value stays on in memory and in
// the preferences.
TEST_F(SettingsStoreOperationTest, ABlockedAutostartFolderIsLoggedAndTheSettingKeepsTheUsersChoice) {
    const fs::path autostart = h().home.path() / ".config" / "autostart";
    // A plain file sits where the folder should be, so no entry can be created below it.
    writeFile(autostart, "a file in the way");
    h().loginItem = platform::LoginItem::make({.autostartDirectory = autostart,
                                               .identifier = "com.tollivar.Sayloom",
                                               .name = "Sayloom",
                                               .executable = "/opt/Sayloom/bin/Sayloom"});
    auto& store = h().makeStore();
    h().clearLog();
    store.launchAtLogin = true;
    EXPECT_TRUE(store.launchAtLogin.get());
    EXPECT_EQ(h().storedPreferences()["launchAtLogin"], true);
    const auto warnings = h().logLines("Launch at login update failed: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("WARN applyLaunchAtLogin: Launch at login update failed: ")) << warnings[0];
    // The warning must name the blocked path, otherwise the log would not tell which folder to
    // look at.
    EXPECT_NE(warnings[0].find(autostart.string()), std::string::npos) << warnings[0];
}

// A reset removes a set of stored keys and secrets, then assigns defaults to the values in memory.
// Observers write some of those defaults back, so a key being present afterwards does not mean it
// was skipped.
TEST_F(SettingsStoreOperationTest, ResettingRemovesTheKeysAssignsTheDefaultsAndLeavesTheDictionaryAlone) {
    const std::string dictionary = R"({"version":1,"vocabulary":["Kubernetes"]})";
    writeFile(h().home.path() / ".config/sayloom/dictionary.json", dictionary);
    // Mixes keys that the reset removes with some it leaves, such as dualModeRecoveryThreshold, so
    // both sides can be checked after one call.
    h().writePreferences({{"hotkey", "Ctrl+R"},
                          {"liveHotkey", "Ctrl+L"},
                          {"autoInsert", false},
                          {"improveGrammar", true},
                          {"engineChoice", "thisMac"},
                          {"fallbackMode", "Local Only"},
                          {"transcriptionMethod", "MLX Whisper (Local)"},
                          {"hasCompletedOnboarding", true},
                          {"openRouterSelectedModel", "x"},
                          {"localSetupVerifiedModel", "y"},
                          {"vocabulary", "Kubernetes"},
                          {"dualModeRecoveryThreshold", 5},
                          {"onDeviceWhisperModelVariant", "openai_whisper-base"}});
    // The secrets must be in the keychain before the store is made, since it loads them at the
    // start.
    h().keychain.save("groqAPIKey", "gsk_resetme123");
    h().keychain.save("deepinfraAPIKey", "di-resetme");
    h().keychain.save("relvaneAccessToken", "jwt-resetme");
    auto& store = h().makeStore();
    // Confirms that the key was really loaded; without this, finding it empty after the reset
    // would prove nothing.
    ASSERT_EQ(store.groqAPIKey.get(), "gsk_resetme123");
    h().posted.clear();

    store.resetAllSettings();

    EXPECT_EQ(store.apiKeys.get(), (std::map<std::string, std::string>{{"Groq", ""}}));
    EXPECT_EQ(store.groqAPIKey.get(), "");
    EXPECT_EQ(store.hotkey.get(), "Option+V");
    EXPECT_EQ(store.liveHotkey.get(), "Ctrl+L");  // until the next start
    EXPECT_TRUE(store.autoInsert.get());
    EXPECT_TRUE(store.improveGrammar.get());
    EXPECT_EQ(store.engineChoice.get(), EngineChoice::proCloud);
    EXPECT_EQ(store.transcriptionMethod.get(), "Relvane");
    EXPECT_EQ(store.fallbackMode.get(), "Adaptive Dual Mode");
    EXPECT_TRUE(store.enableLocalFallback.get());
    EXPECT_EQ(store.vocabulary.get(), "");

    // Taken after the reset, so it holds the removals and everything the observers wrote back.
    // liveHotkey is missing because its value in memory was not assigned, and so no observer
    // stored it again.
    const Json stored = h().storedPreferences();
    for (const char* removed : {"liveHotkey", "hasCompletedOnboarding", "openRouterSelectedModel",
                                "localSetupVerifiedModel", "selectedService"})
        EXPECT_FALSE(stored.contains(removed)) << removed;
    // Written again by the observers of values that changed.
    EXPECT_EQ(stored["hotkey"], "Option+V");
    EXPECT_EQ(stored["autoInsert"], true);
    EXPECT_EQ(stored["engineChoice"], "proCloud");
    EXPECT_EQ(stored["fallbackMode"], "Adaptive Dual Mode");
    EXPECT_EQ(stored["vocabulary"], "");
    // Not among the reset's keys.
    EXPECT_EQ(stored["improveGrammar"], true);
    EXPECT_EQ(stored["dualModeRecoveryThreshold"], 5);
    EXPECT_EQ(stored["onDeviceWhisperModelVariant"], "openai_whisper-base");

    // The keychain items are gone altogether, not left behind with empty text.
    EXPECT_EQ(h().secret("deepinfraAPIKey"), std::nullopt);
    EXPECT_EQ(h().secret("relvaneAccessToken"), std::nullopt);
    EXPECT_EQ(h().secret("groqAPIKey"), std::nullopt);
    // The emptied Groq key's entry stays in memory; a map without a key is
    // no item.
    EXPECT_EQ(store.apiKeys.get(), (std::map<std::string, std::string>{{"Groq", ""}}));
    EXPECT_EQ(h().secret("apiKeys"), std::nullopt);
    EXPECT_EQ(readFile(h().home.path() / ".config/sayloom/dictionary.json"), dictionary);

    // The next start reads the removed keys' defaults.
    auto& restarted = h().makeStore();
    EXPECT_EQ(restarted.liveHotkey.get(), "Option+L");
    EXPECT_EQ(restarted.relvaneAccessToken.get(), "");
}

}  // namespace
}  // namespace sayloom::test
