/*
 * Shows one history entry as a card: its text, cut to a few lines until expanded, above a row with
 * status, time, service and model, and buttons that appear on hover. showEntry copies the entry
 * into the labels and ends in showExpansion, which derives the buttons, the text selection and the
 * hover style from the two flags for expanded and hovered. setExpanded animates the transcript's
 * height, and settleTranscriptHeight sets the final limits once the animation has stopped. The
 * context menu leads to a popover for a replacement rule. Copying, reprocessing and new rules
 * leave the card through the callbacks given to the constructor.
 */
#include "Windows/History/TranscriptionBubble.hpp"
#include "Windows/Widgets/WidgetText.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

#include "Base/Unicode.hpp"
#include "Localization/SLLocalization.hpp"
#include "Windows/Settings/SettingsView.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Theme/ThemeFonts.hpp"
#include "Windows/Theme/ThemeStyle.hpp"
#include "Windows/Widgets/PopoverFrame.hpp"
#include "Windows/Widgets/SettingsWidgets.hpp"

namespace sayloom {

namespace {

using platform::unicode::CharacterSet;

using platform::unicode::trimmed;

// The symbol points to a string literal, so copies need no care. The colour is the signal colour
// that the symbol is drawn in; colourStatusTexts derives the shade for the text from it.
struct StatusLook {
    const char* symbol;
    QColor color;
};

// Success gives nothing, which hides both the symbol and the text. The switch has no default, so a
// compiler can warn when a new status lacks a case; the return after it covers values outside the
// enum.
std::optional<StatusLook> statusLook(TranscriptionStatus status) {
    switch (status) {
        case TranscriptionStatus::success: return std::nullopt;
        case TranscriptionStatus::failed: return StatusLook{"xmark.circle.fill", QColor(0xFF, 0x3B, 0x30)};
        case TranscriptionStatus::queued: return StatusLook{"clock.fill", QColor(0xFF, 0x95, 0x00)};
        case TranscriptionStatus::processing:
            return StatusLook{"arrow.trianglehead.2.circlepath", QColor(0x00, 0x7A, 0xFF)};
    }
    return std::nullopt;
}

// The same orange as for a queued entry, used for the offline badge.
const QColor systemOrange(0xFF, 0x95, 0x00);

// Plain text, since model and service names come from the entry and must not be read as markup.
QLabel* metadataLabel(const QFont& font) {
    auto* label = new QLabel;
    label->setFont(font);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The widget must already carry an opacity effect, as the cast is not checked; the constructor
// gives one to the copy and expand buttons. At 0 a button is unseen but keeps its place in the
// row, so nothing shifts on hover.
void setOpacity(QWidget* widget, double opacity) {
    static_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect())->setOpacity(opacity);
}

// The selected text of a text widget; nothing for any other kind of widget.
std::optional<QString> selectionOf(const QWidget* widget) {
    // A text widget without a selection gives an empty string rather than nothing, so the caller
    // has to test for both.
    if (auto* line = qobject_cast<const QLineEdit*>(widget)) return line->selectedText();
    if (auto* edit = qobject_cast<const QTextEdit*>(widget)) return edit->textCursor().selectedText();
    if (auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) return plain->textCursor().selectedText();
    if (auto* label = qobject_cast<const QLabel*>(widget))
        if (label->textInteractionFlags() & Qt::TextSelectableByMouse) return label->selectedText();
    return std::nullopt;
}

}  // namespace

// Any callback may be empty: each is tested before it is called, and without a formatter the time
// stays blank.
TranscriptionBubble::TranscriptionBubble(
    TranscriptionEntry entry, RelativeTimeFormatter relativeDateFormatter,
    std::function<void(const std::string&)> onCopy,
    std::function<void(const std::string& match, const std::string& replacement)> onAlwaysReplace,
    std::function<void(EngineChoice)> onReprocessWithEngine, QWidget* parent)
    : QFrame(parent),
      entry_(std::move(entry)),
      relativeDateFormatter_(std::move(relativeDateFormatter)),
      onCopy_(std::move(onCopy)),
      onAlwaysReplace_(std::move(onAlwaysReplace)),
      onReprocessWithEngine_(std::move(onReprocessWithEngine)) {
    setObjectName(QStringLiteral("TranscriptionBubble"));
    setAttribute(Qt::WA_Hover);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(6);
    transcript_ = new LineLimitedLabel;
    transcript_->setObjectName(QStringLiteral("Transcript"));
    transcript_->setFont(themeFont(13, QFont::Normal));
    transcript_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    column->addWidget(transcript_);

    auto* meta = new QHBoxLayout;
    meta->setSpacing(6);
    const QFont small = themeFont(TextStyle::caption2);
    statusIcon_ = metadataLabel(small);
    statusLabel_ = metadataLabel(small);
    offlineIcon_ = metadataLabel(small);
    offlineIcon_->setObjectName(QStringLiteral("OfflineBadgeSymbol"));
    offline_ = metadataLabel(small);
    offline_->setText(localized("history.badge.offline"));
    time_ = metadataLabel(small);
    time_->setObjectName(QStringLiteral("Secondary"));
    serviceSeparator_ = metadataLabel(small);
    serviceSeparator_->setText(QStringLiteral("\u00B7"));
    serviceSeparator_->setObjectName(QStringLiteral("Muted"));
    service_ = metadataLabel(small);
    service_->setObjectName(QStringLiteral("Secondary"));
    modelSeparator_ = metadataLabel(small);
    modelSeparator_->setText(QStringLiteral("\u00B7"));
    modelSeparator_->setObjectName(QStringLiteral("Muted"));
    model_ = metadataLabel(small);
    model_->setObjectName(QStringLiteral("Secondary"));
    // The order on screen, from left to right. metadataTexts lists the same labels in the same
    // order, without the two symbols.
    for (auto* label : {statusIcon_, statusLabel_, offlineIcon_, offline_, time_, serviceSeparator_, service_,
                        modelSeparator_, model_})
        meta->addWidget(label);
    // The symbols keep the status colours; their texts need a darker shade
    // on a light card, drawn again at each switch.
    SLTheme::followAppearance(this, [this] { colourStatusTexts(); });
    meta->addStretch(1);
    meta->addSpacing(8);
    copy_ = new QToolButton;
    copy_->setAutoRaise(true);
    copy_->setIcon(symbolIcon("doc.on.doc", SLTheme::fgSecondary()));
    copy_->setToolTip(localized("history.copy_help"));
    copy_->setGraphicsEffect(new QGraphicsOpacityEffect(copy_));
    expand_ = new QToolButton;
    expand_->setAutoRaise(true);
    expand_->setGraphicsEffect(new QGraphicsOpacityEffect(expand_));
    meta->addWidget(copy_);
    meta->addWidget(expand_);
    column->addLayout(meta);
    // Copies the whole text of the entry held at the click, also when the card shows only its
    // first lines.
    connect(copy_, &QToolButton::clicked, this, [this] {
        if (onCopy_) onCopy_(entry_.text);
    });
    connect(expand_, &QToolButton::clicked, this, [this] { setExpanded(!isExpanded_); });
    expansion_ = new QVariantAnimation(this);
    expansion_->setDuration(static_cast<int>(expansionDuration.count()));
    expansion_->setEasingCurve(QEasingCurve::InOutQuad);
    // Each frame moves the maximum height, and the layout lets the transcript follow it.
    connect(expansion_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& height) { transcript_->setMaximumHeight(height.toInt()); });
    // Sent only when the animation reaches its end, not when setExpanded stops it halfway. By then
    // its state is Stopped, which settleTranscriptHeight requires.
    connect(expansion_, &QVariantAnimation::finished, this, [this] { settleTranscriptHeight(); });
    // Comes last because it fills all the labels and uses the opacity effects of both buttons,
    // while settleTranscriptHeight reads the animation's state.
    showEntry();
    settleTranscriptHeight();
}

