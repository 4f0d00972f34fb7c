// The dictionary window with the real settings store, dictionary store and
// the shell's integration between them, over a dictionary file that the
// built command-line tool changes from outside: every edit must reach the
// file and land on its own rule.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/Paths.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "Desktop/Pasteboard.hpp"
#include "DetachedSettingsStore.hpp"
#include "Dictionary/DictionaryStore.hpp"
#include "Dictionary/PersonalVocabulary.hpp"
#include "Localization/SLLocalization.hpp"
#include "LogLines.hpp"
#include "MemorySecretStore.hpp"
#include "Security/Keychain.hpp"
#include "Settings/SettingsStore.hpp"
#include "Shell/DictionaryIntegration.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Windows/Dictionary/DictionaryRows.hpp"
#include "Windows/Dictionary/DictionaryView.hpp"
#include "Windows/Dictionary/PendingProposalRow.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Widgets/LazyColumn.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// Takes the expected wording from the application's own text table, so the checks follow a changed
// wording and fail only when the window uses another key.
std::string dictionaryText(const char* key) { return SLLocalization::text(key); }

// Joins the window to real stores in a temporary home. The window works on the settings store, the
// integration carries changes between it and the dictionary store, and the dictionary store reads
// and writes the file. The main queue and Qt's event loop both have to run before a change has
// passed through, so tests call settle or settleUntil between an action and its check.
class DictionaryWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test thread becomes the main queue's thread, and work left over from an earlier test
        // runs before anything of this test exists.
        platform::MainQueue::adoptCurrentThread();
        platform::MainQueue::drain();
        // Kept so that TearDown can put back whatever was installed before.
        previousEnvironment = AppEnvironment::install(home.environment());
        paths = platform::Paths::from(home.environment());
        defaults = std::make_unique<platform::UserDefaults>(platform::UserDefaults::applicationDomain,
                                                            home.path() / "prefs" / "app.json");
        settings = test::makeDetachedSettingsStore(*defaults, keychain, home.environment(), center);
    }
    void TearDown() override {
        // The order matters. The window and the integration hold plain pointers to the settings
        // store, so both go before it. The watcher stops before the integration goes, and the
        // queue is drained while the settings store still exists, because waiting work may use it.
        // A test that never called open has no dictionary store to stop.
        view.reset();
        if (dictionary) dictionary->stopWatching();
        integration.reset();
        platform::MainQueue::drain();
        settings.reset();
        AppEnvironment::install(previousEnvironment);
    }

    /// The dictionary file as given, the integration the application runs,
    /// and the window over them.
    DictionaryView& open(const std::string& fileBytes = {}) {
        // With no bytes given no file is written, so the store starts without one.
        if (!fileBytes.empty()) test::writeFile(paths.configDirectory / DictionaryStore::defaultFileName, fileBytes);
        // Watching is what brings in changes made by the command-line tool, which runs as another
        // process.
        dictionary = DictionaryStore::create({.directory = paths.configDirectory, .startWatching = true});
        integration = DictionaryIntegration::make({.settings = settings.get(),
                                                   .dictionaryStore = dictionary,
                                                   .notificationCenter = &center,
                                                   .mainQueue = &platform::MainQueue::shared(),
                                                   .homeDirectory = home.path()});
        integration->setupDictionaryIntegration();
        integration->setupSettingsStoreIntegrations();
        view = std::make_unique<DictionaryView>(DictionaryView::Dependencies{
            .settingsStore = settings.get(), .dictionaryStore = dictionary, .scheduler = &scheduler});
        view->resize(620, 540);
        view->show();
        view->activateWindow();
        // A widget receives the keyboard focus only in an active window, and several tests compare
        // the application's focus widget.
        QApplication::setActiveWindow(view.get());
        settle();
        return *view;
    }

    /// Runs the main queue and the window's event loop until nothing is left.
    void settle() {
        // Work in one loop can post to the other, so they take turns for five rounds. That is a
        // fixed number and no wait: changes that arrive from the watcher's own queue need
        // settleUntil.
        for (int i = 0; i < 5; ++i) {
            platform::MainQueue::drain();
            QApplication::processEvents();
        }
    }
    /// Waits until `done` holds, running both loops (the folder watcher
    /// reports an outside change from its own queue).
    bool settleUntil(const std::function<bool()>& done) {
        // The condition runs Qt's events itself, since the main queue does not do it. It gives up
        // after 20 seconds and returns false, which callers assert on.
        return platform::MainQueue::runUntil(
            [&] {
                QApplication::processEvents();
                return done();
            },
            std::chrono::seconds(20));
    }

    /// Runs the built command-line tool in this test's home.
    std::string runTool(std::vector<std::string> arguments) {
        // Blocks until the tool has ended, with the test's environment, so the tool finds the same
        // configuration folder. A failing tool marks the test as failed but does not stop it.
        auto result = platform::ChildProcess::runToEnd(
            {.program = SAYLOOM_CLI_PATH, .arguments = std::move(arguments), .environment = home.environment()},
            {.timeLimit = std::chrono::seconds(60)});
        EXPECT_TRUE(result.exit.succeeded()) << result.standardOutput;
        return result.standardOutput;
    }

    /// The file as a second store reads it.
    DictionaryDocument fileDocument() const {
        // A new store for each call reads from the disk, so the answer does not depend on what the
        // window's own store holds in memory.
        auto reader = DictionaryStore::create({.directory = paths.configDirectory});
        return reader->document();
    }
    const Replacement* fileRule(const std::string& match) const {
        // The returned pointer leads into this one document, which the next call replaces. Use a
        // result at once and never keep two: after a second call the first pointer no longer leads
        // to its rule. The result is null when the file has no such match.
        static thread_local DictionaryDocument document;
        document = fileDocument();
        for (const auto& rule : document.replacements)
            if (rule.match == match) return &rule;
        return nullptr;
    }

    // Adds the rule through the dictionary store and not through the window, so settle has to run
    // before its row can be looked up.
    Replacement addRule(const std::string& match, const std::string& replacement) {
        return dictionary->addManualReplacement(match, replacement);
    }

    DictionaryReplacementRow* row(const Uuid& id) const { return view->ruleRow(id); }

    void type(QWidget* field, const std::string& text) {
        // Sends one character at a time and settles after each, so a row rebuilt or a focus lost
        // in the middle of a word shows up. Each byte becomes one character, which suits ASCII
        // text only. A line break goes out as the Return key with a carriage return as its text.
        for (char c : text) {
            const int code = c == '\n' ? Qt::Key_Return : 0;
            QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, QString(QChar(c == '\n' ? '\r' : c)));
            // Delivered straight to the given widget, whether or not it has the focus; tests that
            // care about the focus check it separately.
            QApplication::sendEvent(field, &press);
            QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, QString(QChar(c == '\n' ? '\r' : c)));
            QApplication::sendEvent(field, &release);
            settle();
        }
    }
    void pressReturn(QWidget* field) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(field, &press);
        settle();
    }

    // Counts warnings in the log under the default support folder of this home. Zero means that no
    // change was sent to the store and refused.
    std::size_t mutationWarnings() const {
        return test::LogLines(home.path() / ".local/share/Sayloom").count("DictionaryStore mutation failed: ", "WARN");
    }

    // Declared first and so destroyed last, after the objects that use files inside it.
    test::TempHome home;
    std::shared_ptr<const AppEnvironment> previousEnvironment;
    platform::Paths paths;
    std::unique_ptr<platform::UserDefaults> defaults;
    Keychain keychain{std::make_shared<test::MemorySecretStore>()};
    // One centre serves both the settings store and the integration; with two, neither would hear
    // the other's notifications.
    platform::NotificationCenter center;
    // Time stands still here until a test advances it, so timed resets can be checked without
    // waiting.
    platform::ManualScheduler scheduler;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<DictionaryStore> dictionary;
    std::shared_ptr<DictionaryIntegration> integration;
    std::unique_ptr<DictionaryView> view;
};

