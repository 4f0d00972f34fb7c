/*
 * Puts a tab bar over a scroll area and shows one settings page at a time, building a new page at
 * each switch. State that must survive a switch therefore lives in this view, and pages reach it
 * through the reference they are given. Store changes go straight to a page's own connections, a
 * new trust answer is sent as `accessibilityGrantedChanged`, and `viewStateChanged` makes the page
 * on show refresh. Showing the view looks at the surroundings again and starts a chain of timed
 * trust checks; hiding or destroying it ends the chain.
 */
#include "Windows/Settings/SettingsView.hpp"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>

#include "Base/DispatchQueue.hpp"
#include "Desktop/DesktopSession.hpp"
#include "Desktop/FileManager.hpp"
#include "Local/LocalSetupController.hpp"
#include "Localization/SLLocalization.hpp"
#include "Logging/Logger.hpp"
#include "Settings/LocalModelDownloadState.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppEnvironment.hpp"
#include "Windows/Settings/SettingsAdvancedPage.hpp"
#include "Windows/Settings/SettingsAgentsPage.hpp"
#include "Windows/Settings/SettingsGeneralPage.hpp"
#include "Windows/Settings/SettingsVoicePage.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Theme/ThemeFonts.hpp"
#include "Windows/Widgets/AlertLook.hpp"
#include "Windows/Widgets/CloseShortcut.hpp"
#include "Windows/Widgets/WidgetText.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

struct SettingsTabRow {
    SettingsTab tab;
    std::string_view titleKey;
    std::string_view symbol;
};

// The rows must stand in the enumerators' order, since `rowOf` uses the enumerator's number as an
// index: `aiAgents` is 2 and finds the third row. A new tab also needs a raw value, a case in
// `showPage` and a larger `tabButtons_`.
constexpr SettingsTabRow settingsTabRows[] = {
    {SettingsTab::general, "settings.tab.general", "slider.horizontal.3"},
    {SettingsTab::voiceAndModels, "settings.tab.voice_and_models", "waveform"},
    {SettingsTab::aiAgents, "settings.tab.ai_agents", "terminal"},
    {SettingsTab::advanced, "settings.tab.advanced", "gearshape.2"},
};

const SettingsTabRow& rowOf(SettingsTab tab) { return settingsTabRows[static_cast<int>(tab)]; }

// `symlink_status` looks at the link itself, so a link whose target is missing still counts as
// existing. Errors are not thrown, and a status that cannot be found out counts as absent.
bool existsAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

std::string settingsTabTitle(SettingsTab tab) { return SLLocalization::text(rowOf(tab).titleKey); }
std::string_view settingsTabSymbol(SettingsTab tab) { return rowOf(tab).symbol; }

// `fileManager` and `localSetup` stay null, like the scheduler, and the view's constructor fills
// them in. `DISPLAY` is read once and copied into the callback, so a later change of the
// environment does not reach the trust check.
SettingsView::Dependencies SettingsView::Dependencies::application(SettingsStore& store) {
    auto environment = AppEnvironment::current();
    const std::string display =
        environment->environment().contains("DISPLAY") ? environment->environment().at("DISPLAY") : std::string();
    return {.store = &store,
            .isAccessibilityTrusted =
                [display] {
                    // Each question opens the display anew instead of keeping a session. Without a
                    // display name, or when `open` gives nothing back, the answer is false.
                    auto session = display.empty() ? nullptr : platform::DesktopSession::open(display);
                    return session && session->canSynthesizeKeystrokes();
                },
            .home = environment->paths().home,
            .scheduler = nullptr};
}