TranscriptionBubble::~TranscriptionBubble() = default;

// Must run once per card, before the draft fields or the Save button are used. As a popup the
// frame closes on a click outside it, and as a child of the card it is deleted with it.
void TranscriptionBubble::buildPopover() {
    auto* frame = new QFrame(this, Qt::Popup);
    frame->setObjectName(QStringLiteral("ReplacePopover"));
    framePopover(*frame);
    popover_ = frame;
    popover_->setFixedWidth(280);
    auto* column = new QVBoxLayout(popover_);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    auto* title = new QLabel(localized("history.replace_popover.title"));
    title->setFont(themeFont(TextStyle::headline));
    column->addWidget(title);
    // Adds a caption with a field under it to the column and returns the field. It captures the
    // local column by reference, so it must not outlive this method.
    auto group = [&](const char* captionKey, const char* placeholderKey) {
        auto* box = new QVBoxLayout;
        box->setSpacing(4);
        auto* caption = new QLabel(localized(captionKey));
        caption->setObjectName(QStringLiteral("Secondary"));
        auto* field = new QLineEdit;
        field->setPlaceholderText(localized(placeholderKey));
        box->addWidget(caption);
        box->addWidget(field);
        column->addLayout(box);
        return field;
    };
    draftMatch_ = group("history.replace_popover.misheard", "history.replace_popover.misheard_placeholder");
    draftReplacement_ =
        group("history.replace_popover.replace_with", "history.replace_popover.replace_with_placeholder");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(localized("common.cancel"));
    saveRule_ = new QPushButton(localized("history.replace_popover.save_rule"));
    saveRule_->setDefault(true);
    setProminent(saveRule_);
    buttons->addWidget(cancel);
    buttons->addWidget(saveRule_);
    column->addLayout(buttons);
    // Cancel only hides the popover, which is used again; the drafts left in it are overwritten at
    // the next opening.
    connect(cancel, &QPushButton::clicked, popover_, &QWidget::hide);
    connect(saveRule_, &QPushButton::clicked, this, [this] { commitAlwaysReplace(); });
    // Return in the second field works like Save, but does not depend on the button being enabled;
    // commitAlwaysReplace therefore tests the drafts again.
    connect(draftReplacement_, &QLineEdit::returnPressed, this, [this] { commitAlwaysReplace(); });
    connect(draftMatch_, &QLineEdit::textChanged, this, [this] { updateSaveEnabled(); });
    connect(draftReplacement_, &QLineEdit::textChanged, this, [this] { updateSaveEnabled(); });
    // The fields are still empty and have sent no signal, so this call is what disables Save at
    // first.
    updateSaveEnabled();
}

