#pragma once

#include <QFrame>

#include <functional>

#include "Settings/PendingRuleSuggestion.hpp"

class QLabel;
class QPushButton;

namespace sayloom {

class ElidedLabel;

/// One rule proposed by a coding assistant in the dictionary window's banner:
/// the rule as "match" → "replacement", the proposer's label, the reason on
/// one line when there is one, and Dismiss and Approve buttons that run the
/// host's actions. `setSuggestion` shows another state of the same proposal
/// in place. Main thread only.
class PendingProposalRow : public QFrame {
    Q_OBJECT

public:
    PendingProposalRow(PendingRuleSuggestion suggestion, std::function<void()> onApprove,
                       std::function<void()> onDismiss, QWidget* parent = nullptr);

    const PendingRuleSuggestion& suggestion() const { return suggestion_; }
    void setSuggestion(PendingRuleSuggestion suggestion);

    QPushButton* approveButton() const { return approve_; }
    QPushButton* dismissButton() const { return dismiss_; }
    /// The rule text: "\"match\" → \"replacement\"" (shown cut when it is too long).
    QString ruleText() const;
    QString sourceText() const;
    /// Empty and hidden when the proposal gives no reason.
    QLabel* reasonLabel() const;

private:
    void display(const PendingRuleSuggestion& suggestion);

    PendingRuleSuggestion suggestion_;
    std::function<void()> onApprove_;
    std::function<void()> onDismiss_;
    ElidedLabel* rule_ = nullptr;
    QLabel* source_ = nullptr;
    ElidedLabel* reason_ = nullptr;
    QPushButton* approve_ = nullptr;
    QPushButton* dismiss_ = nullptr;
};

}  // namespace sayloom