SettingsView::SettingsView(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), dependencies_(std::move(dependencies)) {
    // Null stands for the default and is replaced first, so that later code can use these pointers
    // without a check. `store` has no default and must be set.
    if (!dependencies_.scheduler) dependencies_.scheduler = &platform::Scheduler::system();
    if (!dependencies_.fileManager) dependencies_.fileManager = &platform::FileManager::shared();
    if (!dependencies_.localSetup) dependencies_.localSetup = &LocalSetupController::shared();
    // Set directly, without the signal: no page is listening yet, and the first one reads the
    // value while it is built. A missing callback counts as not trusted.
    accessibilityGranted_ = dependencies_.isAccessibilityTrusted && dependencies_.isAccessibilityTrusted();
    setMinimumSize(680, 540);
    setAttribute(Qt::WA_StyledBackground);
    setObjectName("SettingsView");

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildTabBar(layout);
    auto* divider = new QFrame(this);
    divider->setObjectName("SettingsDivider");
    divider->setFixedHeight(1);
    layout->addWidget(divider);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("SettingsScroll");
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(scroll_, 1);
    // `showPage` needs `scroll_`, and `applyStyle` needs the tab buttons and then refreshes the
    // page. The sources are followed last, when there is a finished page to refresh.
    showPage(selectedTab_);
    applyStyle();
    SLTheme::followAppearance(this, [this] { applyStyle(); });
    closeWindowOnCtrlW(*this);
    followSources();
}

SettingsView::~SettingsView() { pollHandle_.cancel(); }

void SettingsView::followSources() {
    // No page shows the local setup, but the view redraws with it, as with
    // its own state.
    auto& setup = *dependencies_.localSetup;
    sourceConnections_.keep(setup.state.publisher().connect([this](const auto&) { announce(); }));
    sourceConnections_.keep(setup.lastTranscript.publisher().connect([this](const auto&) { announce(); }));
    // Whether the settings now need the local runtime is worked out at each
    // change of the route or the fallback; nothing is started from here: the
    // local setup runs only where the user asks for it.
    auto& store = *dependencies_.store;
    const auto consultRuntime = [this](const std::string&) { (void)dependencies_.store->needsLocalRuntime(); };
    sourceConnections_.keep(store.transcriptionMethod.publisher().connect(consultRuntime));
    sourceConnections_.keep(store.fallbackMode.publisher().connect(consultRuntime));
    // `sourceConnections_` is declared after `viewStateChanged`, so it is destroyed first and this
    // connection ends while the signal still exists. With `page_` null the cast gives null and
    // nothing is refreshed.
    sourceConnections_.keep(viewStateChanged.connect([this] {
        if (auto* page = qobject_cast<SettingsPage*>(page_.data())) page->refresh();
    }));
}

void SettingsView::buildTabBar(QVBoxLayout* layout) {
    tabBar_ = new QWidget(this);
    tabBar_->setObjectName(tabBarName);
    tabBar_->setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(tabBar_);
    row->setContentsMargins(20, 12, 20, 12);
    row->setSpacing(8);
    for (const auto& tabRow : settingsTabRows) {
        // "&" marks a keyboard mnemonic on a button; a title's own "&" is doubled.
        auto* button = new QPushButton(
            QString::fromStdString(settingsTabTitle(tabRow.tab)).replace(QLatin1Char('&'), QStringLiteral("&&")),
            tabBar_);
        button->setObjectName(QStringLiteral("SettingsTab_%1").arg(QString::fromUtf8(rawValue(tabRow.tab).data())));
        button->setProperty("symbolName", QString::fromUtf8(tabRow.symbol.data(), tabRow.symbol.size()));
        button->setCheckable(true);
        button->setFlat(true);
        button->setFont(themeFont(13, QFont::Medium));
        button->setCursor(Qt::PointingHandCursor);
        // The symbol drawn centred in a wider box: a gap of 3 on each side
        // keeps it off the title, which a push button would let it touch.
        button->setIconSize(QSize(22, 16));
        const SettingsTab tab = tabRow.tab;
        connect(button, &QPushButton::clicked, this, [this, tab] { selectTab(tab); });
        tabButtons_[static_cast<std::size_t>(tab)] = button;
        row->addWidget(button, 0, Qt::AlignVCenter);
    }
    row->addStretch(1);
    layout->addWidget(tabBar_);
}

QAbstractButton* SettingsView::tabButton(SettingsTab tab) const { return tabButtons_[static_cast<std::size_t>(tab)]; }

QWidget* SettingsView::currentPage() const { return page_; }

void SettingsView::selectTab(SettingsTab tab) {
    if (tab == selectedTab_) {
        // The buttons are checkable, so a click on the selected one has just unchecked it;
        // `applyStyle` checks it again. The page is kept, not rebuilt.
        applyStyle();
        return;
    }
    selectedTab_ = tab;
    showPage(tab);
    applyStyle();
}

