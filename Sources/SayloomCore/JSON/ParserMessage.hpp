#pragma once

#include <string>
#include <string_view>

namespace sayloom::json_text {

/// The JSON parser's account of bytes that are not JSON, without the bytes it
/// quotes ("; last read: '…'", or the number of "number overflow parsing
/// '…'"): those are a piece of the input, and an input may hold a token or a
/// key. What the parser says around them ("invalid literal", "; expected end
/// of input") is its own fixed wording and stays. Pure; never throws but for
/// allocation.
std::string withoutQuotedInput(std::string_view parserMessage);

}  // namespace sayloom::json_text
