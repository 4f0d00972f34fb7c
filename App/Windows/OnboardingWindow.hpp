#pragma once

#include <QWidget>

#include <functional>

class QCloseEvent;

namespace sayloom {

class LocalSetupController;
class SettingsStore;

/// The window of the first-run flow over the settings store and a local-setup
/// controller. Built hidden; the caller shows it.
///
/// When the flow completes the window marks itself completed, closes, then
/// calls `completionHandler` once and clears it. Until then a request to close
/// the window is refused. Main thread only.
class OnboardingWindow : public QWidget {
    Q_OBJECT

public:
    /// Both must outlive the window.
    OnboardingWindow(SettingsStore& settingsStore, LocalSetupController& localSetupController,
                     QWidget* parent = nullptr);

    std::function<void()> completionHandler;

    bool isCompleted() const { return completed_; }

    /// Completes the flow: marks, closes, then calls the handler once.
    void complete();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool completed_ = false;
};

}  // namespace sayloom
