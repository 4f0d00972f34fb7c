/*
 * Puts an HttpSession in front of one CurlEngine and one callback queue. startDataTask numbers
 * each request, hands it to the engine and returns a task that can cancel it by that number.
 * Completions run on the callback queue, also for a request the engine refuses.
 */
#include "Net/Curl/CurlHttpSession.hpp"

#include <atomic>

#include "Base/Log.hpp"
#include "Net/Curl/CurlEngine.hpp"

namespace sayloom::platform {

namespace {

class CurlTask : public HttpTask {
public:
    CurlTask(std::weak_ptr<CurlEngine> engine, std::uint64_t identifier)
        : engine_(std::move(engine)), identifier_(identifier) {}

    void cancel() override {
        // The weak reference keeps a task from holding the engine alive; once the engine is gone,
        // cancelling does nothing.
        if (auto engine = engine_.lock()) engine->cancel(identifier_);
    }
    std::uint64_t identifier() const override { return identifier_; }

private:
    std::weak_ptr<CurlEngine> engine_;
    std::uint64_t identifier_;
};

class CurlHttpSession : public HttpSession {
public:
    explicit CurlHttpSession(HttpSessionConfiguration configuration)
        : configuration_(std::move(configuration)),
          callbacks_(std::make_shared<DispatchQueue>("sayloom.http.callbacks")),
          engine_(std::make_shared<CurlEngine>(configuration_, callbacks_)) {}

    ~CurlHttpSession() override {
        // The engine goes first: its last completions reach the queue, which
        // runs them before it goes.
        engine_.reset();
    }

    std::shared_ptr<HttpTask> startDataTask(HttpRequest request, HttpCompletion completion) override {
        // The atomic increment gives concurrent callers different identifiers, starting at 1.
        const auto identifier = ++lastIdentifier_;
        const std::string method = request.method;
        // The completion is passed as a copy, since it is still needed here when the engine
        // refuses the request. The method was copied above because the request has been moved away
        // by then.
        if (!engine_->add(identifier, std::move(request), completion)) {
            log(LogLevel::warning, "HTTP " + method + " not sent: the session was invalidated");
            callbacks_->async(
                [completion = std::move(completion)] { completion(HttpError(HttpErrorCode::cancelled)); });
        }
        return std::make_shared<CurlTask>(engine_, identifier);
    }

    void invalidateAndCancel() override { engine_->invalidate(); }
    const HttpSessionConfiguration& configuration() const override { return configuration_; }
    Executor& callbackQueue() override { return *callbacks_; }

private:
    const HttpSessionConfiguration configuration_;
    // Declared before engine_, whose construction uses it.
    const std::shared_ptr<DispatchQueue> callbacks_;
    std::shared_ptr<CurlEngine> engine_;
    std::atomic<std::uint64_t> lastIdentifier_{0};
};

}  // namespace

std::shared_ptr<HttpSession> makeCurlHttpSession(HttpSessionConfiguration configuration) {
    return std::make_shared<CurlHttpSession>(std::move(configuration));
}

}  // namespace sayloom::platform
