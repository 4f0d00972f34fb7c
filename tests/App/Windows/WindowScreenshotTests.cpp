// Every window and every onboarding step as a user sees them: opened on a
// desktop that is already dark or light (a fake appearance portal on a
// private bus) and switched live, with the icon theme named "hicolor" (as
// under openbox) and with none. The program runs once at scale 1 and once at
// QT_SCALE_FACTOR=2 (CTest runs this suite a second time so). Each screen is
// saved under the build folder for people to look at and checked for the
// faults a user sees: cut text, widgets off the window or the screen, text
// that cannot be read on its background, cards off the palette, and symbols
// that fell back to the style's stock pictures.
#include "WindowScreenshots.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// Goes round both theme names and both appearances by itself instead of through runWindow, so all
// four pairs are drawn at either scale. Each symbol is judged alone first, then painted into a
// one-row sheet saved per pair.
TEST_F(WindowScreenshots, EveryShippedSymbol) {
    const auto names = symbolNames();
    for (const char* theme : {"hicolor", ""}) {
        QIcon::setThemeName(QString::fromLatin1(theme));
        for (Appearance appearance : {Appearance::dark, Appearance::light}) {
            ASSERT_TRUE(switchTo(appearance));
            const qreal scale = qApp->devicePixelRatio();
            // The image is sized in device pixels and then told its ratio, so the painter below
            // works in logical units. Ten symbols at scale 2 give an 800 by 80 image that is
            // painted as 400 by 40. Without the ratio the row would fill a quarter of the sheet.
            QImage sheet(QSize(static_cast<int>(names.size()) * 40, 40) * scale, QImage::Format_ARGB32);
            sheet.setDevicePixelRatio(scale);
            sheet.fill(SLTheme::bgVoid().current());
            QPainter painter(&sheet);
            for (std::size_t index = 0; index < names.size(); ++index) {
                const QIcon icon = symbolIcon(names[index], SLTheme::fgPrimary());
                const QPixmap pixmap = icon.pixmap(QSize(32, 32), scale);
                std::string seen;
                EXPECT_TRUE(screenIsOneColour(pixmap.toImage(), seen)) << names[index] << ": " << seen;
                // Takes the first fully opaque pixel, row by row, as the symbol's colour. Softened
                // edge pixels have an alpha below 255 and would give a blended or rounded colour,
                // so they are passed over. Both loops stop as soon as the tint is valid.
                QColor tint;
                const QImage drawn = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
                for (int y = 0; y < drawn.height() && !tint.isValid(); ++y)
                    for (int x = 0; x < drawn.width() && !tint.isValid(); ++x)
                        if (drawn.pixelColor(x, y).alpha() == 255) tint = drawn.pixelColor(x, y);
                // Compared by name, so a failure prints both colours as #rrggbb. A symbol with no
                // opaque pixel leaves the tint invalid, which reads as #000000.
                EXPECT_EQ(tint.name().toStdString(), SLTheme::fgPrimary().current().name().toStdString())
                    << names[index];
                // Each cell is 40 wide and its picture 32, so an offset of 4 centres it: the third
                // symbol starts at 2 * 40 + 4 = 84.
                painter.drawPixmap(QPoint(static_cast<int>(index) * 40 + 4, 4), pixmap);
            }
            painter.end();
            const fs::path folder = fs::path(SAYLOOM_TEST_OUTPUT_DIR) / "window-screenshots";
            fs::create_directories(folder);
            // An empty theme name would leave a hole in the file name, so it is written as
            // "notheme", for example symbols-dark-x2-notheme.png. The four pairs and the two
            // scales never overwrite each other's sheets.
            sheet.save(QString::fromStdString(
                (folder / ("symbols-" + std::string(appearance == Appearance::dark ? "dark" : "light") + "-x" +
                           std::to_string(qRound(scale)) + "-" + (*theme ? theme : "notheme") + ".png"))
                    .string()));
        }
    }
}

