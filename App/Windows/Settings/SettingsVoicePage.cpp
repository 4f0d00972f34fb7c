/*
 * Builds the voice settings page from two engine cards and a microphone row, and keeps them in
 * step with the settings store. A click only writes to the store; the store's publishers then call
 * the show methods, which update the widgets, so a card is not marked by the click itself. The
 * show methods use widgets made by the build methods, so the constructor builds everything before
 * it subscribes and calls refresh. Refresh repeats the whole display from the store and also
 * renews the colours, which are fixed when a style is set.
 */
#include "Windows/Settings/SettingsVoicePage.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "Windows/Settings/SettingsView.hpp"
#include "Windows/Theme/SLTheme.hpp"

namespace sayloom {

SelectableEngineCard::SelectableEngineCard(Options options, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    header_ = new MarkedChoiceButton(options.title, options.subtitle,
                                     {.titleFont = themeFont(TextStyle::headline),
                                      .subtitleFont = themeFont(TextStyle::caption),
                                      .spacing = 12,
                                      .textSpacing = 3,
                                      .markOffset = 2},
                                     this);
    // Only the header is disabled. The content keeps its own enabled state and merely looks faded
    // through the effect below.
    header_->setEnabled(options.isEnabled);
    column->addWidget(header_);
    if (options.content) {
        auto* indented = new QHBoxLayout;
        indented->setContentsMargins(28, 0, 0, 0);
        // From here on the card owns the content and deletes it with itself, so the caller must
        // not put the widget anywhere else.
        options.content->setParent(this);
        indented->addWidget(options.content, 1);
        column->addLayout(indented);
    }
    // An effect on the card covers its children too, so outline, header and content fade together.
    // The card owns the effect.
    dimming_ = new QGraphicsOpacityEffect(this);
    dimming_->setOpacity(options.isEnabled ? 1.0 : disabledOpacity);
    setGraphicsEffect(dimming_);
}

// Changes the display only: it emits nothing and leaves the store alone, so a publisher can call
// it without causing another write. The repaint is needed because both the colour and the width of
// the outline depend on selected_.
void SelectableEngineCard::setSelected(bool selected) {
    selected_ = selected;
    header_->setMarked(selected);
    update();
}

double SelectableEngineCard::opacity() const { return dimming_->opacity(); }

void SelectableEngineCard::restyle() {
    header_->restyle();
    update();
}

void SelectableEngineCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pen is centred on its path, so half the line would fall outside the widget and be cut off.
    // Moving in by half the width keeps it whole: when selected, 1.5 gives an inset of 0.75, and a
    // 300 by 100 card draws a shape of 298.5 by 98.5. Unselected, the inset is 0.5.
    const double inset = borderWidth() / 2;
    const QRectF shape = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    painter.setPen(
        QPen(selected_ ? SLTheme::borderHorizon().current() : SLTheme::borderHairline().current(), borderWidth()));
    painter.setBrush(SLTheme::bgMetal().current());
    painter.drawRoundedRect(shape, 12, 12);
}

SettingsVoicePage::SettingsVoicePage(SettingsView& view, QWidget* parent)
    : SettingsPage(parent), view_(view), store_(view.store()) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    // The local engines need Apple silicon, which no Linux machine has: the
    // card shows the stored choice but can never be chosen.
    note_ = new QLabel(settingsText("settings.main.this_mac.requires_apple_silicon"));
    note_->setFont(themeFont(TextStyle::caption));
    note_->setWordWrap(true);
    thisMacCard_ = new SelectableEngineCard({.title = settingsText("settings.main.this_mac.title"),
                                             .subtitle = settingsText("engine.this_mac.subtitle"),
                                             .isEnabled = false,
                                             .content = note_});
    thisMacCard_->setObjectName("ThisMacCard");
    thisMacCard_->setToolTip(settingsText("settings.main.this_mac.requires_apple_silicon_help"));
    connect(thisMacCard_->header(), &QAbstractButton::clicked, this,
            [this] { store_.selectEngineChoice(EngineChoice::thisMac); });

    proCloudCard_ = new SelectableEngineCard({.title = settingsText("settings.main.cloud.title"),
                                              .subtitle = settingsText("settings.main.cloud.subtitle"),
                                              .isEnabled = true,
                                              .content = buildCloudContent()});
    proCloudCard_->setObjectName("ProCloudCard");
    connect(proCloudCard_->header(), &QAbstractButton::clicked, this,
            [this] { store_.selectEngineChoice(EngineChoice::proCloud); });

    column->addWidget(thisMacCard_);
    column->addWidget(proCloudCard_);
    column->addWidget(
        SettingsView::sectionCard(settingsText("settings.main.microphone.section"), buildMicrophoneRow()));

    // The handlers capture `this`, so the page holds the connections itself. As the last member
    // declared, connections_ is destroyed before the page's other members.
    connections_.keep(store_.engineChoice.publisher().connect([this](const EngineChoice& c) { showEngine(c); }));
    connections_.keep(store_.proCloudPreset.publisher().connect([this](const CloudPreset& p) { showPreset(p); }));
    // The device list and the selected id change separately, yet the picker needs both. Each
    // handler uses the value it was handed for the one that changed and reads the other from the
    // store.
    connections_.keep(
        store_.availableInputDevices.publisher().connect([this](const std::vector<AudioInputDevice>& devices) {
            showMicrophones(devices, store_.selectedInputDeviceID);
        }));
    connections_.keep(store_.selectedInputDeviceID.publisher().connect(
        [this](const std::string& id) { showMicrophones(store_.availableInputDevices, id); }));
    refresh();
}

