#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace sayloom {

/// What a report reads besides the information values, the system, the local
/// setup state, the log and the folders. The default is the running
/// application's; a test replaces it to control what is found.
struct DiagnosticsSources {
    /// The Python interpreter to name, or nothing ("not found"):
    /// `MLXWhisperInstaller::findPython3` when empty, which asks candidates
    /// their version and so blocks for their runs.
    std::function<std::optional<std::filesystem::path>()> findPython3 = {};
    /// The `mlx_whisper` and `ffmpeg` to name, or nothing ("not found"): when
    /// empty, the search the local engines run (`LocalToolSearch`), so the
    /// report names the tools they would use.
    std::function<std::optional<std::filesystem::path>()> findMLXWhisper = {};
    std::function<std::optional<std::filesystem::path>()> findFFmpeg = {};
};

/// Builds the plain-text diagnostics report (versions, system, local setup,
/// local tools, folders and the newest log lines), and copies it to the
/// clipboard or saves it where the user says. Holds no state; each call builds
/// a fresh report.
///
/// All three run on the main thread (a `QApplication` must exist for the copy
/// and the save); the save panel and its alert are modal.
class DiagnosticsReporter {
public:
    DiagnosticsReporter() = delete;

    /// The lines of the log that the report shows at most, counting the empty
    /// piece after the log's last line end.
    static constexpr std::size_t logTailPieces = 250;

    /// The report, with the time, the system and the state of the shared
    /// local-setup controller as they are now. Never fails: missing
    /// information values read "unknown", a missing interpreter or tool "not found", a
    /// missing or empty log "No log entries yet.". Main thread (the
    /// controller's state belongs to it); blocks while the interpreter search
    /// runs.
    static std::string report(const DiagnosticsSources& sources = {});

    /// Replaces the clipboard's content with a fresh report as plain text and
    /// logs "Diagnostics copied to pasteboard". Other programs can paste it
    /// while the application's event loop runs.
    static void copyToPasteboard(const DiagnosticsSources& sources = {});

    /// Asks for a file in a modal save panel (over `parent` when given) that
    /// opens in the run's home folder with the name "Sayloom-Diagnostics.txt",
    /// and writes a fresh report to the chosen file atomically, owner-only
    /// (0600: it holds the log's newest lines) whatever the creation mask, logging
    /// "Diagnostics exported to <path>". A cancelled panel does nothing and
    /// logs nothing. A failed write is logged as an error and shown in a modal
    /// warning, "Could Not Export Diagnostics" with the error's description;
    /// whatever was at the location before stays as it was.
    static void saveInteractively(QWidget* parent = nullptr, const DiagnosticsSources& sources = {});

    /// The last `logTailPieces` pieces of `log` cut at its line breaks (as the
    /// log's trim cuts them) joined by "\n"; empty for an empty log.
    static std::string logTail(const std::string& log);
};

}  // namespace sayloom
