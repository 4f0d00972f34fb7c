#include "Shell/AppDelegateHelpers.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "Base/FileIO.hpp"
#include "Base/ThreadChecks.hpp"
#include "Cloud/GroqError.hpp"
#include "Logging/Logger.hpp"
#include "Support/AppEnvironment.hpp"
#include "Support/AppInformation.hpp"
#include "Support/DesktopConnection.hpp"

namespace sayloom {

namespace {

struct AlertContent {
    std::string title;
    std::string informativeText;
    QMessageBox::Icon icon = QMessageBox::Warning;
    std::string firstButton;
    std::string secondButton;
    /// Activate the application and float above other windows first.
    bool front = false;
};

QString qText(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

/// Runs the alert application-modally; true when the first button answered it.
bool runAlert(const AlertContent& content) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    QMessageBox box;
    box.setIcon(content.icon);
    box.setWindowTitle(qText(content.title));
    box.setText(qText(content.title));
    box.setInformativeText(qText(content.informativeText));
    box.setWindowModality(Qt::ApplicationModal);
    QPushButton* first = box.addButton(qText(content.firstButton), QMessageBox::AcceptRole);
    QPushButton* second = box.addButton(qText(content.secondButton), QMessageBox::RejectRole);
    box.setDefaultButton(first);
    box.setEscapeButton(second);
    if (content.front) {
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        QTimer::singleShot(0, &box, [&box] {
            box.raise();
            box.activateWindow();
        });
    }
    box.exec();
    return box.clickedButton() == first;
}

std::optional<std::filesystem::path> programOnPath(const std::string& name) {
    const auto path = AppEnvironment::current()->value("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find(':', start);
        const std::filesystem::path folder =
            path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!folder.empty() && platform::isExecutable(folder / name)) return folder / name;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

/// The desktop's sound settings: pavucontrol, else GNOME's sound panel.
void openSoundSettings() {
    std::optional<std::filesystem::path> program = programOnPath("pavucontrol");
    QStringList arguments;
    if (!program) {
        program = programOnPath("gnome-control-center");
        arguments << "sound";
    }
    if (!program) {
        Logger::log("No sound settings program found (pavucontrol, gnome-control-center)", Logger::Level::warn);
        return;
    }
    QProcessEnvironment environment;
    for (const auto& [name, value] : AppEnvironment::current()->environment())
        environment.insert(qText(name), qText(value));
    QProcess process;
    process.setProgram(QString::fromStdString(program->string()));
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    if (!process.startDetached()) Logger::log("Could not start " + program->string(), Logger::Level::warn);
}

}  // namespace

void AppDelegateHelpers::checkMicrophoneUsageDescription() {
    if (const auto text = AppInformation::microphoneUsageDescription())
        std::printf("Microphone Usage Description: %s\n", text->c_str());
    else
        std::printf("WARNING: NSMicrophoneUsageDescription not found in Info.plist\n");
    std::fflush(stdout);
}

bool AppDelegateHelpers::checkAccessibilityPermissions() { return mayTypeIntoOtherWindows(); }

void AppDelegateHelpers::showMicrophoneAccessDeniedAlert() {
    const bool open = runAlert({.title = "Microphone Access Denied",
                                .informativeText = "Sayloom needs access to your microphone to function properly. "
                                                   "Please grant microphone access in System Preferences > Security "
                                                   "& Privacy > Privacy > Microphone.",
                                .icon = QMessageBox::Warning,
                                .firstButton = "Open System Preferences",
                                .secondButton = "OK"});
    if (open) openSoundSettings();
}

void AppDelegateHelpers::showLowMicSignalAlert(const std::string& deviceName) {
    const bool open = runAlert(
        {.title = "No speech detected",
         .informativeText = "Sayloom didn't hear any audio from \u201c" + deviceName +
                            "\u201d, so nothing was transcribed.\n\nThis usually means the wrong input is selected "
                            "\u2014 a camera or capture device instead of a microphone. Choose a real microphone (or "
                            "your iPhone) in System Settings \u203a Sound \u203a Input, then try again.",
         .icon = QMessageBox::Warning,
         .firstButton = "Open Sound Settings",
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
                     .icon = QMessageBox::Critical,
                     .firstButton = "Open Settings",
                     .secondButton = "Dismiss",
                     .front = true});
}

void AppDelegateHelpers::promptForAccessibilityPermissions() {
    const bool open = runAlert({.title = "Accessibility Permissions Required",
                                .informativeText = "To auto-insert text, this app needs accessibility permissions. "
                                                   "Would you like to open System Preferences to grant these "
                                                   "permissions?",
                                .icon = QMessageBox::Warning,
                                .firstButton = "Open System Preferences",
                                .secondButton = "Cancel"});
    if (open)
        Logger::log("X11 has no setting that grants synthetic input: the display must offer the XTEST extension",
                    Logger::Level::warn);
}

}  // namespace sayloom