#ifdef SAYLOOM_CLI_PATH

TEST_F(DictionaryWindowTest, ProposalsFromTheToolAppearAndApprovalsReachTheFile) {
    open();
    EXPECT_TRUE(view->proposalsBanner()->isHidden());
    // Three proposals cover the cases of a row: a known source with a reason, a known source
    // without one, and a source name the application does not know.
    runTool({"replacements", "propose", "--match", "kubectl", "--replace", "kube control", "--source", "claude-code",
             "--reason", "spoken form"});
    runTool({"replacements", "propose", "--match", "pg", "--replace", "Postgres", "--source", "codex"});
    runTool({"replacements", "propose", "--match", "yml", "--replace", "YAML", "--source", "some new tool"});
    // The proposals come in through the folder watcher, so only a wait with a time limit will do
    // here.
    ASSERT_TRUE(settleUntil([&] { return view->proposalRows().size() == 3; }));
    settle();
    EXPECT_FALSE(view->proposalsBanner()->isHidden());
    EXPECT_EQ(view->proposalsTitle()->text().toStdString(),
              SLLocalization::text("settings.dictionary.pending_proposals", 3));
    auto rows = view->proposalRows();
    EXPECT_EQ(rows[0]->ruleText().toStdString(), "\"kubectl\" \u2192 \"kube control\"");
    EXPECT_EQ(rows[0]->sourceText().toStdString(), "Claude Code");
    EXPECT_EQ(rows[0]->reasonLabel()->text().toStdString(), "spoken form");
    EXPECT_TRUE(rows[1]->reasonLabel()->isHidden());
    // An unknown source has no fixed label in this test; the row must show whatever the shared
    // naming function makes of it.
    EXPECT_EQ(rows[2]->sourceText().toStdString(), PendingRuleSuggestion::displayName("some new tool"));

    // Approving one: its rule is in the file, its row gone, the others kept in place.
    QWidget* kept = rows[1];
    rows[0]->approveButton()->click();
    ASSERT_TRUE(settleUntil([&] { return view->proposalRows().size() == 2; }));
    EXPECT_NE(fileRule("kubectl"), nullptr);
    // Compares widget addresses: the second proposal's row moves up to the first place and is not
    // built anew.
    EXPECT_EQ(view->proposalRows()[0], kept);
    EXPECT_EQ(view->sectionTitle(DictionarySection::replacements),
              SLLocalization::text("settings.dictionary.tab_replacements", 1));

    // Collapsed, approve-all still approves every proposal.
    view->proposalsExpandButton()->click();
    EXPECT_FALSE(view->isProposalsExpanded());
    // The rows are folded away here, so the button has to work on the pending proposals themselves
    // and not on what is visible.
    view->approveAllButton()->click();
    ASSERT_TRUE(settleUntil([&] { return view->proposalRows().empty(); }));
    settle();
    EXPECT_NE(fileRule("pg"), nullptr);
    EXPECT_NE(fileRule("yml"), nullptr);
    EXPECT_TRUE(fileDocument().pendingSuggestions.empty());
    EXPECT_TRUE(view->proposalsBanner()->isHidden());
}

