#include "Base/Date.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "Base/PackedBytes.hpp"

namespace sayloom::platform {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// `value` in `width` decimal digits, zero-padded.
void writeDigits(char* out, long long value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
}

// "YYYY-MM-DD<separator>HH:MM:SS" (19 characters) of `seconds` since 1970 as
// they stand, by arithmetic alone: no lock, no zone, no allocation, so that a
// signal handler may use it too.
void writeDateAndTime(char* out, long long seconds, char separator) {
    const long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    const long long rest = seconds - days * 86400;
    long long y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    writeDigits(out, y, 4);
    out[4] = '-';
    writeDigits(out + 5, m, 2);
    out[7] = '-';
    writeDigits(out + 8, d, 2);
    out[10] = separator;
    writeDigits(out + 11, rest / 3600, 2);
    out[13] = ':';
    writeDigits(out + 14, rest / 60 % 60, 2);
    out[16] = ':';
    writeDigits(out + 17, rest % 60, 2);
}

bool isLeap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(long long y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, int n, int& out) {
    if (pos + static_cast<std::size_t>(n) > s.size()) return false;
    out = 0;
    for (int i = 0; i < n; ++i) {
        char c = s[pos + static_cast<std::size_t>(i)];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    pos += static_cast<std::size_t>(n);
    return true;
}

// `c` in byte `at` of a word: that byte must be that character.
constexpr std::uint64_t separator(unsigned at, char c) {
    return std::uint64_t{static_cast<unsigned char>(c)} << (8 * at);
}

// 0xFF in each byte where `separators` has a character (never a zero byte).
constexpr std::uint64_t separatorMask(std::uint64_t separators) {
    return (packed::within(separators, 1, 0x7F) >> 7) * 0xFF;
}

// Eight characters with the characters of `separators` read as zeros, any
// other character in their places added to `fault`: the word is then checked
// for digits only.
constexpr std::uint64_t asDigits(std::uint64_t word, std::uint64_t separators, std::uint64_t& fault) {
    const std::uint64_t mask = separatorMask(separators);
    fault |= (word & mask) ^ separators;
    return (word & ~mask) | (packed::eachByte('0') & mask);
}

// The number of two digits at byte `at` of a word of digit values: each byte
// of `pairs(values)` holds ten times its digit plus the next (at most 99, so no
// carry reaches the next byte).
constexpr std::uint64_t pairs(std::uint64_t values) { return values * 10 + (values >> 8); }
int pairAt(std::uint64_t pairs, unsigned at) { return static_cast<int>(pairs >> (8 * at) & 0xFF); }

// The four-digit years in seconds since 1970: 0000-01-01T00:00:00Z, the last
// whole second of 9999 and 10000-01-01T00:00:00Z.
constexpr long long firstWritableSecond = -62167219200;
constexpr long long lastWritableSecond = 253402300799;
constexpr double endOfWritableSeconds = 253402300800.0;

// A date the formatters can convert to integers without overflow: NaN as the
// reference date, everything else held to the four-digit years.
double writableUnixSeconds(Date date) {
    double unixSeconds = date.timeIntervalSince1970();
    if (std::isnan(unixSeconds)) return Date::referenceOffset;
    return std::clamp(unixSeconds, static_cast<double>(firstWritableSecond), endOfWritableSeconds);
}

}  // namespace

bool isInISO8601Range(Date date) {
    double unixSeconds = date.timeIntervalSince1970();
    return unixSeconds >= static_cast<double>(firstWritableSecond) && unixSeconds < endOfWritableSeconds;
}

Date Date::now() { return fromSystemClock(std::chrono::system_clock::now()); }

Date Date::fromSystemClock(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return fromUnix(static_cast<double>(ns) / 1e9);
}

std::chrono::system_clock::time_point Date::systemTime() const {
    using Clock = std::chrono::system_clock;
    double ns = (std::isnan(sinceReferenceDate) ? referenceOffset : timeIntervalSince1970()) * 1e9;
    // 2^63, exactly: a nanosecond count at or past it does not fit the clock.
    constexpr double limit = 9223372036854775808.0;
    if (ns >= limit) return Clock::time_point::max();
    if (ns < -limit) return Clock::time_point::min();
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(std::llround(ns))));
}

