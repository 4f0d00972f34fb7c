#include "Net/Curl/CurlHttpSession.hpp"

#include <atomic>

namespace sayloom::platform {

namespace {

// A first stand-in so that callers can build against the interface; the engine follows.
class PendingTask : public HttpTask {
public:
    explicit PendingTask(std::uint64_t identifier) : identifier_(identifier) {}
    void cancel() override {}
    std::uint64_t identifier() const override { return identifier_; }

private:
    std::uint64_t identifier_;
};

class CurlHttpSession : public HttpSession {
public:
    explicit CurlHttpSession(HttpSessionConfiguration configuration)
        : configuration_(std::move(configuration)), queue_("sayloom.http.callbacks") {}

    std::shared_ptr<HttpTask> startDataTask(HttpRequest, HttpCompletion completion) override {
        queue_.async([completion = std::move(completion)] { completion(HttpError(HttpErrorCode::unknown)); });
        return std::make_shared<PendingTask>(++next_);
    }
    void invalidateAndCancel() override {}
    const HttpSessionConfiguration& configuration() const override { return configuration_; }
    Executor& callbackQueue() override { return queue_; }

private:
    HttpSessionConfiguration configuration_;
    DispatchQueue queue_;
    std::atomic<std::uint64_t> next_{0};
};

}  // namespace

std::shared_ptr<HttpSession> makeCurlHttpSession(HttpSessionConfiguration configuration) {
    return std::make_shared<CurlHttpSession>(std::move(configuration));
}

}  // namespace sayloom::platform
