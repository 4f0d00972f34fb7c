// Every window and every onboarding step as a user sees them: opened on a
// desktop that is already dark or light (a fake appearance portal on a
// private bus) and switched live, with the icon theme named "hicolor" (as
// under openbox) and with none. The program runs once at scale 1 and once at
// QT_SCALE_FACTOR=2 (CTest runs this suite a second time so). Each screen is
// saved under the build folder for people to look at and checked for the
// faults a user sees: cut text, widgets off the window or the screen, text
// that cannot be read on its background, cards off the palette, and symbols
// that fell back to the style's stock pictures.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/Scheduler.hpp"
#include "FakeAppearancePortal.hpp"
#include "History/TranscriptionEntry.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "Local/LocalSetupController.hpp"
#include "PeerRequirement.hpp"
#include "PrivateSessionBus.hpp"
#include "PrivateSettingsHome.hpp"
#include "ScreenPixels.hpp"
#include "Windows/Theme/AppearanceSource.hpp"
#include "Windows/Dictionary/DictionaryView.hpp"
#include "Windows/Widgets/LazyColumn.hpp"
#include "Windows/LogViewer/LogViewerWindow.hpp"
#include "Windows/Onboarding/OnboardingWindow.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Settings/SettingsView.hpp"
#include "Windows/Widgets/SettingsWidgets.hpp"
#include "Windows/Widgets/ShortcutRecorderControl.hpp"
#include "Windows/Theme/SymbolIcons.hpp"
#include "Windows/History/TranscriptionHistoryView.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

bool screenInsideScrolledContent(const QWidget* widget, const QWidget* window) {
    for (const QWidget* up = widget->parentWidget(); up && up != window; up = up->parentWidget()) {
        if (qobject_cast<const QAbstractScrollArea*>(up)) return true;
    }
    return false;
}

bool screenIsCard(const QWidget* widget) {
    static const QStringList names{"SettingsSectionCard",     "TranscriptionBubble",     "DictionaryReplacementRow",
                                   "VocabularyTermRow",       "PendingProposalRow",      "OnboardingModelCard",
                                   "onboarding-mode-thisMac", "onboarding-mode-proCloud"};
    return names.contains(widget->objectName()) || widget->property("permissionRow").toBool();
}

bool screenIsDimmed(const QWidget* widget, const QWidget* window) {
    for (const QWidget* up = widget; up && up != window; up = up->parentWidget()) {
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(up->graphicsEffect()); effect && effect->opacity() < 1)
            return true;
        if (!up->isEnabled()) return true;
    }
    return false;
}