std::optional<Date> parseISO8601(std::string_view s, FractionalSeconds fraction) {
    // "YYYY-MM-DDTHH:MM:SS", every character fixed: three words of eight
    // (the last overlaps the second), each separator checked in its place.
    if (s.size() < 19) return std::nullopt;
    const std::uint64_t w0 = packed::load(s.data()), w1 = packed::load(s.data() + 8), w2 = packed::load(s.data() + 11);
    constexpr std::uint64_t s0 = separator(4, '-') | separator(7, '-'), s1 = separator(2, 'T') | separator(5, ':'),
                            s2 = separator(2, ':') | separator(5, ':');
    std::uint64_t fault = 0;
    const std::uint64_t d0 = asDigits(w0, s0, fault), d1 = asDigits(w1, s1, fault), d2 = asDigits(w2, s2, fault);
    // A byte past ASCII is a fault of its own, whatever the sums make of it.
    fault |= ((d0 | d1) | d2) & packed::eachByte(0x80);
    fault |= (packed::within(d0, '0', '9') & packed::within(d1, '0', '9') & packed::within(d2, '0', '9')) ^
             packed::eachByte(0x80);
    if (fault != 0) return std::nullopt;
    const std::uint64_t zeros = packed::eachByte('0');
    const std::uint64_t c0 = pairs(d0 - zeros), c1 = pairs(d1 - zeros), c2 = pairs(d2 - zeros);
    const int year = pairAt(c0, 0) * 100 + pairAt(c0, 2), month = pairAt(c0, 5), day = pairAt(c1, 0);
    const int hour = pairAt(c1, 3), minute = pairAt(c1, 6), second = pairAt(c2, 6);
    std::size_t pos = 19;
    if (month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month)) || hour > 23 || minute > 59 ||
        second > 60)
        return std::nullopt;

    double frac = 0;
    bool hasFraction = false;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        double scale = 0.1;
        std::size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            frac += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
        hasFraction = true;
    }
    if (fraction == FractionalSeconds::required && !hasFraction) return std::nullopt;
    if (fraction == FractionalSeconds::forbidden && hasFraction) return std::nullopt;

    int offsetSeconds = 0;
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == 'Z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh, om = 0;
        if (!digits(s, pos, 2, oh)) return std::nullopt;
        if (pos < s.size()) {
            if (s[pos] == ':') ++pos;
            if (!digits(s, pos, 2, om)) return std::nullopt;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        offsetSeconds = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    long long days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    double unixSeconds = static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds) + frac;
    return Date::fromUnix(unixSeconds);
}

std::string formatISO8601(Date date, bool milliseconds) {
    double unixSeconds = writableUnixSeconds(date);
    long long whole;
    int millis = 0;
    if (milliseconds) {
        long long totalMillis = static_cast<long long>(std::floor(unixSeconds * 1000.0 + 1e-7));
        whole = totalMillis >= 0 ? totalMillis / 1000 : -((-totalMillis + 999) / 1000);
        millis = static_cast<int>(totalMillis - whole * 1000);
    } else {
        whole = static_cast<long long>(std::floor(unixSeconds));
    }
    if (whole > lastWritableSecond) {  // the end of the range, or past it
        whole = lastWritableSecond;
        millis = 999;
    }
    // Written by hand: stored files hold thousands of dates and are rewritten
    // often. Every field has a fixed width; the year is held to four digits above.
    char text[24];
    writeDateAndTime(text, whole, 'T');
    std::size_t length = 19;
    if (milliseconds) {
        text[19] = '.';
        writeDigits(text + 20, millis, 3);
        length = 23;
    }
    text[length++] = 'Z';
    return std::string(text, length);
}

std::string formatLocalTimestamp(Date date) {
    double unixSeconds = std::min(writableUnixSeconds(date), static_cast<double>(lastWritableSecond) + 0.999);
    auto whole = static_cast<std::time_t>(std::floor(unixSeconds));
    int millis = static_cast<int>((unixSeconds - std::floor(unixSeconds)) * 1000.0);
    std::tm tm{};
    if (!localtime_r(&whole, &tm)) gmtime_r(&whole, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buf;
}

void writeLocalTimestamp(char* out, std::int64_t unixSeconds, int milliseconds, long utcOffsetSeconds) {
    writeDateAndTime(out, static_cast<long long>(unixSeconds) + utcOffsetSeconds, ' ');
    out[19] = '.';
    writeDigits(out + 20, milliseconds, 3);
}

}  // namespace sayloom::platform
