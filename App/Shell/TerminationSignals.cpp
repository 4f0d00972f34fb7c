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
// Lock-free, so the handler may set it.
std::atomic<bool> signalReceived{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void writeSignalByte(int signal) {
    const int saved = errno;
    signalReceived.store(true);
    const int fd = signalWriteEnd.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    readEnd_ = platform::FileDescriptor(fds[0]);
    writeEnd_ = platform::FileDescriptor(fds[1]);
    signalWriteEnd.store(writeEnd_.get());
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

void TerminationSignals::deliverTo(std::function<void(int)> onSignal) {
    onSignal_ = std::move(onSignal);
    if (!readEnd_.valid() || notifier_) {
        return;
    }
    // The pipe is read while it holds a byte: one written before the
    // notifier existed is read at the event loop's first turn.
    notifier_ = new QSocketNotifier(readEnd_.get(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
}

bool TerminationSignals::received() const { return signalReceived.load(); }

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
