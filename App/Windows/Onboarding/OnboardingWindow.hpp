#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

#include "Windows/Onboarding/OnboardingView.hpp"

class QMessageBox;

namespace sayloom {

class LocalSetupController;
class SettingsStore;

/// The first-run window: a fixed 660 × 560 window (the window manager keeps
/// its title bar; no minimise, no resize) around one `OnboardingView`,
/// centred on the primary screen. Where the screen's available area is
/// smaller (a high scale factor), the window takes that area and the view
/// scrolls inside it. It is built hidden; the creator sets
/// `completionHandler` and shows it.
///
/// Before onboarding is finished every close request is refused with a
/// window-modal explanation; the user stays on the step. Finishing (the live
/// test's primary button) closes the window and then runs the handler
/// exactly once, however often the button is pressed. The handler runs from
/// the main queue after the press has been handled, so it may release the
/// window.
///
/// Main thread only; a QApplication must exist.
class OnboardingWindow : public QWidget {
    Q_OBJECT

public:
    /// The application's window over its settings store and the shared local
    /// setup controller.
    OnboardingWindow(SettingsStore& settingsStore, LocalSetupController& localSetupController);
    /// The same over the dependencies a test holds.
    explicit OnboardingWindow(OnboardingView::Dependencies dependencies);
    ~OnboardingWindow() override;

    /// Runs once, after the window closed; cleared before it runs.
    std::function<void()> completionHandler;

    bool didComplete() const { return didComplete_; }
    OnboardingView& view() const { return *view_; }
    /// The refusal's explanation while it is shown.
    QMessageBox* closeAlert() const;
    /// Finishes onboarding (the view's completion); nothing the second time.
    void complete();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void presentCloseAlert();

    bool didComplete_ = false;
    OnboardingView* view_ = nullptr;
    QPointer<QMessageBox> closeAlert_;
};

}  // namespace sayloom
