/*
 * Runs HTTP transfers on one thread that loops around a libcurl multi handle. Other threads leave
 * requests, cancellations and the stop flags behind mutex_ and wake the loop, which takes them
 * over, starts or ends transfers, lets curl work, and sleeps until there is activity or a
 * deadline. A started transfer leaves running_ through complete, whether it finished, failed,
 * timed out or was cancelled, and its result goes to the callback queue through post.
 */
#include "Net/Curl/CurlEngine.hpp"

#include <algorithm>
#include <chrono>

#include "Base/Log.hpp"
#include "Base/ThreadChecks.hpp"
#include "Net/Curl/CurlLibrary.hpp"

namespace sayloom::platform {

namespace {

std::string describe(const HttpError& error) {
    return std::to_string(error.rawCode()) + " " + error.description() +
           (error.detail().empty() ? std::string() : " (" + error.detail() + ")");
}

}  // namespace

CurlEngine::CurlEngine(HttpSessionConfiguration configuration, std::shared_ptr<DispatchQueue> callbacks)
    : configuration_(std::move(configuration)), callbacks_(std::move(callbacks)) {
    try {
        multi_ = curl::api().curl_multi_init();
    } catch (const HttpError& error) {
        unavailable_ = error;  // logged by the loader; each request completes with it
        // No thread exists from here on and multi_ stays null, so the other public methods test
        // unavailable_ before they wake the loop. It is not written again after construction,
        // which is why they read it without the lock.
        return;
    }
    thread_ = std::thread([this] { run(); });
}

CurlEngine::~CurlEngine() {
    {
        // Both flags are set under one lock, so a loop pass that sees stopping_ also sees
        // invalidated_ and completes what is left before it returns.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        invalidated_ = true;
    }
    if (unavailable_) return;
    curl::api().curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    // The multi handle goes after the join, since the loop uses it until it returns and must first
    // remove its transfers from it.
    curl::api().curl_multi_cleanup(multi_);
}

bool CurlEngine::add(std::uint64_t identifier, HttpRequest request, HttpCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        if (invalidated_) return false;
        if (!unavailable_) pending_.push_back({identifier, std::move(request), std::move(completion)});
    }
    if (unavailable_) {
        post(std::move(completion), *unavailable_);
        return true;
    }
    // A wakeup sent while the loop is not yet polling makes its next poll return at once, so a
    // request queued just after the loop emptied pending_ does not wait out the poll.
    curl::api().curl_multi_wakeup(multi_);
    return true;
}

void CurlEngine::cancel(std::uint64_t identifier) {
    {
        std::lock_guard lock(mutex_);
        cancelled_.push_back(identifier);
    }
    if (!unavailable_) curl::api().curl_multi_wakeup(multi_);
}

void CurlEngine::invalidate() {
    {
        std::lock_guard lock(mutex_);
        invalidated_ = true;
    }
    if (!unavailable_) curl::api().curl_multi_wakeup(multi_);
}

void CurlEngine::post(HttpCompletion completion, HttpResult result) {
    // The result sits behind a shared pointer so that the closure can be copied without copying
    // the reply. The completion then moves the result out, so the closure may run only once.
    auto shared = std::make_shared<HttpResult>(std::move(result));
    callbacks_->async([completion = std::move(completion), shared] { completion(std::move(*shared)); });
}

void CurlEngine::run() {
    engineThread_ = std::this_thread::get_id();
    while (true) {
        std::vector<Pending> pending;
        std::vector<std::uint64_t> cancelled;
        bool invalidated = false;
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            // Swapping keeps the lock short: starting and completing transfers happens without it,
            // so callers of add and cancel are not held up by curl.
            pending.swap(pending_);
            cancelled.swap(cancelled_);
            invalidated = invalidated_;
            stopping = stopping_;
        }
        if (invalidated) {
            // Requests handed over just before the invalidation are cancelled
            // unsent, those on their way with them.
            for (auto& each : pending) {
                log(LogLevel::info, "HTTP " + each.request.method + " not sent: the session was invalidated");
                post(std::move(each.completion), HttpError(HttpErrorCode::cancelled));
            }
            // Single cancellations are covered by the full list. The identifiers are gathered
            // first because complete erases from running_.
            cancelled.clear();
            for (const auto& entry : running_) cancelled.push_back(entry.first);
        } else {
            // Starting comes before the cancellations below, so a request added and cancelled
            // within one pass is found in running_ and ended. In the other order its cancellation
            // would be lost.
            startPending(std::move(pending));
        }
        for (const auto identifier : cancelled)
            if (running_.contains(identifier)) complete(identifier, HttpError(HttpErrorCode::cancelled));
        if (stopping) return;

        int active = 0;
        curl::api().curl_multi_perform(multi_, &active);
        // Finished transfers are collected before time-outs are checked, so one that finished in
        // this pass reports its own result even if its deadline has just gone by.
        completeFinishedTransfers();
        completeTimedOutTransfers();
        curl::api().curl_multi_poll(multi_, nullptr, 0, pollTimeoutMilliseconds(), nullptr);
    }
}

