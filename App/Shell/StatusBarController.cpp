/*
 * Draws a tray icon with a state badge, looks for a tray that will take it, and runs the menu
 * behind it and the history window. Construction reads the stored suggestion count, builds the
 * menu, draws the icon and then asks for a tray. The tray item is created only once a host
 * answers, so every redraw also goes into `currentIcon_`, which a later item starts from. Menu
 * choices leave through callbacks that may be unset. Tray answers, count notifications and the
 * grace timer can arrive late, so they hold weak pointers and do nothing once the controller is
 * gone.
 */
#include "Shell/StatusBarController.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QEvent>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <unicode/datefmt.h>
#include <unicode/locid.h>

#include <cmath>
#include <memory>
#include <numbers>

#include "Base/JsonParsing.hpp"
#include "Base/Unicode.hpp"
#include "Base/UserDefaults.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "Localization/SLLocalization.hpp"
#include "Logging/Logger.hpp"
#include "Settings/PendingRuleSuggestion.hpp"
#include "Settings/SettingsStore.hpp"
#include "Shell/TrayHostWatch.hpp"
#include "Support/AppDirectories.hpp"
#include "Support/AppInformation.hpp"
#include "Windows/History/TranscriptionHistoryView.hpp"
#include "Windows/Theme/StudioMicMark.hpp"
#include "Windows/Widgets/WindowPlacement.hpp"

