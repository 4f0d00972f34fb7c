#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace sayloom {

/// A caller's word that it has stopped waiting for a transcription: a time
/// limit gave up, or another engine answered first. A transcriber handed one
/// (`TranscriptionOptions::cancellation`) ends the request it has in flight at
/// once and sends nothing more; its completion still comes, once, with an
/// error, but nobody acts on it.
///
/// Shared between the caller and the transcriber (`std::shared_ptr`); safe on
/// any thread. Cancelling is never undone.
class TranscriptionCancellation {
public:
    using Handler = std::function<void()>;
    using Registration = std::uint64_t;

    TranscriptionCancellation() = default;
    TranscriptionCancellation(const TranscriptionCancellation&) = delete;
    TranscriptionCancellation& operator=(const TranscriptionCancellation&) = delete;

    static std::shared_ptr<TranscriptionCancellation> make() { return std::make_shared<TranscriptionCancellation>(); }

    /// Runs every registered handler once, on this thread and with no lock
    /// held, and forgets them; later calls do nothing.
    void cancel();
    bool isCancelled() const;

    /// Keeps `handler` for `cancel`; when cancelled already, runs it at once,
    /// here, and keeps nothing. The registration lets `forget` drop it once
    /// what it would stop has ended.
    Registration onCancel(Handler handler);
    /// Drops a handler that has not run; any other registration is ignored.
    void forget(Registration registration);

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    Registration next_ = 1;
    std::map<Registration, Handler> handlers_;
};

/// Whether `cancellation` (null: never) has been cancelled.
inline bool isCancelled(const std::shared_ptr<TranscriptionCancellation>& cancellation) {
    return cancellation && cancellation->isCancelled();
}

}  // namespace sayloom
