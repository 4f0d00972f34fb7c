#include "Shell/TerminationSignals.hpp"

#include <QSocketNotifier>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <source_location>
#include <string>

#include "Base/Date.hpp"
#include "Logging/Logger.hpp"

namespace sayloom {

namespace {

std::atomic<int> signalWriteEnd{-1};
// Lock-free, so the handler may use them.
std::atomic<bool> signalReceived{false};
std::atomic<bool> loopTookOver{false};
std::atomic<bool> quitting{false};
std::atomic<bool> quitLinesReady{false};
std::atomic<bool> logFileReady{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// What the handler writes when it ends the start: made on the main thread
// before the flag above that publishes it is set, then only read.
struct QuitLines {
    static constexpr std::size_t capacity = 256;
    // After the timestamp, for SIGTERM and for SIGINT.
    char afterTimestamp[2][capacity] = {};
    std::size_t length[2] = {};
    // Local time's offset from UTC when the start began: the handler cannot
    // read the zone.
    long utcOffset = 0;
    char logFile[PATH_MAX] = {};
};
QuitLines quitLines;

void writeAll(int fd, const char* bytes, std::size_t length) {
    while (length > 0) {
        const auto written = ::write(fd, bytes, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
}

// As the log itself: through no link, into no FIFO or device, never made.
void appendToLogFile(const char* file, const char* line, std::size_t length) {
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) writeAll(fd, line, length);
    ::close(fd);
}

// A stalled reader (a full pipe) must not keep the process from ending: the
// line goes only when there is room for it now.
void writeWithoutWaiting(int fd, const char* line, std::size_t length) {
    pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
    if (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0) {
        [[maybe_unused]] const auto written = ::write(fd, line, length);
    }
}

// Only async-signal-safe calls from here on.
void quitDuringTheStart(int signal) {
    // Another thread took a signal too: its quit goes on.
    if (quitting.exchange(true)) return;
    if (quitLinesReady.load(std::memory_order_acquire)) {
        const std::size_t index = signal == SIGINT ? 1 : 0;
        char line[platform::localTimestampLength + QuitLines::capacity];
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        platform::writeLocalTimestamp(line, now.tv_sec, static_cast<int>(now.tv_nsec / 1000000), quitLines.utcOffset);
        std::memcpy(line + platform::localTimestampLength, quitLines.afterTimestamp[index], quitLines.length[index]);
        const std::size_t length = platform::localTimestampLength + quitLines.length[index];
        if (logFileReady.load(std::memory_order_acquire)) appendToLogFile(quitLines.logFile, line, length);
        writeWithoutWaiting(STDERR_FILENO, line, length);
    }
    ::_exit(0);
}

void onTerminationSignal(int signal) {
    const int saved = errno;
    signalReceived.store(true);
    if (!loopTookOver.load()) quitDuringTheStart(signal);
    const int fd = signalWriteEnd.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void prepareQuitLines() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local)) quitLines.utcOffset = local.tm_gmtoff;
    const auto location = std::source_location::current();
    const char* names[2] = {"SIGTERM", "SIGINT"};
    for (std::size_t index = 0; index < 2; ++index) {
        const std::string text = Logger::lineAfterTimestamp(
            "quitDuringTheStart", std::string("Quitting Sayloom (") + names[index] + " during the start)",
            Logger::Level::info, location);
        quitLines.length[index] = std::min(text.size(), QuitLines::capacity);
        std::memcpy(quitLines.afterTimestamp[index], text.data(), quitLines.length[index]);
    }
    quitLinesReady.store(true, std::memory_order_release);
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
    prepareQuitLines();
    struct sigaction action {};
    action.sa_handler = &onTerminationSignal;
    // One handler at a time on a thread; and a standard error whose reader
    // went away fails the quit line's write instead of ending the process by
    // SIGPIPE.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGPIPE);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    signalWriteEnd.store(-1);
    logFileReady.store(false);
    quitLinesReady.store(false);
    loopTookOver.store(false);
}

void TerminationSignals::quitLinesGoTo(const std::filesystem::path& logFile) {
    const std::string& path = logFile.native();
    if (path.empty() || path.size() >= sizeof quitLines.logFile || logFileReady.load()) return;
    std::memcpy(quitLines.logFile, path.c_str(), path.size() + 1);
    logFileReady.store(true, std::memory_order_release);
}

void TerminationSignals::eventLoopRuns() { loopTookOver.store(true); }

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