void TranscriptionBubble::updateSaveEnabled() {
    // Both drafts must hold more than white space: a phrase with a replacement of two spaces
    // leaves Save disabled.
    saveRule_->setEnabled(!trimmed(draftMatch_->text().toStdString()).empty() &&
                          !trimmed(draftReplacement_->text().toStdString()).empty());
}

void TranscriptionBubble::setEntry(TranscriptionEntry entry) {
    // Whether the card is expanded or hovered carries over to the new entry.
    entry_ = std::move(entry);
    showEntry();
}

// The whole name is compared, so "whisper-large-v3-turbo" gives "Turbo" and is not caught by the
// shorter "whisper-large-v3". A name that is not listed is shown unchanged.
std::string TranscriptionBubble::modelDisplayName(const std::string& model) {
    if (model == "whisper-large-v3-turbo") return "Turbo";
    if (model == "whisper-large-v3") return "Large";
    if (model == "LLaMA (Grammar)") return SLLocalization::text("history.model.grammar");
    return model;
}

std::string TranscriptionBubble::serviceDisplayName(const std::string& service) {
    return service == "MLX Whisper (Local)" ? SLLocalization::text("engine.this_mac") : service;
}

void TranscriptionBubble::showEntry() {
    transcript_->setText(q(entry_.text));
    // For a success the two labels are hidden and keep their old text, which is why metadataTexts
    // skips hidden labels.
    const auto look = statusLook(entry_.status);
    statusIcon_->setVisible(look.has_value());
    statusLabel_->setVisible(look.has_value());
    if (look) {
        showSymbol(statusIcon_, look->symbol, look->color, 11);
        statusLabel_->setText(q(label(entry_.status)));
    }
    offline_->setVisible(entry_.queuedWhileOffline);
    offlineIcon_->setVisible(entry_.queuedWhileOffline);
    // Drawn when first shown: a style or a picture of its own costs each
    // card that has one.
    if (entry_.queuedWhileOffline && offlineIcon_->pixmap().isNull())
        showSymbol(offlineIcon_, "wifi.slash", systemOrange, 11);
    colourStatusTexts();
    // The relative time is worked out here and nowhere else, so it ages until the entry is shown
    // again.
    time_->setText(q(relativeDateFormatter_ ? relativeDateFormatter_(entry_.timestamp) : std::string()));
    serviceSeparator_->setVisible(entry_.service.has_value());
    service_->setVisible(entry_.service.has_value());
    // A missing service or model becomes an empty text in a label that is already hidden, together
    // with the dot before it.
    service_->setText(q(serviceDisplayName(entry_.service.value_or(""))));
    modelSeparator_->setVisible(entry_.model.has_value());
    model_->setVisible(entry_.model.has_value());
    model_->setText(q(modelDisplayName(entry_.model.value_or(""))));
    showExpansion();
}