void CurlEngine::assertOnEngineThread() const {
#ifdef SAYLOOM_THREAD_CHECKS
    if (std::this_thread::get_id() != engineThread_)
        threadCheckFailed("not on the HTTP engine's thread", std::source_location::current());
#endif
}

void CurlEngine::startPending(std::vector<Pending> pending) {
    assertOnEngineThread();
    const auto now = std::chrono::steady_clock::now();
    for (auto& each : pending) {
        auto made = CurlTransfer::make(std::move(each.request), configuration_, now);
        if (auto* error = std::get_if<HttpError>(&made)) {
            log(LogLevel::warning, "HTTP request not sent: " + describe(*error));
            post(std::move(each.completion), std::move(*error));
            continue;
        }
        auto transfer = std::move(std::get<std::unique_ptr<CurlTransfer>>(made));
        // On failure the handle was never added to the multi handle, so the transfer can simply be
        // destroyed at the end of this pass.
        if (curl::api().curl_multi_add_handle(multi_, transfer->handle()) != CURLM_OK) {
            HttpError error(HttpErrorCode::unknown, "the transfer could not be started");
            log(LogLevel::error, "HTTP " + transfer->summary() + " failed: " + describe(error));
            post(std::move(each.completion), std::move(error));
            continue;
        }
        running_.emplace(each.identifier, Running{std::move(transfer), std::move(each.completion)});
    }
}

void CurlEngine::complete(std::uint64_t identifier, HttpResult result) {
    assertOnEngineThread();
    auto found = running_.find(identifier);
    // An identifier that is no longer running is ignored. Since the entry is erased before its
    // result is posted, a started request completes no more than once.
    if (found == running_.end()) return;
    Running running = std::move(found->second);
    running_.erase(found);
    // libcurl wants an easy handle taken out of the multi handle before it is cleaned up, which
    // the reset below does. The reset waits until summary has been read for the log.
    curl::api().curl_multi_remove_handle(multi_, running.transfer->handle());
    if (!result.ok()) {
        const auto level = result.error().code() == HttpErrorCode::cancelled ? LogLevel::info : LogLevel::warning;
        log(level, "HTTP " + running.transfer->summary() + " failed: " + describe(result.error()));
    }
    running.transfer.reset();
    post(std::move(running.completion), std::move(result));
}

void CurlEngine::completeFinishedTransfers() {
    int left = 0;
    while (CURLMsg* message = curl::api().curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        const auto found = std::find_if(running_.begin(), running_.end(), [&](const auto& entry) {
            return entry.second.transfer->handle() == message->easy_handle;
        });
        if (found == running_.end()) continue;
        // The message points into the handle: read it before the handle goes.
        const CURLcode code = message->data.result;
        const auto identifier = found->first;
        // finish runs while the arguments are evaluated, so the result is already taken from the
        // transfer when complete destroys it.
        complete(identifier, found->second.transfer->finish(code));
    }
}

void CurlEngine::completeTimedOutTransfers() {
    const auto now = std::chrono::steady_clock::now();
    // Collected first, because complete erases from the map this loop walks.
    std::vector<std::pair<std::uint64_t, std::string>> expired;
    for (const auto& [identifier, running] : running_)
        if (auto reason = running.transfer->timeOutReason(now)) expired.emplace_back(identifier, std::move(*reason));
    for (auto& [identifier, reason] : expired)
        complete(identifier, HttpError(HttpErrorCode::timedOut, std::move(reason)));
}

int CurlEngine::pollTimeoutMilliseconds() const {
    // libcurl wakes itself for its own timers; this adds ours (time-outs).
    auto wait = std::chrono::milliseconds(1000);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& entry : running_) {
        // Rounding up avoids waking just before the deadline: 0.4 ms left becomes 1 ms, not a run
        // of zero waits. With 250 ms left the wait drops from 1000 to 250, and a deadline already
        // passed gives 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(entry.second.transfer->nextDeadline() - now);
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    return static_cast<int>(wait.count());
}

}  // namespace sayloom::platform
