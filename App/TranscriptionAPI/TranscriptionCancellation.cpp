#include "TranscriptionAPI/TranscriptionCancellation.hpp"

#include <utility>

namespace sayloom {

void TranscriptionCancellation::cancel() {
    std::map<Registration, Handler> handlers;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        handlers = std::exchange(handlers_, {});
    }
    // A handler may cancel a request whose completion takes this lock again.
    for (auto& [registration, handler] : handlers) handler();
}

bool TranscriptionCancellation::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

TranscriptionCancellation::Registration TranscriptionCancellation::onCancel(Handler handler) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            const Registration registration = next_++;
            handlers_.emplace(registration, std::move(handler));
            return registration;
        }
    }
    handler();
    return 0;
}

void TranscriptionCancellation::forget(Registration registration) {
    Handler dropped;
    {
        std::lock_guard lock(mutex_);
        const auto found = handlers_.find(registration);
        if (found == handlers_.end()) return;
        dropped = std::move(found->second);
        handlers_.erase(found);
    }
    // Destroyed with the lock released: it may hold the last reference to a task.
}

}  // namespace sayloom
