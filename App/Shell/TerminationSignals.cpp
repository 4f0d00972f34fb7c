#include "Shell/TerminationSignals.hpp"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace sayloom {

namespace {

std::atomic<int> signalWriteEnd{-1};

void writeSignalByte(int signal) {
    const int saved = errno;
    const int fd = signalWriteEnd.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    readEnd_ = platform::FileDescriptor(fds[0]);
    writeEnd_ = platform::FileDescriptor(fds[1]);
    signalWriteEnd.store(writeEnd_.get());
    notifier_ = new QSocketNotifier(readEnd_.get(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
    struct sigaction action {};
    action.sa_handler = &writeSignalByte;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    signalWriteEnd.store(-1);
}

void TerminationSignals::drain() {
    unsigned char bytes[16];
    ssize_t count = 0;
    while ((count = ::read(readEnd_.get(), bytes, sizeof bytes)) > 0) {
        for (ssize_t index = 0; index < count; ++index) {
            if (onSignal_) {
                onSignal_(bytes[index]);
            }
        }
    }
}

}  // namespace sayloom
