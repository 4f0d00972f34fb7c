#include "Windows/Onboarding/OnboardingWindow.hpp"

#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>

#include "Base/DispatchQueue.hpp"
#include "Base/ThreadChecks.hpp"
#include "Localization/SLLocalization.hpp"
#include "Windows/Widgets/WindowPlacement.hpp"
#include "Windows/Widgets/AlertLook.hpp"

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
    WindowPlacement::hostScrolling(*this, view_);
    // The window is as large as its view, centred on the screen; on a
    // screen too small for it (a high scale factor) it takes what there is
    // and the steps scroll, so the footer's buttons stay within reach.
    const auto screens = WindowPlacement::currentScreens();
    const QMargins decoration = WindowPlacement::decorationOf(*this);
    const QSize viewSize(OnboardingView::width, OnboardingView::height);
    auto place = WindowPlacement::centred(viewSize, decoration, screens);
    if (place.clientSize.height() < viewSize.height()) {
        // Room for the vertical scroll bar beside the view, where there is.
        const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
        place = WindowPlacement::centred(QSize(viewSize.width() + bar, place.clientSize.height()), decoration, screens);
    }
    setFixedSize(place.clientSize);
    move(place.outerTopLeft);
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
