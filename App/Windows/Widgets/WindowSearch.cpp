/*
 * Two text helpers that follow ICU's default locale and keep no state between calls. The search
 * brings text and query into one common form and looks for a plain substring. The relative time
 * picks the largest unit that fits the distance between two dates and lets ICU word it.
 */
#include "Windows/Widgets/WindowSearch.hpp"

#include <cmath>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/uchar.h>

#include "Base/Unicode.hpp"

namespace sayloom {

namespace {

// The text as the user's language compares letters: composed, lower-cased by
// the locale's rules (the Turkish dotted and dotless i), then case folded so
// that "ß" meets "SS". Accents stay.
icu::UnicodeString searchForm(std::string_view text) {
    icu::UnicodeString form = platform::unicode::toUTF16(platform::unicode::nfc(text));
    const icu::Locale& locale = icu::Locale::getDefault();
    const std::string_view language = locale.getLanguage();
    form.toLower(locale);
    // Under Turkish or Azeri rules "I" becomes "ı" and "İ" becomes "i", so the query "i" does not
    // find "I". The option keeps the folding in line with the lower-casing above.
    form.foldCase(language == "tr" || language == "az" ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
    return form;
}

}  // namespace

bool localizedCaseInsensitiveContains(std::string_view text, std::string_view query) {
    // An empty query matches every text, so a list filtered by it stays whole.
    if (query.empty()) return true;
    // Both sides need the same form: "Straße" and "STRASSE" each become "strasse".
    return searchForm(text).indexOf(searchForm(query)) >= 0;
}

std::string shortRelativeTimeText(platform::Date date, platform::Date now) {
    const double seconds = date.sinceReferenceDate - now.sinceReferenceDate;
    const double magnitude = std::fabs(seconds);
    struct Step {
        double size;
        UDateRelativeUnit unit;
    };
    // Ordered from largest to smallest, because the loop stops at the first unit that fits. Months
    // and years have nominal lengths: 360 days give 12 months, not a year.
    static constexpr Step steps[] = {
        {365.0 * 86400, UDAT_RELATIVE_YEARS}, {30.0 * 86400, UDAT_RELATIVE_MONTHS}, {7.0 * 86400, UDAT_RELATIVE_WEEKS},
        {86400, UDAT_RELATIVE_DAYS},          {3600, UDAT_RELATIVE_HOURS},          {60, UDAT_RELATIVE_MINUTES},
    };
    double amount = std::floor(magnitude);
    UDateRelativeUnit unit = UDAT_RELATIVE_SECONDS;
    for (const auto& step : steps) {
        if (magnitude >= step.size) {
            // Rounds down, so 90 minutes (5400 s) give 1 hour.
            amount = std::floor(magnitude / step.size);
            unit = step.unit;
            break;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icu::Locale::getDefault(), nullptr, UDAT_STYLE_SHORT,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    // If ICU cannot build the formatter or the text, the absolute date is shown instead.
    if (U_FAILURE(status)) return platform::formatISO8601(date);
    icu::UnicodeString out;
    // The sign travels as the direction, the amount staying positive; equal dates count as
    // upcoming.
    formatter.format(amount, seconds < 0 ? UDAT_DIRECTION_LAST : UDAT_DIRECTION_NEXT, unit, out, status);
    if (U_FAILURE(status)) return platform::formatISO8601(date);
    return platform::unicode::toUTF8(out);
}

}  // namespace sayloom