// The view is held outside the lambdas because runWindow keeps just a bare pointer to it and calls
// the visit twice per run, before and after the live switch. A visit must therefore leave the view
// as the next one expects to find it.
TEST_F(WindowScreenshots, SettingsEveryTab) {
    std::unique_ptr<SettingsView> view;
    // Wider than its field: shown shortened in the middle.
    store_->recordingsDirectoryPath =
        (home_.path() / "Recordings kept for transcribing again later" / "from the laptop" / "voice notes").string();
    runWindow(
        "settings",
        [&](int) {
            view = std::make_unique<SettingsView>(settingsDependencies());
            view->resize(680, 540);
            view->show();
            return view.get();
        },
        [&](QWidget*, const auto& check) {
            for (SettingsTab tab : allCases<SettingsTab>()) {
                view->selectTab(tab);
                // Set before the check, so the saved picture and the measurements cover the tab in
                // this state.
                if (tab == SettingsTab::advanced) view->setShowAdvancedEngineFiles(true);
                check(std::string(rawValue(tab)));
                if (tab == SettingsTab::advanced) {
                    auto* folder = view->findChild<QLineEdit*>("RecordingsFolderField");
                    // A failed ASSERT leaves this lambda, not the whole test: runWindow still goes
                    // on to the switch and the next visit.
                    ASSERT_NE(folder, nullptr);
                    const QString path = folder->text();
                    // The field's text stays the full path, while this property holds what is
                    // painted, so the two can be compared. It is read after the check, which has
                    // let the layout settle at the final width.
                    const QString shown = folder->property("displayedText").toString();
                    const QChar ellipsis(0x2026);
                    EXPECT_EQ(folder->toolTip(), path);
                    EXPECT_TRUE(shown.contains(ellipsis)) << shown.toStdString();
                    // The part before the first ellipsis must begin the path and the part after it
                    // must end the path. For "/home/a/notes/voice" shown as "/home/a…voice" these
                    // are "/home/a" and "voice". With no ellipsis the second part would be empty
                    // and match any path, which is why its presence is checked first.
                    EXPECT_TRUE(path.startsWith(shown.section(ellipsis, 0, 0)) &&
                                path.endsWith(shown.section(ellipsis, 1)))
                        << shown.toStdString();
                }
                // The tab's symbol keeps a gap to its title: its picture
                // ends in clear columns.
                const QImage symbol = view->tabButton(tab)
                                          ->icon()
                                          .pixmap(view->tabButton(tab)->iconSize())
                                          .toImage()
                                          .convertToFormat(QImage::Format_ARGB32);
                // Counts in the picture's own pixels, not logical ones: in a picture 16 wide these
                // are columns 13, 14 and 15, and each pixel in them must be fully transparent.
                for (int x = symbol.width() - 3; x < symbol.width(); ++x)
                    for (int y = 0; y < symbol.height(); ++y) EXPECT_EQ(qAlpha(symbol.pixel(x, y)), 0);
                if (tab == SettingsTab::aiAgents) {
                    // The skill buttons sit side by side at the leading edge.
                    auto* install = view->findChild<QWidget*>("InstallSkillsButton");
                    auto* copy = view->findChild<QWidget*>("CopySkillButton");
                    ASSERT_TRUE(install && copy);
                    // x() is relative to the parent, so this holds for buttons that share one.
                    // Left edge plus width is the first column past the button: at x 0 and width
                    // 120, the copy button must start at 130.
                    EXPECT_EQ(copy->x() - (install->x() + install->width()), 10);
                }
                // What follows is for the general tab alone. A check meant for each tab has to go
                // above this line.
                if (tab != SettingsTab::general) continue;
                // A refused press leaves the recorder's message under it.
                auto* recorder = view->findChild<ShortcutRecorderControl*>();
                ASSERT_NE(recorder, nullptr);
                recorder->startRecording();
                // A plain letter with no modifier is the press the recorder refuses. sendEvent
                // delivers it before returning and does not take ownership, so the event can live
                // on the stack and the message can be read on the next line.
                QKeyEvent press(QEvent::KeyPress, Qt::Key_K, Qt::NoModifier, QStringLiteral("k"));
                QApplication::sendEvent(recorder->button(), &press);
                EXPECT_TRUE(recorder->validationMessage().has_value());
                check("general-refused-shortcut");
                // The label beside it stays one block, 2 apart, however tall
                // the recorder grows.
                auto* title = view->findChild<QLabel*>("ShortcutTitle");
                auto* subtitle = view->findChild<QLabel*>("ShortcutSubtitle");
                ASSERT_TRUE(title && subtitle);
                // Both tops are mapped to the view, so the labels may have different parents. The
                // title's size hint is used rather than its height: if the taller recorder
                // stretched the title, the distance would grow past the hint and fail. A hint of
                // 17 requires exactly 19.
                EXPECT_EQ(subtitle->mapTo(view.get(), QPoint(0, 0)).y() - title->mapTo(view.get(), QPoint(0, 0)).y(),
                          title->sizeHint().height() + 2);
                // Ends the recording so that the remaining tabs and the next visit do not start in
                // the middle of it.
                recorder->stopRecording();
            }
            // The live switch happens on whatever the first visit leaves showing, and the second
            // visit then starts from the same tab as the first.
            view->selectTab(SettingsTab::general);
        });
}