namespace sayloom {

namespace {

// A menu text as shown: "&" marks a mnemonic in a menu item, so a literal
// one is doubled.
QString qText(const std::string& text) { return QString::fromStdString(text).replace(u'&', QStringLiteral("&&")); }

// The pulse runs 1.0 → 0.4 over 0.8 s and back, without end.
double pulseOpacity(std::chrono::steady_clock::duration elapsed) {
    // Half a period in seconds, so the phase below runs from 0 up to 1.6.
    constexpr double half = 0.8;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double phase = std::fmod(seconds, 2 * half);
    // The second half runs backwards, so the opacity never jumps. At 0.4 s and again at 1.2 s
    // `travelled` is 0.5 and the opacity 0.7; at 0.8 s it is 1 and the opacity 0.4.
    const double travelled = phase < half ? phase / half : (2 * half - phase) / half;
    return 1.0 - 0.6 * travelled;
}

// The glyph's fill and its outline: a light glyph inside a dark line reads
// on the dark panels most desktops use and on light ones alike, whatever the
// desktop tells about its appearance.
constexpr QRgb trayGlyphFill = 0xFFF8FAFC;
// The first byte is alpha: F0 leaves the outline slightly translucent. It has to be read with
// `QColor::fromRgba`, since constructing a `QColor` straight from a `QRgb` ignores alpha.
constexpr QRgb trayGlyphOutline = 0xF0090A0E;
// Used both as the glyph's inset and as the distance the outline spreads, so the outline just
// reaches the image edge instead of being cut off.
constexpr double trayOutlineWidth = 1.5;

// `mask` (any colour) repainted in `colour`, keeping its coverage.
QImage recoloured(const QImage& mask, QColor colour) {
    // The copy shares its pixels until the painter writes to it, so the caller's mask stays as it
    // was and can be recoloured again.
    QImage image = mask;
    QPainter painter(&image);
    // SourceIn multiplies the fill by the alpha already in the image: transparent pixels stay
    // transparent and antialiased edges stay soft.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), colour);
    return image;
}

// Paints the glyph once as a coverage mask, then builds the icon from two recoloured copies of it:
// the dark one stamped around a circle, the light one on top. No badge is included, so
// `redrawIcon` can start from this image each time.
QImage drawBaseIcon() {
    const int side = StatusBarController::iconSize;
    QImage mask(side, side, QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
        // The inner scope ends this painter before the mask is copied and recoloured.
        QPainter painter(&mask);
        painter.setRenderHint(QPainter::Antialiasing);
        // Leaves room on all four sides for the outline that is added outside the glyph.
        const double inset = trayOutlineWidth;
        StudioMicMark::paint(painter, QRectF(inset, inset, side - 2 * inset, side - 2 * inset), false);
    }
    // The outline: the glyph's coverage spread by the outline's width in
    // every direction, drawn under the glyph.
    const QImage outlineStamp = recoloured(mask, QColor::fromRgba(trayGlyphOutline));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // The stamps land at fractional offsets; without smoothing they would snap to whole pixels and
    // make the outline uneven.
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    constexpr int directions = 16;
    for (int step = 0; step < directions; ++step) {
        // Sixteen steps of 22.5 degrees: step 0 moves the stamp by (1.5, 0), step 2 by about
        // (1.06, 1.06), step 4 by (0, 1.5).
        const double angle = 2 * std::numbers::pi * step / directions;
        painter.drawImage(QPointF(trayOutlineWidth * std::cos(angle), trayOutlineWidth * std::sin(angle)),
                          outlineStamp);
    }
    // Drawn last and unshifted, so it covers the stamps' overlap and leaves just the rim dark.
    painter.drawImage(QPointF(0, 0), recoloured(mask, QColor::fromRgba(trayGlyphFill)));
    return image;
}

// The badge's centre: its 8 × 8 square sits in the icon's lower right corner.
QPointF badgeCentre() {
    // With a badge size of 8 this is 4, so the centre lies 4 pixels in from the right and bottom
    // edges.
    const double half = StatusBarController::badgeSize / 2.0;
    return {StatusBarController::iconSize - half, StatusBarController::iconSize - half};
}

// Recording shows a ring around a small dot (the ring pulses), every other
// state a full dot, so that recording and error, both red, differ in a still
// image too. A thin light edge keeps the dot apart from the glyph and from a
// red or dark panel.
void drawBadge(QPainter& painter, StatusBadgeState state, double pulse) {
    const QPointF centre = badgeCentre();
    const double radius = StatusBarController::badgeSize / 2.0;
    const QColor colour = statusBadgeColor(state);
    // Composition mode, opacity, pen and brush all change below; the restore at the end hands the
    // painter back as it came.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The badge stands on the panel, not on the glyph.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setPen(Qt::NoPen);
    // Clear mode erases whatever the colour is, but a brush must be set for the ellipse to have an
    // area.
    painter.setBrush(Qt::black);
    // One pixel wider than the badge, which leaves a transparent gap between it and the glyph.
    // What falls outside the image is clipped.
    painter.drawEllipse(centre, radius + 1, radius + 1);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (state == StatusBadgeState::recording) {
        painter.setBrush(colour);
        // The dot is drawn before the opacity is set, so it stays solid while the ring fades.
        painter.drawEllipse(centre, 1.4, 1.4);
        painter.setOpacity(pulse);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(colour, 1.2));
        // The pen straddles the path, hence the reduction by half its width: with radius 4 the
        // ring runs from 2.8 to 4.0 and stays inside the badge square.
        painter.drawEllipse(centre, radius - 0.6, radius - 0.6);
    } else {
        painter.setPen(QPen(QColor::fromRgba(trayGlyphFill), 0.8));
        painter.setBrush(colour);
        // The same reduction for the 0.8 pen: path radius 3.6, outer edge exactly 4.0.
        painter.drawEllipse(centre, radius - 0.4, radius - 0.4);
    }
    painter.restore();
}

// How the log names the tray that takes the item; none for no tray.
const char* trayHostName(TrayHostWatch::Host host) {
    // A null result is what `askForTray` takes as "no tray", so a new kind of host needs a name
    // here before the item is shown in it.
    switch (host) {
        case TrayHostWatch::Host::statusNotifier: return "StatusNotifier";
        case TrayHostWatch::Host::xembed: return "X11 system tray";
        case TrayHostWatch::Host::none: return nullptr;
    }
    return nullptr;
}

}  // namespace

