#pragma once

#include <QPointer>
#include <QString>

#include <string_view>

class QColor;
class QFont;
class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class QWidget;

namespace sayloom {

class OnboardingView;
class ThemeColor;

namespace onboarding {

/// The looked-up text of `key`.
QString stepText(std::string_view key);
QString stepCss(const QColor& color);
/// A wrapping label with an object name.
QLabel* makeStepLabel(const QString& text, const QFont& font, const char* objectName, QWidget* parent);
/// The steps' titles: the title-2 size, bold.
QFont titleFont();
/// The success and warning colours as text colours (darker on light).
const ThemeColor& readyText();
const ThemeColor& warningText();
/// Draws `widget`'s text in `color`, over nothing, now and after every
/// switch of the appearance.
void colour(QWidget* widget, const ThemeColor& color);
/// A label showing the shipped symbol `symbol` in `color` at `size`.
QLabel* makeStepSymbol(std::string_view symbol, const ThemeColor& color, int size, QWidget* parent);

// The size of the step symbols that stand beside a title (title-3 size).
inline constexpr int stepSymbolSize = 20;

}  // namespace onboarding

// The parts of the step pages that change while the view is shown. Private
// to the view's two source files.
struct OnboardingViewPagesParts {
    // Engine step.
    QPushButton* thisMacCard = nullptr;
    QPushButton* cloudCard = nullptr;
    // Setup step.
    QStackedWidget* setupStack = nullptr;
    QWidget* localSetup = nullptr;
    QWidget* cloudSetup = nullptr;
    QFrame* modelCard = nullptr;
    QPointer<QWidget> modelCardContent;
    // Permissions step.
    QLabel* microphoneIcon = nullptr;
    QLabel* microphoneSubtitle = nullptr;
    QPushButton* microphoneButton = nullptr;
    QLabel* accessibilityIcon = nullptr;
    QPushButton* accessibilityButton = nullptr;
    QPushButton* skipLink = nullptr;
    // Live test.
    QLabel* liveTestSubtitle = nullptr;
    QWidget* verifiedPill = nullptr;
    QFrame* testField = nullptr;
    QLabel* placeholder = nullptr;
    QPushButton* skillLink = nullptr;
};

}  // namespace sayloom
