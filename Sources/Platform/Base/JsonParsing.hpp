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

/// `parseJson` over every byte. `Json::parse` takes a NUL byte for the end of
/// the text and ignores what follows it, as `parseJson` keeps doing for the
/// files and lines it has always read so; text that must be read whole (a
/// secret typed by hand, say) stops being JSON at its first NUL byte: throws
/// `Json::parse_error` (id 101) at that byte, counted from 1 as the parser
/// counts, unless the parser found an error before it.
Json parseWholeJson(std::string_view bytes);

/// The fixed part of the error text of a document nested too deep.
inline constexpr std::string_view jsonTooDeepMessage = "nested deeper than 512 levels";

}  // namespace sayloom::platform