void TranscriptionBubble::colourStatusTexts() {
    // Setting a style sheet makes Qt style the label again even if the text is the same, so an
    // unchanged one is skipped.
    const auto colour = [](QLabel* label, const QColor& signal) {
        const QString sheet = QStringLiteral("color: %1;").arg(SLTheme::statusText(signal).current().name());
        if (label->styleSheet() != sheet) label->setStyleSheet(sheet);
    };
    // Only texts in use are coloured. One that appears later gets its colour then, since showEntry
    // comes through here for each new entry.
    if (const auto look = statusLook(entry_.status)) colour(statusLabel_, look->color);
    if (entry_.queuedWhileOffline) colour(offline_, systemOrange);
}

bool TranscriptionBubble::isExpandable() const {
    // Counts characters as a reader sees them, not bytes: an "é" of two bytes counts as one. A
    // text of exactly expandableLength is not expandable. The width of the card plays no part.
    return platform::unicode::graphemeCount(entry_.text) > expandableLength;
}

void TranscriptionBubble::setExpanded(bool expanded) {
    if (expanded == isExpanded_) return;
    // The flag changes first, because showExpansion and settleTranscriptHeight both read it.
    isExpanded_ = expanded;
    showExpansion();
    // Stopping makes way for a change of direction halfway, and lets settleTranscriptHeight act if
    // it is called below.
    expansion_->stop();
    // The whole text while it grows or shrinks; three lines once collapsed.
    transcript_->setLineLimit(0);
    // Starts at the present height, so a card reversed in mid-growth turns around where it is
    // instead of jumping.
    const int from = transcript_->height();
    const int full = transcript_->heightForWidth(transcript_->width());
    // With a collapsed height of 48 and a full one of 160, expanding goes from 48 to 160 and
    // collapsing goes back. If the full text needs only 32, the smaller value wins and collapsing
    // does not add empty space.
    const int to = expanded ? full : std::min(full, collapsedHeight());
    // Without a visible card, a usable height for the width or a distance to cover there is
    // nothing to animate, so the final limits are set at once.
    if (!isVisible() || full < 0 || from == to) return settleTranscriptHeight();
    // The card grows or shrinks with its transcript, frame by frame; the
    // list around it follows its size hint.
    expansion_->setStartValue(from);
    expansion_->setEndValue(to);
    expansion_->start();
}

int TranscriptionBubble::collapsedHeight() const {
    const QMargins margins = transcript_->contentsMargins();
    // Follows the label's own font: lines spaced 16 apart and no margins give 3 × 16 = 48.
    return QFontMetrics(transcript_->font()).lineSpacing() * collapsedLines + margins.top() + margins.bottom();
}

