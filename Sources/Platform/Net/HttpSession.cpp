#include "Net/HttpSession.hpp"

#include "Net/Curl/CurlHttpSession.hpp"

namespace sayloom::platform {

std::shared_ptr<HttpSession> HttpSession::make(HttpSessionConfiguration configuration) {
    return makeCurlHttpSession(std::move(configuration));
}

std::shared_ptr<HttpSession> HttpSession::shared() {
    static const std::shared_ptr<HttpSession> session = make(HttpSessionConfiguration{});
    return session;
}

}  // namespace sayloom::platform
