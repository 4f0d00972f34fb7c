/*
 * Gathers facts about the running application and the machine into one plain-text report, then
 * hands that text to the clipboard or to a file. Both outputs call report() themselves, so each
 * carries a text made for that call. Tool locations come from the caller's functions where these
 * are set, otherwise from the local searches. The newest part of the log passes through logTail(),
 * which bounds how much of it is shown. The interactive paths write their own log line only after
 * the report is built, so a report does not mention its own copy or export.
 */
#include "Diagnostics/DiagnosticsReporter.hpp"

#include <QClipboard>
#include <QDialog>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <system_error>

#include "Base/AtomicFile.hpp"
#include "Base/Date.hpp"
#include "Base/SystemInformation.hpp"
#include "Base/ThreadChecks.hpp"
#include "Local/LocalSetupController.hpp"
#include "Local/LocalToolSearch.hpp"
#include "Local/MLXWhisperInstaller.hpp"
#include "Logging/LogFileMirror.hpp"
#include "Logging/Logger.hpp"
#include "Support/AppDirectories.hpp"
#include "Support/AppEnvironment.hpp"
#include "Support/AppInformation.hpp"

namespace sayloom {

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a Kind is added.
std::string localSetupText(const LocalSetupController::State& state) {
    using Kind = LocalSetupController::State::Kind;
    switch (state.kind()) {
        case Kind::idle: return "Local setup has not been checked yet.";
        case Kind::checking: return "Checking your Mac\u2026";
        case Kind::cancelled: return "Setup was cancelled. You can retry whenever you are ready.";
        case Kind::needsSetup:
        case Kind::installing:
        case Kind::verifyingModel:
        case Kind::ready:
        case Kind::testing:
        // These kinds bring their own message; without one, the report line ends after "Local
        // setup: ".
        case Kind::failed: return state.message().value_or("");
    }
    return {};
}

std::string pathOrNotFound(const std::optional<std::filesystem::path>& path) {
    return path ? path->string() : std::string("not found");
}

// The search always answers with a path, which need not exist.
std::optional<std::filesystem::path> installedMLXWhisper() {
    auto path = LocalToolSearch::resolveMLXWhisperPath(std::nullopt);
    // A path that is not an executable file counts as nothing, so the report says "not found"
    // rather than naming a place where no tool can be run.
    if (!LocalToolSearch::isExecutableFile(path)) return std::nullopt;
    return path;
}

}  // namespace

std::string DiagnosticsReporter::logTail(const std::string& log) {
    const auto pieces = LogFileMirror::splitAtLineBreaks(log);
    // The sizes are compared before subtracting because the unsigned difference would wrap for a
    // short log. With 300 pieces first is 50 and pieces 50 to 299 are kept; with 250 or fewer it
    // is 0 and the whole log is kept.
    const std::size_t first = pieces.size() > logTailPieces ? pieces.size() - logTailPieces : 0;
    std::string tail;
    for (std::size_t i = first; i < pieces.size(); ++i) {
        // The separator goes between pieces, not after each. Pieces "a", "b" and "" therefore give
        // "a\nb\n", which keeps the log's final line end.
        if (i > first) tail += '\n';
        tail += pieces[i];
    }
    return tail;
}