// Recording and error share one red; `drawBadge` tells them apart by shape, so a caller using the
// colour alone cannot.
QColor statusBadgeColor(StatusBadgeState state) {
    switch (state) {
        case StatusBadgeState::none: return Qt::transparent;
        case StatusBadgeState::recording:
        case StatusBadgeState::error: return QColor(255, 59, 48);
        case StatusBadgeState::processing: return QColor(255, 149, 0);
        case StatusBadgeState::success: return QColor(52, 199, 89);
        case StatusBadgeState::live: return QColor(175, 82, 222);
    }
    return Qt::transparent;
}

StatusBarController::StatusBarController() : StatusBarController(Options{}) {}

StatusBarController::StatusBarController(Options options)
    : options_(std::move(options)), menu_(std::make_unique<QMenu>()) {
    // Filled in before `observeMenuStateNotifications`, which uses the pointer without checking
    // it.
    if (!options_.notificationCenter) {
        options_.notificationCenter = &platform::NotificationCenter::defaultCenter();
    }
    pulseTimer_ = new QTimer(this);
    // Sets the frame rate only; `updateBadge` starts and stops the timer.
    pulseTimer_->setInterval(options_.pulseFrameInterval);
    connect(pulseTimer_, &QTimer::timeout, this, [this] { redrawIcon(); });
    // The count is read before the menu item exists, so the title update inside has no effect yet;
    // `setupMenuItems` then applies the count.
    loadInitialMenuState();
    setupMenuItems();
    setupStatusBarIcon();
    observeMenuStateNotifications();
    Logger::log("StatusBarController initialized");
}

StatusBarController::~StatusBarController() {
    // The timer and the observers go first, so neither can call into a controller that is being
    // taken apart.
    noTrayTimer_.cancel();
    notificationObservers_.clear();
    // The window has no Qt parent, so it would outlive the controller, along with its event
    // filter's target, if it were not deleted here.
    if (historyWindow_) {
        delete historyWindow_.data();
    }
    // The item goes before the menu it shows.
    delete trayIcon_;
    trayIcon_ = nullptr;
}

// Counts the suggestions left in the user defaults, so that the menu title is right before the
// first change notification. Missing data or JSON that is not an array leaves the count as it is.
void StatusBarController::loadInitialMenuState() {
    auto& defaults = options_.userDefaults ? *options_.userDefaults : platform::UserDefaults::standard();
    const auto bytes = defaults.data("pendingRuleSuggestions");
    if (!bytes) {
        return;
    }
    try {
        const auto json = platform::parseJson(*bytes);
        if (!json.is_array()) {
            return;
        }
        int count = 0;
        for (const auto& element : json) {
            // The result is dropped; the call serves as a check. If one of three elements throws,
            // the assignment after the loop is never reached and none of them count.
            pendingRuleSuggestionFromJson(element);
            ++count;
        }
        pendingProposalCount_ = count;
        updateReplacementsMenuTitle();
    } catch (const std::exception&) {
        // Unreadable suggestions leave the count at zero.
    }
}

void StatusBarController::observeMenuStateNotifications() {
    notificationObservers_.push_back(options_.notificationCenter->addObserver(
        SettingsStore::pendingSuggestionsChanged, &platform::MainQueue::shared(),
        [weak = QPointer<StatusBarController>(this)](const platform::Notification& notification) {
            // The pointer form of `any_cast` gives null for a payload of another type instead of
            // throwing, so such a notification is ignored.
            const auto* count = std::any_cast<int>(&notification.object);
            if (!count || !weak) {
                return;
            }
            // The notification carries the new total, which replaces the count rather than adding
            // to it.
            weak->pendingProposalCount_ = *count;
            weak->updateReplacementsMenuTitle();
        }));
}

