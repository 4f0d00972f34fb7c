/*
 * Pins how the dictionary file is read and written: the bytes that come out, the texts of its
 * errors, and the odd forms that must stay readable. Text goes through decode to a document and
 * through encoded back to text, and the tests hold three other routes to the same results: the
 * tree parser, the tree encoder and the reading that returns just counts. Much of it is tables of
 * rows, with helpers that turn a thrown DecodingError into text so that outcomes can be compared.
 * The last test covers a separate subject, the choice of the config folder.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "Base/JsonParsing.hpp"
#include "CoreDirectories.hpp"
#include "Dictionary/DictionaryDocument.hpp"
#include "TempHome.hpp"

using namespace sayloom;

namespace {

// Every key of the format, provenance with and without its optional members,
// non-ASCII text, a "/" in a rule, dates with fractions and offsets, version 7
// and keys the format does not define.
const char* fixtureInput = R"({
  "version": 7,
  "comment": "not part of the format",
  "vocabulary": ["Kubernetes", "Zoë", "東京"],
  "replacements": [
    {
      "id": "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
      "match": "and/or",
      "replacement": "and / or",
      "preserveCase": true,
      "isEnabled": false,
      "note": "dropped on write",
      "provenance": {
        "source": "agent:claude",
        "reason": "Spoken \"slash\" — keep it",
        "addedAt": "2024-05-01T12:30:45.789Z",
        "approvedBy": "user"
      }
    },
    {
      "id": "A1B2C3D4-E5F6-4718-9A0B-C1D2E3F40516",
      "match": "café",
      "replacement": "Café ☕",
      "preserveCase": false,
      "isEnabled": true,
      "provenance": {"source": "manual", "addedAt": "2024-05-01T14:30:00+02:00"}
    },
    {
      "id": "00000000-0000-4000-8000-000000000000",
      "match": "teh",
      "replacement": "the",
      "preserveCase": true,
      "isEnabled": true
    }
  ],
  "pendingSuggestions": [
    {
      "id": "b7e2a1c0-1111-4222-8333-444455556666",
      "match": "jay son",
      "replacement": "JSON",
      "preserveCase": false,
      "source": "agent:codex",
      "reason": "tech term",
      "proposedAt": 0
    }
  ]
})";

// What the writer must make of fixtureInput: keys sorted, a space on both sides of each colon, two
// spaces of indent and no newline at the end. Ids come out in capitals, undefined members such as
// "note" are gone, and absent optional members are left out, not written as null. Dates are in UTC
// and whole seconds: 14:30 at +02:00 becomes 12:30Z, and the number 0 becomes the first second of
// 2001.
const char* fixtureOutput = R"({
  "pendingSuggestions" : [
    {
      "id" : "B7E2A1C0-1111-4222-8333-444455556666",
      "match" : "jay son",
      "preserveCase" : false,
      "proposedAt" : "2001-01-01T00:00:00Z",
      "reason" : "tech term",
      "replacement" : "JSON",
      "source" : "agent:codex"
    }
  ],
  "replacements" : [
    {
      "id" : "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
      "isEnabled" : false,
      "match" : "and/or",
      "preserveCase" : true,
      "provenance" : {
        "addedAt" : "2024-05-01T12:30:45Z",
        "approvedBy" : "user",
        "reason" : "Spoken \"slash\" — keep it",
        "source" : "agent:claude"
      },
      "replacement" : "and / or"
    },
    {
      "id" : "A1B2C3D4-E5F6-4718-9A0B-C1D2E3F40516",
      "isEnabled" : true,
      "match" : "café",
      "preserveCase" : false,
      "provenance" : {
        "addedAt" : "2024-05-01T12:30:00Z",
        "source" : "manual"
      },
      "replacement" : "Café ☕"
    },
    {
      "id" : "00000000-0000-4000-8000-000000000000",
      "isEnabled" : true,
      "match" : "teh",
      "preserveCase" : true,
      "replacement" : "the"
    }
  ],
  "version" : 7,
  "vocabulary" : [
    "Kubernetes",
    "Zoë",
    "東京"
  ]
})";

// Gives the error's text, or a marker that no row expects as an error. Only DecodingError is
// caught: an exception of another type leaves the helper and fails the test, so the type of the
// error is checked too.
std::string decodeError(const std::string& text) {
    try {
        DictionaryDocument::decode(text);
    } catch (const DecodingError& e) {
        return e.what();
    }
    return "<no error>";
}

// The result is dereferenced without a check, so pass only texts that are known to parse.
Date utc(const char* iso) { return *platform::parseISO8601(iso); }

}  // namespace

TEST(DictionaryDocument, ReadsAndWritesTheGoldenFileByteForByte) {
    auto document = DictionaryDocument::decode(fixtureInput);
    EXPECT_EQ(document.version, 7);
    // An assertion that ends the test, because the next lines index into the list and would read
    // past its end if a rule were missing.
    ASSERT_EQ(document.replacements.size(), 3u);
    // Reading keeps the fraction .789 in memory. It is lost in writing, as the end of this test
    // shows.
    EXPECT_EQ(document.replacements[0].provenance->addedAt, utc("2024-05-01T12:30:45.789Z"));
    EXPECT_FALSE(document.replacements[1].provenance->reason.has_value());
    EXPECT_FALSE(document.replacements[2].provenance.has_value());
    EXPECT_EQ(document.pendingSuggestions[0].proposedAt, Date{0});

    EXPECT_EQ(document.encoded(), fixtureOutput);
    // The tree form that other outputs use is written the same way.
    EXPECT_EQ(DictionaryDocument::makeJSONEncoder().encode(toJson(document)), fixtureOutput);
    // What was written reads back to the same document, dates cut to the second.
    auto again = DictionaryDocument::decode(document.encoded());
    // The second write must equal the first, so loading and saving an already normalised file does
    // not change it.
    EXPECT_EQ(again.encoded(), fixtureOutput);
    // The written date was cut, not rounded: 45.789 seconds came back as 45, where rounding would
    // have given 46.
    EXPECT_EQ(again.replacements[0].provenance->addedAt, utc("2024-05-01T12:30:45Z"));
}

TEST(DictionaryDocument, EmptyObjectReadsAsVersionOneAndGainsEveryKey) {
    auto document = DictionaryDocument::decode("{}");
    // The extra parentheses are needed: braces do not protect commas from the preprocessor, which
    // would otherwise split the initialiser into several macro arguments.
    EXPECT_EQ(document, (DictionaryDocument{1, {}, {}, {}}));
    // null stands for absent wherever absence is allowed
    EXPECT_EQ(DictionaryDocument::decode(R"({"version":null,"vocabulary":null})"), document);
    // The writer puts in all four top-level keys even when there is nothing to store, and an empty
    // list stays on one line as [] where a filled one is spread over several.
    EXPECT_EQ(
        document.encoded(),
        "{\n  \"pendingSuggestions\" : [],\n  \"replacements\" : [],\n  \"version\" : 1,\n  \"vocabulary\" : []\n}");
}

// A suggestion needs just "match" and "replacement"; id, preserveCase, source and proposedAt are
// filled in, and reason stays empty. Rules are stricter: the tables below refuse one without id,
// preserveCase or isEnabled.
TEST(DictionaryDocument, SuggestionWithOnlyItsTextsGetsDefaults) {
    // Taken before decoding, so that the default date can be checked without a fixed clock: it
    // must lie between this moment and the one after the reading.
    auto before = Date::now();
    auto first = DictionaryDocument::decode(R"({"pendingSuggestions":[{"match":"a","replacement":"b"}]})");
    // The same text is read a second time just to get a second generated id for the last check.
    auto second = DictionaryDocument::decode(R"({"pendingSuggestions":[{"match":"a","replacement":"b"}]})");
    const auto& s = first.pendingSuggestions.at(0);
    EXPECT_FALSE(s.preserveCase);
    EXPECT_EQ(s.source, "agent:unknown");
    EXPECT_FALSE(s.reason.has_value());
    EXPECT_GE(s.proposedAt, before);
    EXPECT_LE(s.proposedAt, Date::now());
    EXPECT_NE(s.id, second.pendingSuggestions.at(0).id);  // a fresh id at every read
}

// A text and a number lead to the same scale, seconds since the start of 2001, with negative
// numbers before it. An offset is subtracted to reach UTC: 23:00:00.250 at -01:00 on the last day
// of 2000 is 00:00:00.250 on the first day of 2001, hence 0.25.
TEST(DictionaryDocument, DatesReadInEveryAcceptedForm) {
    struct Case {
        Json value;
        double expected;  // seconds since 2001
    } cases[] = {
        {"2001-01-01T00:00:00Z", 0},
        {"2001-01-01T00:00:00.5Z", 0.5},
        {"2001-01-01T01:00:00+01:00", 0},
        {"2000-12-31T23:00:00.250-01:00", 0.25},
        {0, 0},
        {12.5, 12.5},
        {-86400, -86400},
    };
    JSONDecoder decoder;
    // The value is streamed as JSON, so a failing row shows whether it was a text or a number.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(decoder.decodeDate(c.value).sinceReferenceDate, c.expected) << c.value;
}

// One bad entry makes the whole file fail; it is not skipped to save the rest. In the last row the
// first suggestion is complete and the second lacks its replacement, and still nothing is
// returned.
TEST(DictionaryDocument, EveryUnreadableFileFailsWhole) {
    // Members without the surrounding braces, so that a row can open the object, add or leave out
    // a flag, and close it. The part added must begin with a comma.
    const std::string rule = R"("id":"00000000-0000-4000-8000-000000000000","match":"a","replacement":"b")";
    struct Case {
        std::string text;
        std::string expected;  // empty: any error will do, only that it fails
    } cases[] = {
        {"not json", ""},
        {"[]", ""},
        {R"({"version":"7"})", ""},
        {R"({"vocabulary":[1]})", ""},
        {R"({"replacements":[{)" + rule + R"(,"isEnabled":true}]})", ""},     // no preserveCase
        {R"({"replacements":[{)" + rule + R"(,"preserveCase":true}]})", ""},  // no isEnabled
        {R"({"replacements":[{"match":"a","replacement":"b","preserveCase":true,"isEnabled":true}]})", ""},
        {R"({"replacements":[{)" + rule + R"(,"preserveCase":"true","isEnabled":true}]})", ""},
        {R"({"replacements":[{"id":"nope","match":"a","replacement":"b","preserveCase":true,"isEnabled":true}]})", ""},
        {R"({"replacements":[{)" + rule + R"(,"preserveCase":true,"isEnabled":true,"provenance":{"source":"x"}}]})",
         ""},
        {R"({"replacements":[{"id":"00000000-0000-4000-8000-000000000000","match":5,"replacement":"b","preserveCase":true,"isEnabled":true}]})",
         ""},
        {R"({"pendingSuggestions":[{"match":"a","replacement":"b","proposedAt":"yesterday"}]})",
         "Invalid ISO-8601 date string: yesterday"},
        {R"({"pendingSuggestions":[{"match":"a","replacement":"b","proposedAt":"2024-05-01"}]})",
         "Invalid ISO-8601 date string: 2024-05-01"},
        {R"({"pendingSuggestions":[{"match":"a","replacement":"b","proposedAt":"12345"}]})",
         "Invalid ISO-8601 date string: 12345"},
        {R"({"pendingSuggestions":[{"match":"a","replacement":"b","proposedAt":true}]})",
         "Expected ISO-8601 string or numeric timestamp."},
        {R"({"pendingSuggestions":[{"match":"a","replacement":"b"}, {"match":"a"}]})", ""},
    };
    for (const auto& c : cases) {
        auto error = decodeError(c.text);
        // This check comes first and holds for all rows, as a row with an empty expectation has no
        // other check.
        EXPECT_NE(error, "<no error>") << c.text;
        if (!c.expected.empty()) {
            EXPECT_EQ(error, c.expected) << c.text;
        }
    }
}

// The tree parser's reading, which every file went through before simdjson
// did: the documents and error texts that `decode` must give.
DictionaryDocument treeDecode(const std::string& text) {
    JSONDecoder decoder;
    return dictionaryDocumentFromJson(decoder.parse(text), decoder);
}

// Twin of decodeError for the tree route. It uses the same marker for success, so both results can
// be held against one expected text.
std::string treeDecodeError(const std::string& text) {
    try {
        treeDecode(text);
    } catch (const DecodingError& e) {
        return e.what();
    }
    return "<no error>";
}

// Control and non-ASCII bytes as escapes, so that a failing row can be read.
std::string printable(const std::string& text) {
    std::string out;
    // The cut to 120 bytes comes before escaping, because some rows hold hundreds of thousands of
    // brackets. The loop variable must be unsigned: where char is signed, the byte E9 would be
    // negative, fail the range test for the wrong reason and print as ffffffe9.
    for (unsigned char c : text.substr(0, 120)) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            // An escape is four characters and a terminating NUL, so eight bytes are enough for
            // any byte value.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    // The dots depend on the length of the input, not of the output: a short text whose escapes
    // make it longer than 120 characters was still shown in full.
    return text.size() > 120 ? out + "..." : out;
}

// Each row must give the same text from both routes, whichever parser met the fault. The texts are
// compared in full, so an update of the JSON library that rewords its messages shows up here.
TEST(DictionaryDocument, MalformedFilesFailWithTheirFixedTexts) {
    // Stops in the middle of the library's message. A row goes on with the kind and number, such
    // as "parse_error.101]" for bad syntax or "out_of_range.406]" for a number that does not fit a
    // double.
    const std::string notJSON = "The given data was not valid JSON. [json.exception.";
    // Taken from the platform constant, so the expected text follows the limit's message if that
    // is changed.
    const std::string tooDeep(platform::jsonTooDeepMessage);
    const std::string rule = R"("id":"00000000-0000-4000-8000-000000000000","match":"a","replacement":"b")";
    // The rule is complete but its brace is left open, so that withProvenance can add one more
    // member. The "}]}" at the end there closes the rule, the list and the document, in that
    // order.
    const std::string fullRule = "{" + rule + R"(,"preserveCase":true,"isEnabled":true)";
    auto withProvenance = [&](const std::string& provenance) {
        return R"({"replacements":[)" + fullRule + R"(,"provenance":)" + provenance + "}]}";
    };
    // The date goes in as raw JSON, so the caller brings the quotes: proposedAt("true") yields a
    // boolean, and a date text must have its own quotation marks inside the argument.
    auto proposedAt = [](const std::string& date) {
        return R"({"pendingSuggestions":[{"match":"a","replacement":"b","proposedAt":)" + date + "}]}";
    };
    // Depth counts the outer object too. With 512 arrays inside it there are 513 levels and the
    // nesting limit answers; with 511 there are 512, the text parses, and the fault reported is
    // the wrong type of "version". The 500 open brackets stay under the limit and so fail for the
    // missing end, while 10000 fail for depth before the end is reached.
    struct Case {
        std::string text;
        // Columns count bytes and name the one that broke the rule. In the "caf" row the byte E9
        // at column 20 may start a sequence, so the quote after it, at column 21, is at fault. C0
        // can never start one and is refused at its own column, 17.
        std::string expected;
    } cases[] = {
        // Not JSON: the tree parser's own account, whichever parser refused it.
        {R"({"version":1,"replacements":[{)" + rule + R"(,"preserveCase":true)",
         notJSON + "parse_error.101] parse error at line 1, column 124: syntax error while parsing object - unexpected "
                   "end of input; expected '}'"},
        {"", notJSON +
                 "parse_error.101] parse error at line 1, column 1: syntax error while parsing value - unexpected "
                 "end of input; expected '[', '{', or a literal"},
        {R"({"version": nul})", notJSON + "parse_error.101] parse error at line 1, column 16: syntax error while "
                                          "parsing value - invalid literal; last read: '\"version\": nul}'"},
        {R"({"version":1,})", notJSON + "parse_error.101] parse error at line 1, column 14: syntax error while parsing "
                                        "object key - unexpected '}'; expected string literal"},
        {"{} x", notJSON + "parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
                           "invalid literal; last read: '{} x'; expected end of input"},
        {"{\"vocabulary\":[\"caf\xe9\"]}",
         notJSON + "parse_error.101] parse error at line 1, column 21: syntax error while parsing value - invalid "
                   "string: ill-formed UTF-8 byte; last read: '\"caf\xe9\"'"},
        {"{\"vocabulary\":[\"\xc0\xaf\"]}",
         notJSON + "parse_error.101] parse error at line 1, column 17: syntax error while parsing value - invalid "
                   "string: ill-formed UTF-8 byte; last read: '\"\xc0'"},
        {"{\"vocabulary\":[]}\xff",
         notJSON + "parse_error.101] parse error at line 1, column 18: syntax error while parsing value - invalid "
                   "literal; last read: '\"vocabulary\":[]}\xff'; expected end of input"},
        {R"({"vocabulary":["\ud800"]})",
         notJSON + "parse_error.101] parse error at line 1, column 23: syntax error while parsing value - invalid "
                   "string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
        {"{\"vocabulary\":[\"a\tb\"]}",
         notJSON + "parse_error.101] parse error at line 1, column 18: syntax error while parsing value - invalid "
                   "string: control character U+0009 (HT) must be escaped to \\u0009 or \\t; last read: '\"a<U+0009>'"},
        // Cut short, but first nested past the limit.
        {std::string(10000, '['), notJSON + "parse_error.101] parse error: " + tooDeep},
        {std::string(500, '['), notJSON + "parse_error.101] parse error at line 1, column 501: syntax error "
                                          "while parsing value - unexpected end of input; expected '[', '{', or a "
                                          "literal"},
        // Numbers past the range of a double: an error of the file, never an abort.
        {R"({"version":1e400})", notJSON + "out_of_range.406] number overflow parsing '1e400'"},
        {R"({"replacements":[],"x":-1e400})", notJSON + "out_of_range.406] number overflow parsing '-1e400'"},
        {proposedAt("1e400"), notJSON + "out_of_range.406] number overflow parsing '1e400'"},
        // Nesting past the one limit of every JSON reader of the system.
        {std::string(2000, '[') + std::string(2000, ']'), notJSON + "parse_error.101] parse error: " + tooDeep},
        {R"({"x":)" + std::string(512, '[') + std::string(512, ']') + R"(,"version":5})",
         notJSON + "parse_error.101] parse error: " + tooDeep},
        {R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"version":5})",
         notJSON + "parse_error.101] parse error: " + tooDeep},
        // JSON of the wrong shape.
        {R"({"x":)" + std::string(511, '[') + std::string(511, ']') + R"(,"version":"7"})",
         "Expected an integer for key \"version\"."},
        {"[]", "Expected an object for the dictionary document."},
        {R"({"version":7.5})", "Expected an integer for key \"version\"."},
        {R"({"version":99999999999999999999})", "Expected an integer for key \"version\"."},
        {R"({"vocabulary":"a"})", "Expected an array for key \"vocabulary\"."},
        {R"({"vocabulary":[1]})", "Expected a string for key \"vocabulary\"."},
        {R"({"replacements":{}})", "Expected an array for key \"replacements\"."},
        {R"({"replacements":[1]})", "Expected an object for a replacement."},
        {R"({"replacements":[{"match":"a","replacement":"b","preserveCase":true,"isEnabled":true}]})",
         "No value for key \"id\"."},
        {R"({"replacements":[{"id":null,"match":"a","replacement":"b","preserveCase":true,"isEnabled":true}]})",
         "Expected a value for key \"id\" but found null."},
        {R"({"replacements":[{"id":"nope","match":"a","replacement":"b","preserveCase":true,"isEnabled":true}]})",
         "Attempted to decode UUID from invalid UUID string for key \"id\"."},
        {R"({"replacements":[{"id":5,"match":"a","replacement":"b","preserveCase":true,"isEnabled":true}]})",
         "Expected a string for key \"id\"."},
        {R"({"replacements":[{)" + rule + R"(,"isEnabled":true}]})", "No value for key \"preserveCase\"."},
        {R"({"replacements":[{)" + rule + R"(,"preserveCase":"true","isEnabled":true}]})",
         "Expected a boolean for key \"preserveCase\"."},
        {R"({"replacements":[{)" + rule + R"(,"preserveCase":true}]})", "No value for key \"isEnabled\"."},
        {withProvenance("[]"), "Expected an object for provenance."},
        {withProvenance(R"({"source":"x"})"), "No value for key \"addedAt\"."},
        {withProvenance(R"({"addedAt":0})"), "No value for key \"source\"."},
        {withProvenance(R"({"source":"x","addedAt":0,"reason":1})"), "Expected a string for key \"reason\"."},
        {proposedAt(R"("yesterday")"), "Invalid ISO-8601 date string: yesterday"},
        {proposedAt("true"), "Expected ISO-8601 string or numeric timestamp."},
        {R"({"pendingSuggestions":[{"match":"a"}]})", "No value for key \"replacement\"."},
        {R"({"pendingSuggestions":5})", "Expected an array for key \"pendingSuggestions\"."},
        {R"({"pendingSuggestions":[{"match":"a","replacement":"b","source":1}]})",
         "Expected a string for key \"source\"."},
        {R"({"pendingSuggestions":["x"]})", "Expected an object for a pending suggestion."},
        // Several faults: the members are read in a fixed order, not the file's.
        {R"({"pendingSuggestions":5,"version":"x"})", "Expected an integer for key \"version\"."},
        // Of a key given twice the last counts.
        {R"({"version":1,"version":"x"})", "Expected an integer for key \"version\"."},
    };
    for (const auto& c : cases) {
        // Rows hold control bytes and ill-formed UTF-8, so the input is shown through printable.
        EXPECT_EQ(decodeError(c.text), c.expected) << printable(c.text);
        EXPECT_EQ(treeDecodeError(c.text), c.expected) << printable(c.text);
    }
    try {
        DictionaryDocument::decode(R"({"version":1e400})");
        // Without this line a reading that throws nothing would pass the test unnoticed.
        ADD_FAILURE() << "1e400 read";
    } catch (const DecodingError& e) {
        // decodeError gives just the text, so the kind needs this separate catch. An overflowing
        // number counts as corrupted data, like bad syntax.
        EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
    }
}

// Forms at the edge of JSON that must stay readable. A version of 7.0 counts as the integer 7,
// while the table above refuses 7.5. The number 18446744073709551615 is the largest unsigned
// 64-bit value and wraps to -1; 99999999999999999999 fits no 64-bit integer and is refused as a
// version, yet an equally oversized number under an undefined key does no harm.
TEST(DictionaryDocument, FormsOnlyTheTreeParserAcceptsReadAsBefore) {
    struct Case {
        // A text with a NUL inside is built with its length, since a plain literal would end
        // there: 13 characters of JSON, the NUL and "junk" make 18. The vocabulary entry "a\0b"
        // needs its 3 for the same reason.
        std::string text;
        std::int64_t version;
        std::vector<std::string> vocabulary;
    } cases[] = {
        {"\xef\xbb\xbf{\"version\":4}", 4, {}},                          // byte-order mark
        {std::string("{\"version\":4}\0junk", 18), 4, {}},               // the text ends at NUL
        {R"({"version":2,"x":123456789012345678901234567890})", 2, {}},  // past 64 bits
        // As deep as any JSON the system reads may be: the object and 511 arrays.
        {R"({"x":)" + std::string(511, '[') + std::string(511, ']') + R"(,"version":5})", 5, {}},
        {R"({"version":"x","version":3})", 3, {}},  // the last of a key given twice counts
        {R"({"version":-0,"vocabulary":["a\u0000b"]})", 0, {std::string("a\0b", 3)}},
        {R"({"version":7.0})", 7, {}},
        {R"({"version":18446744073709551615})", -1, {}},  // an unsigned integer past the signed range wraps
        {R"({"version":3,"vocabulary":["\ud83d\ude00","\u00e9/"]})", 3, {"\xf0\x9f\x98\x80", "\xc3\xa9/"}},
    };
    for (const auto& c : cases) {
        auto document = DictionaryDocument::decode(c.text);
        EXPECT_EQ(document.version, c.version) << printable(c.text);
        EXPECT_EQ(document.vocabulary, c.vocabulary) << printable(c.text);
        // The two fields above have fixed expectations; this compares the whole document with the
        // tree parser's, so a difference in any list would show as well.
        EXPECT_EQ(document, treeDecode(c.text)) << printable(c.text);
    }
}

TEST(DictionaryDocument, WhatIsWrittenReadsBackToTheSameDocumentAndBytes) {
    // Every format key and the characters that the writer escapes or not.
    DictionaryDocument many{3, {"Kubernetes", "Zoë", "a\"b\\c/d", "tab\there", "\x01", ""}, {}, {}};
    // The different divisors mix the optional parts. Provenance is missing when i divides by 3,
    // reason is present for odd i, and approvedBy is absent when i divides by 4, so i = 1 has
    // both, i = 2 just the approver and i = 4 neither.
    for (int i = 0; i < 40; ++i) {
        std::optional<RuleProvenance> provenance;
        // The dates must be whole seconds, or the single write checked at the end would cut them
        // and break equality. They run from -3e9 in steps of 97 days and stay negative up to i =
        // 39, so they test times before 2001.
        if (i % 3 != 0)
            provenance = RuleProvenance{
                "agent:" + std::to_string(i), i % 2 ? std::optional<std::string>("why \"not\"") : std::nullopt,
                Date{i * 86400.0 * 97 - 3e9}, i % 4 ? std::optional<std::string>("user") : std::nullopt};
        // The match grows by one letter per round, from none to 39. The replacement begins with a
        // carriage return and a line feed, which the writer has to escape and the reader has to
        // restore.
        many.replacements.push_back(Replacement{Uuid::random(),
                                                "match " + std::string(static_cast<std::size_t>(i), 'x'),
                                                "r\n" + std::to_string(i), i % 2 == 0, i % 5 != 0, provenance});
        // A suggestion without a reason: the missing member must read back as empty. The odd
        // rounds set preserveCase, so both its values are covered.
        many.pendingSuggestions.push_back(PendingSuggestion{Uuid::random(), "m" + std::to_string(i), "東京", i % 2 == 1,
                                                            "agent:x", std::nullopt, Date{i * 1e6}});
    }
    // The set mixes hand-written files with text that the writer itself produced. The last entry
    // holds the earliest and the latest year that a date may have, with a fraction that the first
    // write drops.
    const std::string fixtures[] = {
        fixtureInput,
        fixtureOutput,
        "{}",
        R"({"version":null,"vocabulary":null})",
        R"({"pendingSuggestions":[{"match":"a","replacement":"b"}]})",
        many.encoded(),
        R"({"pendingSuggestions":[{"match":"a","replacement":"b","proposedAt":"0000-01-01T00:00:00Z"},)"
        R"({"match":"c","replacement":"d","proposedAt":"9999-12-31T23:59:59.999Z"}]})",
    };
    for (const auto& fixture : fixtures) {
        // The first write drops fractions of seconds and fixes defaults (a
        // fresh id, the time of reading); from then on nothing changes.
        auto first = DictionaryDocument::decode(fixture);
        auto bytes = first.encoded();
        // From here on the generated id and date are in the text, so a further reading no longer
        // invents them and documents can be compared.
        auto again = DictionaryDocument::decode(bytes);
        EXPECT_EQ(again.encoded(), bytes) << fixture;
        // Equal bytes alone would not show a value that the writer leaves out, so the documents
        // are compared as well.
        EXPECT_EQ(DictionaryDocument::decode(again.encoded()), again) << fixture;
        // What the writer makes must mean the same to both readers.
        EXPECT_EQ(again, treeDecode(bytes)) << fixture;
        // And both writers must agree, since a document can also be written by way of a tree.
        EXPECT_EQ(DictionaryDocument::makeJSONEncoder().encode(toJson(again)), bytes) << fixture;
    }
    // Holds after a single write because this document was built with ids and whole seconds from
    // the start.
    EXPECT_EQ(DictionaryDocument::decode(many.encoded()), many);
}

TEST(DictionaryDocument, DatesOutsideTheFourDigitYearsAreRefused) {
    // Seconds since 2001 of 0000-01-01T00:00:00Z and of 10000-01-01T00:00:00Z.
    const std::int64_t first = -63145526400, end = 252423993600;
    // The lower bound checks by hand: five cycles of 400 years have 5 * 146097 = 730485 days, the
    // leap year 2000 adds 366, and 730851 days of 86400 seconds make 63145526400. The lower bound
    // itself is accepted, the upper one is the first value refused; half a second less is still
    // written as 23:59:59.
    struct Case {
        // The range applies after the offset. 00:59:59 at +00:59 on the first day of year 0000 is
        // 00:00:59 UTC and passes, while 00:00:00 at +01:00 falls an hour before that year and is
        // refused. At the other end 23:59:59 at -00:01 runs into year 10000.
        Json value;
        std::optional<std::string> written;  // nothing: refused
        // Rows that read leave this empty. For a refused number the text repeats the value as JSON
        // prints it, so 1e20 appears as 1e+20.
        std::string error = {};
    } cases[] = {
        {first, "0000-01-01T00:00:00Z"},
        {static_cast<double>(end) - 0.5, "9999-12-31T23:59:59Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59Z"},
        {"0000-01-01T00:59:59+00:59", "0000-01-01T00:00:59Z"},
        {first - 1, std::nullopt, "Invalid ISO-8601 date string: -63145526401"},
        {end, std::nullopt, "Invalid ISO-8601 date string: 252423993600"},
        {1734300000000, std::nullopt, "Invalid ISO-8601 date string: 1734300000000"},  // milliseconds since 1970
        {1e20, std::nullopt, "Invalid ISO-8601 date string: 1e+20"},
        {-1e300, std::nullopt, "Invalid ISO-8601 date string: -1e+300"},
        {"0000-01-01T00:00:00+01:00", std::nullopt, "Invalid ISO-8601 date string: 0000-01-01T00:00:00+01:00"},
        {"9999-12-31T23:59:59-00:01", std::nullopt, "Invalid ISO-8601 date string: 9999-12-31T23:59:59-00:01"},
    };
    JSONDecoder decoder;
    for (const auto& c : cases) {
        std::string error;
        try {
            auto date = decoder.decodeDate(c.value);
            // If a value is read that should be refused, the marker stands in for the expected
            // text; no formatted date equals it, so the row fails.
            EXPECT_EQ(platform::formatISO8601(date), c.written.value_or("<refused>")) << c.value;
        } catch (const DecodingError& e) {
            // Reached when the value was refused; a row that names a written form fails here and
            // shows the error it got.
            EXPECT_FALSE(c.written) << c.value << ": " << e.what();
            EXPECT_EQ(e.what(), c.error) << c.value;
            EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
        }
        // A rule's date reads the same way in a whole file.
        auto file = R"({"pendingSuggestions":[{"match":"a","replacement":"b","proposedAt":)" + c.value.dump() + "}]}";
        // dump puts quotes around a text and leaves a number bare, so the value enters the file in
        // the form that decodeDate was given. Refusing the date must fail the whole file with the
        // same text.
        EXPECT_EQ(decodeError(file), c.written ? "<no error>" : c.error) << file;
    }
}

// The disabled rule stands between two enabled ones, so the result shows both that it is dropped
// and that the others keep their order. The second half checks that equality notices small
// differences, on which the round-trip tests rely.
TEST(DictionaryDocument, ActiveReplacementsKeepsEnabledRulesInOrder) {
    Replacement a{Uuid::random(), "a", "1", false, true, {}};
    Replacement b{Uuid::random(), "b", "2", false, false, {}};
    Replacement c{Uuid::random(), "c", "3", false, true, {}};
    DictionaryDocument document{1, {}, {a, b, c}, {}};
    EXPECT_EQ(document.activeReplacements(), (std::vector<Replacement>{a, c}));
    EXPECT_TRUE((DictionaryDocument{1, {}, {b}, {}}).activeReplacements().empty());

    // A copy, so that the document compared with it keeps its rule disabled.
    auto changed = document;
    changed.replacements[1].isEnabled = true;
    EXPECT_NE(changed, document);
    PendingSuggestion s{Uuid::random(), "m", "r", false, "agent:x", {}, Date{1}};
    auto later = s;
    later.proposedAt = Date{2};
    // The two suggestions share one id and differ by one second in their date, so equality cannot
    // rest on the id.
    EXPECT_NE((DictionaryDocument{1, {}, {}, {s}}), (DictionaryDocument{1, {}, {}, {later}}));
}

// What a reader makes of a file: its four counts, or its error's kind and text.
template <class Read>
std::string readingOutcome(const std::string& text, Read&& read) {
    // Success and failure both become one string, so two readers can be compared with a single
    // check. A good file looks like "counts 300/257/1/300/": rules, enabled rules, suggestions,
    // vocabulary. Another type of exception is not caught and fails the test.
    try {
        const DictionaryCounts counts = read(text);
        std::string out = "counts ";
        for (auto n : {counts.replacements, counts.enabledReplacements, counts.pendingSuggestions, counts.vocabulary})
            out.append(std::to_string(n)).append("/");
        return out;
    } catch (const DecodingError& e) {
        // The kind is written as its number, so two errors with equal texts but different kinds
        // still differ.
        std::string out = "error ";
        return out.append(std::to_string(static_cast<int>(e.kind()))).append(": ").append(e.what());
    }
}

TEST(DictionaryDocument, CountingGivesWhatTheFullReadingGives) {
    const std::string id = R"("id":"00000000-0000-4000-8000-000000000000")";
    // The brace stays open so that a row can add members, even a second isEnabled that overrides
    // the first. The disabled rule below is closed and can be used in a list as it is.
    const std::string rule = "{" + id + R"(,"match":"a","replacement":"b","preserveCase":true,"isEnabled":true)";
    const std::string off = "{" + id + R"(,"match":"a","replacement":"b","preserveCase":true,"isEnabled":false})";
    auto rules = [](const std::string& list) { return R"({"version":1,"replacements":[)" + list + "]}"; };
    // Puts a complete, disabled rule in front, so the provenance under test belongs to the second
    // entry. A reader that checked just the first would miss the fault.
    auto provenance = [&](const std::string& p) { return rules(off + "," + rule + R"(,"provenance":)" + p + "}"); };
    // The members given must start with a comma, or be empty. The first suggestion has nothing but
    // its two texts, so each row also covers the defaults.
    auto suggestion = [](const std::string& members) {
        return R"({"pendingSuggestions":[{"match":"a","replacement":"b"},{"match":"c","replacement":"d")" + members +
               "}]}";
    };
    DictionaryDocument many;
    for (int i = 0; i < 300; ++i) {
        // Disabled when i divides by 7: that is 0, 7 and so on up to 294, 43 rules, which leaves
        // 257 of 300 enabled.
        many.replacements.push_back(Replacement{Uuid::random(), std::string("m").append(std::to_string(i)), "r",
                                                i % 2 == 0, i % 7 != 0,
                                                RuleProvenance{"agent:x", "why", Date{i * 1e5}, "user"}});
        many.vocabulary.push_back(std::string("term ").append(std::to_string(i)));
    }
    many.pendingSuggestions.push_back(PendingSuggestion{Uuid::random(), "m", "r", false, "agent:x", {}, Date{0}});
    // The flag is set by hand. Comparing the two readings alone would also pass if both accepted a
    // bad file or both refused a good one.
    struct Case {
        std::string text;
        bool reads;
    } cases[] = {
        // Files that read, in every form either parser takes.
        {fixtureInput, true},
        {many.encoded(), true},
        {"{}", true},
        {R"({"version":null,"vocabulary":null,"replacements":null,"pendingSuggestions":null})", true},
        {rules(off + "," + rule + "}"), true},
        {provenance(R"({"source":"x","addedAt":0,"reason":null,"approvedBy":"u"})"), true},
        {rules(rule + R"(,"provenance":null})"), true},
        {suggestion(R"(,"id":null,"preserveCase":true,"source":"s","reason":"r","proposedAt":"2024-05-01T12:00:00Z")"),
         true},
        {std::string("\xef\xbb\xbf").append(rules(off)), true},                // byte-order mark
        {rules(off) + std::string("\0junk", 5), true},                         // the text ends at NUL
        {R"({"x":123456789012345678901234567890,"vocabulary":["a"]})", true},  // past 64 bits
        {R"({"replacements":[1],"replacements":[)" + off + "]}", true},        // the last of a key counts
        {rules(rule + R"(,"isEnabled":false})"), true},
        {R"({"x":)" + std::string(511, '[') + std::string(511, ']') + R"(,"vocabulary":["a","b"]})", true},
        {R"({"version":7.0,"vocabulary":["\ud83d\ude00","a\u0000b"]})", true},
        // Files that do not: not JSON, too deep, out of range, or of the wrong shape anywhere.
        {"", false},
        {"not json", false},
        {rules(off).substr(0, 40), false},
        {"{\"vocabulary\":[\"caf\xe9\"]}", false},
        {std::string(600, '[') + std::string(600, ']'), false},
        {R"({"version":1e400})", false},
        {"[]", false},
        {R"({"version":"1"})", false},
        {R"({"version":7.5})", false},
        {R"({"vocabulary":"a"})", false},
        {R"({"vocabulary":["a",1]})", false},
        {R"({"replacements":{}})", false},
        {rules(off + ",1"), false},
        {rules(R"({"match":"a","replacement":"b","preserveCase":true,"isEnabled":true})"), false},
        {rules(off + R"(,{"id":"nope","match":"a","replacement":"b","preserveCase":true,"isEnabled":true})"), false},
        {rules(R"({"id":5,"match":7})"), false},
        {rules(R"({)" + id + R"(,"match":5,"replacement":"b","preserveCase":true,"isEnabled":true})"), false},
        {rules(R"({)" + id + R"(,"match":"a","replacement":null,"preserveCase":true,"isEnabled":true})"), false},
        {rules(R"({)" + id + R"(,"match":"a","replacement":"b","preserveCase":"yes","isEnabled":true})"), false},
        {rules(R"({)" + id + R"(,"match":"a","replacement":"b","preserveCase":true})"), false},
        {rules(rule + R"(,"isEnabled":1})"), false},
        {provenance("[]"), false},
        {provenance(R"({"addedAt":0})"), false},
        {provenance(R"({"source":1})"), false},
        {provenance(R"({"source":"x"})"), false},
        {provenance(R"({"source":"x","addedAt":"yesterday"})"), false},
        {provenance(R"({"source":"x","addedAt":true})"), false},
        {provenance(R"({"source":"x","addedAt":0,"approvedBy":2})"), false},
        {R"({"pendingSuggestions":5})", false},
        {R"({"pendingSuggestions":["x"]})", false},
        {suggestion(R"(,"id":"nope")"), false},
        {suggestion(R"(,"preserveCase":0)"), false},
        {suggestion(R"(,"source":1)"), false},
        {suggestion(R"(,"reason":[])"), false},
        {suggestion(R"(,"proposedAt":"2024-05-01")"), false},
        {R"({"pendingSuggestions":[{"match":"a"}]})", false},
        // Several faults: the one the full reading meets first.
        {R"({"pendingSuggestions":5,"replacements":7,"vocabulary":[1],"version":"x"})", false},
        {R"({"pendingSuggestions":5,"replacements":[{"id":1}],"vocabulary":[1]})", false},
        {R"({"pendingSuggestions":5,"replacements":[{"id":1}]})", false},
        {rules(R"({"isEnabled":1,"preserveCase":1,"replacement":1,"match":1,"id":"nope"})"), false},
        {provenance(R"({"approvedBy":1,"addedAt":true,"reason":1,"source":1})"), false},
        {suggestion(R"(,"proposedAt":true,"reason":1,"source":1,"preserveCase":1,"id":"x")"), false},
    };
    for (const auto& c : cases) {
        const auto full =
            readingOutcome(c.text, [](const std::string& t) { return DictionaryDocument::decode(t).counts(); });
        // The whole outcome must match, not just success or failure. A file with several faults
        // must therefore give the error that the full reading meets first: where "version" is a
        // text and "pendingSuggestions" is 5, both must complain about the same one. Counting may
        // not skip the checks on values it does not count.
        EXPECT_EQ(readingOutcome(c.text, [](const std::string& t) { return DictionaryDocument::count(t); }), full)
            << printable(c.text);
        // rfind with position 0 can match at the start alone, so this asks whether the outcome
        // begins with "counts ".
        EXPECT_EQ(full.rfind("counts ", 0) == 0, c.reads) << full << "\n" << printable(c.text);
    }
    // Fixed numbers for the large document, worked out apart from either reader.
    EXPECT_EQ(DictionaryDocument::count(many.encoded()),
              (DictionaryCounts{
                  .replacements = 300, .enabledReplacements = 257, .pendingSuggestions = 1, .vocabulary = 300}));
}

// A set value counts only if it names an absolute path once spaces around it are trimmed and a
// leading ~ is replaced by the home folder. Blank and relative values fall back to .config/sayloom
// in the home folder.
TEST(CoreDirectories, ConfigFolderFollowsTheEnvironment) {
    test::TempHome home;
    auto defaultFolder = home.path() / ".config" / "sayloom";
    struct Case {
        std::optional<std::string> value;
        std::filesystem::path expected;
    } cases[] = {
        {std::nullopt, defaultFolder},
        {"  \t\n", defaultFolder},
        {"relative/dir", defaultFolder},
        {" ~/custom/cfg \n", home.path() / "custom" / "cfg"},
        {(home.path() / "abs" / "deep").string(), home.path() / "abs" / "deep"},
    };
    for (const auto& c : cases) {
        // A new copy for each row, so a value set for one row does not carry over to the next.
        auto env = home.environment();
        if (c.value) env["SAYLOOM_CONFIG_DIR"] = *c.value;
        // The variables are handed over as a value, so the row does not have to change the
        // environment of the test process.
        auto folder = CoreDirectories::configDirectory(platform::Paths::from(env));
        EXPECT_EQ(folder, c.expected) << c.value.value_or("<unset>");
        // Asking for the folder must also leave it existing on disk, including nested ones such as
        // custom/cfg.
        EXPECT_TRUE(std::filesystem::is_directory(folder));
    }
    // An existing folder is left as it is.
    test::writeFile(defaultFolder / "keep.txt", "x");
    // Called for its effect alone: the folder now exists and holds a file, and asking again must
    // not empty or replace it.
    CoreDirectories::configDirectory(platform::Paths::from(home.environment()));
    EXPECT_EQ(test::readFile(defaultFolder / "keep.txt"), "x");
}
