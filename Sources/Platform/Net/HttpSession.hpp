#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

#include "Base/DispatchQueue.hpp"
#include "Net/HttpError.hpp"
#include "Net/HttpRequest.hpp"

namespace sayloom::platform {

/// The reply to a request, or why there is none.
class HttpResult {
public:
    HttpResult(HttpResponse response) : state_(std::in_place_index<0>, std::move(response)) {}
    HttpResult(HttpError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    /// Only when `ok()`.
    HttpResponse& value() { return std::get<0>(state_); }
    const HttpResponse& value() const { return std::get<0>(state_); }
    HttpResponse* operator->() { return &value(); }
    const HttpResponse* operator->() const { return &value(); }
    /// Only when not `ok()`.
    const HttpError& error() const { return std::get<1>(state_); }

private:
    std::variant<HttpResponse, HttpError> state_;
};

using HttpCompletion = std::function<void(HttpResult result)>;

/// A request that has been started. Holding it is optional: the request runs
/// to its end whether or not anybody keeps the task.
class HttpTask {
public:
    virtual ~HttpTask() = default;
    /// Ends the request if it is still running; its completion then receives
    /// `HttpErrorCode::cancelled`. Does nothing once the request has completed
    /// (or its completion is already on its way). Safe on any thread, also
    /// inside a completion; returns at once.
    virtual void cancel() = 0;
    /// Tells the tasks of one session apart; never reused within a session.
    virtual std::uint64_t identifier() const = 0;
};

struct HttpSessionConfiguration {
    /// The longest silence of a transfer: no byte sent or received (the
    /// connection and the wait for the reply included) for this long ends the
    /// request with `timedOut`. A request may set its own.
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(60);
    /// The longest a request may take in all, from start to its last byte.
    std::chrono::milliseconds resourceTimeout = std::chrono::hours(24 * 7);
    /// The longest reply body a request takes unless it sets its own: the
    /// reply is held in memory, so nothing a server sends may grow it
    /// without bound.
    std::uint64_t maximumReplyBytes = 16 * 1024 * 1024;
    /// Sent with every request of the session, before the request's own.
    HttpHeaders additionalHeaders{};
};

/// Sends HTTP requests: our stand-in for the platform's URL session. http and
/// https only; certificates are always verified; redirects are followed; no
/// proxy, no cookies, no cache.
///
/// Threading: any method may be called on any thread. Each session has its own
/// serial callback queue, never the main thread; every request's completion
/// runs there exactly once, also for a request that fails before anything is
/// sent (a bad address, a session already invalidated). Completions of one
/// session therefore never run at the same time.
///
/// Lifetime: a session goes when its last owner lets go of it; requests still
/// running then complete with `cancelled`. Completions may hold the session.
class HttpSession {
public:
    virtual ~HttpSession() = default;

    /// A new session with its own engine and callback queue.
    static std::shared_ptr<HttpSession> make(HttpSessionConfiguration configuration);
    /// The process's session with the default configuration, made on first use.
    static std::shared_ptr<HttpSession> shared();

    /// Starts the request at once and returns its task. The completion receives
    /// the final reply (any status; 4xx and 5xx are replies, not errors) or the
    /// transport failure.
    virtual std::shared_ptr<HttpTask> startDataTask(HttpRequest request, HttpCompletion completion) = 0;

    /// Cancels every running request (each completes with `cancelled`) and
    /// refuses later ones: a request started afterwards completes with
    /// `cancelled` without being sent. Returns at once; safe to call twice.
    virtual void invalidateAndCancel() = 0;

    virtual const HttpSessionConfiguration& configuration() const = 0;
    /// Where the completions run, for assertions (`SAYLOOM_ASSERT_ON`).
    virtual Executor& callbackQueue() = 0;
};

}  // namespace sayloom::platform
