#include "Windows/Widgets/WidgetText.hpp"
#include "Windows/Dictionary/PendingProposalRow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Localization/SLLocalization.hpp"
#include "Windows/Theme/ThemeFonts.hpp"
#include "Windows/Theme/ThemeStyle.hpp"

namespace sayloom {

namespace {
}  // namespace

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
    rule_ = new QLabel;
    rule_->setFont(themeFont(13, QFont::DemiBold));
    rule_->setTextFormat(Qt::PlainText);
    source_ = new QLabel;
    source_->setObjectName(QStringLiteral("SourceBadge"));
    source_->setFont(withWeight(themeFont(TextStyle::caption2), QFont::Medium));
    source_->setContentsMargins(6, 2, 6, 2);
    top->addWidget(rule_);
    top->addWidget(source_);
    top->addStretch(1);
    reason_ = new QLabel;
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
    rule_->setText(q("\"" + suggestion.match + "\" \u2192 \"" + suggestion.replacement + "\""));
    source_->setText(q(PendingRuleSuggestion::displayName(suggestion.source)));
    // One line: a long reason is cut with an ellipsis rather than wrapped.
    const QString reason = q(suggestion.reason);
    reason_->setToolTip(reason);
    reason_->setText(reason_->fontMetrics().elidedText(reason, Qt::ElideRight, 420));
    reason_->setVisible(!suggestion.reason.empty());
}

QString PendingProposalRow::ruleText() const { return rule_->text(); }
QString PendingProposalRow::sourceText() const { return source_->text(); }

}  // namespace sayloom
