/*
 * Drives the settings window through its real widgets and checks three places for the result: the
 * controls, the store and the preferences file on disk. The fixture builds a store over a private
 * home and a view over that store; preferences go in before the store is made, and the view must
 * go away before the store it points to. Time moves only when a test advances the manual
 * scheduler, which makes the accessibility polling repeatable. Further tests cover the reset
 * confirmation, the shortcut recorder, the shown wording and closing by keyboard.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/FileIO.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "Desktop/LoginItem.hpp"
#include "MemorySecretStore.hpp"
#include "PrivateSettingsHome.hpp"
#include "Security/Keychain.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Windows/Settings/SettingsGeneralPage.hpp"
#include "Windows/Settings/SettingsView.hpp"
#include "Windows/Widgets/AlertLook.hpp"
#include "Windows/Widgets/ShortcutRecorderControl.hpp"
#include "XvfbDisplay.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// A settings store over a private home folder, its own preferences file, a
// keychain in memory and the real XDG autostart entry, with a view over it
// whose accessibility answer and clock the test holds.
class SettingsWindowTest : public ::testing::Test, protected test::PrivateSettingsHome {
protected:
    // The login item needs the private config folder, so the home has to be entered first.
    void SetUp() override {
        enterPrivateHome();
        loginItem_ = makeLoginItem(autostartFolder());
    }
    // The view holds a raw pointer to the store, so it is destroyed first. The environment is
    // removed last, when neither of them is left to use it.
    void TearDown() override {
        view_.reset();
        store_.reset();
        AppEnvironment::install(nullptr);
    }

    fs::path autostartFolder() const { return platform::LoginItem::autostartDirectory(paths_.xdgConfigHome); }
    fs::path preferencesFile() const { return defaults_->filePath(); }
    // The whole file as bytes, so a test can show that nothing was rewritten, not even with equal
    // values. Gives nullopt when the file cannot be read as a regular file.
    std::optional<std::string> preferencesBytes() const {
        auto bytes = platform::readRegularFile(preferencesFile());
        if (auto* text = std::get_if<std::string>(&bytes)) return *text;
        return std::nullopt;
    }

    // Call it before makeView(), or after resetting view_: replacing the store destroys the old
    // one, which an existing view would still point to. Preferences a test wants the store to
    // start with are set in defaults_ beforehand.
    SettingsStore& makeStore() {
        store_ = makeSettingsStore(loginItem_);
        return *store_;
    }

    // Makes a store only if the test has not made one, so a test that prepares its own keeps it.
    // The accessibility callback reads trusted_ on every call, which lets a test change the answer
    // while the view lives.
    SettingsView& makeView() {
        if (!store_) makeStore();
        view_ = std::make_unique<SettingsView>(SettingsView::Dependencies{
            .store = store_.get(),
            .isAccessibilityTrusted = [this] { return trusted_; },
            .home = home_.path(),
            .scheduler = &scheduler_,
        });
        view_->resize(680, 540);
        return *view_;
    }

    // Needs a view with General selected, since the cast gives null for another page. The
    // reference is good only as long as that view and its page exist.
    SettingsGeneralPage& generalPage() const {
        auto* page = qobject_cast<SettingsGeneralPage*>(view_->currentPage());
        EXPECT_NE(page, nullptr);
        return *page;
    }

    // Moves the clock by exactly one poll interval, then runs what was queued for the main thread,
    // so the effects of a poll are visible when this returns.
    void tick() {
        scheduler_.advance(SettingsView::accessibilityPollInterval);
        platform::MainQueue::drain();
    }

    // Declared before the store and the view, so it is destroyed after the view that keeps a
    // pointer to it.
    platform::ManualScheduler scheduler_;
    std::shared_ptr<platform::LoginItem> loginItem_;
    std::unique_ptr<SettingsStore> store_;
    std::unique_ptr<SettingsView> view_;
    // The answer the view gets when it asks about accessibility. A change reaches the view only
    // when it asks again, by a poll or by a click on its button.
    bool trusted_ = false;
};

// Other widgets give an empty string, which the wording test's pattern cannot match, so callers
// may pass every child without filtering.
std::string settingsShownText(const QWidget* widget) {
    if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text().toStdString();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text().toStdString();
    return {};
}

TEST_F(SettingsWindowTest, ANewViewOpensOnGeneralWithTheFourTabs) {
    auto& first = makeView();
    // Moves the first view off General, so the second one shows that the chosen tab is not carried
    // over to a new view.
    first.selectTab(SettingsTab::advanced);
    EXPECT_EQ(first.selectedTab(), SettingsTab::advanced);
    view_.reset();
    auto& view = makeView();
    EXPECT_EQ(view.selectedTab(), SettingsTab::general);
    EXPECT_NE(qobject_cast<SettingsGeneralPage*>(view.currentPage()), nullptr);
    EXPECT_EQ(view.minimumSize(), QSize(680, 540));
    const std::pair<SettingsTab, const char*> tabs[] = {{SettingsTab::general, "General"},
                                                        {SettingsTab::voiceAndModels, "Voice & Models"},
                                                        {SettingsTab::aiAgents, "AI Agents"},
                                                        {SettingsTab::advanced, "Advanced"}};
    for (const auto& [tab, title] : tabs) {
        // The shown title: a button's "&&" draws one "&".
        EXPECT_EQ(view.tabButton(tab)->text().replace("&&", "&").toStdString(), title);
        EXPECT_EQ(view.tabButton(tab)->property("symbolName").toString().toStdString(), settingsTabSymbol(tab));
        EXPECT_EQ(view.tabButton(tab)->isChecked(), tab == SettingsTab::general);
        // Raw value and back must give the same tab; the unknown name after the loop must give
        // none rather than fall back to a default.
        EXPECT_EQ(fromRawValue<SettingsTab>(rawValue(tab)), tab);
    }
    EXPECT_EQ(fromRawValue<SettingsTab>("history"), std::nullopt);
    // A click on the tab button has to select the page and also uncheck the tab that was checked
    // before.
    view.tabButton(SettingsTab::aiAgents)->click();
    EXPECT_EQ(view.selectedTab(), SettingsTab::aiAgents);
    EXPECT_TRUE(view.tabButton(SettingsTab::aiAgents)->isChecked());
    EXPECT_FALSE(view.tabButton(SettingsTab::general)->isChecked());
}

TEST_F(SettingsWindowTest, ShowingPreselectsTheCodingAssistantsFoundAtHome) {
    struct HarnessRow {
        const char* name;
        std::vector<std::pair<const char*, bool>> entries;  // path, is a folder
        std::set<AgentHarnessTarget> expected;
    };
    // Each row starts from an empty home, lists what to create there and names the assistants that
    // must be preselected. The third row shows that the mere existence of ".codex" is enough,
    // folder or not; the last one that several finds add up.
    const HarnessRow rows[] = {
        {"nothing there", {}, {}},
        {"a skill document only", {{".cursor/skills/sayloom/SKILL.md", false}}, {AgentHarnessTarget::cursor}},
        {"a plain file named like the folder", {{".codex", false}}, {AgentHarnessTarget::codex}},
        {"two folders",
         {{".claude", true}, {".gemini", true}},
         {AgentHarnessTarget::claudeCode, AgentHarnessTarget::antigravity}},
    };
    auto& view = makeView();
    for (const auto& row : rows) {
        // Clears what earlier rows left, otherwise the ".cursor" folder of the second row would
        // still be found in the third.
        for (const char* name : {".claude", ".codex", ".cursor", ".gemini"}) fs::remove_all(home_.path() / name);
        for (const auto& [path, folder] : row.entries) {
            const fs::path full = home_.path() / path;
            if (folder) {
                fs::create_directories(full);
            } else {
                fs::create_directories(full.parent_path());
                test::writeFile(full, "x");
            }
        }
        // The same view is used for all rows, so the search has to run again at every show. Hiding
        // it at the end of the row is what makes the next show() a real one.
        view.show();
        EXPECT_EQ(view.selectedHarnesses(), row.expected) << row.name;
        view.hide();
    }
}

TEST_F(SettingsWindowTest, ShowingTheWindowAndSwitchingTabsWritesNothing) {
    // Values that differ from the defaults, so that a view writing its own initial state back
    // would change the file.
    defaults_->set("hotkey", "Ctrl+Shift+K");
    defaults_->set("autoInsert", false);
    defaults_->set("triggerMode", "hold");
    makeStore();
    const auto before = preferencesBytes();
    // If the file were missing, both reads would give nullopt and compare equal, and the final
    // check would prove nothing.
    ASSERT_TRUE(before.has_value());
    auto& view = makeView();
    view.show();
    for (SettingsTab tab : allCases<SettingsTab>()) view.selectTab(tab);
    // Back to General, because generalPage() needs it as the current page.
    view.selectTab(SettingsTab::general);
    auto& page = generalPage();
    EXPECT_EQ(page.recorder()->findChild<QLabel*>("ShortcutRecorderText")->text().toStdString(), "Ctrl+Shift+K");
    EXPECT_FALSE(page.autoInsertToggle()->isChecked());
    EXPECT_TRUE(page.triggerModeSegments()[1]->isChecked());
    // Includes one accessibility poll, which must not write either.
    tick();
    view.hide();
    EXPECT_EQ(preferencesBytes(), before);
}

TEST_F(SettingsWindowTest, ControlsWriteTheStoreOnlyWhenChanged) {
    auto& store = makeStore();
    auto& view = makeView();
    view.show();
    auto& page = generalPage();
    const auto segments = page.triggerModeSegments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0]->text().toStdString(), "Press to start and stop");
    segments[1]->click();
    EXPECT_EQ(store.triggerMode.get(), TriggerMode::hold);

    // Pairs each check box with the store property behind it, so one loop can test both
    // directions: a click changes the property, and an assignment to the property changes the box.
    const std::pair<QCheckBox*, SettingsStore::Published<bool>*> toggles[] = {
        {page.autoInsertToggle(), &store.autoInsert},
        {page.disfluencyToggle(), &store.cleanDictationDisfluencies},
        {page.overlayToggle(), &store.showOverlay},
    };
    for (const auto& [box, property] : toggles) {
        // Compared with the value found rather than a fixed one, so the loop does not depend on
        // which defaults are on.
        const bool was = property->get();
        EXPECT_EQ(box->isChecked(), was) << box->objectName().toStdString();
        box->click();
        EXPECT_EQ(property->get(), !was) << box->objectName().toStdString();
        // A change made elsewhere shows at once.
        *property = was;
        EXPECT_EQ(box->isChecked(), was);
    }
    // A second reader over the same file shows that the choice reached the disk and not only the
    // store's memory.
    platform::UserDefaults reader(platform::UserDefaults::applicationDomain, preferencesFile());
    EXPECT_EQ(reader.dictionary().value("triggerMode", ""), "hold");
}

TEST_F(SettingsWindowTest, LaunchAtLoginTogglesTheAutostartEntry) {
    auto& view = makeView();
    view.show();
    // The entry's existence is the login setting here: the first click must create the file and
    // the second must remove it, with the store's property following both times.
    const fs::path entry = autostartFolder() / "com.tollivar.Sayloom.desktop";
    auto* toggle = generalPage().launchAtLoginToggle();
    EXPECT_FALSE(toggle->isChecked());
    toggle->click();
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(store_->launchAtLogin.get());
    toggle->click();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(store_->launchAtLogin.get());
}

// Return and Escape both answer the confirmation without resetting: Cancel is
// its default, and the destructive button only acts when clicked.
TEST_F(SettingsWindowTest, ReturnOrEscapeOnTheResetConfirmationKeepsTheSettings) {
    defaults_->set("hotkey", "Ctrl+K");
    makeStore();
    auto& view = makeView();
    view.show();
    const auto before = preferencesBytes();
    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        SCOPED_TRACE(key);
        // Each key gets a fresh confirmation, since the one before it has been answered.
        view.presentResetConfirmation();
        // The alert may be deleted once it closes. QPointer turns null then, so the check after
        // the key press can tell a deleted alert from one still open.
        QPointer<QMessageBox> alert = view.resetConfirmation();
        ASSERT_NE(alert, nullptr);
        QApplication::processEvents();
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        // A real key press goes to the focused widget, which decides what Return does. Without a
        // focus widget the alert itself receives the key.
        QApplication::sendEvent(alert->focusWidget() ? alert->focusWidget() : alert.data(), &press);
        QApplication::processEvents();
        EXPECT_TRUE(alert.isNull() || !alert->isVisible()) << "the key answered the alert";
        EXPECT_EQ(preferencesBytes(), before);
        EXPECT_EQ(store_->hotkey.get(), "Ctrl+K");
        // processEvents() does not by itself guarantee deferred deletions outside an event loop.
        // Delivering them here clears the old alert before the next key's turn.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The destructive button is filled in the destructive red, as the desktop
// draws a destructive action; Cancel is not.
TEST_F(SettingsWindowTest, TheResetButtonOfTheConfirmationIsDrawnAsDestructive) {
    auto& view = makeView();
    view.show();
    view.presentResetConfirmation();
    QMessageBox* alert = view.resetConfirmation();
    ASSERT_NE(alert, nullptr);
    QApplication::processEvents();
    for (QAbstractButton* button : alert->buttons()) {
        const bool destructive = alert->buttonRole(button) == QMessageBox::DestructiveRole;
        const QImage drawn = button->grab().toImage();
        // The sample is taken in the middle column, three pixels below the top, to stay above the
        // title's letters; for an 80 pixel wide button that is (40, 3). Comparing the two booleans
        // checks both directions: the destructive button must have the fill, and any other button
        // must not.
        EXPECT_EQ(drawn.pixelColor(drawn.width() / 2, 3).rgb() == destructiveFill().rgb(), destructive)
            << button->text().toStdString() << ": " << drawn.pixelColor(drawn.width() / 2, 3).name().toStdString();
    }
    alert->close();
}

TEST_F(SettingsWindowTest, ResetConfirmationCancelKeepsTheFileAndResetShowsDefaults) {
    // All three differ from the defaults, so the reset at the end has something visible to undo.
    defaults_->set("hotkey", "Ctrl+K");
    defaults_->set("autoInsert", false);
    defaults_->set("showOverlay", false);
    makeStore();
    auto& view = makeView();
    view.show();
    const auto before = preferencesBytes();

    view.presentResetConfirmation();
    QMessageBox* alert = view.resetConfirmation();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->text().toStdString(), "Reset all settings?");
    QAbstractButton* cancel = nullptr;
    QAbstractButton* reset = nullptr;
    // The buttons are told apart by role, because their order in the box depends on the platform's
    // style.
    for (QAbstractButton* button : alert->buttons()) {
        if (alert->buttonRole(button) == QMessageBox::RejectRole) cancel = button;
        if (alert->buttonRole(button) == QMessageBox::DestructiveRole) reset = button;
    }
    ASSERT_NE(cancel, nullptr);
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(cancel->text().toStdString(), "Cancel");
    cancel->click();
    QApplication::processEvents();
    EXPECT_EQ(preferencesBytes(), before);
    EXPECT_EQ(store_->hotkey.get(), "Ctrl+K");

    // The first confirmation was cancelled, so the reset needs a new one, and the buttons found
    // above must not be used again.
    view.presentResetConfirmation();
    alert = view.resetConfirmation();
    ASSERT_NE(alert, nullptr);
    for (QAbstractButton* button : alert->buttons()) {
        if (alert->buttonRole(button) == QMessageBox::DestructiveRole) button->click();
    }
    auto& page = generalPage();
    // The default is stored as "Option+V" and shown as "Alt+V"; this label has the shown form.
    EXPECT_EQ(page.recorder()->findChild<QLabel*>("ShortcutRecorderText")->text().toStdString(), "Alt+V");
    EXPECT_TRUE(page.autoInsertToggle()->isChecked());
    EXPECT_TRUE(page.overlayToggle()->isChecked());
    EXPECT_TRUE(page.triggerModeSegments()[0]->isChecked());
    EXPECT_FALSE(page.launchAtLoginToggle()->isChecked());
}

TEST_F(SettingsWindowTest, ThePillFollowsTrustWithinOnePoll) {
    auto& view = makeView();
    view.show();
    auto& page = generalPage();
    // trusted_ starts as false, so the page offers the button and hides the pill. Exactly one of
    // the two is to be visible in either state.
    EXPECT_FALSE(view.accessibilityGranted());
    EXPECT_TRUE(page.accessibilityButton()->isVisibleTo(&view));
    EXPECT_FALSE(page.accessibilityEnabledPill()->isVisibleTo(&view));

    trusted_ = true;
    tick();
    EXPECT_TRUE(view.accessibilityGranted());
    EXPECT_FALSE(page.accessibilityButton()->isVisibleTo(&view));
    EXPECT_TRUE(page.accessibilityEnabledPill()->isVisibleTo(&view));

    trusted_ = false;
    tick();
    EXPECT_FALSE(view.accessibilityGranted());
    // The button asks again and stores the answer.
    trusted_ = true;
    // No tick() here: the click alone must ask, without waiting for the next poll.
    page.accessibilityButton()->click();
    EXPECT_TRUE(view.accessibilityGranted());

    // Hidden, the view stops asking.
    view.hide();
    trusted_ = false;
    // The answer is now false, yet the view keeps its last true one, which shows that the poll did
    // not run. The empty scheduler confirms that no timer was left behind.
    tick();
    EXPECT_TRUE(view.accessibilityGranted());
    EXPECT_EQ(scheduler_.pendingCount(), 0u);
}

// The application's trust answer is whether the display lets it type.
TEST_F(SettingsWindowTest, TrustIsTheXTestExtensionOfTheDisplay) {
    auto& store = makeStore();
    for (bool withXTest : {true, false}) {
        // A display server of its own for each round, with or without the extension, so the result
        // does not depend on the machine running the test.
        test::XvfbDisplay display({.withXTest = withXTest});
        ASSERT_TRUE(display.running()) << display.failure();
        // The environment has to name this display before the application's dependencies are made
        // and asked for their answer.
        AppEnvironment::install(home_.environment({{"DISPLAY", display.name()}}));
        auto dependencies = SettingsView::Dependencies::application(store);
        // Replaces the application's scheduler, so that no real timer polls during the test.
        dependencies.scheduler = &scheduler_;
        // Built directly, because makeView() would supply the test's own trust answer. It is
        // declared after the display and therefore destroyed before the server stops.
        SettingsView view(dependencies);
        EXPECT_EQ(view.accessibilityGranted(), withXTest);
        view.show();
        auto* page = qobject_cast<SettingsGeneralPage*>(view.currentPage());
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->accessibilityEnabledPill()->isVisibleTo(&view), withXTest);
        EXPECT_EQ(page->accessibilityButton()->isVisibleTo(&view), !withXTest);
        view.hide();
    }
}

TEST_F(SettingsWindowTest, EveryShownTextHasItsEnglishWording) {
    auto& view = makeView();
    view.show();
    // Matches a text that consists entirely of lower-case words joined by dots, the shape of a
    // lookup key shown in place of its wording. "settings.general.title" would match; "General"
    // has no dot and "Alt+V" has other characters, so neither does.
    const std::regex keyLike("[a-z0-9_]+(\\.[a-z0-9_]+)+");
    for (SettingsTab tab : allCases<SettingsTab>()) {
        view.selectTab(tab);
        for (const QWidget* widget : view.findChildren<QWidget*>()) {
            const std::string text = settingsShownText(widget);
            EXPECT_FALSE(std::regex_match(text, keyLike)) << "no English text for " << text;
        }
    }
    // The confirmation is searched separately, after it has been opened, since its texts do not
    // exist before that.
    view.presentResetConfirmation();
    for (const QWidget* widget : view.resetConfirmation()->findChildren<QWidget*>()) {
        EXPECT_FALSE(std::regex_match(settingsShownText(widget), keyLike)) << settingsShownText(widget);
    }
    view.resetConfirmation()->close();
}

// Synthetic key presses, as the offscreen platform delivers them (no keycode):
// positions come from Qt's key.
void recorderPress(QWidget* target, int key, Qt::KeyboardModifiers modifiers, const QString& text = {}) {
    // A press is followed by its release, as from a real keyboard, so no key stays down between
    // two calls. Both events are delivered at once, and the caller can check the outcome right
    // away.
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(target, &release);
}

TEST_F(SettingsWindowTest, RecorderStoresAcceptedShortcutsAndRefusesTheRest) {
    auto& store = makeStore();
    auto& view = makeView();
    view.show();
    auto* recorder = generalPage().recorder();
    auto* shown = recorder->findChild<QLabel*>("ShortcutRecorderText");
    auto* message = recorder->findChild<QLabel*>(ShortcutRecorderControl::messageName);

    recorder->button()->click();
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_TRUE(recorder->isMonitoring());
    recorderPress(&view, Qt::Key_Alt, Qt::AltModifier);  // a modifier alone does nothing
    EXPECT_FALSE(recorder->validationMessage().has_value());
    // A plain letter is refused: the message appears, but recording goes on so the user can try
    // again, and the store keeps its default.
    recorderPress(&view, Qt::Key_K, Qt::NoModifier, "k");
    ASSERT_TRUE(recorder->validationMessage().has_value());
    EXPECT_EQ(message->text().toStdString(),
              "Hold Ctrl, Alt, Shift or Super and press a letter, digit, punctuation key or Space.");
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_EQ(store.hotkey.get(), "Option+V");
    // A modifier is not enough by itself. F5 and Tab are outside the accepted kinds of key, so
    // both are refused even with Alt or Ctrl held.
    recorderPress(&view, Qt::Key_F5, Qt::AltModifier);
    EXPECT_TRUE(recorder->isRecording());
    recorderPress(&view, Qt::Key_Tab, Qt::ControlModifier, "\t");
    EXPECT_TRUE(recorder->isRecording());
    // Super+Q has an acceptable form but is reserved, so it gets a message of its own instead of
    // the general one.
    recorderPress(&view, Qt::Key_Q, Qt::MetaModifier, "q");
    EXPECT_EQ(recorder->validationMessage(), "This shortcut quits applications. Choose another one.");
    EXPECT_EQ(store.hotkey.get(), "Option+V");

    // A success clears the message of the refusal before it, which would
    // read as a refusal of the key just recorded.
    recorderPress(&view, Qt::Key_K, Qt::AltModifier, "k");
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_FALSE(recorder->isMonitoring());
    // The store keeps the "Option" spelling while the label shows "Alt", so the two are checked
    // with different texts.
    EXPECT_EQ(store.hotkey.get(), "Option+K");
    EXPECT_EQ(shown->text().toStdString(), "Alt+K");
    EXPECT_FALSE(recorder->validationMessage().has_value());
    EXPECT_FALSE(message->isVisibleTo(recorder));
    platform::UserDefaults reader(platform::UserDefaults::applicationDomain, preferencesFile());
    EXPECT_EQ(reader.dictionary().value("hotkey", ""), "Option+K");

    // Escape leaves the value and the message of a refusal; the next
    // recording clears it.
    recorder->button()->click();
    // Provokes a refusal first, so there is a message for Escape to leave in place.
    recorderPress(&view, Qt::Key_J, Qt::NoModifier, "j");
    recorderPress(&view, Qt::Key_Escape, Qt::NoModifier);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(store.hotkey.get(), "Option+K");
    EXPECT_TRUE(message->isVisibleTo(recorder));
    recorder->button()->click();
    EXPECT_FALSE(recorder->validationMessage().has_value());
    EXPECT_FALSE(message->isVisibleTo(recorder));
    recorderPress(&view, Qt::Key_Escape, Qt::NoModifier);
    // A second click stops recording without a change.
    recorder->button()->click();
    recorder->button()->click();
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_FALSE(recorder->isMonitoring());
}

// The recorder shows the hotkey that dictates: the default where the stored
// text names none the hotkeys can take, and none where that default is the
// live hotkey's.
TEST_F(SettingsWindowTest, TheRecorderShowsTheHotkeyInEffect) {
    // The stored texts of both hotkeys and what the recorder must show for the pair.
    struct Row {
        std::string hotkey;
        std::string liveHotkey;
        std::string shown;
    };
    // The first three hotkeys cannot be used (no modifier, no key, a bare letter), so the default
    // Alt+V is shown. In the fourth row the live hotkey already holds that default, so nothing is
    // left to show. The last two are usable and shown as they are, whatever the live hotkey is.
    const std::vector<Row> rows{
        {"F5", "Option+L", "Alt+V"},
        {"Option+", "Option+L", "Alt+V"},
        {"q", "Option+L", "Alt+V"},
        {"F5", "Option+V", "Not set"},
        {"Ctrl+Shift+K", "Option+L", "Ctrl+Shift+K"},
        {"Ctrl+Shift+K", "F5", "Ctrl+Shift+K"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.hotkey + " / " + row.liveHotkey);
        // The old view goes first, because makeStore() is about to destroy the store it points to.
        view_.reset();
        defaults_->set("hotkey", row.hotkey);
        defaults_->set("liveHotkey", row.liveHotkey);
        auto& store = makeStore();
        auto& view = makeView();
        view.show();
        auto* shown = generalPage().recorder()->findChild<QLabel*>("ShortcutRecorderText");
        EXPECT_EQ(shown->text().toStdString(), row.shown);
        // Shown, not stored: the text stays as it was.
        EXPECT_EQ(store.hotkey.get(), row.hotkey);
        view.hide();
    }

    // Either setting's change shows at once.
    auto& store = *store_;
    auto& view = *view_;
    view.show();
    auto* shown = generalPage().recorder()->findChild<QLabel*>("ShortcutRecorderText");
    // The steps build on each other, and each row gives both settings as they stand after its
    // change. Only the one named by the pointer is assigned. The second step writes "alt+v", which
    // must be recognized as the default "Option+V" despite its case and spelling; the third moves
    // the live hotkey away, and the default comes back.
    const std::vector<std::pair<SettingsStore::Published<std::string>*, Row>> changes{
        {&store.hotkey, {"F5", "F5", "Alt+V"}},
        {&store.liveHotkey, {"F5", "alt+v", "Not set"}},
        {&store.liveHotkey, {"F5", "Option+K", "Alt+V"}},
        {&store.hotkey, {"Ctrl+K", "Option+K", "Ctrl+K"}},
    };
    for (const auto& [setting, row] : changes) {
        *setting = setting == &store.hotkey ? row.hotkey : row.liveHotkey;
        EXPECT_EQ(shown->text().toStdString(), row.shown) << row.hotkey << " / " << row.liveHotkey;
    }
}

TEST_F(SettingsWindowTest, LeavingTheTabWhileRecordingGivesTheKeyboardBack) {
    makeStore();
    auto& view = makeView();
    // A window outside the settings, standing for any other place the user may type in while the
    // recorder is listening.
    QLineEdit field;
    field.show();
    view.show();
    generalPage().recorder()->button()->click();
    QPointer<ShortcutRecorderControl> recorder = generalPage().recorder();
    EXPECT_TRUE(recorder->isMonitoring());
    view.selectTab(SettingsTab::advanced);
    // Were the recorder still listening, it could take this key. The letter must arrive in the
    // field, and the stored hotkey must stay as it was.
    recorderPress(&field, Qt::Key_A, Qt::NoModifier, "a");
    EXPECT_EQ(field.text().toStdString(), "a");
    EXPECT_EQ(store_->hotkey.get(), "Option+V");
}

// Ctrl+W closes the window the settings stand in, as its close button does.
TEST_F(SettingsWindowTest, CtrlWClosesTheWindow) {
    auto& view = makeView();
    view.show();
    // Qt matches shortcuts only in the active window. Setting it directly avoids depending on a
    // window manager, which a test display may lack.
    view.activateWindow();
    QApplication::setActiveWindow(&view);
    QApplication::processEvents();
    QTest::keyClick(&view, Qt::Key_W, Qt::ControlModifier);
    QApplication::processEvents();
    EXPECT_FALSE(view.isVisible());
}

}  // namespace
}  // namespace sayloom
