/*
 * Turns inotify events on a folder into calls of one callback on an executor. A reader thread
 * sleeps in poll on two descriptors, the inotify one and an eventfd that exists only to wake it
 * for a stop. Stopping sets the flag, signals the eventfd, joins the thread and only then closes
 * both descriptors, so the thread never polls a closed one.
 */
#include "Base/DirectoryWatcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <cerrno>

namespace sayloom::platform {

namespace {

// Entries created, removed or renamed (the atomic replacement of a file),
// written in place, attributes changed, and the folder itself moved or removed.
constexpr std::uint32_t watchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                                    IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;

}  // namespace

std::unique_ptr<DirectoryWatcher> DirectoryWatcher::start(const std::filesystem::path& folder, Executor& queue,
                                                          std::function<void()> onEvent) {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    if (::inotify_add_watch(fd, folder.c_str(), watchMask) < 0) {
        ::close(fd);
        return nullptr;
    }
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<DirectoryWatcher> watcher(new DirectoryWatcher(fd, wake, queue, std::move(onEvent)));
    // Started only once the object is built: run() reads stopped_, which is initialised after
    // reader_.
    watcher->reader_ = std::thread([w = watcher.get()] { w->run(); });
    return watcher;
}

DirectoryWatcher::DirectoryWatcher(int inotifyFd, int wakeFd, Executor& queue, std::function<void()> onEvent)
    : inotifyFd_(inotifyFd), wakeFd_(wakeFd), queue_(queue), onEvent_(std::move(onEvent)) {}

DirectoryWatcher::~DirectoryWatcher() { stop(); }

void DirectoryWatcher::stop() {
    // The exchange lets one caller through, so the destructor after an explicit stop() does not
    // close the descriptors twice.
    if (stopped_.exchange(true)) return;
    std::uint64_t one = 1;
    // Nothing reads this count back, so the eventfd stays readable and ends whichever poll the
    // thread is in or enters next.
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    ::close(inotifyFd_);
    ::close(wakeFd_);
}

void DirectoryWatcher::run() {
    alignas(inotify_event) char buffer[16 * 1024];
    bool folderGone = false;
    while (!stopped_) {
        pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stopped_ || (fds[1].revents & POLLIN)) return;
        bool any = false;
        // Reads until the non-blocking descriptor is empty, so a burst of events gives one
        // callback, not one for each.
        for (;;) {
            ssize_t n = ::read(inotifyFd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                if (event->mask & IN_IGNORED) folderGone = true;
                any = true;
                // Records vary in size: len counts the name bytes after the fixed part.
                p += sizeof(inotify_event) + event->len;
            }
        }
        if (any && !stopped_) queue_.async(onEvent_);
        if (folderGone) {
            // The watch is gone with its folder; wait only for the stop.
            pollfd wake{wakeFd_, POLLIN, 0};
            while (::poll(&wake, 1, -1) < 0 && errno == EINTR) {
            }
            return;
        }
    }
}

}  // namespace sayloom::platform
