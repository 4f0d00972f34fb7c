#pragma once

#include <QPointer>

class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class QWidget;

namespace sayloom {

class OnboardingView;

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
