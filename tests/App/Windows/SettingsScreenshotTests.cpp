/*
 * Renders one settings tab in one appearance per parameter, saves the picture as a PNG and then
 * checks the geometry of the live widgets. The fixture supplies a private home, a store and a
 * hand-driven scheduler; the test body builds the view over them, grows the window until the page
 * needs no scrolling, and only then grabs and measures. The appearance is a process-wide theme
 * setting, so the fixture remembers the old one and puts it back. The picture itself is compared
 * at a single background pixel.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSlider>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/Scheduler.hpp"
#include "Base/UserDefaults.hpp"
#include "Desktop/FileManager.hpp"
#include "Local/LocalSetupController.hpp"
#include "MemorySecretStore.hpp"
#include "PrivateSettingsHome.hpp"
#include "Security/Keychain.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "Windows/Settings/SettingsView.hpp"
#include "Windows/Theme/SLTheme.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// The controls a user reads or clicks: what must neither overlap nor be cut.
bool screenshotIsControl(const QWidget* widget) {
    // The casts also accept subclasses, so check boxes and push buttons count through
    // QAbstractButton. Plain containers match none of these and are left out, because they are
    // meant to enclose other widgets.
    return qobject_cast<const QLabel*>(widget) || qobject_cast<const QAbstractButton*>(widget) ||
           qobject_cast<const QComboBox*>(widget) || qobject_cast<const QLineEdit*>(widget) ||
           qobject_cast<const QSlider*>(widget);
}

// A widget inside another one necessarily shares its area, so such a pair must not count as an
// overlap.
bool screenshotRelated(const QWidget* a, const QWidget* b) { return a->isAncestorOf(b) || b->isAncestorOf(a); }

// Every tab of the window in both appearances: written as images for people
// to look at, and checked for layout faults rather than against pixels
// (fonts and the style move them between machines).
class SettingsScreenshotTest : public ::testing::TestWithParam<std::pair<SettingsTab, Appearance>>,
                               protected test::PrivateSettingsHome {
protected:
    // The private home comes first, because the preference, the folder and the store below all
    // belong to it.
    void SetUp() override {
        enterPrivateHome();
        defaults_->set("recordingsRetentionEnabled", true);
        // Gives the view a coding assistant to find at home when it is shown.
        fs::create_directories(home_.path() / ".claude");
        store_ = makeSettingsStore(nullptr);
        localSetup_ = LocalSetupController::make({});
    }
    void TearDown() override {
        // The view is a local of the test body and is already gone here, so nothing still points
        // at the store when it is released.
        store_.reset();
        SLTheme::setAppearance(appearanceBefore_);
        AppEnvironment::install(nullptr);
    }

    // Initialized when the fixture is constructed, before the test body changes the theme, so it
    // holds the value to restore.
    const Appearance appearanceBefore_ = SLTheme::appearance();
    platform::ManualScheduler scheduler_;
    std::shared_ptr<LocalSetupController> localSetup_;
    std::unique_ptr<SettingsStore> store_;
};

TEST_P(SettingsScreenshotTest, EachTabLaysOutItsControlsWithoutOverlapOrCuts) {
    const auto [tab, appearance] = GetParam();
    // Set before the view exists, so its widgets are built under the appearance being tested.
    SLTheme::setAppearance(appearance);
    SettingsView view({.store = store_.get(),
                       .isAccessibilityTrusted = [] { return false; },
                       .home = home_.path(),
                       .scheduler = &scheduler_,
                       .fileManager = nullptr,
                       .localSetup = localSetup_.get(),
                       .diagnostics = {}});
    view.show();
    view.selectTab(tab);
    // Must precede the height measurement below, since it can change how much the page holds.
    view.setShowAdvancedEngineFiles(true);
    view.refreshStyle();
    // Tall enough to show the whole page: the image holds every control.
    auto* scroll = view.findChild<QScrollArea*>("SettingsScroll");
    ASSERT_NE(scroll, nullptr);
    QWidget* holder = scroll->widget();
    // The width has to settle first: wrapped text makes the needed height depend on it. Processing
    // the events applies the layout, so the viewport width read next is the real one.
    view.resize(680, 540);
    QApplication::processEvents();
    const int width = scroll->viewport()->width();
    // Everything outside the viewport plus the page's own height. With a 540 high view, a 440 high
    // viewport and a 900 high page this is 100 + 900 = 1000, and the view becomes 1002 high.
    // heightForWidth() answers -1 for a page without such a layout; the maximum then falls back to
    // the minimum size hint.
    const int needed = view.height() - scroll->viewport()->height() +
                       std::max(holder->heightForWidth(width), holder->minimumSizeHint().height());
    view.resize(680, std::max(540, needed + 2));
    QApplication::processEvents();

    const QImage image = view.grab().toImage();
    const fs::path folder = fs::path(SAYLOOM_TEST_OUTPUT_DIR) / "settings-screenshots";
    fs::create_directories(folder);
    // The name carries both the tab and the appearance, so the parameter cases do not overwrite
    // each other's picture.
    const std::string name =
        std::string(rawValue(tab)) + (appearance == Appearance::dark ? "-dark" : "-light") + ".png";
    EXPECT_TRUE(image.save(QString::fromStdString((folder / name).string())));
    // A point near the bottom left corner, where only the window background is expected. It fails
    // if the background was painted for the other appearance.
    EXPECT_EQ(image.pixelColor(2, image.height() - 2).rgb(), SLTheme::bgVoid().resolved(appearance).rgb());

    std::vector<QWidget*> controls;
    for (QWidget* widget : holder->findChildren<QWidget*>()) {
        // Visibility is asked relative to the view, so controls hidden by the page's own state are
        // skipped and cannot raise false overlaps.
        if (widget->isVisibleTo(&view) && screenshotIsControl(widget)) controls.push_back(widget);
    }
    // With no controls found, the loops below would pass without checking anything.
    ASSERT_FALSE(controls.empty());
    const QRect page = holder->rect();
    for (QWidget* control : controls) {
        // Controls sit in nested containers, so their positions are mapped to the page before they
        // can be compared.
        const QRect area(control->mapTo(holder, QPoint(0, 0)), control->size());
        const std::string label = control->objectName().toStdString() + " " + control->metaObject()->className();
        EXPECT_TRUE(page.contains(area)) << label << " lies outside the page";
        // Nothing cut: a one-line text or a button gets at least its own width.
        if (auto* text = qobject_cast<QLabel*>(control); text && !text->wordWrap() && !text->text().isEmpty()) {
            // A label with the Ignored policy has agreed to be narrower than its text, so its
            // width proves nothing.
            if (text->sizePolicy().horizontalPolicy() != QSizePolicy::Ignored) {
                EXPECT_GE(text->width(), text->minimumSizeHint().width()) << label << " " << text->text().toStdString();
            }
        }
        if (auto* button = qobject_cast<QAbstractButton*>(control)) {
            // The minimum hint covers the title and the frame, so a narrower button would cut its
            // title.
            EXPECT_GE(button->width(), button->minimumSizeHint().width()) << label;
            // A lone "&" would mark a mnemonic and vanish from the title.
            EXPECT_FALSE(QString(button->text()).replace("&&", "").contains('&')) << label;
        }
    }
    // Starting j after i visits each pair once and never compares a control with itself.
    for (std::size_t i = 0; i < controls.size(); ++i) {
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            if (screenshotRelated(controls[i], controls[j])) continue;
            const QRect a(controls[i]->mapTo(holder, QPoint(0, 0)), controls[i]->size());
            const QRect b(controls[j]->mapTo(holder, QPoint(0, 0)), controls[j]->size());
            // QRect counts whole pixels: a control at x 0 with width 100 ends at pixel 99, so a
            // neighbour starting at 100 touches it without intersecting.
            EXPECT_FALSE(a.intersects(b))
                << controls[i]->metaObject()->className() << " " << controls[i]->objectName().toStdString()
                << " overlaps " << controls[j]->metaObject()->className() << " "
                << controls[j]->objectName().toStdString();
        }
    }
}

// The generated names use "_dark" where the image files use "-dark", because GoogleTest accepts
// only letters, digits and underscores in parameter names.
INSTANTIATE_TEST_SUITE_P(TabsAndAppearances, SettingsScreenshotTest,
                         ::testing::Values(std::pair{SettingsTab::general, Appearance::dark},
                                           std::pair{SettingsTab::general, Appearance::light},
                                           std::pair{SettingsTab::voiceAndModels, Appearance::dark},
                                           std::pair{SettingsTab::voiceAndModels, Appearance::light},
                                           std::pair{SettingsTab::aiAgents, Appearance::dark},
                                           std::pair{SettingsTab::aiAgents, Appearance::light},
                                           std::pair{SettingsTab::advanced, Appearance::dark},
                                           std::pair{SettingsTab::advanced, Appearance::light}),
                         [](const auto& info) {
                             return std::string(rawValue(info.param.first)) +
                                    (info.param.second == Appearance::dark ? "_dark" : "_light");
                         });

}  // namespace
}  // namespace sayloom
