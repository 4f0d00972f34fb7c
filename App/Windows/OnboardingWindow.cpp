#include "Windows/OnboardingWindow.hpp"

#include <QCloseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace sayloom {

// stands until the window is built
OnboardingWindow::OnboardingWindow(SettingsStore&, LocalSetupController&, QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("Welcome to Sayloom"));
    setFixedSize(660, 560);
    auto* layout = new QVBoxLayout(this);
    auto* finish = new QPushButton(QStringLiteral("Get Started"), this);
    finish->setObjectName(QStringLiteral("onboardingFinishButton"));
    finish->setDefault(true);
    layout->addStretch();
    layout->addWidget(finish, 0, Qt::AlignCenter);
    layout->addStretch();
    connect(finish, &QPushButton::clicked, this, [this] { complete(); });
}

void OnboardingWindow::complete() {
    if (completed_) {
        return;
    }
    completed_ = true;
    close();
    auto handler = std::move(completionHandler);
    completionHandler = nullptr;
    if (handler) {
        handler();
    }
}

void OnboardingWindow::closeEvent(QCloseEvent* event) {
    if (!completed_) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

}  // namespace sayloom