void TranscriptionBubble::settleTranscriptHeight() {
    // While an animation runs it owns the height; the finished signal calls this again at its end.
    if (expansion_->state() != QAbstractAnimation::Stopped) return;
    // Collapsed: three lines, the last one ending in an ellipsis when text
    // is left over; expanded: all of it.
    transcript_->setLineLimit(isExpanded_ ? 0 : collapsedLines);
    // The expanded state has to lift the maximum that the last frame left behind, or the text
    // could not grow when the card becomes narrower.
    transcript_->setMaximumHeight(isExpanded_ ? QWIDGETSIZE_MAX : collapsedHeight());
}

void TranscriptionBubble::setHovered(bool hovered) {
    isHovered_ = hovered;
    showExpansion();
}

void TranscriptionBubble::showExpansion() {
    // Only the expanded transcript can be selected.
    transcript_->setTextInteractionFlags(isExpanded_ ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                                     : Qt::NoTextInteraction);
    // Hidden rather than transparent: a short text has no use for the button, so it takes no room
    // either.
    expand_->setVisible(isExpandable());
    expand_->setIcon(symbolIcon(isExpanded_ ? "chevron.up" : "chevron.down", SLTheme::fgSecondary()));
    expand_->setToolTip(localized(isExpanded_ ? "history.show_less" : "history.show_all"));
    // An expanded card keeps its button in view without hover, to show the way back; the copy
    // button shows on hover only.
    setOpacity(expand_, isHovered_ || isExpanded_ ? 1.0 : 0.0);
    setOpacity(copy_, isHovered_ ? 1.0 : 0.0);
    // The window's style sheet draws the hovered background; a card not yet
    // styled takes it when it is.
    if (property("hovered").toBool() == isHovered_ && property("hovered").isValid()) return;
    // An unset property also reads as false, hence the separate validity test above: the first
    // call always writes a value that the style sheet can match.
    setProperty("hovered", isHovered_);
    if (!testAttribute(Qt::WA_WState_Polished)) return;
    // Qt does not evaluate rules on a dynamic property again by itself; taking the style off and
    // putting it back makes it do so.
    style()->unpolish(this);
    style()->polish(this);
}

std::optional<std::string> TranscriptionBubble::currentSelectedTextFromWindow() const {
    // The selection is taken from whichever widget has the focus in the application, which need
    // not belong to this card.
    if (!QApplication::activeWindow()) return std::nullopt;
    const auto selected = selectionOf(QApplication::focusWidget());
    if (!selected || selected->isEmpty()) return std::nullopt;
    // Qt gives paragraph breaks of a selection as U+2029.
    QString text = *selected;
    // Turned back into line feeds so that a selection over several paragraphs can be found in the
    // entry's text.
    text.replace(QChar(0x2029), QLatin1Char('\n'));
    const std::string trimmedText = trimmed(text.toStdString());
    // Accepts the selection only if this entry contains it, letter for letter. Trimming comes
    // first, so " foo " is looked up as "foo", and a selection of mere white space counts as none.
    if (trimmedText.empty() || entry_.text.find(trimmedText) == std::string::npos) return std::nullopt;
    return trimmedText;
}

QMenu* TranscriptionBubble::makeContextMenu() {
    // The menu has no parent, so the caller must see to its deletion.
    auto* menu = new QMenu;
    // Read once while the menu is built and captured by value: title and action then agree, even
    // if focus or selection change while the menu is open.
    const auto selection = currentSelectedTextFromWindow();
    const QString title = selection ? q(SLLocalization::text("history.context.always_replace_selected", *selection))
                                    : localized("history.context.always_replace_phrase");
    auto* replace = menu->addAction(symbolIcon("text.badge.plus", SLTheme::fgPrimary()), title);
    replace->setObjectName(QStringLiteral("AlwaysReplace"));
    connect(replace, &QAction::triggered, this, [this, selection] { beginAlwaysReplace(selection); });
    auto* reprocess = menu->addMenu(localized("history.context.reprocess_with"));
    reprocess->setObjectName(QStringLiteral("ReprocessWith"));
    // The local engines do not run on this platform: the item stays disabled.
    auto* thisMac = reprocess->addAction(symbolIcon("cpu", SLTheme::fgPrimary()), localized("engine.this_mac"));
    thisMac->setEnabled(false);
    connect(thisMac, &QAction::triggered, this, [this] {
        if (onReprocessWithEngine_) onReprocessWithEngine_(EngineChoice::thisMac);
    });
    auto* cloud = reprocess->addAction(symbolIcon("cloud", SLTheme::fgPrimary()), localized("engine.cloud"));
    connect(cloud, &QAction::triggered, this, [this] {
        if (onReprocessWithEngine_) onReprocessWithEngine_(EngineChoice::proCloud);
    });
    menu->addSeparator();
    auto* copy = menu->addAction(symbolIcon("doc.on.doc", SLTheme::fgPrimary()), localized("history.context.copy"));
    connect(copy, &QAction::triggered, this, [this] {
        if (onCopy_) onCopy_(entry_.text);
    });
    return menu;
}