TEST_F(DictionaryWindowTest, TypingKeepsFocusAndEveryCharacterAndReturnWritesTheRule) {
    open();
    // Three rules put the edited one in the middle, at index 1, with one neighbour on each side to
    // catch an edit that lands wrongly.
    const auto above = addRule("alpha", "Alpha");
    const auto edited = addRule("beta", "Beta");
    const auto below = addRule("gamma", "Gamma");
    settle();
    auto* editedRow = row(edited.id);
    ASSERT_NE(editedRow, nullptr);
    QLineEdit* field = editedRow->matchField();
    field->setFocus();
    // Puts the cursor behind the last character without selecting, so typing adds to "beta" and
    // does not replace it.
    field->end(false);
    settle();
    ASSERT_EQ(QApplication::focusWidget(), field);
    type(field, "hello");
    EXPECT_EQ(QApplication::focusWidget(), field);
    EXPECT_EQ(field->text().toStdString(), "betahello");
    // Four characters of "beta" and five typed ones; a field refilled while typing would have
    // moved the cursor.
    EXPECT_EQ(field->cursorPosition(), 9);
    EXPECT_EQ(row(edited.id), editedRow);  // never rebuilt while typed in
    // The settings store follows each keystroke, before Return is pressed.
    EXPECT_EQ(settings->replacements.get()[1].match, "betahello");

    // The tool removes the rule above while the field is being edited: the
    // edit stays on its own rule, and Return writes it there.
    runTool({"replacements", "remove", above.id.string()});
    ASSERT_TRUE(settleUntil([&] { return settings->replacements.get().size() == 2; }));
    settle();
    EXPECT_EQ(row(edited.id), editedRow);
    EXPECT_EQ(field->text().toStdString(), "betahello");
    EXPECT_EQ(QApplication::focusWidget(), field);
    // One more character after the list has shifted shows that the field still edits the same
    // rule, not only that it still displays it.
    type(field, "!");
    pressReturn(field);
    ASSERT_NE(fileRule("betahello!"), nullptr);
    EXPECT_EQ(fileRule("betahello!")->id, edited.id);
    EXPECT_EQ(fileRule("betahello!")->replacement, "Beta");
    ASSERT_NE(fileRule("gamma"), nullptr);
    EXPECT_EQ(fileRule("gamma")->id, below.id);
    EXPECT_EQ(fileRule("alpha"), nullptr);
    // Neither the keystrokes nor Return led to a change that the store refused.
    EXPECT_EQ(mutationWarnings(), 0u);
}

