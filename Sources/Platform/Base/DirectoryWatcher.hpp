#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "Base/DispatchQueue.hpp"

namespace sayloom::platform {

/// Watches one folder with inotify and reports, on the given queue, that
/// something happened in it: an entry created, removed, renamed or written, an
/// attribute changed, or the folder itself moved or removed. Events do not say
/// which entry changed. Not re-armed: once the folder is gone it reports no more.
class DirectoryWatcher {
public:
    /// Nothing when the folder cannot be watched.
    static std::unique_ptr<DirectoryWatcher> start(const std::filesystem::path& folder, Executor& queue,
                                                   std::function<void()> onEvent);
    ~DirectoryWatcher();  // stops as `stop()` does
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    /// Returns when no further event will be sent to the queue. Must not be
    /// called from the reading thread; safe to call twice.
    void stop();

private:
    DirectoryWatcher(int inotifyFd, int wakeFd, Executor& queue, std::function<void()> onEvent);
    void run();

    int inotifyFd_;
    int wakeFd_;
    Executor& queue_;
    std::function<void()> onEvent_;
    std::thread reader_;
    std::atomic<bool> stopped_{false};
};

}  // namespace sayloom::platform
