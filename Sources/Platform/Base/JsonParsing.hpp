#pragma once

#include <cstddef>
#include <string_view>

#include "Base/JsonWriter.hpp"

namespace sayloom::platform {

/// The deepest nesting of arrays and objects that any JSON the system reads
/// may have (files, IPC lines, replies of the network services). Copying,
/// comparing and writing a tree recurse once per level, so a deeper document
/// would exhaust the stack; nothing the system writes comes near it.
inline constexpr std::size_t maxJsonNestingDepth = 512;

/// `Json::parse`, refusing a document nested deeper than
/// `maxJsonNestingDepth` as it reads (nothing deeper is built): throws what
/// `Json::parse` throws, and `Json::parse_error` (id 101, at the byte where
/// the limit was passed) for a document too deep.
Json parseJson(std::string_view bytes);

/// The same without exceptions: a discarded value (`is_discarded()`) for text
/// that is not JSON or is nested too deep.
Json parseJsonOrDiscarded(std::string_view bytes);

/// The fixed part of the error text of a document nested too deep.
inline constexpr std::string_view jsonTooDeepMessage = "nested deeper than 512 levels";

}  // namespace sayloom::platform
