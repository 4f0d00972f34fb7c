#pragma once

#include <filesystem>
#include <functional>

namespace sayloom {

/// Where a recording whose cloud transcription failed waits to be sent again:
/// the offline queue, as the clients and the pipeline that hand recordings to
/// it see it. The queue implements it; the shell wires the application's own
/// (`setShared`), which those given no queue use. Main thread only.
class FailedRecordingQueue {
public:
    virtual ~FailedRecordingQueue() = default;

    /// The queue's latest probe failed; false until the first probe answers.
    virtual bool offlineMode() const = 0;
    /// Copies the recording into the queue as a new pending item; the
    /// recording itself is left in place. Nothing fails towards the caller.
    virtual void enqueue(const std::filesystem::path& audioFileURL, bool improveGrammar) = 0;

    /// Makes `shared` the way to the application's queue: called at the first
    /// hand-off of those given no queue, it may make the queue then. Called
    /// once by the shell before anything transcribes. Main thread only.
    static void setShared(std::function<FailedRecordingQueue&()> shared);
    /// The application's queue; null while the shell wired none (a process
    /// without the shell), and then nothing is queued. Main thread only.
    static FailedRecordingQueue* shared();
};

}  // namespace sayloom
