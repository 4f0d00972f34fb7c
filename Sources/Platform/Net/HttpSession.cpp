#include "Net/HttpSession.hpp"

#include "Net/Curl/CurlHttpSession.hpp"

namespace sayloom::platform {

std::shared_ptr<HttpSession> HttpSession::make(HttpSessionConfiguration configuration) {
    return makeCurlHttpSession(std::move(configuration));
}

std::shared_ptr<HttpSession> HttpSession::shared() {
    // Never destroyed: a queue's task that outlives `main` may still ask for it.
    static const auto* session = new std::shared_ptr<HttpSession>(make(HttpSessionConfiguration{}));
    return *session;
}

}  // namespace sayloom::platform