void StatusBarController::setupStatusBarIcon() {
    baseIcon_ = drawBaseIcon();
    Logger::log("StatusBarIcon loaded successfully with size: (" + std::to_string(iconSize) + ".0, " +
                std::to_string(iconSize) + ".0)");
    // Fills `currentIcon_` before a tray is looked for, since `showInTray` takes its first image
    // from there.
    redrawIcon();
    trayHosts_ = new TrayHostWatch(options_.trayBus ? *options_.trayBus : QDBusConnection::sessionBus(), this);
    // The three handlers are set before the first `askForTray` at the end, so that no change or
    // refusal goes unheard.
    trayHosts_->onChange = [this] { askForTray(); };
    trayHosts_->onWatcherStarted = [this](TrayHostWatch::Takeover takeover) {
        // A new watcher takes the item or refuses it afresh. Qt's item
        // registers by itself with one that found the name free, never with
        // one that took it over: that one is shown the item once it answers.
        refusedBy_.reset();
        itemAwaitsWatcher_ = statusNotifierItem_ && takeover == TrayHostWatch::Takeover::replacedOwner;
        if (itemAwaitsWatcher_) {
            Logger::log(
                "The StatusNotifier watcher was replaced: the status item goes to its new owner once it answers");
        }
    };
    trayHosts_->onItemRefused = [this](const std::string& error) { trayRefusedItem(error); };
    auto& scheduler = options_.scheduler ? *options_.scheduler : platform::Scheduler::system();
    // Being without a tray is announced only after this grace period, which gives a desktop that
    // is still starting time to bring one up.
    noTrayTimer_ =
        scheduler.schedule(noTrayGrace, platform::MainQueue::shared(), [weak = QPointer<StatusBarController>(this)] {
            if (!weak) return;
            // Set even when the item is showing: from now on a refusal is announced at once by
            // `trayRefusedItem`.
            weak->graceOver_ = true;
            if (!weak->showsInTray()) weak->announceNoTray();
        });
    askForTray();
}

void StatusBarController::askForTray() {
    // With an item in place there is nothing to ask, unless a replacing watcher still has to be
    // given it.
    if (trayIcon_ && !itemAwaitsWatcher_) return;
    trayHosts_->askForHost([weak = QPointer<StatusBarController>(this)](TrayHostWatch::Host host) {
        if (!weak) return;
        // Checked again because the answer comes through a callback: an earlier request may have
        // created the item meanwhile, and a second one must not be made.
        if (weak->trayIcon_) {
            weak->showToReplacingWatcher(host);
            return;
        }
        if (const char* name = trayHostName(host)) {
            // Remembered for `onWatcherStarted`: an item in the X11 tray has nothing to do with a
            // StatusNotifier watcher.
            weak->statusNotifierItem_ = host == TrayHostWatch::Host::statusNotifier;
            weak->showInTray(name);
        } else if (!weak->noTrayLogged_) {
            // Logged once per controller, however often the search comes up empty.
            weak->noTrayLogged_ = true;
            Logger::log(
                "No system tray is available: the status item shows when one starts; Sayloom runs on without it",
                Logger::Level::warn);
        }
    });
}

// Shown again, Qt's item registers anew with whoever owns the name then.
// Qt asks that watcher two questions of its own first, waiting for each: it
// has just answered ours.
void StatusBarController::showToReplacingWatcher(TrayHostWatch::Host host) {
    if (!itemAwaitsWatcher_) return;
    if (host != TrayHostWatch::Host::statusNotifier) {
        Logger::log(
            "The StatusNotifier watcher that replaced the running one has no host or does not answer: the status "
            "item shows in no tray until it has one",
            Logger::Level::warn);
        // `itemAwaitsWatcher_` stays set, so the next `askForTray` asks again instead of returning
        // early.
        return;
    }
    itemAwaitsWatcher_ = false;
    Logger::log("Showing the status item to the new StatusNotifier watcher");
    // Hiding first is necessary: `show` on an item that is already visible does nothing and would
    // not register it.
    trayIcon_->hide();
    trayIcon_->show();
}