class WindowScreenshots : public ::testing::Test, protected test::PrivateSettingsHome {
protected:
    void SetUp() override {
        enterPrivateHome();
        fs::create_directories(home_.path() / ".claude");
        bus_ = std::make_unique<test::PrivateSessionBus>(home_.path());
        if (!bus_->running()) SAYLOOM_PEER_MISSING() << "dbus-daemon is not available: " << bus_->failure();
        portalBus_ = QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), "screenshot-portal");
        portal_ = std::make_unique<test::FakeAppearancePortal>(portalBus_, 2);
        ASSERT_TRUE(portal_->registered());
        source_ = std::make_unique<AppearanceSource>(
            QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), "screenshot-client"));
        ASSERT_TRUE(switchTo(Appearance::light));
        store_ = makeSettingsStore(nullptr);
        localSetup_ = LocalSetupController::make({});
        themeBefore_ = QIcon::themeName();
        paletteBefore_ = QApplication::palette();
    }
    void TearDown() override {
        platform::MainQueue::drain();
        QIcon::setThemeName(themeBefore_);
        source_.reset();
        portal_.reset();
        QDBusConnection::disconnectFromBus("screenshot-client");
        QDBusConnection::disconnectFromBus("screenshot-portal");
        SLTheme::setAppearance(Appearance::light);
        QApplication::setPalette(paletteBefore_);
        store_.reset();
        AppEnvironment::install(nullptr);
    }

    // Sets the desktop's scheme through the portal and waits until the
    // windows were told.
    bool switchTo(Appearance appearance) {
        portal_->change(appearance == Appearance::dark ? 1 : 2);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (SLTheme::appearance() != appearance) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        settle();
        return true;
    }

    static void settle() {
        for (int i = 0; i < 4; ++i) {
            platform::MainQueue::drain();
            QApplication::processEvents();
        }
    }

    // The two runs over each window: opened dark under "hicolor" then
    // switched to light, opened light with no theme name then switched to
    // dark. At scale 2 the first run alone, which shows both appearances
    // too: the suite must stay short on a small machine. `open` builds the
    // window (shown); `visit` brings up each of its screens and calls `check`
    // with the screen's name.
    void runWindow(const std::string& window, const std::function<QWidget*(int run)>& open,
                   const std::function<void(QWidget*, const std::function<void(const std::string&)>&)>& visit) {
        struct Run {
            const char* theme;
            Appearance opened;
            Appearance switched;
        };
        const Run runs[] = {{"hicolor", Appearance::dark, Appearance::light},
                            {"", Appearance::light, Appearance::dark}};
        const int count = qApp->devicePixelRatio() > 1 ? 1 : 2;
        for (int index = 0; index < count; ++index) {
            const Run& run = runs[index];
            QIcon::setThemeName(QString::fromLatin1(run.theme));
            ASSERT_TRUE(switchTo(run.opened));
            QWidget* shown = open(index);
            ASSERT_NE(shown, nullptr);
            settle();
            const std::string theme = *run.theme ? run.theme : "notheme";
            visit(shown, [&](const std::string& screen) { check(shown, window + "-" + screen, theme, "opened"); });
            ASSERT_TRUE(switchTo(run.switched));
            visit(shown, [&](const std::string& screen) { check(shown, window + "-" + screen, theme, "switched"); });
        }
    }

    void check(QWidget* window, const std::string& screen, const std::string& theme, const std::string& how) {
        settle();
        const Appearance appearance = SLTheme::appearance();
        const int scale = qRound(qApp->devicePixelRatio());
        const std::string name = screen + "-" + (appearance == Appearance::dark ? "dark" : "light") + "-x" +
                                 std::to_string(scale) + "-" + theme + "-" + how;
        SCOPED_TRACE(name);
        const QImage image = window->grab().toImage();
        const fs::path folder = fs::path(SAYLOOM_TEST_OUTPUT_DIR) / "window-screenshots";
        fs::create_directories(folder);
        EXPECT_TRUE(image.save(QString::fromStdString((folder / (name + ".png")).string())));

        if (window->isWindow() && window->screen()) {
            EXPECT_TRUE(window->screen()->availableGeometry().contains(window->frameGeometry()))
                << "the window lies off the screen: " << window->frameGeometry().x() << ","
                << window->frameGeometry().y() << " " << window->frameGeometry().width() << "x"
                << window->frameGeometry().height();
        }
        for (QWidget* widget : window->findChildren<QWidget*>()) {
            // A popover is a window of its own, checked on its own.
            if (!widget->isVisibleTo(window) || widget->window() != window) continue;
            const std::string label =
                widget->metaObject()->className() + std::string(" ") + widget->objectName().toStdString();
            if (!screenInsideScrolledContent(widget, window)) {
                EXPECT_TRUE(window->rect().contains(QRect(widget->mapTo(window, QPoint(0, 0)), widget->size())))
                    << label << " lies outside the window";
            }
            checkSymbols(widget, label);
            if (auto* text = qobject_cast<QLabel*>(widget)) checkLabel(text, window, image, label);
            if (auto* button = qobject_cast<QAbstractButton*>(widget); button && !button->text().isEmpty()) {
                EXPECT_GE(button->width(), button->minimumSizeHint().width()) << label << " is cut";
                // A button's text colour may hang on its state (checked,
                // pressed): what was drawn is measured instead.
                checkReadable(button, std::nullopt, window, image, label + " \"" + button->text().toStdString() + "\"");
            }
            const bool wholly = widget->visibleRegion().boundingRect() == widget->rect();
            if (screenIsCard(widget) && wholly && !screenIsDimmed(widget, window)) {
                const QRect area = screenArea(widget, window, image);
                const QColor inside = image.pixelColor(area.left() + 3 * scale, area.center().y());
                EXPECT_EQ(inside.name().toStdString(), SLTheme::bgMetal().current().name().toStdString())
                    << label << " is not a card of the palette";
            }
            if (auto* list = qobject_cast<LazyColumn*>(widget)) {
                const QRect area = screenArea(list->viewport(), window, image);
                EXPECT_EQ(image.pixelColor(area.left() + 2, area.bottom() - 2).name().toStdString(),
                          SLTheme::bgVoid().current().name().toStdString())
                    << label << " is not on the window background";
            }
        }
    }

    static void checkSymbols(QWidget* widget, const std::string& label) {
        std::string seen;
        if (auto* picture = qobject_cast<QLabel*>(widget); picture && picture->property("symbolName").isValid()) {
            EXPECT_TRUE(screenIsOneColour(picture->pixmap().toImage(), seen))
                << label << " " << picture->property("symbolName").toString().toStdString() << ": " << seen;
        }
        if (auto* button = qobject_cast<QAbstractButton*>(widget); button && !button->icon().isNull()) {
            EXPECT_TRUE(screenIsOneColour(button->icon().pixmap(QSize(16, 16)).toImage(), seen))
                << label << " icon: " << seen;
        }
        if (auto* field = qobject_cast<QLineEdit*>(widget)) {
            for (QAction* action : field->actions()) {
                if (action->icon().isNull() || action->objectName().startsWith("_q_")) continue;
                EXPECT_TRUE(screenIsOneColour(action->icon().pixmap(QSize(16, 16)).toImage(), seen))
                    << label << " action: " << seen;
            }
        }
    }

    static void checkLabel(QLabel* text, QWidget* window, const QImage& image, const std::string& label) {
        if (text->text().isEmpty() || text->property("symbolName").isValid()) return;
        const std::string what = label + " \"" + text->text().left(40).toStdString() + "\"";
        const bool elided = qobject_cast<ElidedLabel*>(text) || text->property("elided").toBool() ||
                            text->text().contains(QChar(0x2026));
        if (text->wordWrap() && !elided) {
            EXPECT_GE(text->height() + 1, text->heightForWidth(text->width())) << what << " is cut";
        } else if (!text->wordWrap() && !elided) {
            EXPECT_GE(text->width(), text->sizeHint().width()) << what << " is cut";
            EXPECT_GE(text->height() + 1, text->sizeHint().height()) << what << " is cut";
        }
        checkReadable(text, text->palette().color(text->foregroundRole()), window, image, what);
    }

    // Readable: the text's colour against what lies behind it, for text
    // wholly in view and not dimmed on purpose.
    static void checkReadable(QWidget* text, std::optional<QColor> given, QWidget* window, const QImage& image,
                              const std::string& what) {
        if (text->visibleRegion().boundingRect() != text->rect() || screenIsDimmed(text, window)) return;
        const QRect area = screenArea(text, window, image);
        if (area.isEmpty()) return;
        const QColor background = screenBackground(image, area);
        const QColor drawn = given ? *given : screenFurthestFrom(image, area, background);
        const QColor foreground = screenOver(drawn, background);
        // The palette's text roles must read at 4.5:1; muted text (hints,
        // placeholders) at 3:1. Status colours (the signal colours, the
        // history's red and orange) are fixed in both appearances and only
        // need to stand out from their background.
        const bool textRole = !given || drawn == SLTheme::fgPrimary().current() ||
                              drawn == SLTheme::fgSecondary().current() || drawn == SLTheme::actionFg().current();
        const double needed = textRole ? 4.5 : drawn == SLTheme::fgMuted().current() ? 3.0 : 2.0;
        EXPECT_GE(screenContrast(foreground, background), needed)
            << what << ": " << foreground.name().toStdString() << " on " << background.name().toStdString();
    }

    std::unique_ptr<test::PrivateSessionBus> bus_;
    QDBusConnection portalBus_{QString()};
    std::unique_ptr<test::FakeAppearancePortal> portal_;
    std::unique_ptr<AppearanceSource> source_;
    std::unique_ptr<SettingsStore> store_;
    std::shared_ptr<LocalSetupController> localSetup_;
    platform::ManualScheduler scheduler_;
    QString themeBefore_;
    QPalette paletteBefore_;
};

