#pragma once

#include <string>
#include <string_view>

#include "Base/Date.hpp"

namespace sayloom {

/// Whether `query` occurs in `text` as the user's language compares letters:
/// letter case does not count, accents do ("cafe" does not find "café"), and
/// the query is plain text (no character has a special meaning). An empty
/// query occurs in every text. Uses the process's default locale's case
/// rules. Any thread.
bool localizedCaseInsensitiveContains(std::string_view text, std::string_view query);

/// `date` relative to `now` in the short style of the default locale
/// ("5 min. ago", "in 2 hr."), in the largest unit that fits (seconds to
/// years). Never fails: an ICU error gives the ISO 8601 form of `date`.
std::string shortRelativeTimeText(platform::Date date, platform::Date now);

}  // namespace sayloom
