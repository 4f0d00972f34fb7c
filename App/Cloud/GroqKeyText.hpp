#pragma once

#include <string>
#include <string_view>

namespace sayloom {

/// The first 4 characters of an API key (user-perceived characters): all of a
/// key that may be shown or stored.
std::string apiKeyPrefix(std::string_view key);

/// The key as log lines show it: its first 4 characters followed by "****".
std::string maskedKey(std::string_view key);

}  // namespace sayloom
