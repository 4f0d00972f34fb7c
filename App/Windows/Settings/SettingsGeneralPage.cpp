/*
 * Ties the controls for the hotkey, the trigger mode and the output switches to the settings store
 * in both directions. A user's change writes the store; its publisher then calls back and the
 * matching control shows the new value without writing it again. The constructor builds the cards,
 * then connects the publishers, then calls `refresh`, because the callbacks and `refresh` use
 * controls that the card builders create. `refresh` recolours the page and ends in `showValues`,
 * which reads the store and the view's accessibility answer afresh.
 */
#include "Windows/Settings/SettingsGeneralPage.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Localization/SLLocalization.hpp"
#include "Settings/StoredHotkey.hpp"
#include "Windows/Settings/SettingsView.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Theme/ThemeFonts.hpp"
#include "Windows/Widgets/ShortcutRecorderControl.hpp"
#include "Windows/Widgets/WidgetText.hpp"

namespace sayloom {
namespace {

QVBoxLayout* cardColumn(QWidget* content) {
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    return column;
}

// Shows `value` on `box` without it counting as the user's change.
void showChecked(QCheckBox* box, bool value) {
    // `setChecked` emits `toggled` when the state changes; the blocker holds that back and
    // restores the box's earlier blocking state on return.
    const QSignalBlocker blocker(box);
    box->setChecked(value);
}

}  // namespace

// `store_` is held directly because this page can be deleted by the view's `QWidget` destructor,
// after `SettingsView`'s own members are gone, and the recorder may still read the store while it
// stops. The publisher connections are members, so they end before the base class deletes the
// remaining child controls that their callbacks point to.
SettingsGeneralPage::SettingsGeneralPage(SettingsView& view, QWidget* parent)
    : SettingsPage(parent), view_(view), store_(view.store()) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(SettingsView::sectionCard(qText("settings.main.shortcut.section"), buildShortcutCard()));
    column->addWidget(SettingsView::sectionCard(qText("settings.behavior.output.section"), buildOutputCard()));

    // The store's changes, from this page or from anywhere else (a reset),
    // show at once. Each publisher hands over the value being assigned. The
    // live hotkey decides with it whether the record hotkey's default is
    // free, so the recorder follows both.
    hotkeyConnection_ = store_.hotkey.publisher().connect([this](const std::string& value) {
        // The changing hotkey must come from `value`, as the store may still return the old text
        // here; the other one is read from the store. The next callback does the same with the
        // roles swapped.
        recorder_->refreshShowing(hotkeysInEffect(value, store_.liveHotkey.get()).record.string);
    });
    liveHotkeyConnection_ = store_.liveHotkey.publisher().connect([this](const std::string& value) {
        recorder_->refreshShowing(hotkeysInEffect(store_.hotkey.get(), value).record.string);
    });
    triggerModeConnection_ = store_.triggerMode.publisher().connect([this](const TriggerMode& mode) {
        const QSignalBlocker blocker(triggerMode_);
        triggerMode_->button(static_cast<int>(mode))->setChecked(true);
    });
    const std::pair<SettingsStore::Published<bool>*, QCheckBox*> toggles[] = {
        {&store_.autoInsert, autoInsert_},
        {&store_.cleanDictationDisfluencies, disfluencies_},
        {&store_.showOverlay, overlay_},
        {&store_.launchAtLogin, launchAtLogin_},
    };
    // The box pointer is copied into each callback, because `toggles` is a local array that is
    // gone by the time a setting changes.
    for (const auto& [property, box] : toggles) {
        toggleConnections_.push_back(
            property->publisher().connect([box = box](const bool& value) { showChecked(box, value); }));
    }
    connect(&view_, &SettingsView::accessibilityGrantedChanged, this, [this] { showValues(); });
    refresh();
}

// The recorder reads the store through this page while it stops: it goes
// first, while the page is whole.
SettingsGeneralPage::~SettingsGeneralPage() { delete recorder_; }

