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
/// One instance per process, made on the main thread after the QApplication;
/// while it lives the two signals no longer end the process by themselves.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(std::function<void(int signal)> onSignal, QObject* parent = nullptr);
    ~TerminationSignals() override;

private:
    void drain();

    std::function<void(int)> onSignal_;
    platform::FileDescriptor readEnd_;
    platform::FileDescriptor writeEnd_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace sayloom