TEST_F(DictionaryWindowTest, SwitchAndCaseButtonReachTheFileAtEachClick) {
    open();
    const auto rule = addRule("teh", "the");
    settle();
    auto* ruleRow = row(rule.id);
    ASSERT_NE(ruleRow, nullptr);
    EXPECT_EQ(ruleRow->opacity(), 1.0);
    ruleRow->enabledSwitch()->click();
    settle();
    EXPECT_FALSE(fileRule("teh")->isEnabled);
    EXPECT_EQ(ruleRow->opacity(), 0.6);  // dimmed, still listed
    EXPECT_EQ(row(rule.id), ruleRow);
    ruleRow->preserveCaseButton()->click();
    settle();
    EXPECT_TRUE(fileRule("teh")->preserveCase);
    // The second click must not write back an older copy of the rule, which would switch it on
    // again.
    EXPECT_FALSE(fileRule("teh")->isEnabled);
    EXPECT_EQ(ruleRow->opacity(), 0.6);
    // The replacement field commits when the focus leaves it.
    ruleRow->replacementField()->setFocus();
    settle();
    type(ruleRow->replacementField(), "e");
    // Moving the focus is the commit here; Return is never pressed. "the" plus the typed "e" makes
    // the expected "thee".
    view->searchField()->setFocus();
    settle();
    EXPECT_EQ(fileRule("teh")->replacement, "thee");
}

TEST_F(DictionaryWindowTest, AFilledBlankRuleReachesTheFileAndKeepsItsRow) {
    open();
    // A filter that matches nothing would hide the new blank rule, so adding one has to clear the
    // search.
    view->searchField()->setText("zzz");
    view->addRuleButton()->click();
    settle();
    EXPECT_EQ(view->searchText(), "");
    ASSERT_EQ(settings->replacements.get().size(), 1u);
    // At this point the blank rule exists in the settings store only, under the id it was given
    // there.
    const auto blank = settings->replacements.get().back();
    auto* blankRow = row(blank.id);
    ASSERT_NE(blankRow, nullptr);
    EXPECT_EQ(blankRow->sourceText().toStdString(), dictionaryText("settings.dictionary.source.manual"));
    // A blank match is kept out of the file.
    blankRow->matchField()->setFocus();
    settle();
    // Return on an empty match must not write anything, although it is the key that normally
    // commits.
    pressReturn(blankRow->matchField());
    EXPECT_TRUE(fileDocument().replacements.empty());
    type(blankRow->matchField(), "gh");
    blankRow->replacementField()->setFocus();
    settle();
    type(blankRow->replacementField(), "GitHub");
    pressReturn(blankRow->replacementField());
    // The lookup is repeated inside the condition because the rule may not be in the file yet; the
    // first half guards the second against a null pointer.
    ASSERT_TRUE(settleUntil([&] { return fileRule("gh") && fileRule("gh")->replacement == "GitHub"; }));
    settle();
    ASSERT_EQ(fileDocument().replacements.size(), 1u);
    ASSERT_EQ(settings->replacements.get().size(), 1u);
    // Both sides must agree on the id once the rule is stored, whatever id the blank one had
    // before.
    EXPECT_EQ(settings->replacements.get()[0].id, fileDocument().replacements[0].id);
    // The row followed its rule to the file's id and kept the focus.
    EXPECT_EQ(row(fileDocument().replacements[0].id), blankRow);
    EXPECT_EQ(QApplication::focusWidget(), blankRow->replacementField());
    // Return in the replacement offered the new word for the vocabulary.
    EXPECT_EQ(view->suggestedVocabularyTerm(), "GitHub");
    // Accepting goes the same way as other edits, so the term is looked for in the file and the
    // banner must have gone.
    view->acceptVocabularyOffer();
    settle();
    EXPECT_EQ(fileDocument().vocabulary, std::vector<std::string>{"GitHub"});
    EXPECT_TRUE(view->vocabularyOfferBanner()->isHidden());
}