// The new page is complete before the old one goes, so for a moment both exist and follow the
// store. `setWidget` deletes the old one at once, so a control inside the page must not trigger
// this directly: it would be destroyed during its own signal.
void SettingsView::showPage(SettingsTab tab) {
    auto* holder = new QWidget;
    holder->setObjectName("SettingsPageHolder");
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    QWidget* page = nullptr;
    switch (tab) {
        case SettingsTab::general: page = new SettingsGeneralPage(*this, holder); break;
        case SettingsTab::voiceAndModels: page = new SettingsVoicePage(*this, holder); break;
        case SettingsTab::aiAgents: page = new SettingsAgentsPage(*this, holder); break;
        case SettingsTab::advanced: page = new SettingsAdvancedPage(*this, holder); break;
    }
    page->setObjectName(QStringLiteral("SettingsPage_%1").arg(QString::fromUtf8(rawValue(tab).data())));
    column->addWidget(page);
    column->addStretch(1);
    // Replacing the scroll area's widget deletes the old page, whose controls
    // are hidden first (a recorder stops there).
    if (page_) page_->hide();
    scroll_->setWidget(holder);
    page_ = page;
}

void SettingsView::applyStyle() {
    setStyleSheet(QStringLiteral("QWidget#SettingsView { background: %1; }"
                                 "QWidget#%2 { background: %3; }"
                                 "QFrame#SettingsDivider { background: %4; border: none; }"
                                 "QScrollArea#SettingsScroll, QWidget#SettingsPageHolder { background: %1; }")
                      .arg(css(SLTheme::bgVoid().current()), tabBarName, css(SLTheme::bgStealth().current()),
                           css(SLTheme::borderHairline().current())));
    for (const auto& tabRow : settingsTabRows) {
        auto* button = tabButtons_[static_cast<std::size_t>(tabRow.tab)];
        const bool selected = tabRow.tab == selectedTab_;
        const ThemeColor& textRole = selected ? SLTheme::fgPrimary() : SLTheme::fgSecondary();
        const QColor text = textRole.current();
        // `setChecked` does not emit `clicked`, so this does not lead back into `selectTab`.
        button->setChecked(selected);
        button->setIcon(symbolIcon(tabRow.symbol, textRole));
        button->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3;"
                           " border-radius: 9px; padding: 8px 12px; }")
                .arg(css(text), selected ? css(SLTheme::bgMetal().current()) : "transparent",
                     css(selected ? SLTheme::borderHorizon().current() : SLTheme::borderHairline().current())));
        // The selected tab is announced as selected; the others carry nothing.
        button->setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
    }
    if (auto* page = qobject_cast<SettingsPage*>(page_.data())) page->refresh();
}

QWidget* SettingsView::sectionCard(const QString& title, QWidget* content) {
    auto* card = new QFrame;
    card->setObjectName("SettingsSectionCard");
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    auto* heading = new QLabel(title, card);
    heading->setObjectName("SettingsSectionTitle");
    heading->setFont(themeFont(TextStyle::headline));
    column->addWidget(heading);
    content->setParent(card);
    column->addWidget(content);
    const auto restyle = [card, heading] {
        card->setStyleSheet(QStringLiteral("QFrame#SettingsSectionCard { background: %1; border: 1px solid %2;"
                                           " border-radius: 12px; }")
                                .arg(css(SLTheme::bgMetal().current()), css(SLTheme::borderHairline().current())));
        heading->setStyleSheet(QStringLiteral("color: %1;").arg(css(SLTheme::fgPrimary().current())));
    };
    restyle();
    // `restyle` holds plain pointers to the card and its heading, so it is tied to the card and
    // not to the view: the view lives on when a tab switch deletes the card.
    SLTheme::followAppearance(card, restyle);
    return card;
}

// The value is stored before the signal goes out, because listeners read it back, as the General
// page does in `showValues`. An unchanged answer stops here, so the repeated poll causes no
// redraw.
void SettingsView::setAccessibilityGranted(bool granted) {
    if (granted == accessibilityGranted_) return;
    accessibilityGranted_ = granted;
    Q_EMIT accessibilityGrantedChanged(granted);
}