// Every shipped symbol draws in its one colour under either theme name and
// at either scale, and follows a switch; the sheet is saved to look at.
TEST_F(WindowScreenshots, EveryShippedSymbol) {
    const auto names = symbolNames();
    for (const char* theme : {"hicolor", ""}) {
        QIcon::setThemeName(QString::fromLatin1(theme));
        for (Appearance appearance : {Appearance::dark, Appearance::light}) {
            ASSERT_TRUE(switchTo(appearance));
            const qreal scale = qApp->devicePixelRatio();
            QImage sheet(QSize(static_cast<int>(names.size()) * 40, 40) * scale, QImage::Format_ARGB32);
            sheet.setDevicePixelRatio(scale);
            sheet.fill(SLTheme::bgVoid().current());
            QPainter painter(&sheet);
            for (std::size_t index = 0; index < names.size(); ++index) {
                const QIcon icon = symbolIcon(names[index], SLTheme::fgPrimary());
                const QPixmap pixmap = icon.pixmap(QSize(32, 32), scale);
                std::string seen;
                EXPECT_TRUE(screenIsOneColour(pixmap.toImage(), seen)) << names[index] << ": " << seen;
                QColor tint;
                const QImage drawn = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
                for (int y = 0; y < drawn.height() && !tint.isValid(); ++y)
                    for (int x = 0; x < drawn.width() && !tint.isValid(); ++x)
                        if (drawn.pixelColor(x, y).alpha() == 255) tint = drawn.pixelColor(x, y);
                EXPECT_EQ(tint.name().toStdString(), SLTheme::fgPrimary().current().name().toStdString())
                    << names[index];
                painter.drawPixmap(QPoint(static_cast<int>(index) * 40 + 4, 4), pixmap);
            }
            painter.end();
            const fs::path folder = fs::path(SAYLOOM_TEST_OUTPUT_DIR) / "window-screenshots";
            fs::create_directories(folder);
            sheet.save(QString::fromStdString(
                (folder / ("symbols-" + std::string(appearance == Appearance::dark ? "dark" : "light") + "-x" +
                           std::to_string(qRound(scale)) + "-" + (*theme ? theme : "notheme") + ".png"))
                    .string()));
        }
    }
}