// Returns the content without a parent; `sectionCard` adopts it. The labels and the divider are
// also collected in members, because their colours are set in `refresh` and not here.
QWidget* SettingsGeneralPage::buildShortcutCard() {
    auto* content = new QWidget;
    auto* column = cardColumn(content);

    auto* shortcutRow = new QHBoxLayout;
    auto* labels = new QVBoxLayout;
    labels->setSpacing(2);
    auto* title = new QLabel(qText("settings.main.shortcut.title"));
    title->setObjectName("ShortcutTitle");
    title->setFont(withWeight(themeFont(TextStyle::subheadline), QFont::Medium));
    primaryLabels_.push_back(title);
    subtitle_ = new QLabel(qText("settings.main.shortcut.subtitle"));
    subtitle_->setObjectName("ShortcutSubtitle");
    subtitle_->setFont(themeFont(TextStyle::caption));
    // Kept together and centred when the recorder grows under its message.
    labels->addStretch(1);
    labels->addWidget(title);
    labels->addWidget(subtitle_);
    labels->addStretch(1);
    shortcutRow->addLayout(labels);
    shortcutRow->addStretch(1);
    // The recorder shows what the hotkeys grab, never a stored text that
    // they could not take.
    recorder_ = new ShortcutRecorderControl(
        {.read = [this] { return hotkeysInEffect(store_.hotkey.get(), store_.liveHotkey.get()).record.string; },
         .write = [this](const std::string& value) { store_.hotkey = value; }});
    // Reading and writing are not symmetrical: the recorder shows the record hotkey worked out
    // from both settings, but a new shortcut goes into `store_.hotkey` alone. That write comes
    // back through `hotkeyConnection_`, which shows the hotkey then in effect.
    shortcutRow->addWidget(recorder_, 0, Qt::AlignVCenter);
    column->addLayout(shortcutRow);

    auto* divider = new QFrame;
    divider->setFixedHeight(1);
    dividers_.push_back(divider);
    column->addWidget(divider);

    auto* modeRow = new QHBoxLayout;
    auto* modeLabel = new QLabel(qText("settings.main.trigger_mode"));
    modeLabel->setFont(withWeight(themeFont(TextStyle::subheadline), QFont::Medium));
    primaryLabels_.push_back(modeLabel);
    modeRow->addWidget(modeLabel, 0, Qt::AlignVCenter);
    modeRow->addStretch(1);
    auto* picker = new QWidget;
    picker->setObjectName("TriggerModePicker");
    picker->setFixedWidth(260);
    picker->setAccessibleName(qText("settings.main.trigger_mode"));
    auto* segments = new QHBoxLayout(picker);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    triggerMode_ = new QButtonGroup(this);
    triggerMode_->setExclusive(true);
    const std::pair<TriggerMode, const char*> modes[] = {
        {TriggerMode::toggle, "settings.main.trigger_mode.toggle"},
        {TriggerMode::hold, "settings.main.trigger_mode.hold"},
    };
    for (const auto& [mode, key] : modes) {
        auto* segment = new QPushButton(qText(key), picker);
        segment->setObjectName(QStringLiteral("TriggerMode_%1").arg(QString::fromUtf8(rawValue(mode).data())));
        segment->setCheckable(true);
        // The enumerator's number is the button's id, which links both directions: `button` finds
        // the segment for a mode, and `idClicked` hands back a number that casts to the mode. For
        // a mode missing from `modes`, `button` would return null.
        triggerMode_->addButton(segment, static_cast<int>(mode));
        segments->addWidget(segment, 1);
    }
    // `idClicked` comes from clicks and not from `setChecked`, so showing the store's mode does
    // not write it back. A click on the segment already checked still assigns the same mode again.
    connect(triggerMode_, &QButtonGroup::idClicked, this,
            [this](int id) { store_.triggerMode = static_cast<TriggerMode>(id); });
    modeRow->addWidget(picker, 0, Qt::AlignVCenter);
    column->addLayout(modeRow);
    return content;
}

