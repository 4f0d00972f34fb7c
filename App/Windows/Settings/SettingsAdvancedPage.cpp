/*
 * Builds a settings page of five cards and keeps its controls in step with the settings store in
 * both directions. User actions write to the store or call the SettingsView; the store's
 * publishers then hand new values back to the controls. Values are shown through setters that
 * block signals where needed, so that showing a value is not mistaken for a user's change. The
 * cards have to be built before the publishers are connected and before refresh() runs, since both
 * use the widgets the build methods create. refresh() reapplies the theme's colours and reads the
 * values again from the store and the view.
 */
#include "Windows/Settings/SettingsAdvancedPage.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "Audio/RecordingsStorageManager.hpp"
#include "Localization/SLLocalization.hpp"
#include "Windows/Settings/SettingsView.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Widgets/PathField.hpp"

namespace sayloom {
namespace {

// Pairs the text kept in the store with the localisation key of its label, so the stored value
// does not depend on the language shown.
struct AdvancedFallbackRow {
    const char* storedValue;
    const char* labelKey;
};

// The order matters: showFallbackMode() selects index 0 for a text it doesn't find, so the
// adaptive row has to stay first. The first strings are written to the store as they stand and
// compared exactly when shown.
constexpr AdvancedFallbackRow advancedFallbackRows[] = {
    {"Adaptive Dual Mode", "settings.behavior.fallback.adaptive"},
    {"Cloud Only", "settings.behavior.fallback.cloud_only"},
    {"Local Only", "settings.behavior.fallback.local_only"},
};

// An adapter can be picked or shown only if it has a row here; showEngine() finds no index for one
// that is absent.
constexpr std::pair<LocalEngineAdapter, const char*> advancedEngineRows[] = {
    {LocalEngineAdapter::onDeviceWhisper, "settings.behavior.local_engine.on_device"},
    {LocalEngineAdapter::mlxWhisper, "settings.behavior.local_engine.mlx"},
};

// Constructing the layout with `content` installs it there, so widgets added to the column become
// children of `content` and are deleted with it.
QVBoxLayout* advancedColumn(QWidget* content, int spacing) {
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return column;
}

void advancedShowChecked(QCheckBox* box, bool value) {
    const QSignalBlocker blocker(box);
    box->setChecked(value);
}

}  // namespace

// Accepts a whole number of at least 1, with blanks around it allowed. " 30 " gives 30, while "",
// "0", "-5", "1.5" and "7 days" give nothing, which commitDays() treats as a refusal.
std::optional<std::int64_t> SettingsAdvancedPage::retentionDaysFrom(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    // Only the ASCII digits pass, which rules out signs, separators and inner blanks, as well as
    // digits of other scripts, before the conversion.
    for (QChar character : trimmed) {
        if (character < QLatin1Char('0') || character > QLatin1Char('9')) return std::nullopt;
    }
    bool ok = false;
    // The text is all digits by now, so the conversion fails only on overflow: 20 nines exceed the
    // 64-bit range and clear `ok`.
    const qlonglong days = trimmed.toLongLong(&ok);
    if (!ok || days < 1) return std::nullopt;
    return days;
}

SettingsAdvancedPage::SettingsAdvancedPage(SettingsView& view, QWidget* parent)
    : SettingsPage(parent), view_(view), store_(view.store()) {
    auto* column = advancedColumn(this, 16);
    column->addWidget(
        SettingsView::sectionCard(settingsText("settings.behavior.fallback.section"), buildFallbackCard()));
    column->addWidget(SettingsView::sectionCard(settingsText("settings.behavior.post_processing.section"),
                                                buildPostProcessingCard()));
    column->addWidget(SettingsView::sectionCard(settingsText("settings.behavior.storage.section"), buildStorageCard()));
    column->addWidget(
        SettingsView::sectionCard(settingsText("settings.behavior.engine_files.section"), buildEngineFilesCard()));
    column->addWidget(
        SettingsView::sectionCard(settingsText("settings.behavior.diagnostics.section"), buildDiagnosticsCard()));

    // Each publisher hands over the value being assigned, whoever assigns it
    // (this page, another window, a reset, the store's own clamping).
    connections_.keep(store_.fallbackMode.publisher().connect([this](const std::string& m) { showFallbackMode(m); }));
    connections_.keep(store_.fallbackTimeoutSeconds.publisher().connect([this](const double& s) { showTimeout(s); }));
    connections_.keep(
        store_.localEngineAdapter.publisher().connect([this](const LocalEngineAdapter& a) { showEngine(a); }));
    // The three checkboxes differ only in their property, so one loop connects them. The table is
    // local, but it holds pointers to the store's properties and to widgets that already exist.
    const std::pair<SettingsStore::Published<bool>*, QCheckBox*> toggles[] = {
        {&store_.correctSpelling, spelling_}, {&store_.correctGrammar, grammar_}, {&store_.correctContext, context_}};
    for (const auto& [property, box] : toggles) {
        // `box = box` copies the pointer into the handler; a reference to the loop's binding would
        // dangle once the iteration ends.
        connections_.keep(property->publisher().connect([box = box](const bool& on) { advancedShowChecked(box, on); }));
    }
    // A newly stored path replaces the field's text even while the field has the focus, unlike in
    // refresh(). setText() does not emit editingFinished, so this does not lead back into
    // commitFolder().
    connections_.keep(store_.recordingsDirectoryPath.publisher().connect(
        [this](const std::string& path) { folder_->setText(QString::fromStdString(path)); }));
    connections_.keep(
        store_.recordingsRetentionEnabled.publisher().connect([this](const bool& on) { showRetention(on); }));
    connections_.keep(store_.recordingsRetentionDays.publisher().connect(
        [this](const std::int64_t& days) { days_->setText(QString::number(days)); }));
    // Gives the controls their first values and colours; it touches widgets of all five cards, so
    // it has to come after the last one is built.
    refresh();
}

QWidget* SettingsAdvancedPage::buildFallbackCard() {
    auto* content = new QWidget;
    auto* column = advancedColumn(content, 12);
    // Adds one row with the label at the left and the control at the right, the stretch taking up
    // the space between them. The label is also recorded in rowLabels_, because refresh() colours
    // the labels from that list.
    const auto labelledRow = [this, column](const char* key, QWidget* control) {
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        auto* label = new QLabel(settingsText(key));
        label->setFixedWidth(88);
        label->setWordWrap(true);
        rowLabels_.push_back(label);
        row->addWidget(label, 0, Qt::AlignVCenter);
        row->addStretch(1);
        row->addWidget(control, 0, Qt::AlignVCenter);
        column->addLayout(row);
    };

    fallback_ = new QComboBox;
    fallback_->setObjectName("FallbackModePicker");
    fallback_->setFixedWidth(240);
    fallback_->setAccessibleName(settingsText("settings.behavior.fallback.cloud_fallback"));
    for (const auto& row : advancedFallbackRows) {
        // The stored text travels as the item's data, so the handler below and findData() in
        // showFallbackMode() work with it and not with the translated label.
        fallback_->addItem(settingsText(row.labelKey), QString::fromUtf8(row.storedValue));
    }
    // `activated` is emitted for the user's choice only, not for setCurrentIndex(), so showing a
    // mode does not select it again through the view.
    connect(fallback_, &QComboBox::activated, this,
            [this](int index) { view_.selectFallbackMode(fallback_->itemData(index).toString().toStdString()); });
    labelledRow("settings.behavior.fallback.cloud_fallback", fallback_);

    auto* timeout = new QWidget;
    auto* timeoutRow = new QHBoxLayout(timeout);
    timeoutRow->setContentsMargins(0, 0, 0, 0);
    timeoutRow->setSpacing(10);
    timeout_ = new QSlider(Qt::Horizontal);
    timeout_->setObjectName("FallbackTimeoutSlider");
    timeout_->setFixedWidth(190);
    // The range is set before valueChanged is connected. A new slider stands at 0, so setRange()
    // moves it to 5 and emits the signal; with the handler already connected, that would overwrite
    // the stored timeout.
    timeout_->setRange(5, 30);
    timeout_->setSingleStep(1);
    timeout_->setPageStep(1);
    // Shown values are set with the signals blocked: only the user's moves
    // write.
    connect(timeout_, &QSlider::valueChanged, this,
            [this](int seconds) { store_.fallbackTimeoutSeconds = static_cast<double>(seconds); });
    timeoutText_ = new QLabel;
    timeoutText_->setObjectName("FallbackTimeoutText");
    timeoutText_->setFixedWidth(32);
    timeoutText_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    timeoutText_->setFont(themeFont(TextStyle::caption));
    timeoutRow->addWidget(timeout_);
    timeoutRow->addWidget(timeoutText_);
    labelledRow("settings.behavior.fallback.cloud_timeout", timeout);

    engine_ = new QComboBox;
    engine_->setObjectName("LocalEnginePicker");
    engine_->setFixedWidth(240);
    engine_->setAccessibleName(settingsText("settings.behavior.local_engine"));
    // The adapter is kept as an int in the item data; the handler casts it back, and showEngine()
    // has to search with the same int form.
    for (const auto& [adapter, key] : advancedEngineRows)
        engine_->addItem(settingsText(key), static_cast<int>(adapter));
    connect(engine_, &QComboBox::activated, this, [this](int index) {
        store_.localEngineAdapter = static_cast<LocalEngineAdapter>(engine_->itemData(index).toInt());
    });
    labelledRow("settings.behavior.local_engine", engine_);
    return content;
}

QWidget* SettingsAdvancedPage::buildPostProcessingCard() {
    auto* content = new QWidget;
    auto* column = advancedColumn(content, 10);
    // Builds a checkbox that writes straight to one property of the store. The handler keeps a
    // reference to that property, so the store must outlive the checkbox. `clicked` reports user
    // clicks only and is not emitted by setChecked().
    const auto makeToggle = [this, column](const char* key, const char* name,
                                           SettingsStore::Published<bool>& property) {
        auto* box = new QCheckBox(settingsText(key));
        box->setObjectName(name);
        connect(box, &QCheckBox::clicked, this, [&property](bool on) { property = on; });
        column->addWidget(box);
        return box;
    };
    spelling_ = makeToggle("settings.behavior.post_processing.spelling", "SpellingToggle", store_.correctSpelling);
    grammar_ = makeToggle("settings.behavior.post_processing.grammar", "GrammarToggle", store_.correctGrammar);
    context_ = makeToggle("settings.behavior.post_processing.context", "ContextToggle", store_.correctContext);
    postProcessingNote_ = new QLabel(settingsText("settings.behavior.post_processing.subtitle"));
    postProcessingNote_->setFont(themeFont(TextStyle::caption));
    postProcessingNote_->setWordWrap(true);
    column->addWidget(postProcessingNote_);
    return content;
}

QWidget* SettingsAdvancedPage::buildStorageCard() {
    auto* content = new QWidget;
    auto* column = advancedColumn(content, 10);

    auto* folderRow = new QHBoxLayout;
    auto* folderLabel = new QLabel(settingsText("settings.behavior.storage.directory"));
    folderLabel->setFixedWidth(88);
    rowLabels_.push_back(folderLabel);
    // A long path shows its beginning and its end, not its end cut at the left.
    folder_ = new PathField;
    folder_->setObjectName("RecordingsFolderField");
    folder_->setPlaceholderText(settingsText("settings.behavior.storage.directory_placeholder"));
    // Taken over only when committed: while the user types, every
    // intermediate path would otherwise be created and swept.
    connect(folder_, &QLineEdit::editingFinished, this, [this] { commitFolder(); });
    choose_ = new QPushButton(settingsText("settings.behavior.storage.choose"));
    choose_->setObjectName("ChooseRecordingsFolderButton");
    // Neither this button nor the reset button changes the field itself; a new path reaches it
    // through the publisher of recordingsDirectoryPath.
    connect(choose_, &QPushButton::clicked, this, [this] { view_.chooseRecordingsDirectory(); });
    resetFolder_ = new QPushButton(settingsText("common.reset"));
    resetFolder_->setObjectName("ResetRecordingsFolderButton");
    connect(resetFolder_, &QPushButton::clicked, this, [this] { view_.resetRecordingsDirectory(); });
    folderRow->addWidget(folderLabel);
    folderRow->addWidget(folder_, 1);
    folderRow->addWidget(choose_);
    folderRow->addWidget(resetFolder_);
    column->addLayout(folderRow);

    retention_ = new QCheckBox(settingsText("settings.behavior.storage.auto_delete"));
    retention_->setObjectName("RetentionToggle");
    // Only the store is written here. Its publisher calls showRetention(), which shows or hides
    // the row of days below.
    connect(retention_, &QCheckBox::clicked, this, [this](bool on) { store_.recordingsRetentionEnabled = on; });
    column->addWidget(retention_);

    // The row is a widget of its own, not just a layout, so that showRetention() can hide its
    // labels, field and button in one call.
    retentionRow_ = new QWidget;
    retentionRow_->setObjectName("RetentionRow");
    auto* daysRow = new QHBoxLayout(retentionRow_);
    daysRow->setContentsMargins(0, 0, 0, 0);
    auto* olderThan = new QLabel(settingsText("settings.behavior.storage.delete_older_than"));
    days_ = new QLineEdit;
    days_->setObjectName("RetentionDaysField");
    days_->setFixedWidth(60);
    days_->setPlaceholderText(QStringLiteral("30"));
    // Committed on Return or when the field loses the focus, so the partial numbers of someone
    // typing "30" are not stored as 3 first.
    connect(days_, &QLineEdit::editingFinished, this, [this] { commitDays(); });
    auto* daysLabel = new QLabel(settingsText("settings.behavior.storage.days"));
    rowLabels_.push_back(olderThan);
    rowLabels_.push_back(daysLabel);
    applyNow_ = new QPushButton(settingsText("settings.behavior.storage.apply_now"));
    applyNow_->setObjectName("ApplyRetentionButton");
    // Applies the policy at once through a static call that takes no arguments: nothing from the
    // days field is passed along, so a number counts only once it is committed to the store.
    connect(applyNow_, &QPushButton::clicked, this, [] { RecordingsStorageManager::applyRetentionPolicy(); });
    daysRow->addWidget(olderThan);
    daysRow->addWidget(days_);
    daysRow->addWidget(daysLabel);
    daysRow->addStretch(1);
    daysRow->addWidget(applyNow_);
    column->addWidget(retentionRow_);

    openFolder_ = new QPushButton(settingsText("settings.behavior.storage.open_folder"));
    openFolder_->setObjectName("OpenRecordingsFolderButton");
    connect(openFolder_, &QPushButton::clicked, this, [this] { view_.openRecordingsFolder(); });
    column->addWidget(openFolder_, 0, Qt::AlignLeft);
    return content;
}

QWidget* SettingsAdvancedPage::buildEngineFilesCard() {
    auto* content = new QWidget;
    auto* column = advancedColumn(content, 0);
    disclosure_ = new QToolButton;
    disclosure_->setObjectName("EngineFilesDisclosure");
    disclosure_->setText(settingsText("settings.behavior.engine_files.disclosure"));
    disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure_->setAutoRaise(true);
    // Without this, `clicked` would pass false every time; a checkable button passes its new
    // state, which is what the handler below takes as open or closed.
    disclosure_->setCheckable(true);
    // The open state lives in the view, not in the button. The arrow and the visibility of the
    // content follow when refresh() reads it back.
    connect(disclosure_, &QToolButton::clicked, this, [this](bool open) { view_.setShowAdvancedEngineFiles(open); });
    column->addWidget(disclosure_, 0, Qt::AlignLeft);

    engineFiles_ = new QWidget;
    engineFiles_->setObjectName("EngineFilesContent");
    auto* inner = advancedColumn(engineFiles_, 10);
    // Overrides the zero margins from advancedColumn() to leave 8 pixels below the disclosure
    // button. The margin is inside the hidden part, so a closed section takes no extra space.
    inner->setContentsMargins(0, 8, 0, 0);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    editEngines_ = new QPushButton(settingsText("settings.behavior.engine_files.edit"));
    editEngines_->setObjectName("EditEngineFilesButton");
    connect(editEngines_, &QPushButton::clicked, this, [this] { view_.editEngineFiles(); });
    reload_ = new QPushButton(settingsText("common.reload"));
    reload_->setObjectName("ReloadEngineFilesButton");
    connect(reload_, &QPushButton::clicked, this, [this] { view_.reloadEngineCatalog(); });
    buttons->addWidget(editEngines_);
    buttons->addWidget(reload_);
    buttons->addStretch(1);
    inner->addLayout(buttons);
    // Starts without text; refresh() fills it from the view's reload status and hides it while
    // there is none.
    reloadStatus_ = new QLabel;
    reloadStatus_->setObjectName("EngineReloadStatus");
    reloadStatus_->setFont(themeFont(TextStyle::caption));
    inner->addWidget(reloadStatus_);
    column->addWidget(engineFiles_);
    return content;
}

QWidget* SettingsAdvancedPage::buildDiagnosticsCard() {
    auto* content = new QWidget;
    auto* column = advancedColumn(content, 10);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    // Each row pairs a label's key with the SettingsView method its button runs. A further action
    // of the same shape needs only a row here, and the buttons appear in table order.
    const std::pair<const char*, void (SettingsView::*)()> actions[] = {
        {"settings.behavior.diagnostics.check_updates", &SettingsView::checkForUpdates},
        {"settings.behavior.diagnostics.open_logs", &SettingsView::openLogs},
        {"settings.behavior.diagnostics.copy", &SettingsView::copyDiagnostics},
        {"settings.behavior.diagnostics.export", &SettingsView::exportDiagnostics},
    };
    for (const auto& [key, action] : actions) {
        auto* button = new QPushButton(settingsText(key));
        // The member pointer is copied into the handler because the table is gone once this method
        // returns.
        connect(button, &QPushButton::clicked, this, [this, action = action] { (view_.*action)(); });
        diagnostics_.push_back(button);
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    column->addLayout(buttons);
    auto* bottom = new QHBoxLayout;
    redactedNote_ = new QLabel(settingsText("settings.behavior.diagnostics.redacted_note"));
    redactedNote_->setFont(themeFont(TextStyle::caption));
    redactedNote_->setWordWrap(true);
    resetAll_ = new QPushButton(settingsText("settings.behavior.reset_all_settings"));
    resetAll_->setObjectName("ResetAllSettingsButton");
    // The button only asks the view to present the confirmation; nothing is reset from this page
    // directly.
    connect(resetAll_, &QPushButton::clicked, this, [this] { view_.presentResetConfirmation(); });
    bottom->addWidget(redactedNote_, 1);
    bottom->addWidget(resetAll_, 0, Qt::AlignVCenter);
    column->addLayout(bottom);
    return content;
}

// "Cloud Only" is found at index 1. A text without a row gives -1 and shows index 0, but the
// stored text itself is left as it was.
void SettingsAdvancedPage::showFallbackMode(const std::string& mode) {
    const QSignalBlocker blocker(fallback_);
    const int index = fallback_->findData(QString::fromStdString(mode));
    // Any other stored text counts as the adaptive mode.
    fallback_->setCurrentIndex(index < 0 ? 0 : index);
}

void SettingsAdvancedPage::showTimeout(double seconds) {
    {
        // The blocker is essential here, since setValue() emits valueChanged for programmatic
        // changes too. Showing a stored 12.7 moves the slider to 12; unblocked, that would write
        // 12.0 back over 12.7. The inner scope ends the blocking before the label is set.
        const QSignalBlocker blocker(timeout_);
        timeout_->setValue(static_cast<int>(std::trunc(seconds)));
    }
    // Truncated in the same way as the slider's value, so 12.7 reads as 12 in both places and is
    // not rounded up to 13 in the text.
    timeoutText_->setText(QString::fromStdString(
        SLLocalization::text("settings.behavior.seconds_short", static_cast<std::int64_t>(std::trunc(seconds)))));
}

void SettingsAdvancedPage::showEngine(LocalEngineAdapter adapter) {
    const QSignalBlocker blocker(engine_);
    // An adapter without a row gives -1, which leaves the picker with nothing selected; unlike the
    // fallback mode, there is no default row.
    engine_->setCurrentIndex(engine_->findData(static_cast<int>(adapter)));
}

// Checkbox and row change together, so the days can be edited only while automatic deletion is on.
void SettingsAdvancedPage::showRetention(bool enabled) {
    advancedShowChecked(retention_, enabled);
    retentionRow_->setVisible(enabled);
}

void SettingsAdvancedPage::commitFolder() {
    const std::string typed = folder_->text().toStdString();
    // editingFinished also comes when the field merely loses the focus. The comparison keeps an
    // unchanged path from being assigned again, which would notify the publisher's listeners for
    // nothing. The text is taken as typed, without trimming.
    if (typed != store_.recordingsDirectoryPath.get()) store_.recordingsDirectoryPath = typed;
}

void SettingsAdvancedPage::commitDays() {
    // A refused text skips the assignment. With 30 stored, typing "0" leaves the store alone and
    // the field returns to 30; typing " 045 " stores 45 and shows it without the blanks and the
    // zero.
    if (const auto days = retentionDaysFrom(days_->text())) {
        if (*days != store_.recordingsRetentionDays.get()) store_.recordingsRetentionDays = *days;
    }
    // The field shows what the store holds, also after a refused text.
    days_->setText(QString::number(store_.recordingsRetentionDays.get()));
}

void SettingsAdvancedPage::refresh() {
    // Style sheets hold the colour as fixed text, so they have to be set again for a change of
    // appearance to show; this is why refresh() restyles as well as reloading values.
    for (QLabel* label : rowLabels_) label->setStyleSheet(settingsTextStyle(SLTheme::fgPrimary()));
    for (QLabel* label : {timeoutText_, postProcessingNote_, reloadStatus_, redactedNote_})
        label->setStyleSheet(settingsTextStyle(SLTheme::fgSecondary()));
    for (QCheckBox* box : {spelling_, grammar_, context_, retention_}) box->setStyleSheet(settingsCheckBoxStyle());
    disclosure_->setStyleSheet(
        QStringLiteral("QToolButton { color: %1; border: none; }").arg(settingsCss(SLTheme::fgPrimary().current())));

    // These setters block signals, so a refresh does not write the values it shows back to the
    // store.
    showFallbackMode(store_.fallbackMode);
    showTimeout(store_.fallbackTimeoutSeconds);
    showEngine(store_.localEngineAdapter);
    advancedShowChecked(spelling_, store_.correctSpelling);
    advancedShowChecked(grammar_, store_.correctGrammar);
    advancedShowChecked(context_, store_.correctContext);
    // A field the user is typing in keeps the typed text.
    if (!folder_->hasFocus()) folder_->setText(QString::fromStdString(store_.recordingsDirectoryPath.get()));
    showRetention(store_.recordingsRetentionEnabled);
    // As with the folder, an unfinished number survives a refresh; commitDays() settles the text
    // when editing ends.
    if (!days_->hasFocus()) days_->setText(QString::number(store_.recordingsRetentionDays.get()));

    // The view's flag drives the check mark, the arrow and the visibility together, so the three
    // cannot disagree after a refresh. setChecked() does not emit `clicked`, so the view is not
    // called back.
    const bool open = view_.showAdvancedEngineFiles();
    disclosure_->setChecked(open);
    disclosure_->setIcon(symbolIcon(open ? "chevron.down" : "chevron.right", SLTheme::fgSecondary()));
    engineFiles_->setVisible(open);
    // The status is optional: with no value the label is emptied and hidden, so it takes no room
    // in the column.
    const auto& status = view_.localEngineReloadStatus();
    reloadStatus_->setText(status ? QString::fromStdString(*status) : QString());
    reloadStatus_->setVisible(status.has_value());
}

}  // namespace sayloom