TEST_F(WindowScreenshots, SettingsEveryTab) {
    std::unique_ptr<SettingsView> view;
    runWindow(
        "settings",
        [&](int) {
            view = std::make_unique<SettingsView>(
                SettingsView::Dependencies{.store = store_.get(),
                                           .isAccessibilityTrusted = [] { return false; },
                                           .home = home_.path(),
                                           .scheduler = &scheduler_,
                                           .fileManager = nullptr,
                                           .localSetup = localSetup_.get(),
                                           .diagnostics = {}});
            view->resize(680, 540);
            view->show();
            return view.get();
        },
        [&](QWidget*, const auto& check) {
            for (SettingsTab tab : allCases<SettingsTab>()) {
                view->selectTab(tab);
                if (tab == SettingsTab::advanced) view->setShowAdvancedEngineFiles(true);
                check(std::string(rawValue(tab)));
                // The tab's symbol keeps a gap to its title: its picture
                // ends in clear columns.
                const QImage symbol = view->tabButton(tab)
                                          ->icon()
                                          .pixmap(view->tabButton(tab)->iconSize())
                                          .toImage()
                                          .convertToFormat(QImage::Format_ARGB32);
                for (int x = symbol.width() - 3; x < symbol.width(); ++x)
                    for (int y = 0; y < symbol.height(); ++y) EXPECT_EQ(qAlpha(symbol.pixel(x, y)), 0);
                if (tab == SettingsTab::aiAgents) {
                    // The skill buttons sit side by side at the leading edge.
                    auto* install = view->findChild<QWidget*>("InstallSkillsButton");
                    auto* copy = view->findChild<QWidget*>("CopySkillButton");
                    ASSERT_TRUE(install && copy);
                    EXPECT_EQ(copy->x() - (install->x() + install->width()), 10);
                }
                if (tab != SettingsTab::general) continue;
                // A refused press leaves the recorder's message under it.
                auto* recorder = view->findChild<ShortcutRecorderControl*>();
                ASSERT_NE(recorder, nullptr);
                recorder->startRecording();
                QKeyEvent press(QEvent::KeyPress, Qt::Key_K, Qt::NoModifier, QStringLiteral("k"));
                QApplication::sendEvent(recorder->button(), &press);
                EXPECT_TRUE(recorder->validationMessage().has_value());
                check("general-refused-shortcut");
                // The label beside it stays one block, 2 apart, however tall
                // the recorder grows.
                auto* title = view->findChild<QLabel*>("ShortcutTitle");
                auto* subtitle = view->findChild<QLabel*>("ShortcutSubtitle");
                ASSERT_TRUE(title && subtitle);
                EXPECT_EQ(subtitle->mapTo(view.get(), QPoint(0, 0)).y() - title->mapTo(view.get(), QPoint(0, 0)).y(),
                          title->sizeHint().height() + 2);
                recorder->stopRecording();
            }
            view->selectTab(SettingsTab::general);
        });
}