void TranscriptionBubble::beginAlwaysReplace(const std::optional<std::string>& selection) {
    // Made on first use: a long history builds many cards and few popups.
    if (!popover_) buildPopover();
    // Without a selection the field starts empty. As the replacement is cleared too, the
    // textChanged handlers leave Save disabled until the user has typed one.
    draftMatch_->setText(q(selection.value_or("")));
    draftReplacement_->clear();
    // Under the card, centred on it.
    const QPoint below = mapToGlobal(QPoint(width() / 2 - popover_->width() / 2, height()));
    // Gives the popover its final height before it is placed. Its width is fixed at 280, so the
    // point above is right already: under a card 400 wide it starts 200 − 140 = 60 from the card's
    // left edge.
    popover_->adjustSize();
    placePopover(*popover_, below, QRect(mapToGlobal(QPoint(0, 0)), size()));
    popover_->show();
    // The first field left to fill takes the caret.
    (draftMatch_->text().isEmpty() ? draftMatch_ : draftReplacement_)->setFocus();
}

void TranscriptionBubble::commitAlwaysReplace() {
    // Blank drafts leave the popover open for further typing; it closes only after the rule has
    // been handed over.
    if (!popover_) return;
    const std::string match = trimmed(draftMatch_->text().toStdString());
    const std::string replacement = trimmed(draftReplacement_->text().toStdString());
    if (match.empty() || replacement.empty()) return;
    if (onAlwaysReplace_) onAlwaysReplace_(match, replacement);
    popover_->hide();
}

bool TranscriptionBubble::showingReplacePopover() const { return popover_ && popover_->isVisible(); }

QStringList TranscriptionBubble::metadataTexts() const {
    QStringList texts;
    // isHidden tells whether the label itself was hidden, so the result is right even before the
    // card's window is shown, when isVisible would be false for each label.
    for (auto* label : {statusLabel_, offline_, time_, serviceSeparator_, service_, modelSeparator_, model_})
        if (!label->isHidden()) texts << label->text();
    return texts;
}

std::string TranscriptionBubble::statusSymbol() const {
    const auto look = statusLook(entry_.status);
    return look ? look->symbol : "";
}

QAbstractButton* TranscriptionBubble::copyButton() const { return copy_; }
QAbstractButton* TranscriptionBubble::expandButton() const { return expand_; }
double TranscriptionBubble::copyButtonOpacity() const {
    return static_cast<QGraphicsOpacityEffect*>(copy_->graphicsEffect())->opacity();
}

void TranscriptionBubble::enterEvent(QEnterEvent* event) {
    setHovered(true);
    QFrame::enterEvent(event);
}

void TranscriptionBubble::leaveEvent(QEvent* event) {
    setHovered(false);
    QFrame::leaveEvent(event);
}

void TranscriptionBubble::mouseReleaseEvent(QMouseEvent* event) {
    // A release that reaches the card toggles it, but only if the text is long enough to expand.
    if (isExpandable()) setExpanded(!isExpanded_);
    QFrame::mouseReleaseEvent(event);
}

void TranscriptionBubble::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = makeContextMenu();
    // popup returns at once, so the menu has to delete itself when it closes. Its actions are
    // connected with the card as context, so they are cut off if the card goes first.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

}  // namespace sayloom