TEST_F(WindowScreenshots, HistoryCardsAndEmptyStates) {
    // Declared before the view so that it is destroyed after it: the view is given a bare pointer
    // to the store.
    std::shared_ptr<TranscriptionHistoryStore> history;
    std::unique_ptr<TranscriptionHistoryView> view;
    const auto entry = [](std::string text, TranscriptionStatus status, bool offline) {
        return TranscriptionEntry{.id = platform::Uuid::random(),
                                  .text = std::move(text),
                                  .timestamp = platform::Date::now().adding(-300),
                                  .status = status,
                                  .queuedWhileOffline = offline,
                                  .service = std::string("OpenAI"),
                                  .model = std::string("whisper-large-v3-turbo"),
                                  .audioFilePath = std::nullopt};
    };
    QRect searchAt;
    std::string longText;
    // Twelve sentences of 66 characters make 792, far more than one line of a 560 wide view holds,
    // so one card has long wrapped text beside two short ones.
    for (int i = 0; i < 12; ++i) longText += "The quarterly report was dictated while walking between meetings. ";
    runWindow(
        "history",
        [&](int) {
            // The view goes before the store it points to. Both are rebuilt for each run.
            view.reset();
            history.reset();
            // The entries are written under the store's own key before a store is created over the
            // same settings. They cover a long success, a failure that was queued offline and a
            // short success.
            defaults_->setData(
                TranscriptionHistoryStore::storageKey,
                encodeTranscriptionHistory({entry(longText, TranscriptionStatus::success, false),
                                            entry("Short note.", TranscriptionStatus::failed, true),
                                            entry("Call back tomorrow.", TranscriptionStatus::success, false)}));
            history = TranscriptionHistoryStore::create({.userDefaults = *defaults_,
                                                         .appSupportDirectory = paths_.defaultAppSupportDirectory,
                                                         .scheduler = scheduler_});
            view = std::make_unique<TranscriptionHistoryView>(TranscriptionHistoryView::Dependencies{
                .historyStore = history.get(), .scheduler = &scheduler_, .copy = [](const std::string&) {}});
            view->resize(560, 660);
            view->show();
            return view.get();
        },
        [&](QWidget*, const auto& check) {
            view->setSearchText("");
            check("cards");
            // Read after the check has settled the layout. Each visit overwrites it, so the value
            // from the last visit is what the empty history is compared with at the end.
            searchAt = view->findChild<QLineEdit*>("SearchField")->geometry();
            auto* card = view->findChild<TranscriptionBubble*>();
            ASSERT_NE(card, nullptr);
            card->beginAlwaysReplace(std::nullopt);
            // The popover has to be laid out and shown before its pixels are grabbed for the
            // outline check.
            settle();
            expectOutlined(card->replacePopover(), "the always-replace popover");
            // Hidden again so that it does not stay open over the next screen or into the next
            // visit.
            card->replacePopover()->hide();
            view->setSearchText("no such words");
            check("no-results");
            view->setSearchText("");
        });
    // The old view must be gone before the assignment below lets go of the store it points to. The
    // new view gets the same 560 by 660 size, without which the search field's place could not be
    // compared.
    view.reset();
    history = TranscriptionHistoryStore::create({.userDefaults = *defaults_,
                                                 .appSupportDirectory = paths_.defaultAppSupportDirectory,
                                                 .scheduler = scheduler_});
    history->clearHistory();
    view = std::make_unique<TranscriptionHistoryView>(
        TranscriptionHistoryView::Dependencies{.historyStore = history.get(), .scheduler = &scheduler_});
    view->resize(560, 660);
    view->show();
    // This is the fixture's own check, outside runWindow, so the parts of the file name are passed
    // by hand. The appearance is still whatever the last switch left.
    check(view.get(), "history-empty", "notheme", "switched");
    // Without the clear button the header keeps its height.
    EXPECT_EQ(view->findChild<QLineEdit*>("SearchField")->geometry(), searchAt);
}

