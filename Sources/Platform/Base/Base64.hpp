#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sayloom::platform {

std::string base64Encode(std::string_view bytes);
/// Standard alphabet with padding; nothing for text that is not Base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace sayloom::platform
