#pragma once

#include <memory>

#include "Net/HttpSession.hpp"

namespace sayloom::platform {

/// The libcurl engine behind `HttpSession`. Private to this folder.
std::shared_ptr<HttpSession> makeCurlHttpSession(HttpSessionConfiguration configuration);

}  // namespace sayloom::platform