TEST_F(WindowScreenshots, DictionaryBothSections) {
    std::unique_ptr<DictionaryView> view;
    runWindow(
        "dictionary",
        [&](int) {
            // The old view is dropped first, so it is not there to react while the store is
            // refilled for this run.
            view.reset();
            store_->vocabulary = std::string();
            // The two rules differ on purpose: a short one with no provenance, and a long one with
            // a source that keeps case. Rows with different contents are what the alignment check
            // below needs.
            store_->replacements =
                std::vector<Replacement>{{.id = platform::Uuid::random(),
                                          .match = "kubectl",
                                          .replacement = "kube control",
                                          .preserveCase = false,
                                          .isEnabled = true,
                                          .provenance = std::nullopt},
                                         {.id = platform::Uuid::random(),
                                          .match = "a rather long spoken phrase that wraps",
                                          .replacement = "short",
                                          .preserveCase = true,
                                          .isEnabled = true,
                                          .provenance = RuleProvenance{.source = "claude-code",
                                                                       .reason = std::nullopt,
                                                                       .addedAt = platform::Date::now(),
                                                                       .approvedBy = std::nullopt}}};
            store_->pendingSuggestions = std::vector<PendingRuleSuggestion>{{.id = platform::Uuid::random(),
                                                                             .match = "pg",
                                                                             .replacement = "Postgres",
                                                                             .reason = "spoken form",
                                                                             .source = "claude-code",
                                                                             .proposedAt = platform::Date::now()}};
            view = std::make_unique<DictionaryView>(
                DictionaryView::Dependencies{.settingsStore = store_.get(), .scheduler = &scheduler_});
            view->resize(620, 540);
            view->show();
            return view.get();
        },
        [&](QWidget*, const auto& check) {
            view->setSelectedSection(DictionarySection::replacements);
            check("replacements");
            // The rule fields line up from row to row, whatever the badges.
            std::vector<int> matchAt, replacementAt;
            // Each field sits in its own row, so its x is mapped to the view before rows are
            // compared.
            for (auto* field : view->findChildren<QLineEdit*>("MatchField"))
                matchAt.push_back(field->mapTo(view.get(), QPoint(0, 0)).x());
            for (auto* field : view->findChildren<QLineEdit*>("ReplacementField"))
                replacementAt.push_back(field->mapTo(view.get(), QPoint(0, 0)).x());
            // Guards front() and back() against an empty list. With two rules, first against last
            // compares every row; a third rule would need a comparison of its own.
            ASSERT_EQ(replacementAt.size(), 2u);
            EXPECT_EQ(matchAt.front(), matchAt.back());
            EXPECT_EQ(replacementAt.front(), replacementAt.back());
            // The end of this visit leaves three terms in the store, so they are cleared before
            // the empty section is pictured on the next one.
            store_->vocabulary = std::string();
            view->setSelectedSection(DictionarySection::vocabulary);
            check("vocabulary-empty");
            // One term per line. The store is changed while the section is open and the view is
            // not called, so this screen shows whether the view follows the store.
            store_->vocabulary = std::string("Kubernetes\nPostgres\nSayloom");
            check("vocabulary");
        });
}

