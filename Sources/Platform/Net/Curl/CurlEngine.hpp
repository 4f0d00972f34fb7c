#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Net/Curl/CurlTransfer.hpp"
#include "Net/HttpSession.hpp"

namespace sayloom::platform {

/// One libcurl multi handle driven by a thread of its own. Requests are handed
/// over under a lock and woken into the loop; everything curl touches stays on
/// that thread. Completions are posted to the callback queue, never run here.
/// libcurl is loaded as the first engine is made; when it cannot be, every
/// request completes with the loader's `HttpError` (unknown).
class CurlEngine {
public:
    CurlEngine(HttpSessionConfiguration configuration, std::shared_ptr<DispatchQueue> callbacks);
    ~CurlEngine();  // cancels what still runs, then joins
    CurlEngine(const CurlEngine&) = delete;
    CurlEngine& operator=(const CurlEngine&) = delete;

    /// Queues the request; false (with nothing queued) once the engine is
    /// invalidated. Any thread.
    bool add(std::uint64_t identifier, HttpRequest request, HttpCompletion completion);
    /// Ends the request if it still runs. Any thread.
    void cancel(std::uint64_t identifier);
    /// Ends every request and refuses new ones. Any thread.
    void invalidate();

private:
    struct Pending {
        std::uint64_t identifier;
        HttpRequest request;
        HttpCompletion completion;
    };
    struct Running {
        std::unique_ptr<CurlTransfer> transfer;
        HttpCompletion completion;
    };

    void run();
    // Everything below touches curl and `running_`: the engine's thread only.
    void assertOnEngineThread() const;
    void startPending(std::vector<Pending> pending);
    void complete(std::uint64_t identifier, HttpResult result);
    void completeFinishedTransfers();
    void completeTimedOutTransfers();
    int pollTimeoutMilliseconds() const;
    void post(HttpCompletion completion, HttpResult result);

    const HttpSessionConfiguration configuration_;
    const std::shared_ptr<DispatchQueue> callbacks_;
    CURLM* multi_ = nullptr;
    // Set when libcurl cannot be loaded: the engine runs no thread and every
    // request completes with this error.
    std::optional<HttpError> unavailable_;

    std::mutex mutex_;
    std::vector<Pending> pending_;          // guarded by mutex_
    std::vector<std::uint64_t> cancelled_;  // guarded by mutex_
    bool invalidated_ = false;              // guarded by mutex_
    bool stopping_ = false;                 // guarded by mutex_

    std::map<std::uint64_t, Running> running_;  // the engine thread's own
    std::thread::id engineThread_;              // set by the engine's thread itself as it starts
    std::thread thread_;
};

}  // namespace sayloom::platform
