#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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

    /// A recording checked and copied into a queue's audio folder ahead of its
    /// hand-off, or why it was not.
    struct Copy {
        /// The copy's file name in the audio folder.
        std::string name{};
        /// Empty when the copy was made.
        std::string failure{};
        bool made() const { return failure.empty(); }
    };
    /// The first half of a hand-off that must be listed before its caller
    /// hears of the failure: checks and copies the recording into this
    /// queue's folder on the calling thread, which is never the main thread
    /// (it reads the whole file). Any thread.
    virtual Copy copyIn(const std::filesystem::path& audioFileURL) const = 0;
    /// The second half, on the main thread: lists the copy as a new pending
    /// item (or logs why there is none).
    virtual void enqueueCopy(const Copy& copy, bool improveGrammar) = 0;
    /// Removes a copy that will not be listed. Main thread only.
    virtual void discardCopy(const Copy& copy) = 0;

    /// Makes `shared` the way to the application's queue: called at the first
    /// hand-off of those given no queue, it may make the queue then; and
    /// `copyForShared` the first half of a hand-off into that queue's folder,
    /// for any thread, without making the queue. Called once by the shell
    /// before anything transcribes. Main thread only.
    static void setShared(std::function<FailedRecordingQueue&()> shared,
                          std::function<Copy(const std::filesystem::path&)> copyForShared);
    /// The application's queue; null while the shell wired none (a process
    /// without the shell), and then nothing is queued. Main thread only.
    static FailedRecordingQueue* shared();
    /// `copyIn` for the application's queue; nothing while the shell wired
    /// none. Any thread once wired.
    static std::optional<Copy> copyForShared(const std::filesystem::path& audioFileURL);
};

}  // namespace sayloom
