#include "Windows/Dictionary/PendingProposalRow.hpp"
#include "Windows/Widgets/WidgetText.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Localization/SLLocalization.hpp"
#include "Windows/Theme/ThemeFonts.hpp"
#include "Windows/Theme/ThemeStyle.hpp"
#include "Windows/Widgets/SettingsWidgets.hpp"

namespace sayloom {

PendingProposalRow::PendingProposalRow(PendingRuleSuggestion suggestion, std::function<void()> onApprove,
                                       std::function<void()> onDismiss, QWidget* parent)
    : QFrame(parent), onApprove_(std::move(onApprove)), onDismiss_(std::move(onDismiss)) {
    setObjectName(QStringLiteral("PendingProposalRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(10);
    auto* text = new QVBoxLayout;
    text->setSpacing(3);
    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    // Both lines give way to the buttons: cut at their end, whole in the
    // tooltip, and plain text as before, outside the focus chain.
    rule_ = new ElidedLabel;
    rule_->setElideMode(Qt::ElideRight);
    rule_->setTextInteractionFlags(Qt::NoTextInteraction);
    rule_->setFont(themeFont(13, QFont::DemiBold));
    rule_->setTextFormat(Qt::PlainText);
    source_ = new QLabel;
    source_->setObjectName(QStringLiteral("SourceBadge"));
    source_->setFont(withWeight(themeFont(TextStyle::caption2), QFont::Medium));
    source_->setContentsMargins(6, 2, 6, 2);
    // The rule takes the room first (up to its whole width); what is left
    // stays after the badge.
    top->addWidget(rule_, 100);
    top->addWidget(source_);
    top->addStretch(1);
    reason_ = new ElidedLabel;
    reason_->setElideMode(Qt::ElideRight);
    reason_->setTextInteractionFlags(Qt::NoTextInteraction);
    reason_->setObjectName(QStringLiteral("Secondary"));
    reason_->setFont(themeFont(TextStyle::caption));
    reason_->setTextFormat(Qt::PlainText);
    reason_->setWordWrap(false);
    text->addLayout(top);
    text->addWidget(reason_);
    row->addLayout(text, 1);
    dismiss_ = new QPushButton(q(SLLocalization::text("menu.notification.dismiss")));
    approve_ = new QPushButton(q(SLLocalization::text("menu.notification.approve")));
    approve_->setDefault(true);
    setProminent(approve_);
    row->addWidget(dismiss_);
    row->addWidget(approve_);
    connect(approve_, &QPushButton::clicked, this, [this] {
        if (onApprove_) onApprove_();
    });
    connect(dismiss_, &QPushButton::clicked, this, [this] {
        if (onDismiss_) onDismiss_();
    });
    display(suggestion);
    suggestion_ = std::move(suggestion);
}

void PendingProposalRow::setSuggestion(PendingRuleSuggestion suggestion) {
    if (suggestion == suggestion_) return;
    display(suggestion);
    suggestion_ = std::move(suggestion);
}

void PendingProposalRow::display(const PendingRuleSuggestion& suggestion) {
    rule_->setFullText(q("\"" + suggestion.match + "\" \u2192 \"" + suggestion.replacement + "\""));
    // No wider than the whole rule, so that the badge follows its end.
    rule_->setMaximumWidth(rule_->fontMetrics().horizontalAdvance(rule_->fullText()) + 1);
    source_->setText(q(PendingRuleSuggestion::displayName(suggestion.source)));
    // One line: a long reason is cut with an ellipsis at the width it has
    // rather than wrapped.
    reason_->setFullText(q(suggestion.reason));
    reason_->setVisible(!suggestion.reason.empty());
}

QString PendingProposalRow::ruleText() const { return rule_->fullText(); }
QString PendingProposalRow::sourceText() const { return source_->text(); }
QLabel* PendingProposalRow::reasonLabel() const { return reason_; }

}  // namespace sayloom
