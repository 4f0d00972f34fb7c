#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sayloom::platform {

/// A point in time as seconds since 2001-01-01 00:00:00 UTC, the epoch that
/// stored dates use, with fractions.
struct Date {
    /// Seconds between 1970-01-01 and 2001-01-01.
    static constexpr double referenceOffset = 978307200.0;

    double sinceReferenceDate = 0;

    static Date now();
    static Date fromUnix(double secondsSince1970) { return Date{secondsSince1970 - referenceOffset}; }
    static Date fromSystemClock(std::chrono::system_clock::time_point t);
    double timeIntervalSince1970() const { return sinceReferenceDate + referenceOffset; }
    /// The clock's nearest time point; a date beyond the clock's range (about
    /// 1678 to 2262) gives the clock's first or last point, NaN the reference date.
    std::chrono::system_clock::time_point systemTime() const;

    Date adding(double seconds) const { return Date{sinceReferenceDate + seconds}; }

    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;
};

enum class FractionalSeconds { forbidden, required, optional };

/// Whether `formatISO8601` writes the date as it is: from 0000-01-01T00:00:00Z up
/// to, not including, 10000-01-01T00:00:00Z, the years that fit the four digits
/// `parseISO8601` reads. False for NaN and the infinities. Readers of stored
/// dates refuse the others, so that nothing they accept is written back in a
/// form they refuse.
bool isInISO8601Range(Date date);

/// ISO-8601 internet date-time: "2024-05-01T12:30:00Z", "2024-05-01T14:30:00.250+02:00".
/// A time-zone designator ("Z" or an offset) is required.
std::optional<Date> parseISO8601(std::string_view text, FractionalSeconds fraction = FractionalSeconds::optional);

/// UTC with a trailing "Z"; the fraction is dropped unless `milliseconds` is set.
/// Defined for every double, and always readable by `parseISO8601`: a date
/// before the range of `isInISO8601Range` (and minus infinity) writes as
/// "0000-01-01T00:00:00Z", one after it (and plus infinity) as
/// "9999-12-31T23:59:59Z" (".999" with milliseconds), and NaN as the reference
/// date "2001-01-01T00:00:00Z".
std::string formatISO8601(Date date, bool milliseconds = false);

/// Local time in the given pattern pieces, for log lines and file names:
/// "yyyy-MM-dd HH:mm:ss.SSS". Defined for every double: the date is held to the
/// range and NaN taken as `formatISO8601` does before it is converted.
std::string formatLocalTimestamp(Date date);

/// The length of `formatLocalTimestamp`'s text.
inline constexpr std::size_t localTimestampLength = 23;

/// `formatLocalTimestamp`'s text for a time in years 0 to 9999, written into
/// `out` (`localTimestampLength` characters, no NUL), with the offset of
/// local time from UTC given (`tm_gmtoff` of a `localtime_r` made earlier):
/// it takes no lock, allocates nothing and reads no time-zone file, so a
/// signal handler may call it.
void writeLocalTimestamp(char* out, std::int64_t unixSeconds, int milliseconds, long utcOffsetSeconds);

}  // namespace sayloom::platform