QWidget* SettingsGeneralPage::buildOutputCard() {
    auto* content = new QWidget;
    auto* column = cardColumn(content);
    // `property` is captured by reference, so a click assigns the store's own property and not a
    // copy; the store must therefore outlive the page.
    const auto makeToggle = [this](const char* key, const char* name, SettingsStore::Published<bool>& property) {
        auto* box = new QCheckBox(qText(key));
        box->setObjectName(name);
        // `clicked` comes only from the user, never from showing a value.
        connect(box, &QCheckBox::clicked, this, [&property](bool checked) { property = checked; });
        return box;
    };
    autoInsert_ = makeToggle("settings.behavior.auto_insert", "AutoInsertToggle", store_.autoInsert);
    disfluencies_ =
        makeToggle("settings.behavior.clean_disfluencies", "DisfluencyToggle", store_.cleanDictationDisfluencies);
    overlay_ = makeToggle("settings.behavior.show_overlay", "OverlayToggle", store_.showOverlay);
    launchAtLogin_ = makeToggle("settings.main.launch_at_login", "LaunchAtLoginToggle", store_.launchAtLogin);

    auto* autoInsertRow = new QHBoxLayout;
    autoInsertRow->setSpacing(10);
    autoInsertRow->addWidget(autoInsert_, 0, Qt::AlignVCenter);
    autoInsertRow->addStretch(1);

    pillGranted_ = new QFrame;
    pillGranted_->setObjectName("AccessibilityEnabledPill");
    auto* pillRow = new QHBoxLayout(pillGranted_);
    pillRow->setContentsMargins(10, 4, 10, 4);
    pillRow->setSpacing(6);
    pillDot_ = new QLabel(pillGranted_);
    pillDot_->setFixedSize(7, 7);
    pillText_ = new QLabel(qText("settings.behavior.accessibility_enabled"), pillGranted_);
    pillText_->setFont(withWeight(themeFont(TextStyle::caption), QFont::Medium));
    pillRow->addWidget(pillDot_, 0, Qt::AlignVCenter);
    pillRow->addWidget(pillText_, 0, Qt::AlignVCenter);
    pillButton_ = new QPushButton(qText("settings.behavior.enable_accessibility"));
    pillButton_->setObjectName("EnableAccessibilityButton");
    pillButton_->setFont(themeFont(TextStyle::caption));
    // Nothing is redrawn here directly: if the view gets a new answer, it emits
    // `accessibilityGrantedChanged`, and `showValues` swaps the two forms.
    connect(pillButton_, &QPushButton::clicked, this, [this] { view_.openAccessibilitySettings(); });
    autoInsertRow->addWidget(pillGranted_, 0, Qt::AlignVCenter);
    autoInsertRow->addWidget(pillButton_, 0, Qt::AlignVCenter);

    column->addLayout(autoInsertRow);
    column->addWidget(disfluencies_);
    column->addWidget(overlay_);
    column->addWidget(launchAtLogin_);
    return content;
}

std::vector<QAbstractButton*> SettingsGeneralPage::triggerModeSegments() const {
    return {triggerMode_->button(static_cast<int>(TriggerMode::toggle)),
            triggerMode_->button(static_cast<int>(TriggerMode::hold))};
}

void SettingsGeneralPage::showValues() {
    recorder_->refresh();
    {
        const QSignalBlocker blocker(triggerMode_);
        triggerMode_->button(static_cast<int>(store_.triggerMode.get()))->setChecked(true);
    }
    showChecked(autoInsert_, store_.autoInsert);
    showChecked(disfluencies_, store_.cleanDictationDisfluencies);
    showChecked(overlay_, store_.showOverlay);
    showChecked(launchAtLogin_, store_.launchAtLogin);
    const bool granted = view_.accessibilityGranted();
    // Exactly one of the two forms is made visible. Both already sit in the card when this first
    // runs; making a widget without a parent visible would open it as a window of its own.
    pillGranted_->setVisible(granted);
    pillButton_->setVisible(!granted);
}

// Style sheets hold fixed colour text, so these controls do not follow a theme change by
// themselves: `SettingsView::applyStyle` calls this again for the page on show.
void SettingsGeneralPage::refresh() {
    const QString primary = css(SLTheme::fgPrimary().current());
    for (QLabel* label : primaryLabels_) label->setStyleSheet(QStringLiteral("color: %1;").arg(primary));
    subtitle_->setStyleSheet(QStringLiteral("color: %1;").arg(css(SLTheme::fgSecondary().current())));
    for (QWidget* divider : dividers_) {
        divider->setStyleSheet(
            QStringLiteral("background: %1; border: none;").arg(css(SLTheme::borderHairline().current())));
    }
    for (QCheckBox* box : {autoInsert_, disfluencies_, overlay_, launchAtLogin_}) {
        box->setStyleSheet(settingsCheckBoxStyle());
    }
    // The selector names the object because `QLabel` is a `QFrame` too: a bare rule would also put
    // the border and the background on the dot and the text inside the pill.
    pillGranted_->setStyleSheet(
        QStringLiteral("QFrame#AccessibilityEnabledPill { background: %1; border: 1px solid %2; border-radius: 8px; }")
            .arg(css(SLTheme::bgStealth().current()), css(SLTheme::borderHairline().current())));
    pillDot_->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 3px;").arg(css(SLTheme::signalReady().current())));
    pillText_->setStyleSheet(QStringLiteral("color: %1;").arg(css(SLTheme::fgSecondary().current())));
    showValues();
}

}  // namespace sayloom