TEST_F(DictionaryWindowTest, AnEditOrDeleteForARuleNoLongerListedIsDropped) {
    open();
    const auto gone = addRule("one", "1");
    const auto stays = addRule("two", "2");
    settle();
    auto* goneRow = row(gone.id);
    ASSERT_NE(goneRow, nullptr);
    // Removed from outside: the settings store follows at once, the window
    // redraws later, so the row still takes keystrokes meanwhile.
    dictionary->removeReplacement(gone.id);
    // Drains only the main queue. Calling settle would also run Qt's events and redraw the list,
    // and the row this test wants to use late would be gone.
    platform::MainQueue::drain();
    ASSERT_EQ(settings->replacements.get().size(), 1u);
    ASSERT_EQ(row(gone.id), goneRow);
    // The events are sent by hand because the helper for typing settles after each character,
    // which would remove the row too early.
    QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QStringLiteral("x"));
    QApplication::sendEvent(goneRow->matchField(), &key);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(goneRow->matchField(), &enter);
    // By now "two" stands at index 0, where "one" was. A click resolved by position would switch
    // off or delete the wrong rule.
    goneRow->enabledSwitch()->click();
    goneRow->deleteButton()->click();
    settle();
    EXPECT_EQ(row(gone.id), nullptr);
    ASSERT_EQ(settings->replacements.get().size(), 1u);
    EXPECT_EQ(settings->replacements.get()[0].id, stays.id);
    EXPECT_EQ(settings->replacements.get()[0].match, "two");
    ASSERT_EQ(fileDocument().replacements.size(), 1u);
    EXPECT_EQ(fileDocument().replacements[0].id, stays.id);
    EXPECT_EQ(fileDocument().replacements[0].match, "two");
    EXPECT_TRUE(fileDocument().replacements[0].isEnabled);
    // The late actions are dropped before they reach the store; had they been passed on for the
    // missing id, a warning would be expected here.
    EXPECT_EQ(mutationWarnings(), 0u);
}

TEST_F(DictionaryWindowTest, BulkEditAndClearAllChangeTheFilesVocabulary) {
    open();
    // One term exists beforehand, so the test can tell adding to the list from replacing it.
    dictionary->setVocabulary({"Kubernetes"});
    settle();
    view->setSelectedSection(DictionarySection::vocabulary);
    view->bulkEditButton()->click();
    EXPECT_TRUE(view->isBulkEditMode());
    auto* editor = view->bulkEditor();
    editor->setFocus();
    settle();
    // The typed text begins with a line break and must follow the existing term, so the cursor
    // goes to the end first.
    editor->moveCursor(QTextCursor::End);
    // Both the line break and the comma separate terms, which makes three: Kubernetes, Postgres
    // and Redis.
    type(editor, "\nPostgres, Redis");
    EXPECT_EQ(view->sectionTitle(DictionarySection::vocabulary),
              SLLocalization::text("settings.dictionary.tab_vocabulary", 3));
    // The switch and the status line follow every keystroke.
    EXPECT_EQ(view->sectionButton(DictionarySection::vocabulary)->text().toStdString(),
              SLLocalization::text("settings.dictionary.tab_vocabulary", 3));
    EXPECT_EQ(view->promptStatusLabel()->text().toStdString(),
              SLLocalization::text("settings.dictionary.vocab_status_other", 3));
    EXPECT_EQ(fileDocument().vocabulary, std::vector<std::string>{"Kubernetes"});  // not yet
    // The second click leaves the bulk editor, and only that writes the text to the file, as a
    // list of single terms.
    view->bulkEditButton()->click();
    settle();
    EXPECT_EQ(fileDocument().vocabulary, (std::vector<std::string>{"Kubernetes", "Postgres", "Redis"}));

    view->clearAllButton()->click();
    settle();
    EXPECT_TRUE(fileDocument().vocabulary.empty());
    // The settings store keeps the vocabulary as one text while the file keeps a list, so being
    // empty is checked in both forms.
    EXPECT_EQ(settings->vocabulary.get(), "");
    EXPECT_EQ(view->vocabularyEmptyTitle()->text().toStdString(),
              dictionaryText("settings.dictionary.empty_vocab_title"));
    EXPECT_TRUE(view->clearAllButton()->isHidden());
    EXPECT_EQ(view->vocabularyPromptStatus(), dictionaryText("settings.dictionary.vocab_status_empty"));
    EXPECT_EQ(view->promptStatusLabel()->text().toStdString(),
              dictionaryText("settings.dictionary.vocab_status_empty"));
    EXPECT_EQ(view->sectionButton(DictionarySection::vocabulary)->text().toStdString(),
              SLLocalization::text("settings.dictionary.tab_vocabulary", 0));
}

