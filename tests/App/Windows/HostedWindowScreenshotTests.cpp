// The windows as the application hosts them, on any screen: each fits its
// screen, its header, tabs and footer stay in place while only its page or
// list scrolls, and its alerts draw the application's own symbols. CTest runs
// these again at scale 2 on a screen smaller than the windows.
#include "WindowScreenshots.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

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
            settings = new SettingsView(settingsDependencies());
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
            window = makeOnboardingWindow([] { return true; });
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
