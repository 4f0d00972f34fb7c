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
#include <QCheckBox>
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
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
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
#include "ControlPixels.hpp"
#include "ScreenPixels.hpp"
#include "Windows/Theme/AppearanceSource.hpp"
#include "Windows/Dictionary/DictionaryView.hpp"
#include "Windows/Dictionary/PendingProposalRow.hpp"
#include "Windows/Widgets/LazyColumn.hpp"
#include "Windows/LogViewer/LogViewerWindow.hpp"
#include "Windows/Onboarding/OnboardingWindow.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Settings/SettingsView.hpp"
#include "Windows/Widgets/SettingsWidgets.hpp"
#include "Windows/Widgets/ShortcutRecorderControl.hpp"
#include "Windows/Widgets/WindowFrameAutosave.hpp"
#include "Windows/Widgets/WindowPlacement.hpp"
#include "Windows/Theme/SymbolIcons.hpp"
#include "Windows/History/TranscriptionBubble.hpp"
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

// A popover, a window of its own over another, stands apart from what lies
// behind it: an outline around its fill.
void expectOutlined(QWidget* popover, const std::string& what) {
    const QImage image = popover->grab().toImage();
    const int scale = qRound(image.devicePixelRatio());
    const int y = image.height() / 2;
    const QColor edge = image.pixelColor(0, y);
    const QColor fill = image.pixelColor(6 * scale, y);
    EXPECT_GE(screenContrast(edge, fill), 1.5)
        << what << " has no edge: " << edge.name().toStdString() << " around " << fill.name().toStdString();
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
            if (auto* box = qobject_cast<QCheckBox*>(widget)) checkBoxOutline(box, window, image, label);
            if (auto* push = qobject_cast<QPushButton*>(widget)) {
                checkSegmentFill(push, window, image, label);
                checkButtonInsets(push, window, image, label);
            }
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
        // A text shortened with "…" is itself shown whole: the ellipsis, not
        // the label's edge, ends it.
        if (elided && !text->wordWrap()) {
            EXPECT_GE(text->contentsRect().width(), text->fontMetrics().horizontalAdvance(text->text()))
                << what << " is cut after its ellipsis";
        }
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
        // On a light surface status text takes a darker shade that reads
        // as well as the text roles.
        const bool light = SLTheme::appearance() == Appearance::light;
        const double needed = textRole ? 4.5 : drawn == SLTheme::fgMuted().current() ? 3.0 : light ? 4.5 : 2.0;
        EXPECT_GE(screenContrast(foreground, background), needed)
            << what << ": " << foreground.name().toStdString() << " on " << background.name().toStdString();
    }

    // The least a push button's label keeps from its bezel on each side, and
    // its icon from its title: the desktop's text buttons, not Qt's 4 px.
    static constexpr int buttonInset = 12;
    static constexpr int buttonIconGap = 6;

    static bool wholeAndLive(QWidget* widget, QWidget* window) {
        return widget->visibleRegion().boundingRect() == widget->rect() && !screenIsDimmed(widget, window);
    }

    // An unchecked box's outline (a checked box's fill) stands out at 3:1
    // from what lies around the box.
    static void checkBoxOutline(QCheckBox* box, QWidget* window, const QImage& image, const std::string& label) {
        if (!wholeAndLive(box, window)) return;
        QColor around;
        EXPECT_GE(controlBoxEdgeContrast(box, window, image, &around), 3.0)
            << label << " \"" << box->text().toStdString() << "\": its edge does not stand out from "
            << around.name().toStdString();
    }

    // The checked segment of a row of checkable buttons is filled apart from
    // the others at 3:1.
    static void checkSegmentFill(QPushButton* segment, QWidget* window, const QImage& image, const std::string& label) {
        if (!segment->isCheckable() || !segment->isChecked() || !segment->styleSheet().isEmpty() ||
            !wholeAndLive(segment, window))
            return;
        const QColor selected = controlFill(segment, window, image);
        for (auto* other : segment->parentWidget()->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
            if (!other->isCheckable() || other->isChecked() || !other->isVisible() || !other->styleSheet().isEmpty())
                continue;
            const QColor unselected = controlFill(other, window, image);
            EXPECT_GE(screenContrast(selected, unselected), 3.0)
                << label << ": the selected \"" << segment->text().toStdString() << "\" ("
                << selected.name().toStdString() << ") is not filled apart from \"" << other->text().toStdString()
                << "\" (" << unselected.name().toStdString() << ")";
        }
    }

    // A bordered button's label (icon and title) keeps `buttonInset` from
    // both sides, and an icon `buttonIconGap` from its title, as drawn.
    static void checkButtonInsets(QPushButton* button, QWidget* window, const QImage& image, const std::string& label) {
        if (button->text().isEmpty() || button->isFlat() || !button->styleSheet().isEmpty() ||
            button->visibleRegion().boundingRect() != button->rect())
            return;
        const int scale = qRound(image.devicePixelRatio());
        const ControlLabelSpan span = controlLabelSpan(button, window, image);
        if (!span.drawn) return;
        const std::string what = label + " \"" + button->text().toStdString() + "\"";
        EXPECT_GE(span.fromLeft, buttonInset * scale) << what << ": " << span.fromLeft / scale << " px from the left";
        EXPECT_GE(span.fromRight, buttonInset * scale)
            << what << ": " << span.fromRight / scale << " px from the right";
        if (!button->icon().isNull()) EXPECT_GE(span.firstGap, buttonIconGap * scale) << what << ": icon touches title";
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
    // Wider than its field: shown shortened in the middle.
    store_->recordingsDirectoryPath =
        (home_.path() / "Recordings kept for transcribing again later" / "from the laptop" / "voice notes").string();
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
                if (tab == SettingsTab::advanced) {
                    auto* folder = view->findChild<QLineEdit*>("RecordingsFolderField");
                    ASSERT_NE(folder, nullptr);
                    const QString path = folder->text();
                    const QString shown = folder->property("displayedText").toString();
                    const QChar ellipsis(0x2026);
                    EXPECT_EQ(folder->toolTip(), path);
                    EXPECT_TRUE(shown.contains(ellipsis)) << shown.toStdString();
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
    QRect searchAt;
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
            searchAt = view->findChild<QLineEdit*>("SearchField")->geometry();
            auto* card = view->findChild<TranscriptionBubble*>();
            ASSERT_NE(card, nullptr);
            card->beginAlwaysReplace(std::nullopt);
            settle();
            expectOutlined(card->replacePopover(), "the always-replace popover");
            card->replacePopover()->hide();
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
    // Without the clear button the header keeps its height.
    EXPECT_EQ(view->findChild<QLineEdit*>("SearchField")->geometry(), searchAt);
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
            expectOutlined(view.skillPopover(), "the skill popover");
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

// MARK: Windows as the application hosts them

// The window's parts that must stay in view: not scrolled with the content,
// inside the window, and drawn whole.
void expectChrome(QWidget* window, QWidget* chrome, const std::string& what) {
    ASSERT_NE(chrome, nullptr) << what;
    EXPECT_FALSE(screenInsideScrolledContent(chrome, window)) << what << " scrolls with the content";
    EXPECT_TRUE(window->rect().contains(QRect(chrome->mapTo(window, QPoint(0, 0)), chrome->size())))
        << what << " lies outside the window";
    EXPECT_EQ(chrome->visibleRegion().boundingRect(), chrome->rect()) << what << " is cut";
}

// Only one part of a window scrolls, and only up and down.
void expectOneScrollingPart(QWidget* window, const std::string& what) {
    EXPECT_EQ(window->findChild<QScrollArea*>("WindowScrollArea"), nullptr) << what << " scrolls as a whole";
    int vertical = 0;
    for (auto* bar : window->findChildren<QScrollBar*>()) {
        if (!bar->isVisibleTo(window)) continue;
        EXPECT_EQ(bar->orientation(), Qt::Vertical) << what << " scrolls sideways";
        vertical += bar->orientation() == Qt::Vertical;
    }
    EXPECT_LE(vertical, 1) << what << " has scroll bars side by side";
}

class HostedWindow {
public:
    // Built as the application builds its settings and dictionary windows:
    // the view fills the window, which is at least the view's size where the
    // screen has room and shrinks to a smaller screen.
    HostedWindow(QWidget* view, QSize size, const char* autosaveName, platform::UserDefaults& defaults)
        : window_(std::make_unique<QWidget>(nullptr, Qt::Window)) {
        auto* autosave = new WindowFrameAutosave(*window_, autosaveName, {.userDefaults = &defaults});
        view->setParent(window_.get());
        WindowPlacement::hostFitting(*window_, view);
        window_->resize(size);
        window_->setMinimumSize(size.expandedTo(view->minimumSize()));
        autosave->restore();
        window_->show();
    }
    QWidget* get() const { return window_.get(); }

private:
    std::unique_ptr<QWidget> window_;
};

// Whatever the screen, each window fits it: its header, tabs and footer stay
// in place and only its page or list scrolls, up and down. On a screen
// smaller than the windows (the ctest on a 1600 × 1000 screen at scale 2)
// the pages do scroll and each onboarding step opens at its top.
TEST_F(WindowScreenshots, HostedWindowsKeepTheirChromeAndFitTheScreen) {
    std::unique_ptr<HostedWindow> window;
    SettingsView* settings = nullptr;
    runWindow(
        "hosted-settings",
        [&](int) {
            window.reset();
            settings = new SettingsView(SettingsView::Dependencies{.store = store_.get(),
                                                                   .isAccessibilityTrusted = [] { return false; },
                                                                   .home = home_.path(),
                                                                   .scheduler = &scheduler_,
                                                                   .fileManager = nullptr,
                                                                   .localSetup = localSetup_.get(),
                                                                   .diagnostics = {}});
            window = std::make_unique<HostedWindow>(settings, QSize(680, 540), "Settings", *defaults_);
            return window->get();
        },
        [&](QWidget* shown, const auto& check) {
            for (SettingsTab tab : allCases<SettingsTab>()) {
                settings->selectTab(tab);
                check(std::string(rawValue(tab)));
                const std::string what = "settings " + std::string(rawValue(tab));
                expectChrome(shown, settings->findChild<QWidget*>(SettingsView::tabBarName), what + " tab bar");
                expectOneScrollingPart(shown, what);
            }
            auto* page = settings->findChild<QScrollArea*>("SettingsScroll");
            ASSERT_NE(page, nullptr);
            if (shown->height() < 540) {
                settings->selectTab(SettingsTab::advanced);
                settle();
                EXPECT_GT(page->verticalScrollBar()->maximum(), 0) << "the shortened page scrolls";
                page->verticalScrollBar()->setValue(page->verticalScrollBar()->maximum());
                check("advanced-scrolled");
                expectChrome(shown, settings->findChild<QWidget*>(SettingsView::tabBarName), "scrolled tab bar");
            }
            settings->selectTab(SettingsTab::general);
        });
}

TEST_F(WindowScreenshots, HostedDictionaryWithProposalsFitsItsSize) {
    std::unique_ptr<HostedWindow> window;
    DictionaryView* view = nullptr;
    const auto proposal = [](std::string match, std::string replacement, std::string reason) {
        return PendingRuleSuggestion{.id = platform::Uuid::random(),
                                     .match = std::move(match),
                                     .replacement = std::move(replacement),
                                     .reason = std::move(reason),
                                     .source = "claude-code",
                                     .proposedAt = platform::Date::now()};
    };
    runWindow(
        "hosted-dictionary",
        [&](int) {
            window.reset();
            store_->vocabulary = std::string("Kubernetes\nPostgres\nSayloom\nGrafana\nTerraform\nPrometheus");
            store_->pendingSuggestions = std::vector<PendingRuleSuggestion>{
                proposal("pg", "Postgres", "spoken form"),
                proposal("cube control", "kubectl",
                         "The team says the command aloud this way in every stand-up meeting; the spoken form is "
                         "always heard as two words and never as the tool's name")};
            view = new DictionaryView(
                DictionaryView::Dependencies{.settingsStore = store_.get(), .scheduler = &scheduler_});
            window = std::make_unique<HostedWindow>(view, QSize(620, 540), "Replacements", *defaults_);
            return window->get();
        },
        [&](QWidget* shown, const auto& check) {
            // Nothing is squeezed: what the view needs fits its size.
            EXPECT_LE(view->minimumSizeHint().width(), 620);
            EXPECT_LE(view->minimumSizeHint().height(), 540);
            for (DictionarySection section : {DictionarySection::replacements, DictionarySection::vocabulary}) {
                view->setSelectedSection(section);
                check(std::string(rawValue(section)));
                const std::string what = "dictionary " + std::string(rawValue(section));
                expectChrome(shown, view->proposalsBanner(), what + " banner");
                expectChrome(shown, view->findChild<QWidget*>("TopBar"), what + " section bar");
                expectOneScrollingPart(shown, what);
                expectChrome(shown,
                             section == DictionarySection::replacements
                                 ? view->addRuleButton()
                                 : static_cast<QWidget*>(view->copyBootstrapButton()),
                             what + " footer button");
            }
            // The long reason ends in an ellipsis, within its row.
            const auto rows = view->proposalRows();
            ASSERT_EQ(rows.size(), 2u);
            const QString reason = rows[1]->reasonLabel()->text();
            EXPECT_TRUE(reason.endsWith(QChar(0x2026))) << reason.toStdString();
            // Terms sit as far from the list's right edge as from its left.
            settle();
            auto* list = view->termList();
            for (const auto& term : list->keys()) {
                QWidget* row = list->rowFor(term);
                if (!row) continue;
                EXPECT_EQ(row->x(), list->viewport()->width() - row->x() - row->width()) << term;
            }
            view->setSelectedSection(DictionarySection::replacements);
        });
}

TEST_F(WindowScreenshots, OnboardingKeepsItsFooterAndOpensEachStepAtItsTop) {
    std::unique_ptr<OnboardingWindow> window;
    runWindow(
        "hosted-onboarding",
        [&](int) {
            window.reset();
            platform::MainQueue::drain();
            window = std::make_unique<OnboardingWindow>(OnboardingView::Dependencies{
                .store = store_.get(),
                .localSetupController = localSetup_.get(),
                .isAccessibilityTrusted = [] { return false; },
                .microphoneStatus = [] { return MicrophoneAuthorization::notDetermined; },
                .requestMicrophoneAccess = [](std::function<void(bool)> answer) { answer(false); },
                .openPrivacyPane = [](const std::string&) {},
                .canRunLocalEngines = [] { return true; },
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
            view.chooseEngine(EngineChoice::thisMac);
            // Each step, the one before left scrolled to its end; returns how
            // many steps scroll.
            const auto visitSteps = [&](const std::string& size) {
                int scrolling = 0;
                auto* content = view.findChild<QStackedWidget*>("OnboardingContent");
                for (Step step : {Step::welcome, Step::engine, Step::setup, Step::permissions, Step::liveTest}) {
                    if (auto* before = qobject_cast<QScrollArea*>(content->currentWidget()))
                        before->verticalScrollBar()->setValue(before->verticalScrollBar()->maximum());
                    view.setStep(step);
                    settle();
                    const std::string what = "onboarding step " + std::to_string(static_cast<int>(step)) + size;
                    check("step" + std::to_string(static_cast<int>(step)) + size);
                    auto* area = qobject_cast<QScrollArea*>(content->currentWidget());
                    if (!area) {
                        ADD_FAILURE() << what << " does not scroll on its own";
                        continue;
                    }
                    EXPECT_EQ(area->verticalScrollBar()->value(), 0) << what << " opens scrolled";
                    scrolling += area->verticalScrollBar()->maximum() > 0;
                    expectChrome(shown, view.findChild<QWidget*>("OnboardingHeader"), what + " header");
                    expectChrome(shown, view.findChild<QWidget*>("OnboardingFooter"), what + " footer");
                    expectChrome(shown, view.primaryButton(), what + " primary button");
                    expectOneScrollingPart(shown, what);
                }
                return scrolling;
            };
            visitSteps("");
            // Once more in a window shorter than every step, as a still
            // smaller screen makes it.
            const QSize size = shown->size();
            view.setMinimumHeight(300);
            shown->setFixedHeight(300);
            settle();
            EXPECT_GT(visitSteps("-short"), 0) << "no step scrolls in the shorter window";
            shown->setFixedSize(size);
            view.setStep(Step::welcome);
        });
    window.reset();
    platform::MainQueue::drain();
}

// The log viewer asks for 800 × 600 at 100, 100; it takes what the screen has.
TEST_F(WindowScreenshots, LogViewerFitsTheScreen) {
    LogViewerWindow window;
    window.show();
    settle();
    check(&window, "log-fitted", "notheme", "opened");
    const QRect area = window.screen()->availableGeometry();
    if (area.width() >= 1000 && area.height() >= 800) EXPECT_EQ(window.size(), QSize(800, 600));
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