void StatusBarController::trayRefusedItem(const std::string& error) {
    // The first refusal counts; repeats are ignored until a new watcher starts and clears
    // `refusedBy_`.
    if (!trayIcon_ || refusedBy_) return;
    refusedBy_ = error;
    Logger::log("The tray refused the status item (" + error + "): it shows in no tray; Sayloom runs on without it",
                Logger::Level::warn);
    // During the grace period nothing is announced here; the timer makes its own check when it
    // ends.
    if (graceOver_) announceNoTray();
}

void StatusBarController::announceNoTray() {
    if (noTrayAnnounced_) return;
    // Set before the callback, so a call that comes back here cannot announce twice. It is set
    // without a callback too, so one assigned later is not told afterwards.
    noTrayAnnounced_ = true;
    if (onNoTray) onNoTray();
}

void StatusBarController::showInTray(const char* host) {
    Logger::log(std::string("Showing the status item in the tray (") + host + ")");
    trayIcon_ = new QSystemTrayIcon(this);
    // The tray item does not take ownership of the menu; `menu_` keeps it, which is why the
    // destructor deletes the item first.
    trayIcon_->setContextMenu(menu_.get());
    // A click on the item opens its menu, as a click on a status item does.
    // The StatusNotifier item cannot say that it is only a menu (Qt always
    // reports ItemIsMenu false), so the host sends Activate for a left click.
    connect(trayIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Other activation reasons, such as the context click, are left to the menu set above.
        if (reason == QSystemTrayIcon::Trigger) {
            Logger::log("Status item clicked: opening its menu");
            menu_->popup(QCursor::pos());
        }
    });
    trayIcon_->setToolTip(QStringLiteral("Sayloom"));
    // May already carry a badge, if the state changed before a tray was found.
    trayIcon_->setIcon(QIcon(QPixmap::fromImage(currentIcon_)));
    trayIcon_->show();
}

void StatusBarController::setupMenuItems() {
    menu_->clear();
    auto* version = menu_->addAction(qText(versionTitle(AppInformation::shortVersion())));
    // Shown as information and not selectable.
    version->setEnabled(false);
    menu_->addSeparator();
    replacementsMenuItem_ = menu_->addAction(qText(SLLocalization::text("menu.replacements")));
    connect(replacementsMenuItem_, &QAction::triggered, this, [this] { openReplacements(); });
    updateReplacementsMenuTitle();
    auto* settings = menu_->addAction(qText(SLLocalization::text("menu.settings")));
    settings->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
    connect(settings, &QAction::triggered, this, [this] { openPreferences(); });
    const auto reprocessTitle = qText(SLLocalization::text("menu.reprocess_recording"));
    // Owned by `menu_`, so it needs no deletion of its own.
    reprocessMenu_ = new QMenu(reprocessTitle, menu_.get());
    menu_->addMenu(reprocessMenu_);
    connect(reprocessMenu_, &QMenu::aboutToShow, this, [this] { populateReprocessMenu(); });
    auto* history = menu_->addAction(qText(SLLocalization::text("menu.history")));
    history->setShortcut(QKeySequence(QStringLiteral("Ctrl+H")));
    connect(history, &QAction::triggered, this, [this] { showTranscriptionHistory(); });
    menu_->addSeparator();
    auto* quit = menu_->addAction(qText(SLLocalization::text("menu.quit")));
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    connect(quit, &QAction::triggered, this, [this] {
        if (onQuitClicked) {
            onQuitClicked();
        }
    });
    // A tray host asks for the submenu's items only when it opens; give it
    // the current list from the start as well.
    populateReprocessMenu();
    Logger::log("Menu items set up");
}

void StatusBarController::updateReplacementsMenuTitle() {
    // Reached with no item while the constructor loads the count.
    if (!replacementsMenuItem_) {
        return;
    }
    // A count of 0 gives the plain title; 3 gives the "new" text with 3 filled in.
    replacementsMenuItem_->setText(qText(pendingProposalCount_ < 1
                                             ? SLLocalization::text("menu.replacements")
                                             : SLLocalization::text("menu.replacements_new", pendingProposalCount_)));
}

