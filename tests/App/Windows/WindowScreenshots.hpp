// The screenshot tests' desktop: every window opened on a desktop that is
// already dark or light (a fake appearance portal on a private bus) and
// switched live, with the icon theme named "hicolor" (as under openbox) and
// with none, each screen saved under the build folder for people to look at
// and checked for the faults a user sees.
#pragma once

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
#include "ControlPixels.hpp"
#include "FakeAppearancePortal.hpp"
#include "History/TranscriptionEntry.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "Local/LocalSetupController.hpp"
#include "PeerRequirement.hpp"
#include "PrivateSessionBus.hpp"
#include "PrivateSettingsHome.hpp"
#include "ScreenPixels.hpp"
#include "Windows/Dictionary/DictionaryView.hpp"
#include "Windows/Dictionary/PendingProposalRow.hpp"
#include "Windows/History/TranscriptionBubble.hpp"
#include "Windows/History/TranscriptionHistoryView.hpp"
#include "Windows/LogViewer/LogViewerWindow.hpp"
#include "Windows/Onboarding/OnboardingWindow.hpp"
#include "Windows/Settings/SettingsView.hpp"
#include "Windows/Theme/AppearanceSource.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Theme/SymbolIcons.hpp"
#include "Windows/Widgets/LazyColumn.hpp"
#include "Windows/Widgets/SettingsWidgets.hpp"
#include "Windows/Widgets/ShortcutRecorderControl.hpp"
#include "Windows/Widgets/WindowFrameAutosave.hpp"
#include "Windows/Widgets/WindowPlacement.hpp"

namespace sayloom {

inline bool screenInsideScrolledContent(const QWidget* widget, const QWidget* window) {
    for (const QWidget* up = widget->parentWidget(); up && up != window; up = up->parentWidget()) {
        if (qobject_cast<const QAbstractScrollArea*>(up)) return true;
    }
    return false;
}

inline bool screenIsCard(const QWidget* widget) {
    static const QStringList names{"SettingsSectionCard",     "TranscriptionBubble",     "DictionaryReplacementRow",
                                   "VocabularyTermRow",       "PendingProposalRow",      "OnboardingModelCard",
                                   "onboarding-mode-thisMac", "onboarding-mode-proCloud"};
    return names.contains(widget->objectName()) || widget->property("permissionRow").toBool();
}

inline bool screenIsDimmed(const QWidget* widget, const QWidget* window) {
    for (const QWidget* up = widget; up && up != window; up = up->parentWidget()) {
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(up->graphicsEffect()); effect && effect->opacity() < 1)
            return true;
        if (!up->isEnabled()) return true;
    }
    return false;
}

// A popover, a window of its own over another, stands apart from what lies
// behind it: an outline around its fill.
inline void expectOutlined(QWidget* popover, const std::string& what) {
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
        std::filesystem::create_directories(home_.path() / ".claude");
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
        const std::filesystem::path folder = std::filesystem::path(SAYLOOM_TEST_OUTPUT_DIR) / "window-screenshots";
        std::filesystem::create_directories(folder);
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

    // The settings window's view as the application makes it, with no
    // desktop file manager and no accessibility granted.
    SettingsView::Dependencies settingsDependencies() {
        return {.store = store_.get(),
                .isAccessibilityTrusted = [] { return false; },
                .home = home_.path(),
                .scheduler = &scheduler_,
                .fileManager = nullptr,
                .localSetup = localSetup_.get(),
                .diagnostics = {}};
    }

    // The onboarding window as the application opens it, before any step is
    // answered: no permission granted, the engines this processor may run.
    std::unique_ptr<OnboardingWindow> makeOnboardingWindow(std::function<bool()> canRunLocalEngines) {
        auto window = std::make_unique<OnboardingWindow>(OnboardingView::Dependencies{
            .store = store_.get(),
            .localSetupController = localSetup_.get(),
            .isAccessibilityTrusted = [] { return false; },
            .microphoneStatus = [] { return MicrophoneAuthorization::notDetermined; },
            .requestMicrophoneAccess = [](std::function<void(bool)> answer) { answer(false); },
            .openPrivacyPane = [](const std::string&) {},
            .canRunLocalEngines = std::move(canRunLocalEngines),
            .home = home_.path(),
            .scheduler = &scheduler_,
        });
        window->completionHandler = [] {};
        return window;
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

}  // namespace sayloom
