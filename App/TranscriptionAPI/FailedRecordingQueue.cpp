#include "TranscriptionAPI/FailedRecordingQueue.hpp"

#include <utility>

#include "Base/ThreadChecks.hpp"

namespace sayloom {

namespace {

std::function<FailedRecordingQueue&()>& sharedQueue() {
    static std::function<FailedRecordingQueue&()> shared;
    return shared;
}

}  // namespace

void FailedRecordingQueue::setShared(std::function<FailedRecordingQueue&()> shared) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    sharedQueue() = std::move(shared);
}

FailedRecordingQueue* FailedRecordingQueue::shared() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    return sharedQueue() ? &sharedQueue()() : nullptr;
}

}  // namespace sayloom
