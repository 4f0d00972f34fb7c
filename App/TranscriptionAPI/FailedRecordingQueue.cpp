/*
 * Keeps the application's queue behind two process-wide callables: one yields the queue on the
 * main thread, the other copies a recording into its folder from any thread. Both are set
 * together, before use, and while they are empty the lookups answer null or nothing.
 */
#include "TranscriptionAPI/FailedRecordingQueue.hpp"

#include <utility>

#include "Base/ThreadChecks.hpp"

namespace sayloom {

namespace {

std::function<FailedRecordingQueue&()>& sharedQueue() {
    static std::function<FailedRecordingQueue&()> shared;
    return shared;
}

// Set once on the main thread before any transcription starts, then only read.
std::function<FailedRecordingQueue::Copy(const std::filesystem::path&)>& sharedQueueCopier() {
    static std::function<FailedRecordingQueue::Copy(const std::filesystem::path&)> copier;
    return copier;
}

}  // namespace

void FailedRecordingQueue::setShared(std::function<FailedRecordingQueue&()> shared,
                                     std::function<Copy(const std::filesystem::path&)> copyForShared) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    sharedQueue() = std::move(shared);
    sharedQueueCopier() = std::move(copyForShared);
}

FailedRecordingQueue* FailedRecordingQueue::shared() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // The callable runs again at each call, so it must itself keep the queue alive and return the
    // same one.
    return sharedQueue() ? &sharedQueue()() : nullptr;
}

std::optional<FailedRecordingQueue::Copy> FailedRecordingQueue::copyForShared(const std::filesystem::path& audioFileURL) {
    if (!sharedQueueCopier()) return std::nullopt;
    return sharedQueueCopier()(audioFileURL);
}

}  // namespace sayloom
