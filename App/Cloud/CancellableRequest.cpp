/*
 * Starts an HTTP request that a separate cancellation object can stop. A shared slot joins the
 * two: `cancel` and `started` meet under its mutex, and whichever comes second cancels the task.
 * The completion first drops the registration, then passes the result on.
 */
#include "Cloud/CancellableRequest.hpp"

#include <mutex>
#include <utility>

namespace sayloom {

namespace {

// The task of one request, once it has started, and whether the caller gave
// up first: the cancellation may come before `startDataTask` has returned.
struct CancellableTaskSlot {
    std::mutex mutex;
    std::shared_ptr<platform::HttpTask> task;
    bool cancelled = false;

    void cancel() {
        std::shared_ptr<platform::HttpTask> started;
        {
            std::lock_guard lock(mutex);
            cancelled = true;
            started = task;
        }
        // Called with the mutex released, so whatever the cancel sets off cannot run into a held
        // lock.
        if (started) started->cancel();
    }
    void started(const std::shared_ptr<platform::HttpTask>& startedTask) {
        {
            std::lock_guard lock(mutex);
            task = startedTask;
            if (!cancelled) return;
        }
        startedTask->cancel();
    }
};

}  // namespace

std::shared_ptr<platform::HttpTask> startCancellableRequest(
    platform::HttpSession& session, platform::HttpRequest request,
    const std::shared_ptr<TranscriptionCancellation>& cancellation, platform::HttpCompletion completion) {
    if (!cancellation) return session.startDataTask(std::move(request), std::move(completion));
    auto slot = std::make_shared<CancellableTaskSlot>();
    // Registered before the task starts, so a cancel that arrives during the start is noted in the
    // slot and acted on by `started`.
    const auto registration = cancellation->onCancel([slot] { slot->cancel(); });
    auto task = session.startDataTask(
        std::move(request),
        [cancellation, registration, completion = std::move(completion)](platform::HttpResult result) {
            cancellation->forget(registration);
            completion(std::move(result));
        });
    slot->started(task);
    return task;
}

platform::HttpError callerGaveUpError() {
    return platform::HttpError(platform::HttpErrorCode::cancelled, "the caller stopped waiting");
}

}  // namespace sayloom
