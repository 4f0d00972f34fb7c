#pragma once

#include <QFrame>

#include <functional>
#include <string>

#include "Dictionary/DictionaryDocument.hpp"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace sayloom {

/// One replacement rule in the dictionary window, bound to the rule's `id`:
/// the enabled switch, the match and replacement fields, the "Aa" button for
/// letter case, the origin badge and the delete button.
///
/// Every change is reported with the whole rule as the row now shows it:
/// `edited` at each keystroke and each click, `committed` when a field is
/// committed (Return, or the focus leaving a changed field) and at each click
/// of the switch or "Aa". `setRule` shows another state of the same rule in
/// place; a field that the user is typing in (it has the focus, or holds text
/// not yet committed) keeps its text and cursor. Main thread only.
class DictionaryReplacementRow : public QFrame {
    Q_OBJECT

public:
    struct Actions {
        std::function<void(const Replacement&)> edited;
        std::function<void(const Replacement&)> committed;
        /// Return in the replacement field, with its text.
        std::function<void(const std::string&)> replacementCommitted;
        std::function<void(const Uuid&)> deleteRequested;
    };

    DictionaryReplacementRow(Replacement rule, Actions actions, QWidget* parent = nullptr);

    /// The rule as the row shows it: the stored rule with the fields' texts.
    Replacement shownRule() const;
    const Uuid& ruleID() const { return rule_.id; }
    void setRule(Replacement rule);

    QAbstractButton* enabledSwitch() const;
    QLineEdit* matchField() const { return match_; }
    QLineEdit* replacementField() const { return replacement_; }
    QAbstractButton* preserveCaseButton() const;
    QAbstractButton* deleteButton() const;
    QString sourceText() const;
    /// 1 while the rule is on, 0.6 while it is off.
    double opacity() const;

private:
    void showRule();
    bool isBeingEdited(const QLineEdit* field) const;
    void commitField(QLineEdit* field);

    Replacement rule_;
    Actions actions_;
    QCheckBox* enabled_ = nullptr;
    QLineEdit* match_ = nullptr;
    QLineEdit* replacement_ = nullptr;
    QPushButton* preserveCase_ = nullptr;
    QLabel* source_ = nullptr;
    QToolButton* delete_ = nullptr;
};

/// One vocabulary term: its text and a remove button. Main thread only.
class VocabularyTermRow : public QFrame {
    Q_OBJECT

public:
    VocabularyTermRow(std::string term, std::function<void(const std::string&)> onRemove, QWidget* parent = nullptr);
    const std::string& term() const { return term_; }
    QAbstractButton* removeButton() const;

private:
    std::string term_;
    QToolButton* remove_ = nullptr;
};

}  // namespace sayloom
