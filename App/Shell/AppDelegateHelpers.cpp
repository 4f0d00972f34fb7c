#include "Shell/AppDelegateHelpers.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <map>
#include <string>

#include "Base/ThreadChecks.hpp"
#include "Cloud/GroqError.hpp"
#include "Desktop/PrivacyPaneOpener.hpp"
#include "Logging/Logger.hpp"
#include "Support/AppEnvironment.hpp"
#include "Support/AppInformation.hpp"
#include "Support/DesktopConnection.hpp"
#include "Windows/Widgets/AlertLook.hpp"

namespace sayloom {

namespace {

constexpr const char* soundSettingsAnchor = "Privacy_Microphone";

struct AlertContent {
    std::string title;
    std::string informativeText;
    AlertKind kind = AlertKind::warning;
    /// Left empty where it could do nothing: the alert then has the second
    /// button alone, as its default.
    std::string firstButton = {};
    std::string secondButton = {};
    /// Activate the application and float above other windows first.
    bool front = false;
};

QString qText(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

/// The alerts on screen now, by title. Each runs in its own nested event
/// loop, so a second alert of a kind already shown (a near-silent take while
/// the last one's alert is open) would stack a window per event.
std::map<std::string, QPointer<QMessageBox>>& shownAlerts() {
    static std::map<std::string, QPointer<QMessageBox>> alerts;
    return alerts;
}

/// Runs the alert application-modally; true when the first button answered
/// it. An alert of the same title already on screen takes the new text and
/// comes forward instead, and this call answers false at once: the shown
/// alert's own call reports its answer.
bool runAlert(const AlertContent& content) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    auto& shown = shownAlerts();
    if (const auto it = shown.find(content.title); it != shown.end() && it->second) {
        QMessageBox* open = it->second;
        open->setInformativeText(qText(content.informativeText));
        open->raise();
        open->activateWindow();
        Logger::log("Alert already shown, brought forward: " + content.title);
        return false;
    }
    QMessageBox box;
    shown[content.title] = &box;
    box.setWindowTitle(qText(content.title));
    box.setText(qText(content.title));
    box.setInformativeText(qText(content.informativeText));
    applyAlertLook(box, content.kind);
    box.setWindowModality(Qt::ApplicationModal);
    // An alert offers only the buttons it names: one that only informs, or
    // one whose action does not exist here, has a single button.
    QPushButton* first =
        content.firstButton.empty() ? nullptr : box.addButton(qText(content.firstButton), QMessageBox::AcceptRole);
    QPushButton* second =
        content.secondButton.empty() ? nullptr : box.addButton(qText(content.secondButton), QMessageBox::RejectRole);
    box.setDefaultButton(first ? first : second);
    box.setEscapeButton(second ? second : first);
    if (content.front) {
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        QTimer::singleShot(0, &box, [&box] {
            box.raise();
            box.activateWindow();
        });
    }
    box.exec();
    shown.erase(content.title);
    return first && box.clickedButton() == first;
}

bool hasSoundSettingsProgram() {
    return platform::PrivacyPaneOpener::programFor(soundSettingsAnchor, AppEnvironment::current()->environment())
        .has_value();
}

/// The button that opens the sound settings, where a program to open exists;
/// none otherwise, so the alert offers no button that could show nothing.
std::string soundSettingsButton() { return hasSoundSettingsProgram() ? "Open Sound Settings" : std::string(); }

/// What an alert about the microphone adds when the desktop has no sound
/// settings program to open.
std::string soundSettingsNote() {
    if (hasSoundSettingsProgram()) return {};
    return "\n\nNo sound settings program was found. Install pavucontrol (or your desktop's sound settings) to "
           "choose the microphone.";
}

void openSoundSettings() {
    const auto& environment = AppEnvironment::current()->environment();
    if (platform::PrivacyPaneOpener::programFor(soundSettingsAnchor, environment))
        platform::PrivacyPaneOpener::open(soundSettingsAnchor, environment);
    else
        Logger::log(
            "No sound settings program found (pavucontrol, pavucontrol-qt, gnome-control-center, kcmshell6, "
            "systemsettings, kcmshell5, mate-volume-control)",
            Logger::Level::warn);
}

}  // namespace

void AppDelegateHelpers::checkMicrophoneUsageDescription() {
    // A Linux program has no declaration to show: the text matters only by
    // its absence, which is a build fault worth a log line.
    if (!AppInformation::microphoneUsageDescription())
        Logger::log("The program declares no microphone usage text (NSMicrophoneUsageDescription)",
                    Logger::Level::warn);
}

bool AppDelegateHelpers::checkAccessibilityPermissions() { return mayTypeIntoOtherWindows(); }

void AppDelegateHelpers::showMicrophoneAccessDeniedAlert() {
    // Linux has no microphone permission: access is the default source
    // opening, so the sound settings are where the user puts it right.
    const bool open = runAlert({.title = "Microphone Access Denied",
                                .informativeText = "Sayloom could not open the default microphone. Check in the "
                                                   "sound settings that a microphone is connected and chosen as the "
                                                   "default input, then try again." +
                                                   soundSettingsNote(),
                                .kind = AlertKind::warning,
                                .firstButton = soundSettingsButton(),
                                .secondButton = "OK"});
    if (open) openSoundSettings();
}

void AppDelegateHelpers::showLowMicSignalAlert(const std::string& deviceName) {
    const bool open = runAlert(
        {.title = "No speech detected",
         .informativeText = "Sayloom didn't hear any audio from \u201c" + deviceName +
                            "\u201d, so nothing was transcribed.\n\nThis usually means the wrong input is selected "
                            "\u2014 a camera or capture device instead of a microphone. Choose a real microphone "
                            "as the input device in your desktop's sound settings, then try again." +
                            soundSettingsNote(),
         .kind = AlertKind::warning,
         .firstButton = soundSettingsButton(),
         .secondButton = "Dismiss",
         .front = true});
    if (open) openSoundSettings();
}

bool AppDelegateHelpers::showTranscriptionErrorAlert(const std::exception& error) {
    const auto* groqError = dynamic_cast<const GroqError*>(&error);
    std::string text = groqError ? groqError->description() : std::string(error.what());
    if (groqError && !groqError->recoverySuggestion().empty()) text += "\n\n" + groqError->recoverySuggestion();
    text += "\n\nYour recording was kept and can be reprocessed after the issue is fixed.";
    return runAlert({.title = groqError ? "Groq Transcription Failed" : "Transcription Failed",
                     .informativeText = text,
                     .kind = AlertKind::critical,
                     .firstButton = "Open Settings",
                     .secondButton = "Dismiss",
                     .front = true});
}

void AppDelegateHelpers::showMediaLibrariesMissingAlert(const platform::MediaLibrariesFailure& failure) {
    // Debian names FFmpeg's packages after the soname: libavformat.so.59 is in libavformat59.
    std::string package = failure.library;
    if (const auto at = package.find(".so."); at != std::string::npos) package.erase(at, 4);
    runAlert({.title = "Audio Libraries Missing",
              .informativeText = "Sayloom cannot record or read audio: the FFmpeg library " + failure.library +
                                 " could not be loaded.\n\n" + failure.error.detail() +
                                 ".\n\nInstall it (on Debian: sudo apt install " + package +
                                 "), then quit and start Sayloom again.",
              .kind = AlertKind::critical,
              .firstButton = "OK",
              .front = true});
}

void AppDelegateHelpers::promptForAccessibilityPermissions() {
    const bool open = runAlert({.title = "Accessibility Permissions Required",
                                .informativeText = "To auto-insert text, this app needs accessibility permissions. "
                                                   "Would you like to open your desktop's accessibility settings "
                                                   "to grant these permissions?",
                                .kind = AlertKind::warning,
                                .firstButton = "Open Accessibility Settings",
                                .secondButton = "Cancel"});
    if (open)
        Logger::log("X11 has no setting that grants synthetic input: the display must offer the XTEST extension",
                    Logger::Level::warn);
}

}  // namespace sayloom