TEST_F(WindowScreenshots, HistoryCardsAndEmptyStates) {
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
    std::string longText;
    for (int i = 0; i < 12; ++i) longText += "The quarterly report was dictated while walking between meetings. ";
    runWindow(
        "history",
        [&](int) {
            view.reset();
            history.reset();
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
            view->setSearchText("no such words");
            check("no-results");
            view->setSearchText("");
        });
    view.reset();
    history = TranscriptionHistoryStore::create({.userDefaults = *defaults_,
                                                 .appSupportDirectory = paths_.defaultAppSupportDirectory,
                                                 .scheduler = scheduler_});
    history->clearHistory();
    view = std::make_unique<TranscriptionHistoryView>(
        TranscriptionHistoryView::Dependencies{.historyStore = history.get(), .scheduler = &scheduler_});
    view->resize(560, 660);
    view->show();
    check(view.get(), "history-empty", "notheme", "switched");
}

TEST_F(WindowScreenshots, DictionaryBothSections) {
    std::unique_ptr<DictionaryView> view;
    runWindow(
        "dictionary",
        [&](int) {
            view.reset();
            store_->vocabulary = std::string();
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
            for (auto* field : view->findChildren<QLineEdit*>("MatchField"))
                matchAt.push_back(field->mapTo(view.get(), QPoint(0, 0)).x());
            for (auto* field : view->findChildren<QLineEdit*>("ReplacementField"))
                replacementAt.push_back(field->mapTo(view.get(), QPoint(0, 0)).x());
            ASSERT_EQ(replacementAt.size(), 2u);
            EXPECT_EQ(matchAt.front(), matchAt.back());
            EXPECT_EQ(replacementAt.front(), replacementAt.back());
            store_->vocabulary = std::string();
            view->setSelectedSection(DictionarySection::vocabulary);
            check("vocabulary-empty");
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
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new DictionaryView(
        DictionaryView::Dependencies{.settingsStore = store_.get(), .scheduler = &scheduler_}, &window));
    window.resize(620, 540);
    window.show();
    settle();
    window.resize(900, 800);
    settle();
    EXPECT_EQ(window.size(), QSize(620, 540));
}

TEST_F(WindowScreenshots, OnboardingEveryStep) {
    // No tool folder: the skill popover offers all four tools, the longest title.
    fs::remove_all(home_.path() / ".claude");
    std::unique_ptr<OnboardingWindow> window;
    bool local = false;
    runWindow(
        "onboarding",
        [&](int run) {
            window.reset();
            platform::MainQueue::drain();
            local = run == 1;
            window = std::make_unique<OnboardingWindow>(OnboardingView::Dependencies{
                .store = store_.get(),
                .localSetupController = localSetup_.get(),
                .isAccessibilityTrusted = [] { return false; },
                .microphoneStatus = [] { return MicrophoneAuthorization::notDetermined; },
                .requestMicrophoneAccess = [](std::function<void(bool)> answer) { answer(false); },
                .openPrivacyPane = [](const std::string&) {},
                .canRunLocalEngines = [&local] { return local; },
                .home = home_.path(),
                .scheduler = &scheduler_,
            });
            window->completionHandler = [] {};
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
            const std::string run = local ? "notheme" : "hicolor";
            this->check(view.skillPopover(), "onboarding-popover", run, "before-install");
            view.installSkills();
            settle();
            this->check(view.skillPopover(), "onboarding-popover", run, "installed");
            view.toggleSkillPopover();
            settle();
            view.liveTestEditor()->clear();
            view.setStep(Step::welcome);
            (void)shown;
        });
    window.reset();
    platform::MainQueue::drain();
}

// An alert opened from a window shows the application's own symbol, one
// colour of the theme and sharp at the screen's scale, and lays its message
// out wide enough that it takes a line or two, not four or five.
TEST_F(WindowScreenshots, TheResetConfirmationDrawsItsOwnSymbolAndFitsItsMessage) {
    std::unique_ptr<SettingsView> view;
    runWindow(
        "reset-confirmation",
        [&](int) -> QWidget* {
            view =
                std::make_unique<SettingsView>(SettingsView::Dependencies{.store = store_.get(),
                                                                          .isAccessibilityTrusted = [] { return true; },
                                                                          .home = home_.path(),
                                                                          .scheduler = &scheduler_,
                                                                          .localSetup = localSetup_.get()});
            view->resize(680, 540);
            view->show();
            view->presentResetConfirmation();
            return view->resetConfirmation();
        },
        [&](QWidget* shown, const auto& check) {
            auto* box = qobject_cast<QMessageBox*>(shown);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->property("symbolName").toString().toStdString(), "exclamationmark.triangle.fill");
            auto* symbol = box->findChild<QLabel*>("qt_msgboxex_icon_label");
            ASSERT_NE(symbol, nullptr);
            const QImage drawn = symbol->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
            ASSERT_FALSE(drawn.isNull());
            EXPECT_GE(symbol->pixmap().devicePixelRatio(), qApp->devicePixelRatio()) << "drawn at the screen's scale";
            bool tinted = false;
            for (int y = 0; y < drawn.height() && !tinted; ++y)
                for (int x = 0; x < drawn.width() && !tinted; ++x)
                    tinted = drawn.pixelColor(x, y).alpha() == 255 &&
                             drawn.pixelColor(x, y).rgb() == SLTheme::signalWarning().current().rgb();
            EXPECT_TRUE(tinted) << "the warning symbol in the theme's warning colour";
            auto* message = box->findChild<QLabel*>("qt_msgbox_informativelabel");
            ASSERT_NE(message, nullptr);
            const int lines = message->height() / QFontMetrics(message->font()).lineSpacing();
            EXPECT_LE(lines, 2) << message->width() << " pixels wide";
            check("alert");
        });
    view.reset();
    platform::MainQueue::drain();
}

}  // namespace
}  // namespace sayloom