std::string StatusBarController::versionTitle(const std::optional<std::string>& shortVersion) {
    // Only a missing version gives the "unknown" text; an empty string would be shown as it is.
    return SLLocalization::text("menu.version",
                                shortVersion ? *shortVersion : SLLocalization::text("menu.version_unknown"));
}

std::string StatusBarController::takeDateText(std::chrono::system_clock::time_point time) {
    // A menu item begins with the date: a relative day ("today") is
    // capitalised as at the start of a sentence, as the language writes it.
    static const std::unique_ptr<icu::DateFormat> formatter = [] {
        // Built on the first call and kept, so the locale is the default one at that moment; a
        // later change of the default does not reach it. ICU may return null, which ends in an
        // empty text below.
        std::unique_ptr<icu::DateFormat> made(icu::DateFormat::createDateTimeInstance(
            icu::DateFormat::kShortRelative, icu::DateFormat::kMedium, icu::Locale::getDefault()));
        UErrorCode status = U_ZERO_ERROR;
        if (made) made->setContext(UDISPCTX_CAPITALIZATION_FOR_BEGINNING_OF_SENTENCE, status);
        return made;
    }();
    if (!formatter) {
        return {};
    }
    // ICU's `UDate` is a count of milliseconds since the Unix epoch, held as a double.
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    icu::UnicodeString text;
    formatter->format(static_cast<UDate>(milliseconds), text);
    return platform::unicode::toUTF8(text);
}

void StatusBarController::openPreferences() {
    Logger::log("Settings menu item clicked");
    if (onPreferencesClicked) {
        onPreferencesClicked();
    }
}

void StatusBarController::openReplacements() {
    Logger::log("Replacements menu item clicked");
    if (onReplacementsClicked) {
        onReplacementsClicked();
    }
}

void StatusBarController::reprocessRecording() {
    Logger::log("Reprocess recording menu item clicked");
    if (onReprocessRecording) {
        onReprocessRecording();
    }
}

void StatusBarController::reprocessListedRecording(const std::filesystem::path& recording) {
    // Logs the file name alone, without the folders leading to it.
    Logger::log("Reprocess recording picked from menu: " + recording.filename().string());
    if (onReprocessURL) {
        onReprocessURL(recording);
    }
}

std::filesystem::path StatusBarController::recordingsDirectory() const {
    // An empty path in the options means the application's own recordings folder. The submenu's
    // list and the "show" entry both go through here, so they agree on the folder.
    return options_.recordingsDirectory.empty() ? AppDirectories::recordingsDirectory() : options_.recordingsDirectory;
}

void StatusBarController::showRecordingsInFinder() {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(recordingsDirectory().string())));
}

void StatusBarController::populateReprocessMenu() {
    if (!reprocessMenu_) {
        return;
    }
    // Rebuilt from nothing at each opening, so new and deleted recordings show up. Clearing
    // deletes the old actions and their connections with them.
    reprocessMenu_->clear();
    const auto recordings = AppDirectories::latestRecordings(recordingsDirectory(), reprocessMenuLimit);
    for (const auto& recording : recordings) {
        auto* item = reprocessMenu_->addAction(qText(takeDateText(recording.date.systemTime())));
        // The path is captured by value, because the list it comes from is gone by the time the
        // item is picked.
        connect(item, &QAction::triggered, this, [this, url = recording.url] { reprocessListedRecording(url); });
    }
    if (recordings.empty()) {
        // A disabled line in place of the list, so the submenu does not start with a bare
        // separator.
        reprocessMenu_->addAction(qText(SLLocalization::text("menu.reprocess.empty")))->setEnabled(false);
    }
    reprocessMenu_->addSeparator();
    auto* choose = reprocessMenu_->addAction(qText(SLLocalization::text("menu.reprocess.choose_file")));
    choose->setShortcut(QKeySequence(QStringLiteral("Ctrl+O")));
    connect(choose, &QAction::triggered, this, [this] { reprocessRecording(); });
    auto* show = reprocessMenu_->addAction(qText(SLLocalization::text("menu.reprocess.show_in_finder")));
    connect(show, &QAction::triggered, this, [this] { showRecordingsInFinder(); });
}