// Returns a widget without a parent, which the card then adopts. It also sets presets_, so it has
// to run before showPreset or presetSegments.
QWidget* SettingsVoicePage::buildCloudContent() {
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* picker = new QWidget(content);
    picker->setObjectName("CloudPresetPicker");
    picker->setAccessibleName(settingsText("settings.main.preset"));
    auto* segments = new QHBoxLayout(picker);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    presets_ = new QButtonGroup(this);
    // Checking one segment unchecks the other, and clicking the checked segment leaves it checked,
    // so one preset stays selected once showPreset has run.
    presets_->setExclusive(true);
    const std::pair<CloudPreset, const char*> rows[] = {
        {CloudPreset::balanced, "settings.main.preset.balanced"},
        {CloudPreset::maxAccuracy, "settings.main.preset.max_accuracy"},
    };
    for (const auto& [preset, key] : rows) {
        auto* segment = new QPushButton(settingsText(key), picker);
        segment->setObjectName(QStringLiteral("CloudPreset_%1").arg(QString::fromUtf8(rawValue(preset).data())));
        segment->setCheckable(true);
        // The enum's number serves as the button id. The click handler casts it back to a preset,
        // and showPreset and presetSegments find the button by it, so all of them must use the
        // same conversion.
        presets_->addButton(segment, static_cast<int>(preset));
        segments->addWidget(segment);
    }
    // idClicked follows clicks, not setChecked, so showing a stored preset does not write it back.
    connect(presets_, &QButtonGroup::idClicked, this,
            [this](int id) { store_.proCloudPreset = static_cast<CloudPreset>(id); });
    row->addWidget(picker, 0, Qt::AlignVCenter);
    row->addStretch(1);
    return content;
}

QWidget* SettingsVoicePage::buildMicrophoneRow() {
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    microphoneLabel_ = new QLabel(settingsText("settings.main.microphone.input_device"));
    microphoneLabel_->setFont(withWeight(themeFont(TextStyle::subheadline), QFont::Medium));
    row->addWidget(microphoneLabel_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    microphones_ = new QComboBox;
    microphones_->setObjectName("MicrophonePicker");
    microphones_->setFixedWidth(260);
    microphones_->setAccessibleName(settingsText("settings.main.microphone.input_device"));
    // `activated` comes only from the user's choice.
    connect(microphones_, &QComboBox::activated, this, [this](int index) {
        // The item's data holds the device id and its text only the name, so two microphones with
        // the same name can still be told apart.
        store_.selectedInputDeviceID = microphones_->itemData(index).toString().toStdString();
    });
    row->addWidget(microphones_, 0, Qt::AlignVCenter);
    refresh_ = new QToolButton;
    refresh_->setObjectName("MicrophoneRefreshButton");
    refresh_->setAutoRaise(true);
    refresh_->setToolTip(settingsText("settings.main.microphone.refresh_help"));
    refresh_->setProperty("symbolName", QStringLiteral("arrow.clockwise"));
    connect(refresh_, &QToolButton::clicked, this, [this] { store_.refreshAudioInputs(); });
    row->addWidget(refresh_, 0, Qt::AlignVCenter);
    return content;
}

std::vector<QAbstractButton*> SettingsVoicePage::presetSegments() const {
    return {presets_->button(static_cast<int>(CloudPreset::balanced)),
            presets_->button(static_cast<int>(CloudPreset::maxAccuracy))};
}

// Each card is compared on its own, so selecting one also clears the other and at most one is
// selected.
void SettingsVoicePage::showEngine(EngineChoice choice) {
    thisMacCard_->setSelected(choice == EngineChoice::thisMac);
    proCloudCard_->setSelected(choice == EngineChoice::proCloud);
}

void SettingsVoicePage::showPreset(CloudPreset preset) {
    const QSignalBlocker blocker(presets_);
    // The group returns null for an id it does not know, so a new CloudPreset needs a row in
    // buildCloudContent before the store may hold it.
    presets_->button(static_cast<int>(preset))->setChecked(true);
}

void SettingsVoicePage::showMicrophones(const std::vector<AudioInputDevice>& devices, const std::string& selected) {
    // Clearing, filling and setting the index would each report a changed selection. Blocking the
    // signals keeps this rebuild from looking like a choice.
    const QSignalBlocker blocker(microphones_);
    microphones_->clear();
    for (const auto& device : devices) {
        microphones_->addItem(QString::fromStdString(device.name), QString::fromStdString(device.id));
    }
    // findData gives -1 for an id not in the list, which leaves the picker blank. With devices a
    // and b and b selected, the index is 1; once b is unplugged it is -1. The store keeps b, so
    // the picker shows it again when b returns to the list.
    microphones_->setCurrentIndex(microphones_->findData(QString::fromStdString(selected)));
}

void SettingsVoicePage::refresh() {
    // The style sheets and the icon hold colours resolved when they were set, so a theme change
    // reaches them only through a new call. The values follow from the store.
    thisMacCard_->restyle();
    proCloudCard_->restyle();
    note_->setStyleSheet(settingsTextStyle(SLTheme::fgMuted()));
    microphoneLabel_->setStyleSheet(settingsTextStyle(SLTheme::fgPrimary()));
    refresh_->setIcon(symbolIcon("arrow.clockwise", SLTheme::fgSecondary()));
    showEngine(store_.engineChoice);
    showPreset(store_.proCloudPreset);
    showMicrophones(store_.availableInputDevices, store_.selectedInputDeviceID);
}

}  // namespace sayloom
