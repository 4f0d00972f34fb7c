#pragma once

#include <QObject>

#include <filesystem>
#include <functional>

#include "Base/FileDescriptor.hpp"

class QSocketNotifier;

namespace sayloom {

/// Turns SIGTERM and SIGINT into a quit.
///
/// Made early in `main`, before the QApplication: from then on the two
/// signals no longer end the process by their default action, however early
/// in the start they come.
///
/// Until the event loop runs (`eventLoopRuns`), the handler ends the process
/// itself, with status 0: the start may be held where no event is ever
/// handled (a session bus that takes the connection and never answers), and
/// nothing has begun yet that a quit must finish or undo. It writes the quit
/// line, "Quitting Sayloom (SIGTERM during the start)" in the log's form, to
/// standard error when that takes it without waiting, and to the log file
/// once `quitLinesGoTo` names it; with async-signal-safe calls only, so the
/// log's own writer (locks, allocation) is not used.
///
/// From then on the handler only writes one byte into a pipe, which the event
/// loop reads: the second and later signals call again; the receiver decides
/// what a repeat means.
///
/// One instance per process, main thread.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    TerminationSignals();
    ~TerminationSignals() override;

    /// A signal that ends the start from now on also appends its quit line to
    /// `logFile` (the log's "app.log"), when that is a regular file already;
    /// empty: to standard error only. Once, when the log's folder is known.
    void quitLinesGoTo(const std::filesystem::path& logFile);
    /// Once the event loop has taken over, at its first turn: from now on a
    /// signal waits in the pipe for it instead of ending the process.
    void eventLoopRuns();
    /// From the event loop on, calls `onSignal` for each signal. Once, after
    /// the QApplication is made.
    void deliverTo(std::function<void(int signal)> onSignal);
    /// Whether a signal has come since this was made.
    bool received() const;

private:
    void drain();

    std::function<void(int)> onSignal_;
    platform::FileDescriptor readEnd_;
    platform::FileDescriptor writeEnd_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace sayloom