void StatusBarController::showTranscriptionHistory() {
    Logger::log("Transcription history menu item clicked");
    // Puts the work off to the next pass of the event loop, after the menu's own click handling
    // has returned. With `this` as context, the call is dropped if the controller is destroyed
    // first.
    QTimer::singleShot(0, this, [this] {
        // One history window at a time: while it exists it is brought to the front, not built
        // again.
        if (historyWindow_) {
            historyWindow_->show();
            historyWindow_->raise();
            historyWindow_->activateWindow();
            return;
        }
        Logger::log("Creating new history window");
        // Without a parent it is a window of its own; `eventFilter` deletes it on closing, or the
        // destructor if it is still open.
        auto* window = new QWidget(nullptr, Qt::Window);
        window->setWindowTitle(qText(SLLocalization::text("history.window_title")));
        window->resize(560, 660);
        window->setMinimumSize(350, 400);
        auto& store = options_.historyStore ? *options_.historyStore : TranscriptionHistoryStore::shared();
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new TranscriptionHistoryView(store, nullptr, {}, {}, window));
        // Centred, and shrunk to a screen smaller than the window.
        const auto screens = WindowPlacement::currentScreens();
        // Placed before it is shown, so that it does not appear elsewhere and then jump.
        WindowPlacement::apply(
            *window, WindowPlacement::centred(window->size(), WindowPlacement::decorationOf(*window), screens),
            screens);
        WindowPlacement::keepOnScreenWhenShown(*window);
        // Without this filter the close would go unnoticed: the window would merely be hidden and
        // `historyWindow_` would still point to it.
        window->installEventFilter(this);
        historyWindow_ = window;
        Logger::log("History window created successfully");
        window->show();
        window->raise();
        window->activateWindow();
    });
}

bool StatusBarController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && watched == historyWindow_.data()) {
        Logger::log("History window closing, cleaning up");
        // Deletion is deferred because the window is still handling this close event. Clearing the
        // pointer at once lets the next request build a fresh window, even before the old one is
        // gone.
        historyWindow_->deleteLater();
        historyWindow_ = nullptr;
    }
    // The base class returns false, so the event goes on to the window and the close takes its
    // normal course.
    return QObject::eventFilter(watched, event);
}

void StatusBarController::updateBadgeState(StatusBadgeState state) {
    badgeState_ = state;
    updateBadge();
}

void StatusBarController::updateBadge() {
    if (badgeState_ == StatusBadgeState::recording) {
        // Setting recording again while it already pulses leaves the start time alone, so the ring
        // does not jump back to full opacity.
        if (!pulseTimer_->isActive()) {
            pulseStart_ = std::chrono::steady_clock::now();
            pulseTimer_->start();
        }
    } else {
        pulseTimer_->stop();
    }
    // Needed in both branches: a new state shows at once, not at the next timer tick, and outside
    // recording no tick would come.
    redrawIcon();
}

void StatusBarController::redrawIcon() {
    // Starts from the bare glyph each time, so an earlier badge, or the gap cleared around it,
    // leaves no trace.
    QImage image = baseIcon_;
    if (badgeState_ != StatusBadgeState::none) {
        QPainter painter(&image);
        // Derived from the time elapsed and not from a count of frames, so late or skipped ticks
        // do not slow the pulse.
        const double pulse = badgeState_ == StatusBadgeState::recording
                                 ? pulseOpacity(std::chrono::steady_clock::now() - pulseStart_)
                                 : 1.0;
        drawBadge(painter, badgeState_, pulse);
    }
    // Kept even without a tray item, so that one created later starts with the current badge.
    currentIcon_ = image;
    if (trayIcon_) trayIcon_->setIcon(QIcon(QPixmap::fromImage(image)));
}

QImage StatusBarController::currentIconImage() const { return currentIcon_; }

}  // namespace sayloom
