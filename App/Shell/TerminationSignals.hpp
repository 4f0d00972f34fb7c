#pragma once

#include <QObject>

#include <functional>

#include "Base/FileDescriptor.hpp"

class QSocketNotifier;

namespace sayloom {

/// Turns SIGTERM and SIGINT into a call on the main thread: the signal handler
/// only writes one byte into a pipe, which the event loop reads. The second
/// and later signals call again; the receiver decides what a repeat means.
///
/// Made early in `main`, before the QApplication: from then on the two
/// signals no longer end the process by themselves, however early in the
/// start they come (the start may wait seconds for the keyring). A signal
/// that comes before `deliverTo` waits in the pipe and is delivered once the
/// event loop runs.
///
/// One instance per process, main thread.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    TerminationSignals();
    ~TerminationSignals() override;

    /// From the event loop on, calls `onSignal` for each signal, those that
    /// came before included. Once, after the QApplication is made.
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
