/*
 * Hosts one OnboardingView at a fixed size and decides when the window may close. Until complete()
 * has set didComplete_, closeEvent() refuses each request and puts up an explanatory message box
 * instead. The view reports its end through a callback to complete(), which closes the window and
 * then queues the completion handler on the main queue.
 */
#include "Windows/OnboardingWindow.hpp"

#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "Base/DispatchQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Localization/SLLocalization.hpp"
#include "Windows/AppearanceSource.hpp"

namespace sayloom {
namespace {

QString windowText(std::string_view key) { return QString::fromStdString(SLLocalization::text(key)); }

}  // namespace

OnboardingWindow::OnboardingWindow(SettingsStore& settingsStore, LocalSetupController& localSetupController)
    : OnboardingWindow(OnboardingView::Dependencies::application(settingsStore, localSetupController)) {
    // The application's window follows the desktop's light or dark setting.
    connect(&AppearanceSource::shared(), &AppearanceSource::appearanceChanged, view_,
            [view = view_] { view->refreshStyle(); });
}

OnboardingWindow::OnboardingWindow(OnboardingView::Dependencies dependencies)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setObjectName("OnboardingWindow");
    setWindowTitle(windowText("onboarding.window_title"));
    setFixedSize(OnboardingView::width, OnboardingView::height);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The callback holds a guarded pointer, so a call that comes after the window is destroyed
    // finds null and does nothing.
    QPointer<OnboardingWindow> window(this);
    view_ = new OnboardingView(
        std::move(dependencies),
        [window] {
            if (window) window->complete();
        },
        this);
    layout->addWidget(view_);
}

OnboardingWindow::~OnboardingWindow() = default;

QMessageBox* OnboardingWindow::closeAlert() const { return closeAlert_.data(); }

void OnboardingWindow::complete() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (didComplete_) return;
    // Must be set before close(): that call runs closeEvent(), which would refuse and show the
    // alert while the flag is still false.
    didComplete_ = true;
    close();
    // The handler runs once the press that finished has been handled, so
    // that it may release this window; it owns itself from here on.
    auto handler = std::move(completionHandler);
    // A moved-from std::function has an unspecified state, so the member is emptied explicitly.
    completionHandler = nullptr;
    if (handler) platform::MainQueue::shared().async(std::move(handler));
}

void OnboardingWindow::closeEvent(QCloseEvent* event) {
    if (didComplete_) {
        event->accept();
        return;
    }
    event->ignore();
    presentCloseAlert();
}

void OnboardingWindow::presentCloseAlert() {
    // The box deletes itself when closed, which nulls this pointer: repeated requests share one
    // open box, and a later request builds a new one.
    if (closeAlert_) return;
    auto* box = new QMessageBox(this);
    box->setObjectName("OnboardingCloseAlert");
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Information);
    box->setText(windowText("onboarding.close_alert.title"));
    box->setInformativeText(windowText("onboarding.close_alert.message"));
    box->addButton(windowText("onboarding.close_alert.continue"), QMessageBox::AcceptRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    closeAlert_ = box;
    box->open();
}

}  // namespace sayloom
