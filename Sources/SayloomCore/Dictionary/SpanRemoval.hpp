#pragma once

#include <vector>

#include <unicode/unistr.h>

#include "Base/RegularExpression.hpp"

namespace sayloom {

/// `text` without every character that any of `spans` covers. The spans are
/// UTF-16 offsets [start, end) inside the text, in any order; they may overlap,
/// touch or be empty. The result is built in one pass over the text, so its
/// cost grows with the text's length and the number of spans, never with their
/// product. Pure; callable from any thread.
icu::UnicodeString removingSpans(const icu::UnicodeString& text, std::vector<platform::RegularExpression::Range> spans);

}  // namespace sayloom