TEST_F(DictionaryWindowTest, AnOutsideChangeUpdatesRowsInPlace) {
    open();
    const auto first = addRule("aa", "AA");
    const auto second = addRule("bb", "BB");
    settle();
    auto* firstRow = row(first.id);
    auto* secondRow = row(second.id);
    ASSERT_NE(firstRow, nullptr);
    // Here the tool changes the file from outside while both rows are on the screen.
    runTool({"replacements", "propose", "--match", "cc", "--replace", "CC", "--source", "codex"});
    ASSERT_TRUE(settleUntil([&] { return view->proposalRows().size() == 1; }));
    // A copy keeps the rule's id, so the store updates the existing rule and its row can be found
    // again.
    Replacement changed = second;
    changed.replacement = "Bee";
    dictionary->updateReplacement(changed);
    ASSERT_TRUE(settleUntil([&] { return secondRow->replacementField()->text() == "Bee"; }));
    // The same widgets must remain: rebuilt rows would lose the focus and any text being typed.
    EXPECT_EQ(row(first.id), firstRow);
    EXPECT_EQ(row(second.id), secondRow);
}

#endif

TEST_F(DictionaryWindowTest, SearchFiltersRulesAndTermsWithTheSameRules) {
    open();
    addRule("Café", "coffee shop");
    addRule("cafe", "diner");
    // Brackets and an asterisk are plain characters to the search. "(" and "*" both find this
    // rule, one in its match and the other in its replacement, while "." finds nothing because it
    // is no wildcard.
    addRule("a (b)", "x*y");
    // The pairs with and without an accent show that letter case is ignored but accents count:
    // "zoe" finds "Zoe" and not "Zoë", and "CAFÉ" finds only "Café".
    dictionary->setVocabulary({"Zoë", "Zoe", "C++", "Hello World"});
    settle();
    struct FilterCase {
        std::string search;
        std::vector<std::string> matches;
        std::vector<std::string> terms;
    };
    const std::vector<FilterCase> cases = {
        {"", {"Café", "cafe", "a (b)"}, {"Zoë", "Zoe", "C++", "Hello World"}},
        {"CAFÉ", {"Café"}, {}},
        {"  cafe  ", {"cafe"}, {}},
        {"   ", {"Café", "cafe", "a (b)"}, {"Zoë", "Zoe", "C++", "Hello World"}},
        {"(", {"a (b)"}, {}},
        {"*", {"a (b)"}, {}},
        {"+", {}, {"C++"}},
        {"zoe", {}, {"Zoe"}},
        {"DINER", {"cafe"}, {}},
        {".", {}, {}},
    };
    // Spaces around the search are cut off, so "  cafe  " finds "cafe" and a search of spaces
    // lists everything. "DINER" reaches its rule through the replacement text.
    for (const auto& c : cases) {
        view->searchField()->setText(QString::fromStdString(c.search));
        std::vector<std::string> matches;
        // The filter returns positions in the settings store's list, which are turned back into
        // matches here so that a failure is readable.
        for (auto i : view->filteredReplacementIndices()) matches.push_back(settings->replacements.get()[i].match);
        EXPECT_EQ(matches, c.matches) << "search \"" << c.search << "\"";
        EXPECT_EQ(view->filteredKeywords(), c.terms) << "search \"" << c.search << "\"";
    }
}

TEST_F(DictionaryWindowTest, EmptyStatesFollowTheRawSearchText) {
    open();
    struct EmptyCase {
        bool withRule;
        std::string search;
        const char* title;
        const char* subtitle;
    };
    const std::vector<EmptyCase> cases = {
        {false, "", "settings.dictionary.empty_rules_title", "settings.dictionary.empty_rules_subtitle"},
        {false, "   ", "settings.dictionary.no_matching_rules", "settings.dictionary.try_different_search"},
        {true, "nothing", "settings.dictionary.no_matching_rules", "settings.dictionary.try_different_search"},
    };
    for (const auto& c : cases) {
        // The rule is added only when the first case that needs it comes up, so the cases without
        // rules have to stay in front.
        if (c.withRule && settings->replacements.get().empty()) {
            addRule("present", "here");
            settle();
        }
        // Three spaces filter like an empty search, yet the message chosen is the one for a search
        // without results, because it depends on the text as typed.
        view->searchField()->setText(QString::fromStdString(c.search));
        EXPECT_TRUE(view->filteredReplacementIndices().empty() || c.search == "   ");
        EXPECT_EQ(view->replacementsEmptyTitle()->text().toStdString(), dictionaryText(c.title)) << c.search;
        EXPECT_EQ(view->replacementsEmptySubtitle()->text().toStdString(), dictionaryText(c.subtitle)) << c.search;
    }
    view->setSelectedSection(DictionarySection::vocabulary);
    view->searchField()->setText("");
    EXPECT_EQ(view->vocabularyEmptyTitle()->text().toStdString(),
              dictionaryText("settings.dictionary.empty_vocab_title"));
    // A single space is enough to change the vocabulary's message in the same way.
    view->searchField()->setText(" ");
    EXPECT_EQ(view->vocabularyEmptyTitle()->text().toStdString(),
              dictionaryText("settings.dictionary.no_matching_terms"));
}

