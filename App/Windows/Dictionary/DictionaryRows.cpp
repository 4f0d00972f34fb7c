/*
 * Builds the rows for replacement rules and vocabulary terms, and turns what the user does in them
 * into callbacks. A rule row keeps its state in two places: rule_ holds the rule last set, with
 * the switch and case clicks applied, and the fields hold the typed text. Each report merges the
 * two through shownRule, while showRule writes rule_ back to the widgets. Typed text reaches rule_
 * only when the owner passes it to setRule, so the owner is expected to hand accepted changes
 * back.
 */
#include "Windows/Dictionary/DictionaryRows.hpp"
#include "Windows/Widgets/WidgetText.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "Localization/SLLocalization.hpp"
#include "Settings/PendingRuleSuggestion.hpp"
#include "Windows/Settings/SettingsView.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Theme/ThemeFonts.hpp"

namespace sayloom {

namespace {

// The ideal width of a rule's two fields; they are at least 100 wide.
constexpr int idealFieldWidth = 145;

}  // namespace

DictionaryReplacementRow::DictionaryReplacementRow(Replacement rule, Actions actions, QWidget* parent)
    : QFrame(parent), rule_(std::move(rule)), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("DictionaryReplacementRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(10);

    // The widgets are made without a parent; adding them to the row's layout below gives them to
    // this frame, which then deletes them.
    enabled_ = new QCheckBox;
    enabled_->setToolTip(localized("settings.dictionary.toggle_rule_help"));
    match_ = new QLineEdit;
    match_->setObjectName(QStringLiteral("MatchField"));
    match_->setPlaceholderText(localized("settings.dictionary.match_placeholder"));
    match_->setMinimumWidth(100);
    auto* arrow = new QLabel(QStringLiteral("\u2192"));
    arrow->setObjectName(QStringLiteral("Muted"));
    replacement_ = new QLineEdit;
    replacement_->setObjectName(QStringLiteral("ReplacementField"));
    replacement_->setPlaceholderText(localized("settings.dictionary.replacement_placeholder"));
    replacement_->setMinimumWidth(100);
    preserveCase_ = new QPushButton(QStringLiteral("Aa"));
    preserveCase_->setObjectName(QStringLiteral("PreserveCase"));
    preserveCase_->setCheckable(true);
    preserveCase_->setFlat(true);
    preserveCase_->setFont(themeFont(11, QFont::DemiBold, true));
    preserveCase_->setToolTip(localized("settings.dictionary.preserve_case_help"));
    source_ = new QLabel;
    source_->setObjectName(QStringLiteral("SourceBadge"));
    source_->setFont(withWeight(themeFont(TextStyle::caption2), QFont::Medium));
    source_->setContentsMargins(7, 3, 7, 3);
    source_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    delete_ = new QToolButton;
    delete_->setAutoRaise(true);
    delete_->setIcon(symbolIcon("trash", SLTheme::fgSecondary()));
    delete_->setToolTip(localized("settings.dictionary.delete_rule_help"));

    // The fields grow to their ideal width and no further, and the space left
    // over goes after them: the fields line up from row to row whatever the
    // width of the source badge.
    for (QLineEdit* field : {match_, replacement_}) field->setMaximumWidth(idealFieldWidth);
    row->addWidget(enabled_);
    row->addWidget(match_, 1);
    row->addWidget(arrow);
    row->addWidget(replacement_, 1);
    row->addStretch(0);
    row->addWidget(preserveCase_);
    row->addWidget(source_);
    row->addWidget(delete_);

    // Any action may be left empty. The rule is put together at the moment of the report, so it
    // carries the latest text of both fields.
    auto report = [this](const std::function<void(const Replacement&)>& action) {
        if (action) action(shownRule());
    };
    // textEdited comes only from the user's typing, so the setText calls in showRule do not report
    // an edit.
    connect(match_, &QLineEdit::textEdited, this, [this, report] { report(actions_.edited); });
    connect(replacement_, &QLineEdit::textEdited, this, [this, report] { report(actions_.edited); });
    // The focus leaving commits what was typed since the last commit; the
    // toolkit also finishes the edit right after Return, which has committed
    // it already.
    connect(match_, &QLineEdit::editingFinished, this, [this] {
        if (match_->isModified()) commitField(match_);
    });
    connect(replacement_, &QLineEdit::editingFinished, this, [this] {
        if (replacement_->isModified()) commitField(replacement_);
    });
    // Return commits even when the toolkit reports no finished edit for an
    // unchanged text; a commit that changes nothing writes nothing.
    connect(match_, &QLineEdit::returnPressed, this, [this] { commitField(match_); });
    // The whole rule is committed first, so whoever handles replacementCommitted can count on the
    // rule having been reported.
    connect(replacement_, &QLineEdit::returnPressed, this, [this] {
        commitField(replacement_);
        if (actions_.replacementCommitted) actions_.replacementCommitted(replacement_->text().toStdString());
    });
    // clicked is not emitted by setChecked, so showRule can set the switch without coming back
    // here.
    connect(enabled_, &QCheckBox::clicked, this, [this, report](bool on) {
        // Stored before showRule runs, which would otherwise set the switch back to the old state.
        rule_.isEnabled = on;
        showRule();
        report(actions_.edited);
        report(actions_.committed);
    });
    connect(preserveCase_, &QPushButton::clicked, this, [this, report](bool on) {
        rule_.preserveCase = on;
        showRule();
        report(actions_.edited);
        report(actions_.committed);
    });
    connect(delete_, &QToolButton::clicked, this, [this] {
        if (actions_.deleteRequested) actions_.deleteRequested(rule_.id);
    });
    showRule();
}

// Starts from the stored rule to keep its id, provenance and flags. The texts are taken as typed,
// neither trimmed nor checked.
Replacement DictionaryReplacementRow::shownRule() const {
    Replacement shown = rule_;
    shown.match = match_->text().toStdString();
    shown.replacement = replacement_->text().toStdString();
    return shown;
}

// An equal rule leaves the widgets alone. For a different one the switch, the case button and the
// badge always follow, while a field being edited keeps its text.
void DictionaryReplacementRow::setRule(Replacement rule) {
    if (rule == rule_) return;
    rule_ = std::move(rule);
    showRule();
}

// Either sign is enough: the modified flag covers text left uncommitted, and the focus covers a
// cursor in a field not yet changed.
bool DictionaryReplacementRow::isBeingEdited(const QLineEdit* field) const {
    return field->isModified() || QApplication::focusWidget() == field;
}

// The flag is cleared before the callback, because the owner may call setRule from it, and a field
// without the focus must then accept the new text. It also keeps a later end of editing from
// committing the same text twice.
void DictionaryReplacementRow::commitField(QLineEdit* field) {
    field->setModified(false);
    if (actions_.committed) actions_.committed(shownRule());
}

void DictionaryReplacementRow::showRule() {
    const QString match = q(rule_.match);
    const QString replacement = q(rule_.replacement);
    // Equal text is not set again, since setText moves the cursor to the end and clears the undo
    // history.
    if (!isBeingEdited(match_) && match_->text() != match) match_->setText(match);
    if (!isBeingEdited(replacement_) && replacement_->text() != replacement) replacement_->setText(replacement);
    enabled_->setChecked(rule_.isEnabled);
    preserveCase_->setChecked(rule_.preserveCase);
    // A rule without provenance is shown as entered by hand.
    source_->setText(q(PendingRuleSuggestion::displayName(rule_.provenance ? rule_.provenance->source : "manual")));
    // Dimmed while off. The effect draws the row through an offscreen
    // picture, so a row at full opacity goes without it.
    if (rule_.isEnabled) {
        // The widget owns its effect, so setting null also deletes the old one.
        setGraphicsEffect(nullptr);
    } else if (!graphicsEffect()) {
        // Made only when there is none, so repeated calls while the rule is off keep the same
        // effect.
        auto* effect = new QGraphicsOpacityEffect(this);
        effect->setOpacity(0.6);
        setGraphicsEffect(effect);
    }
}

QAbstractButton* DictionaryReplacementRow::enabledSwitch() const { return enabled_; }
QAbstractButton* DictionaryReplacementRow::preserveCaseButton() const { return preserveCase_; }
QAbstractButton* DictionaryReplacementRow::deleteButton() const { return delete_; }
QString DictionaryReplacementRow::sourceText() const { return source_->text(); }
// A row without an effect is drawn in full, which counts as 1.
double DictionaryReplacementRow::opacity() const {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
    return effect ? effect->opacity() : 1.0;
}

// The row only reports the click, with its term; it does not take itself out of the list.
VocabularyTermRow::VocabularyTermRow(std::string term, std::function<void(const std::string&)> onRemove,
                                     QWidget* parent)
    : QFrame(parent), term_(std::move(term)) {
    setObjectName(QStringLiteral("VocabularyTermRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    auto* label = new QLabel(q(term_));
    // By default a label guesses whether its text is markup, and a term such as <b>word</b> would
    // lose its tags on screen.
    label->setTextFormat(Qt::PlainText);
    label->setFont(themeFont(13, QFont::Medium));
    remove_ = new QToolButton;
    remove_->setAutoRaise(true);
    remove_->setIcon(symbolIcon("xmark", SLTheme::fgMuted()));
    remove_->setToolTip(localized("settings.dictionary.remove_term"));
    row->addWidget(label);
    row->addStretch(1);
    row->addWidget(remove_);
    // The callback moves into the connection, which ends when the row is destroyed, so term_ is
    // valid whenever it runs.
    connect(remove_, &QToolButton::clicked, this, [this, onRemove = std::move(onRemove)] {
        if (onRemove) onRemove(term_);
    });
}

QAbstractButton* VocabularyTermRow::removeButton() const { return remove_; }

}  // namespace sayloom