std::string DiagnosticsReporter::report(const DiagnosticsSources& sources) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const std::string version = AppInformation::shortVersion().value_or("unknown");
    const std::string build = AppInformation::build().value_or("unknown");
    const std::string bundle = AppInformation::bundleIdentifier().value_or("unknown");
    // A function that is set has the last word, even when it answers nothing: the default search
    // runs only where no function was given. The same holds for the two tools below.
    const auto python = sources.findPython3 ? sources.findPython3() : MLXWhisperInstaller::findPython3();
    const auto mlxWhisper = sources.findMLXWhisper ? sources.findMLXWhisper() : installedMLXWhisper();
    const auto ffmpeg = sources.findFFmpeg ? sources.findFFmpeg() : LocalToolSearch::resolveFFmpegPath();
    const auto appSupport = AppDirectories::appSupportDirectory();
    const auto logs = appSupport / "Logs";
    AppDirectories::ensureDirectoryExists(logs);  // a folder that cannot be made shows as a missing log
    // A log that cannot be viewed is treated as an empty one; both lead to "No log entries yet."
    // at the end.
    const std::string tail = logTail(Logger::viewLogFile().value_or(""));

    std::string text = "Sayloom Diagnostics";
    // The time is taken after the tool searches, so it marks when the text was put together, not
    // when the call began.
    text += "\nGenerated: " + platform::formatISO8601(platform::Date::now());
    text += "\nApp: " + version + " (" + build + ")";
    text += "\nBundle: " + bundle;
    text += "\nOS: " + platform::operatingSystemVersionText();
    text += "\nArchitecture: " + platform::kernelIdentity().machine;
    text += "\nLocal setup: " + localSetupText(LocalSetupController::shared().state.get());
    // The MLX runtime needs Apple silicon: elsewhere it is never ready, but
    // its tools are named where they are installed.
    text += "\nRuntime source: not ready";
    text += "\nmlx_whisper: " + pathOrNotFound(mlxWhisper);
    text += "\nffmpeg: " + pathOrNotFound(ffmpeg);
    text += "\nPython 3: " + pathOrNotFound(python);
    text += "\nApp Support: " + appSupport.string();
    text += "\nLogs: " + (logs / "app.log").string();
    // The 250 in this heading is fixed text, not derived from logTailPieces, so the two have to be
    // changed together.
    text += "\n\nRecent Logs (last 250 lines)\n" + std::string(40, '-') + "\n";
    text += tail.empty() ? std::string("No log entries yet.") : tail;
    return text;
}

void DiagnosticsReporter::copyToPasteboard(const DiagnosticsSources& sources) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    QClipboard* clipboard = QGuiApplication::clipboard();
    // report() is evaluated only after this clear, so the clipboard stays empty while the
    // interpreter search runs.
    clipboard->clear(QClipboard::Clipboard);
    clipboard->setText(QString::fromStdString(report(sources)), QClipboard::Clipboard);
    Logger::log("Diagnostics copied to pasteboard");
}

void DiagnosticsReporter::saveInteractively(QWidget* parent, const DiagnosticsSources& sources) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    QFileDialog panel(parent, QStringLiteral("Export Sayloom Diagnostics"));
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setFileMode(QFileDialog::AnyFile);
    panel.setNameFilter(QStringLiteral("Plain text (*.txt)"));
    // Added when the user types a name without an extension: "report" becomes "report.txt".
    panel.setDefaultSuffix(QStringLiteral("txt"));
    // Not read-only, so the panel offers to make a new folder.
    panel.setOption(QFileDialog::ReadOnly, false);
    // In the home folder, as a desktop's save panel opens: left alone, Qt's
    // panel opens in the working folder, which for a program started from a
    // terminal or a script is wherever that happened to be.
    panel.setDirectory(QString::fromStdString(AppEnvironment::current()->paths().home.string()));
    panel.selectFile(QStringLiteral("Sayloom-Diagnostics.txt"));
    // The report is built only once a file is chosen. Cancelling thus costs no tool search, and a
    // saved report shows the state at that moment, not when the panel opened.
    if (panel.exec() != QDialog::Accepted) return;
    const QStringList chosen = panel.selectedFiles();
    // The list is tested before its first element, since first() must not be called on an empty
    // list.
    if (chosen.isEmpty() || chosen.first().isEmpty()) return;

    const std::filesystem::path file(chosen.first().toStdString());
    // Owner-only: the report carries the newest lines of the log, the user's
    // words among them.
    if (auto failure = platform::writeFileAtomically(file, report(sources), {.mode = 0600})) {
        // The same description goes to the log and to the alert, so what a user quotes can be
        // found in the log.
        const std::string description = failure->description();
        Logger::log("Diagnostics export failed: " + description, Logger::Level::error);
        QMessageBox alert(QMessageBox::Warning, QString(), QStringLiteral("Could Not Export Diagnostics"),
                          QMessageBox::Ok, parent);
        alert.setInformativeText(QString::fromStdString(description));
        alert.exec();
        // Leaves before the success line below, so a failed export is not also logged as done.
        return;
    }
    Logger::log("Diagnostics exported to " + file.string());
}

}  // namespace sayloom