TEST(DictionaryPromptStatus, CountsTheTermsThatFitTheHint) {
    // One character over the limit, so this term can never fit on its own. In the last case
    // "short" comes after it and is not counted either, giving 0 of 2: counting ends at the first
    // term that does not fit.
    const std::string longTerm(PersonalVocabulary::maxPromptLength + 1, 'x');
    // 90 terms of 9 characters: n of them take 11n - 2 characters; 81 fit in 896.
    std::string many;
    // Starting at 10000 keeps each number at five digits, so the terms are equally long. 81 of
    // them take 11 * 81 - 2 = 889 characters, and one more would take 900, over the 896.
    for (int i = 0; i < 90; ++i) many += "term" + std::to_string(10000 + i) + "\n";
    struct StatusCase {
        std::string vocabulary;
        std::string expected;
    };
    const std::vector<StatusCase> cases = {
        {"", SLLocalization::text("settings.dictionary.vocab_status_empty")},
        {"Kubernetes", SLLocalization::text("settings.dictionary.vocab_status_one", 1)},
        {"a, b\nc", SLLocalization::text("settings.dictionary.vocab_status_other", 3)},
        {many, SLLocalization::text("settings.dictionary.vocab_status_partial", 81, 90)},
        {longTerm + "\nshort", SLLocalization::text("settings.dictionary.vocab_status_partial", 0, 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(vocabularyPromptStatus(c.vocabulary), c.expected) << c.vocabulary.size();
}

TEST_F(DictionaryWindowTest, ManyRulesAndTermsBuildOnlyTheVisibleRows) {
    DictionaryDocument document;
    for (int i = 0; i < 1000; ++i) {
        document.replacements.push_back({.id = Uuid::random(),
                                         .match = "word" + std::to_string(i),
                                         .replacement = "Word" + std::to_string(i),
                                         .provenance = std::nullopt});
        document.vocabulary.push_back("term" + std::to_string(i));
    }
    // The file is written before the stores are created, so the window has to cope with the full
    // list from the start.
    open(document.encoded());
    ASSERT_EQ(settings->replacements.get().size(), 1000u);
    // The lower bound keeps a list that built nothing from passing.
    EXPECT_GT(view->ruleList()->builtCount(), 0u);
    // Well above what can be seen: sixty rows in a window 540 high would leave 9 for each, so the
    // limit leaves room for rows built slightly ahead.
    EXPECT_LT(view->ruleList()->builtCount(), 60u);
    view->setSelectedSection(DictionarySection::vocabulary);
    settle();
    EXPECT_GT(view->termList()->builtCount(), 0u);
    EXPECT_LT(view->termList()->builtCount(), 80u);
}

TEST_F(DictionaryWindowTest, CopyButtonPutsTheRequestOnTheClipboardForTwoSeconds) {
    open();
    view->setSelectedSection(DictionarySection::vocabulary);
    view->copyBootstrapButton()->click();
    EXPECT_EQ(platform::Pasteboard::general().string(), DictionaryView::bootstrapRequest);
    EXPECT_EQ(view->copyBootstrapButton()->text().toStdString(),
              dictionaryText("settings.dictionary.copied_bootstrap"));
    // The first click is at second 0 and the second at second 1. Advancing to second 2 fires the
    // first click's reset, although the second click is then only one second old.
    scheduler.advance(std::chrono::seconds(1));
    view->copyBootstrapButton()->click();
    scheduler.advance(std::chrono::seconds(1));
    settle();
    // The first click's reset ends the confirmation.
    EXPECT_FALSE(view->copiedBootstrapPrompt());
    EXPECT_EQ(view->copyBootstrapButton()->text().toStdString(), dictionaryText("settings.dictionary.copy_bootstrap"));
}

TEST_F(DictionaryWindowTest, NoShownTextIsABareKey) {
    open();
    addRule("teh", "the");
    // The proposal, and the offer made further down, fill the two banners, so their labels and
    // buttons hold text when they are collected.
    dictionary->proposeReplacement("pg", "Postgres", {.reason = "why", .source = "codex"});
    dictionary->setVocabulary({"Kubernetes"});
    settle();
    view->offerVocabularyAdditionIfNeeded("Something");
    settle();
    // Matches a text that consists entirely of lower-case words joined by dots, such as
    // "settings.dictionary.copy_bootstrap", which would mean a key was shown without being looked
    // up. Ordinary labels contain capitals or spaces, or have no dot.
    const std::regex bareKey(R"(^[a-z][a-z0-9_]*(\.[a-z0-9_]+)+$)");
    std::vector<std::string> texts;
    for (auto section : {DictionarySection::replacements, DictionarySection::vocabulary}) {
        view->setSelectedSection(section);
        // The search for child widgets also returns hidden ones, so texts that are not on the
        // screen at this moment are checked too.
        for (auto* label : view->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
        for (auto* button : view->findChildren<QAbstractButton*>()) {
            texts.push_back(button->text().toStdString());
            texts.push_back(button->toolTip().toStdString());
        }
        for (auto* field : view->findChildren<QLineEdit*>()) texts.push_back(field->placeholderText().toStdString());
    }
    // Guards against a loop below that passes because hardly anything was collected.
    EXPECT_GT(texts.size(), 30u);
    for (const auto& text : texts) EXPECT_FALSE(std::regex_match(text, bareKey)) << text;
}

}  // namespace
}  // namespace sayloom

namespace sayloom {
namespace {

// The window's picture in each appearance, with the banner expanded: saved
// for a look, and drawn in that appearance's colours.
TEST_F(DictionaryWindowTest, ScreenshotsInBothAppearances) {
    open();
    addRule("teh", "the");
    addRule("kubectl", "kube control");
    // Proposed through the store and not by the tool, so this test does not need the built tool.
    dictionary->proposeReplacement("pg", "Postgres", {.reason = "spoken form", .source = "claude-code"});
    dictionary->setVocabulary({"Kubernetes", "Postgres"});
    settle();
    // The corner pixel checked below belongs to the banner, so the pictures need it open.
    ASSERT_TRUE(view->isProposalsExpanded());
    // The appearance is shared by the whole process and is put back after the last picture.
    const Appearance before = SLTheme::appearance();
    const fs::path folder = fs::current_path() / "screenshots";
    fs::create_directories(folder);
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        SLTheme::setAppearance(appearance);
        // The window already exists, so it has to take up the newly set appearance before it is
        // drawn.
        view->refreshStyle();
        for (auto section : {DictionarySection::replacements, DictionarySection::vocabulary}) {
            view->setSelectedSection(section);
            settle();
            const QImage image = view->grab().toImage();
            // Section and appearance are both part of the name, so the four pictures do not
            // overwrite one another.
            const fs::path file = folder / ("DictionaryView-" + std::string(rawValue(section)) + "-" +
                                            (appearance == Appearance::dark ? "dark" : "light") + ".png");
            ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
            // The banner's corner is drawn on the raised surface of this appearance.
            EXPECT_EQ(QColor(image.pixel(2, 2)), SLTheme::bgStealth().resolved(appearance)) << file;
            std::set<QRgb> colours;
            // Every third pixel in both directions is enough to tell a drawn window from a blank
            // one, at about a ninth of the work.
            for (int y = 0; y < image.height(); y += 3)
                for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
            EXPECT_GT(colours.size(), 4u) << file;
        }
    }
    SLTheme::setAppearance(before);
}

// Ctrl+W closes the window the dictionary stands in, as its close button does.
TEST_F(DictionaryWindowTest, CtrlWClosesTheWindow) {
    // The fixture still owns the window after it has closed, so the reference can be asked for its
    // visibility.
    auto& shown = open();
    QTest::keyClick(&shown, Qt::Key_W, Qt::ControlModifier);
    settle();
    EXPECT_FALSE(shown.isVisible());
}

}  // namespace
}  // namespace sayloom
