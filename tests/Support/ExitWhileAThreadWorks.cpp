#include "ExitWhileAThreadWorks.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace sayloom::test {

namespace {

struct LateThread {
    std::mutex mutex;
    std::condition_variable released;
    bool go = false;
    std::thread thread;
};

// Made once and never destroyed, reached through a plain pointer: the exit
// handler below runs after the statics made later are gone.
LateThread* lateThread = nullptr;

void releaseLateThreadAndWait() {
    {
        std::lock_guard lock(lateThread->mutex);
        lateThread->go = true;
    }
    lateThread->released.notify_all();
    lateThread->thread.join();
}

}  // namespace

void exitWhileAThreadWorks(const std::function<void()>& setUp, std::function<void()> work) {
    lateThread = new LateThread;
    // Handlers and the destructors of statics run in the reverse order of
    // their registration: registered before `setUp` makes its statics, this
    // one runs after they have been destroyed.
    if (std::atexit(releaseLateThreadAndWait) != 0) std::abort();
    setUp();
    lateThread->thread = std::thread([work = std::move(work)] {
        {
            std::unique_lock lock(lateThread->mutex);
            lateThread->released.wait(lock, [] { return lateThread->go; });
        }
        work();
    });
    std::exit(0);
}

}  // namespace sayloom::test
