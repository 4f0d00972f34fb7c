#include "Windows/Onboarding/OnboardingWindow.hpp"

#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>

#include "Base/DispatchQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Localization/SLLocalization.hpp"
#include "Windows/Widgets/AlertLook.hpp"
#include "Windows/Widgets/WindowPlacement.hpp"

namespace sayloom {
namespace {

QString windowText(std::string_view key) { return QString::fromStdString(SLLocalization::text(key)); }

}  // namespace

OnboardingWindow::OnboardingWindow(SettingsStore& settingsStore, LocalSetupController& localSetupController)
    : OnboardingWindow(OnboardingView::Dependencies::application(settingsStore, localSetupController)) {}

OnboardingWindow::OnboardingWindow(OnboardingView::Dependencies dependencies)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setObjectName("OnboardingWindow");
    setWindowTitle(windowText("onboarding.window_title"));
    QPointer<OnboardingWindow> window(this);
    view_ = new OnboardingView(
        std::move(dependencies),
        [window] {
            if (window) window->complete();
        },
        this);
    WindowPlacement::hostFitting(*this, view_);
    // The window is as large as its view, centred on the screen; on a
    // screen too small for it (a high scale factor) it takes the height
    // there is and the step scrolls between the header and the footer, so
    // the footer's buttons stay in view.
    const auto screens = WindowPlacement::currentScreens();
    const auto place = WindowPlacement::centred(QSize(OnboardingView::width, OnboardingView::height),
                                                WindowPlacement::decorationOf(*this), screens);
    setFixedSize(place.clientSize);
    WindowPlacement::apply(*this, place, screens);
    WindowPlacement::keepOnScreenWhenShown(*this);
}

OnboardingWindow::~OnboardingWindow() = default;

QMessageBox* OnboardingWindow::closeAlert() const { return closeAlert_.data(); }

void OnboardingWindow::complete() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (didComplete_) return;
    didComplete_ = true;
    close();
    // The handler runs once the press that finished has been handled, so
    // that it may release this window; it owns itself from here on.
    auto handler = std::move(completionHandler);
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
    if (closeAlert_) return;
    auto* box = new QMessageBox(this);
    box->setObjectName("OnboardingCloseAlert");
    box->setWindowModality(Qt::WindowModal);
    box->setText(windowText("onboarding.close_alert.title"));
    box->setInformativeText(windowText("onboarding.close_alert.message"));
    applyAlertLook(*box, AlertKind::information);
    box->addButton(windowText("onboarding.close_alert.continue"), QMessageBox::AcceptRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    closeAlert_ = box;
    box->open();
}

}  // namespace sayloom