void SettingsView::openAccessibilitySettings() {
    const bool trusted = dependencies_.isAccessibilityTrusted && dependencies_.isAccessibilityTrusted();
    setAccessibilityGranted(trusted);
    if (trusted) return;
    // X11 has no prompt for this and no settings pane to open: the display
    // itself must offer the XTEST extension.
    Logger::log("Accessibility not available: the display offers no XTEST extension to type with");
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous event comes from the window system, for example when a minimised window is
    // restored. The steps below are for a show made by the application.
    if (event->spontaneous()) return;
    auto& store = *dependencies_.store;
    setAccessibilityGranted(dependencies_.isAccessibilityTrusted && dependencies_.isAccessibilityTrusted());
    store.localModelState = LocalModelDownloadState::notInstalled();
    store.detectLocalCLI();
    store.refreshAudioInputs();
    store.syncLaunchAtLoginStatus();
    store.detectLegacyMigrationBannerIfNeeded();
    preselectDetectedHarnesses();
    // Keeps a second show event without a hide between them from starting a second chain of polls.
    if (!polling_) {
        polling_ = true;
        schedulePoll();
    }
}

void SettingsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimising leaves the poll running, which matches `showEvent`: a spontaneous show would not
    // start it again.
    if (event->spontaneous()) return;
    // The flag backs up the cancel: a task that still gets to run finds it false and plans no
    // further poll.
    polling_ = false;
    pollHandle_.cancel();
}

// Replaces the whole selection at each show, so earlier changes by the user are not carried over.
// A tool counts as found when its root folder exists or its skill is installed; with none found
// the selection is empty.
void SettingsView::preselectDetectedHarnesses() {
    std::set<AgentHarnessTarget> detected;
    for (AgentHarnessTarget target : allCases<AgentHarnessTarget>()) {
        if (existsAt(rootDirectoryURL(target, dependencies_.home)) || isSkillInstalled(target, dependencies_.home)) {
            detected.insert(target);
        }
    }
    selectedHarnesses_ = std::move(detected);
    announce();
}

// Plans a single check; `poll` plans the next one after it has its answer, so a slow check delays
// the following one instead of overlapping with it.
void SettingsView::schedulePoll() {
    QPointer<SettingsView> view(this);
    pollHandle_ = dependencies_.scheduler->schedule(accessibilityPollInterval, platform::MainQueue::shared(), [view] {
        if (view && view->polling_) view->poll();
    });
}

void SettingsView::poll() {
    const bool trusted = dependencies_.isAccessibilityTrusted && dependencies_.isAccessibilityTrusted();
    if (trusted != accessibilityGranted_) setAccessibilityGranted(trusted);
    schedulePoll();
}

QMessageBox* SettingsView::resetConfirmation() const { return resetConfirmation_.data(); }

void SettingsView::presentResetConfirmation() {
    // `resetConfirmation_` is a `QPointer` and turns null by itself once the closed box is
    // deleted, which lets the next request through. A request while the box is up changes nothing.
    if (resetConfirmation_) return;
    auto* box = new QMessageBox(this);
    box->setObjectName("SettingsResetConfirmation");
    box->setWindowModality(Qt::WindowModal);
    box->setText(qText("settings.behavior.reset_alert.title"));
    box->setInformativeText(qText("settings.behavior.reset_alert.message"));
    applyAlertLook(*box, AlertKind::warning);
    QPushButton* cancel = box->addButton(qText("common.cancel"), QMessageBox::RejectRole);
    QPushButton* reset = box->addButton(qText("settings.behavior.reset_all_settings"), QMessageBox::DestructiveRole);
    // Return and Escape keep the settings: only a click on the destructive
    // button, drawn as one, resets them.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    drawAsDestructive(*reset);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // `open` below does not wait, so the user's choice arrives here. `reset` belongs to the box
    // and is merely compared.
    connect(box, &QMessageBox::buttonClicked, this, [this, reset](QAbstractButton* clicked) {
        if (clicked == reset) dependencies_.store->resetAllSettings();
    });
    resetConfirmation_ = box;
    box->open();
}

}  // namespace sayloom
