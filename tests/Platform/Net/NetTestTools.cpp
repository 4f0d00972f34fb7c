/*
 * Gathers completions under a mutex as they run, so that the test's thread can wait for a number
 * of them and then read the results.
 */
#include "NetTestTools.hpp"

#include <gtest/gtest.h>

namespace sayloom::test {

// The returned function refers to this object, which must therefore outlive the request.
platform::HttpCompletion Completions::slot(std::size_t index) {
    return [this, index](platform::HttpResult result) {
        // Both answers depend on the thread that asks, so they are taken inside the completion and
        // checked later by only.
        const bool onQueue = queue_->isCurrent();
        const bool onMain = platform::isMainThread();
        {
            std::lock_guard lock(mutex_);
            entries_.push_back({index, std::move(result), onQueue, onMain});
        }
        changed_.notify_all();
    };
}

bool Completions::waitFor(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return entries_.size() >= count; });
}

std::vector<Completions::Entry> Completions::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

platform::HttpResult Completions::only(std::size_t index) const {
    std::lock_guard lock(mutex_);
    std::vector<const Entry*> found;
    for (const auto& entry : entries_)
        if (entry.index == index) found.push_back(&entry);
    EXPECT_EQ(found.size(), 1u) << "completions of request " << index;
    // Gives the caller a result to go on with; the expectation above has already failed the test.
    if (found.empty()) return platform::HttpError(platform::HttpErrorCode::unknown, "no completion");
    EXPECT_TRUE(found.front()->onCallbackQueue);
    EXPECT_FALSE(found.front()->onMainThread);
    return found.front()->result;
}

}  // namespace sayloom::test
