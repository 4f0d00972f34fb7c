/*
 * Checks the small value types and text helpers: Uuid, Date with its ISO 8601 and local forms,
 * Unicode trimming, counting and case mapping, the JSON writer, control character escapes and
 * Base64. Most tests run tables of input and expected output. Where a routine may look at several
 * bytes at once, the special bytes are moved through texts of many lengths so that they meet each
 * alignment. Date counts seconds from the start of 2001, while fromUnix and timeIntervalSince1970
 * convert from and to the Unix epoch.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "Base/Base64.hpp"
#include "Base/ControlCharacters.hpp"
#include "Base/Date.hpp"
#include "Base/JsonWriter.hpp"
#include "Base/Unicode.hpp"
#include "Base/Uuid.hpp"

using namespace sayloom::platform;

TEST(Uuid, RandomIdsAreVersionFourUpperCaseAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto text = Uuid::random().string();
        ASSERT_EQ(text.size(), 36u);
        // Groups of 8 and 4 digits with their dashes come first, so the third group begins at 8 +
        // 1 + 4 + 1 = 14, and its first digit is the version.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(text.find_first_of("89AB", 19), std::string::npos);
        EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
        seen.insert(text);
    }
    // The set drops duplicates, so a repeated id would make it smaller than the number drawn.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, ParsesEitherCaseAndRejectsMalformedText) {
    auto lower = Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->string(), "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    // Equality compares the ids and not their spelling.
    EXPECT_EQ(lower, Uuid::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301"));
    // Two of these are one digit short or long. The one with a moved dash, the one ending in "g"
    // and the one in braces have the right 36 characters, so a check of the length alone would let
    // them through.
    for (const char* bad : {"", "3f2504e0-4f89-41d3-9a0c-0305e82c330", "3f2504e0-4f89-41d3-9a0c-0305e82c33011",
                            "3f2504e04f89-41d3-9a0c-0305e82c3301-", "3f2504e0-4f89-41d3-9a0c-0305e82c330g",
                            "{3f2504e0-4f89-41d3-9a0c-0305e82c33}"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

TEST(Uuid, EveryDigitAndDashIsChecked) {
    const std::string good = "0123abcd-EF45-4a6B-8c9D-aBcDeF012345";
    ASSERT_TRUE(Uuid::parse(good));
    // The case of the input is not kept: mixed digits come out in upper case.
    EXPECT_EQ(Uuid::parse(good)->string(), "0123ABCD-EF45-4A6B-8C9D-ABCDEF012345");
    for (std::size_t i = 0; i < good.size(); ++i) {
        bool dash = good[i] == '-';
        // The neighbours of each range of digits, and bytes that a digit or a
        // letter would become with one bit more or less.
        for (char c :
             {'g', 'G', '/', ':', '@', '`', ' ', '-', '0', '\xc3', '\0', '\x10', '\x19', '\x7f', '\xb0', '\xe1'}) {
            if ((c == '-') == dash) continue;
            auto text = good;
            text[i] = c;
            EXPECT_FALSE(Uuid::parse(text)) << text;
        }
    }
}

TEST(Date, ParsesInternetDateTimes) {
    // An empty since1970 marks a text that must be refused. The rows with a zone name the same
    // moment as the UTC ones: 01:59:59 at +02:00 is 23:59:59 the day before, and 18:29:59 at -0530
    // is 23:59:59 the same day. The offset is read with or without its colon.
    struct Case {
        const char* text;
        FractionalSeconds fraction;
        std::optional<double> since1970;
    } cases[] = {
        {"1970-01-01T00:00:00Z", FractionalSeconds::optional, 0},
        {"2024-02-29T23:59:59Z", FractionalSeconds::forbidden, 1709251199},
        {"2024-02-29T23:59:59.5Z", FractionalSeconds::forbidden, std::nullopt},
        {"2024-02-29T23:59:59Z", FractionalSeconds::required, std::nullopt},
        {"2024-02-29T23:59:59.125Z", FractionalSeconds::required, 1709251199.125},
        {"2024-03-01T01:59:59+02:00", FractionalSeconds::optional, 1709251199},
        {"2024-02-29T18:29:59-0530", FractionalSeconds::optional, 1709251199},
        {"2023-02-29T00:00:00Z", FractionalSeconds::optional, std::nullopt},  // no such day
        {"2024-01-01T00:00:00", FractionalSeconds::optional, std::nullopt},   // no zone
        {"2024-01-01", FractionalSeconds::optional, std::nullopt},
        {"2024-01-01T24:00:00Z", FractionalSeconds::optional, std::nullopt},
        {"2024-01-01T00:00:00Zjunk", FractionalSeconds::optional, std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = parseISO8601(c.text, c.fraction);
        // Both must hold a value or both be empty. This stops the test otherwise, so the expected
        // value can be read below whenever d is set.
        ASSERT_EQ(d.has_value(), c.since1970.has_value()) << c.text;
        if (d) {
            EXPECT_DOUBLE_EQ(d->timeIntervalSince1970(), *c.since1970) << c.text;
        }
    }
}

TEST(Date, EveryDigitAndSeparatorOfTheDateAndTimeIsChecked) {
    const std::string good = "2024-02-29T23:59:59Z";
    ASSERT_TRUE(parseISO8601(good));
    // The first 19 characters are the date and time; the zone after them is left alone.
    for (std::size_t i = 0; i < 19; ++i) {
        const bool digit = good[i] >= '0' && good[i] <= '9';
        // '/' and ':' are the neighbours of '0' and '9'. The bytes 0xB0, 0xB9 and 0xAD are '0',
        // '9' and '-' with the top bit set, and 0x10 and 0x19 are '0' and '9' without the 0x20
        // bit, which a careless bit test would accept.
        for (char c : {'/', ':', '-', 'T', ' ', '\0', '\x10', '\x19', '\xb0', '\xb9', '\xad'}) {
            if (c == good[i] || (!digit && c >= '0' && c <= '9')) continue;
            auto text = good;
            text[i] = c;
            EXPECT_FALSE(parseISO8601(text)) << i << ": " << text;
        }
        // A text cut off anywhere before the end of the seconds is refused, even at 10 characters,
        // where it is a complete date.
        EXPECT_FALSE(parseISO8601(good.substr(0, i))) << i;
    }
    // Digits where a separator stands, and the text read only as far as it is
    // given: the buffer goes on with a valid time.
    EXPECT_FALSE(parseISO8601("2024-02-29T23:59059Z"));
    // The view ends after 18 characters, inside the seconds, although a valid text continues in
    // memory.
    EXPECT_FALSE(parseISO8601(std::string_view("2024-02-29T23:59:59Z", 18)));
    EXPECT_EQ(parseISO8601("0000-01-01T00:00:00Z")->timeIntervalSince1970(), -62167219200);
    // Second 60 is accepted for a leap second and counts on into the next minute, here the first
    // moment of the year 10000.
    EXPECT_EQ(parseISO8601("9999-12-31T23:59:60Z")->timeIntervalSince1970(), 253402300800);
    EXPECT_FALSE(parseISO8601("9999-99-99T99:99:99Z"));
}

TEST(Date, FormatsUtcDroppingOrKeepingTheFraction) {
    EXPECT_EQ(formatISO8601(Date{0}), "2001-01-01T00:00:00Z");
    EXPECT_EQ(formatISO8601(Date{0.999}), "2001-01-01T00:00:00Z");
    // Fractions are dropped downwards in time, not towards zero: half a second before 2001 belongs
    // to the last second of 2000.
    EXPECT_EQ(formatISO8601(Date{-0.5}), "2000-12-31T23:59:59Z");
    // The second argument keeps the fraction, written as three digits.
    EXPECT_EQ(formatISO8601(Date::fromUnix(1709251199.125), true), "2024-02-29T23:59:59.125Z");
    EXPECT_EQ(formatISO8601(Date::fromUnix(0)), "1970-01-01T00:00:00Z");
}

TEST(Date, FormatsEveryDoubleAsADateThatReadsBack) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Seconds since 2001 of 0000-01-01T00:00:00Z and of 10000-01-01T00:00:00Z.
    const double first = -63145526400, end = 252423993600;
    // Times outside the years 0 to 9999 are held at the nearest end, since the format has four
    // digits for the year. A NaN reads as Date{0}, the start of 2001. A quarter of a second before
    // the end is still inside, and shows as 59.750.
    struct Case {
        double since2001;
        const char* seconds;
        const char* milliseconds;
    } cases[] = {
        {nan, "2001-01-01T00:00:00Z", "2001-01-01T00:00:00.000Z"},
        {inf, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999Z"},
        {-inf, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z"},
        {1e300, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999Z"},
        {-1e300, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z"},
        {1e20, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999Z"},
        {1734300000000, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999Z"},
        {end, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999Z"},
        {end - 0.25, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.750Z"},
        {first, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z"},
        {first - 0.5, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z"},
        {first + 86400.5, "0000-01-02T00:00:00Z", "0000-01-02T00:00:00.500Z"},
    };
    for (const auto& c : cases) {
        Date date{c.since2001};
        EXPECT_EQ(formatISO8601(date), c.seconds) << c.since2001;
        EXPECT_EQ(formatISO8601(date, true), c.milliseconds) << c.since2001;
        // Even a clamped date must give text that the parser takes.
        EXPECT_TRUE(parseISO8601(formatISO8601(date, true))) << c.since2001;
        // The range includes its first moment and excludes its end. A NaN fails both comparisons,
        // so it is expected to be outside.
        EXPECT_EQ(isInISO8601Range(date), c.since2001 >= first && c.since2001 < end) << c.since2001;
        EXPECT_FALSE(formatLocalTimestamp(date).empty());
    }
    using Clock = std::chrono::system_clock;
    // A double reaches far beyond the system clock, so the conversion stops at the clock's limits
    // instead of overflowing.
    EXPECT_EQ(Date{1e300}.systemTime(), Clock::time_point::max());
    EXPECT_EQ(Date{-inf}.systemTime(), Clock::time_point::min());
    EXPECT_EQ(Date{nan}.systemTime(), Date{0}.systemTime());
    // The system clock counts from 1970, so 1.5 Unix seconds are 1500 milliseconds on it.
    EXPECT_EQ(Date::fromUnix(1.5).systemTime(), Clock::time_point(std::chrono::milliseconds(1500)));
}

// The signal handler's timestamp, with the offset that the zone has at that
// moment, reads as the log's own: across a day's, a month's and a year's end
// either way of UTC, a leap day and a century that is no leap year.
TEST(Date, TheSignalSafeTimestampReadsAsTheLogsOwn) {
    const char* saved = std::getenv("TZ");
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // run. An empty optional remembers that the variable was not set.
    const std::optional<std::string> zoneBefore = saved ? std::optional<std::string>(saved) : std::nullopt;
    const double times[] = {
        0,               // 1970-01-01 00:00:00 UTC: 1969 west of it
        951868799.875,   // 2000-02-29 23:59:59.875 UTC
        1709251199.5,    // 2024-02-29 23:59:59.500 UTC
        1735689599.25,   // 2024-12-31 23:59:59.250 UTC
        4107542400.125,  // 2100-03-01 00:00:00.125 UTC
        1718031599.75,   // 2024-06-10 14:59:59.750 UTC
    };
    // Offsets of a quarter and a half hour; no zone file needed.
    for (const char* zone : {"UTC0", "XST-5:45", "YST3:30"}) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        // The sign in TZ counts west of UTC: XST-5:45 is ahead of UTC and YST3:30 behind it. So
        // 2024-12-31 23:59:59 is already 2025-01-01 05:44:59 in the first, and 1970-01-01 00:00 is
        // still 1969-12-31 20:30 in the second.
        for (const double time : times) {
            const auto whole = static_cast<std::time_t>(std::floor(time));
            std::tm local{};
            // Supplies tm_gmtoff, the zone's offset at this moment, which the writer below takes
            // as an argument instead of looking it up.
            ASSERT_TRUE(::localtime_r(&whole, &local));
            char text[localTimestampLength];
            // Fractions that binary holds exactly: no rounding between the two.
            writeLocalTimestamp(text, whole, static_cast<int>((time - std::floor(time)) * 1000), local.tm_gmtoff);
            // The writer fills the whole array and adds no terminating zero, so the length has to
            // be given.
            EXPECT_EQ(std::string(text, sizeof text), formatLocalTimestamp(Date::fromUnix(time)))
                << zone << " " << time;
        }
    }
    // The zone belongs to the whole process, so later tests would see the last one set here.
    if (zoneBefore)
        ::setenv("TZ", zoneBefore->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(Unicode, TrimsExactlyTheNamedClasses) {
    using CS = unicode::CharacterSet;
    // Trimming stops at the first character outside the set: with newlines alone, the blank before
    // "a" stays although line ends stood in front of it. Blanks in the middle are kept too.
    struct Case {
        std::string text;
        CS set;
        std::string expected;
    } cases[] = {
        {" \t a b \t ", CS::whitespaces, "a b"},
        {"\n a \n", CS::whitespaces, "\n a \n"},
        {"\n\r\u0085\u2028 a\u2029", CS::newlines, " a"},
        {"\u00A0\u3000\u2003x\u202F\r\n", CS::whitespacesAndNewlines, "x"},
        {"\u200Bx\u200B", CS::whitespacesAndNewlines, "\u200Bx\u200B"},  // zero-width space is no blank
        {"   ", CS::whitespacesAndNewlines, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::trim(c.text, c.set), c.expected) << c.text;
}

TEST(Unicode, CountsUserPerceivedCharacters) {
    // The two counts differ on purpose. A family of three emoji is one character for the reader
    // but 3 * 2 units plus 2 joiners, 8 in all. Four regional indicators, also 8 units, pair up
    // into two flags.
    struct Case {
        std::string text;
        std::size_t graphemes;
        int utf16;
    } cases[] = {
        {"", 0, 0},
        {"abc", 3, 3},
        {"e\u0301", 1, 2},
        {"\U0001F44D\U0001F3FD", 1, 4},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1, 8},
        {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2, 8},  // two flags
        {"\u6771\u4EAC", 2, 2},
        {"\r\n", 1, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unicode::graphemeCount(c.text), c.graphemes) << c.text;
        EXPECT_EQ(unicode::toUTF16(c.text).length(), c.utf16) << c.text;
    }
}

TEST(Unicode, DefaultCaseMappingIgnoresTheLocale) {
    // Mapping can change the length: one sharp s becomes two letters.
    EXPECT_EQ(unicode::uppercased("stra\u00DFe i"), "STRASSE I");
    EXPECT_EQ(unicode::lowercased("I\u0130"), "ii\u0307");  // no Turkish dotless rules
    EXPECT_EQ(unicode::lowercased("\u03A3\u039F\u03A6\u0399\u0391"), "\u03C3\u03BF\u03C6\u03B9\u03B1");
    EXPECT_EQ(unicode::nfc("e\u0301"), "\u00E9");
    EXPECT_EQ(unicode::nfd("\u00E9"), "e\u0301");
    // The byte 0xFF does not occur in UTF-8; it is replaced, and the conversion does not fail.
    EXPECT_EQ(unicode::toUTF8(unicode::toUTF16("\xFF")), "\uFFFD");
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
    // The keys are given with "b" first but are written in sorted order, in both layouts.
    Json v = {{"b", {1, 2.5, true, nullptr}},
              {"a", "x/y \u00E9 \"q\" \\ \n\t\x01"},
              {"c", Json::object()},
              {"d", Json::array()}};
    // The pretty layout indents by two spaces, puts a space on both sides of the colon and keeps
    // empty objects and arrays on one line.
    EXPECT_EQ(writeJson(v),
              "{\n  \"a\" : \"x/y \u00E9 \\\"q\\\" \\\\ \\n\\t\\u0001\",\n  \"b\" : [\n    1,\n    2.5,\n    true,\n   "
              " null\n  ],\n"
              "  \"c\" : {},\n  \"d\" : []\n}");
    EXPECT_EQ(writeJson(v, {.pretty = false, .escapeSlashes = true}),
              "{\"a\":\"x\\/y \u00E9 \\\"q\\\" \\\\ \\n\\t\\u0001\",\"b\":[1,2.5,true,null],\"c\":{},\"d\":[]}");
    // A double with a whole value is written without a fraction, and negative zero loses its sign.
    EXPECT_EQ(writeJson(Json(15.0), {.pretty = false}), "15");
    EXPECT_EQ(writeJson(Json(0.1), {.pretty = false}), "0.1");
    EXPECT_EQ(writeJson(Json(-0.0), {.pretty = false}), "0");
}

TEST(JsonWriter, EscapesEachCharacterWhereverItStands) {
    // Every byte that needs escaping (and some that do not), at every place in
    // texts of every length up to a few words: the writer checks several bytes
    // at once. The tree library's writer escapes the same set the same way.
    const std::string specials[] = {"\"", "\\", "/", "\n", "\x01", "\x1f", " ", "\x7f", "\xc3\xa9", "~", "!"};
    for (const auto& special : specials) {
        for (std::size_t length = 1; length < 20; ++length) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string text(length, 'a');
                // One 'a' gives way to the special text, so a special of two bytes makes the text
                // one byte longer than length.
                text.replace(at, 1, special);
                auto expected = Json(text).dump();
                EXPECT_EQ(writeJson(Json(text), {.pretty = false}), expected) << text;
                std::string slashes;
                // The library's writer leaves slashes bare, so the expected text for escapeSlashes
                // is made from its output by putting a backslash before each.
                for (char c : expected) slashes += c == '/' ? std::string("\\/") : std::string(1, c);
                EXPECT_EQ(writeJson(Json(text), {.pretty = false, .escapeSlashes = true}), slashes) << text;
            }
        }
    }
}

TEST(JsonWriter, WritesIllFormedUTF8AsReplacementCharacters) {
    // A reader of JSON takes only UTF-8. Each sequence at every place in texts
    // around a word's length, since the writer looks at several bytes at once.
    const std::string fffd = "\uFFFD";
    struct Row {
        std::string bytes, written;
    };
    // A broken sequence gives one replacement for each part that cannot belong to a character.
    // After 0xED the byte 0xA0 is not allowed, so ED A0 80 becomes three, while a lone 0xC3 at a
    // cut becomes one.
    for (const auto& row : std::vector<Row>{
             {"\x9B", fffd},                                   // a lone continuation byte (CSI on an 8-bit terminal)
             {"\xC3", fffd},                                   // a sequence cut short
             {"\xC0\xAF", fffd + fffd},                        // an overlong "/"
             {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
             {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
             {"\xC3\xA9", "\xC3\xA9"},                         // well-formed, as it is
             {"\xF0\x9F\x8E\xA4", "\xF0\x9F\x8E\xA4"},
         }) {
        for (std::size_t length = 0; length < 12; ++length) {
            // Going up to length itself puts the bytes at the very end too, where a cut sequence
            // meets the end of the text and not an 'a'.
            for (std::size_t at = 0; at <= length; ++at) {
                std::string text(length, 'a'), expected(length, 'a');
                text.insert(at, row.bytes);
                expected.insert(at, row.written);
                EXPECT_EQ(writeJson(Json(text), {.pretty = false}), "\"" + expected + "\"") << text;
                // A row that comes out changed is an ill-formed one. With refuseIllFormedUTF8 it
                // must throw, and the text stands in an object's key here, so keys are checked as
                // well as values.
                if (row.written != row.bytes)
                    EXPECT_THROW(writeJson(Json{{text, 1}}, {.refuseIllFormedUTF8 = true}), JsonWriteError) << text;
            }
        }
    }
}

TEST(ControlCharacters, ShowEachAsAnEscapeWhereverItStands) {
    // The first form keeps a text on one line; the second, for text people
    // read in a terminal, keeps its line feeds and tabs.
    struct Row {
        std::string bytes, oneLine, terminal;
    };
    for (const auto& row : std::vector<Row>{
             {"\n", "\\n", "\n"},
             {"\t", "\\t", "\t"},
             {"\r", "\\r", "\\r"},
             {std::string(1, '\0'), "\\x00", "\\x00"},
             {"\x1B", "\\x1B", "\\x1B"},
             {"\x7F", "\\x7F", "\\x7F"},
             {"\u0085", "\\u0085", "\\u0085"},
             {"\u009B", "\\u009B", "\\u009B"},
             {"\u2028", "\\u2028", "\u2028"},
             {"\u2029", "\\u2029", "\u2029"},
             {"\x9B", "\\x9B", "\\x9B"},  // not UTF-8: CSI to an 8-bit terminal
             {"\xE2\x80", "\\xE2\\x80", "\\xE2\\x80"},
             {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
             {"\u00A0", "\u00A0", "\u00A0"},
             {"~", "~", "~"},
         }) {
        for (std::size_t length = 0; length < 20; ++length) {
            for (std::size_t at = 0; at <= length; ++at) {
                std::string text(length, 'a');
                text.insert(at, row.bytes);
                // Builds the wanted result from the same run of 'a', so the neighbours of the
                // inserted bytes must come through unchanged.
                auto expected = [&](const std::string& shown) {
                    std::string out(length, 'a');
                    return out.insert(at, shown);
                };
                EXPECT_EQ(escapingControlCharacters(text), expected(row.oneLine)) << text;
                EXPECT_EQ(escapingTerminalControls(text), expected(row.terminal)) << text;
                // Declared outside the call because the returned view may point into it; it has to
                // live as long as shown is used.
                std::string storage;
                const auto shown = showingTerminalControls(text, storage);
                EXPECT_EQ(shown, expected(row.terminal)) << text;
                // A text that needs nothing is the text itself, never a copy.
                if (row.terminal == row.bytes) EXPECT_EQ(shown.data(), text.data());
            }
        }
    }
}

TEST(Base64, RoundTripsEveryLengthAndRejectsJunk) {
    std::string bytes;
    // Lengths 0 to 19 pass through the three remainders of a division by 3, and so through no, two
    // and one padding characters. The byte values go beyond ASCII, starting at 200.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
        bytes.push_back(static_cast<char>(i * 37 + 200));
    }
    // The first three bytes make "Zm9v"; the "b" left over fills two characters, and two padding
    // signs complete the group of four.
    EXPECT_EQ(base64Encode("foob"), "Zm9vYg==");
    // In order: a length that is no multiple of four, a character outside the alphabet, a single
    // digit whose 6 bits cannot make a byte, and padding before a digit.
    for (const char* bad : {"Zm9", "Zm9v!g==", "Z===", "Zm=v"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}