TEST_F(WindowScreenshots, LogViewer) {
    std::unique_ptr<LogViewerWindow> window;
    runWindow(
        "log",
        [&](int) {
            window = std::make_unique<LogViewerWindow>();
            window->resize(600, 400);
            window->show();
            return window.get();
        },
        [&](QWidget*, const auto& check) { check("lines"); });
}

// The dictionary window has no resize control: a window around the view
// cannot grow past its 620 × 540 content.
TEST_F(WindowScreenshots, DictionaryWindowGrowsNoLargerThanItsContent) {
    QWidget window(nullptr, Qt::Window);
    auto* layout = new QVBoxLayout(&window);
    // With no margins the window and the view have the same size, so the view's limit can be read
    // straight off the window.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new DictionaryView(
        DictionaryView::Dependencies{.settingsStore = store_.get(), .scheduler = &scheduler_}, &window));
    window.resize(620, 540);
    window.show();
    settle();
    // Asks for more than the content in both directions. The test sets no maximum on the window,
    // so the limit has to come from what is inside it.
    window.resize(900, 800);
    settle();
    EXPECT_EQ(window.size(), QSize(620, 540));
}

TEST_F(WindowScreenshots, OnboardingEveryStep) {
    // No tool folder: the skill popover offers all four tools, the longest title.
    fs::remove_all(home_.path() / ".claude");
    std::unique_ptr<OnboardingWindow> window;
    // The window's callback reads this by reference, so changing it changes the answer the window
    // gets.
    bool local = false;
    runWindow(
        "onboarding",
        [&](int run) {
            window.reset();
            // Runs what the old window left in the main queue before its successor is built.
            platform::MainQueue::drain();
            // The first run offers no local engines and the second does. At scale 2 there is just
            // the first run, so the local engine's screens are pictured at scale 1.
            local = run == 1;
            window = makeOnboardingWindow([&local] { return local; });
            window->show();
            return window.get();
        },
        [&](QWidget* shown, const auto& check) {
            auto& view = window->view();
            using Step = OnboardingView::Step;
            const std::pair<Step, const char*> steps[] = {{Step::welcome, "welcome"},
                                                          {Step::engine, "engine"},
                                                          {Step::setup, "setup"},
                                                          {Step::permissions, "permissions"},
                                                          {Step::liveTest, "liveTest"}};
            for (const auto& [step, stepName] : steps) {
                // Chosen before the engine step is shown, so that step and those after it are seen
                // with this run's engine.
                if (step == Step::engine) view.chooseEngine(local ? EngineChoice::thisMac : EngineChoice::proCloud);
                view.setStep(step);
                check(stepName);
            }
            view.liveTestEditor()->setPlainText("Testing one two three");
            check("liveTest-verified");
            view.toggleSkillPopover();
            settle();
            ASSERT_NE(view.skillPopover(), nullptr);
            check(std::string("liveTest-popover"));
            // Rebuilds the theme label runWindow uses, since it is not passed to the visit: local
            // is true in the second run, the one without a theme name.
            const std::string run = local ? "notheme" : "hicolor";
            // The lambda's parameter hides the fixture's check, hence this->. The popover is a
            // window of its own and is skipped when its owner is checked, so it is checked here
            // directly. The appearance in the file name keeps the two visits' pictures apart.
            this->check(view.skillPopover(), "onboarding-popover", run, "before-install");
            expectOutlined(view.skillPopover(), "the skill popover");
            view.installSkills();
            settle();
            this->check(view.skillPopover(), "onboarding-popover", run, "installed");
            // The same call opened the popover above and closes it here. With the editor cleared
            // and the first step back, the visit after the switch starts as this one did.
            view.toggleSkillPopover();
            settle();
            view.liveTestEditor()->clear();
            view.setStep(Step::welcome);
            (void)shown;
        });
    // The window is declared before local and would otherwise outlive it, while its callback still
    // refers to it. The drain then runs any work it left queued while the fixture's store and
    // scheduler still exist.
    window.reset();
    platform::MainQueue::drain();
}

}  // namespace
}  // namespace sayloom
