/*
 * Pins down the text and limits of the IPC protocol: command names, error texts, the one-line JSON
 * records, and reading and writing over a socket. Most tests are tables of rows pushed through the
 * encoder or decoder and compared with exact expected values, so a changed byte in the output
 * shows up here. Failures go through one helper that turns a thrown IPCError into a value to
 * compare. The socket tests share a connected pair: a raw descriptor writes, often from a second
 * thread, while the protocol code reads the other end. That thread uses the fixture's descriptor
 * without a lock, so a test joins it before finishing.
 */
#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "IPC/IPCProtocol.hpp"
#include "IPCTestSupport.hpp"

namespace sayloom {
namespace {

// Accepts only the 36-character form in groups of 8-4-4-4-12 with capital hex digits; a lower-case
// "a" fails it. The pattern is static because building a regex is costly and it never changes.
bool isUpperUuid(const std::string& text) {
    static const std::regex pattern("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    return std::regex_match(text, pattern);
}

// Turns an expected failure into a value, so a test can compare code, text and description. Only
// IPCError is caught: any other exception type leaves the helper and fails the test, which the
// tests on the JSON library's errors rely on. When nothing is thrown, the failure is recorded and
// a placeholder returned, so the caller still has something to compare.
IPCError caught(const std::function<void()>& body) {
    try {
        body();
    } catch (const IPCError& e) {
        return e;
    }
    ADD_FAILURE() << "no IPCError thrown";
    return IPCError::invalidPayload("<none>");
}

// ---- Commands and errors -------------------------------------------------------

TEST(IPCCommandTest, RawValuesRoundTripInOrderAndMatchExactly) {
    // The order counts as much as the names: entry i must be the command whose numeric value is i,
    // so "status" is 0 and "reprocess" is 12. A new command needs its name here at the matching
    // place.
    const std::vector<std::string> expected = {"status",
                                               "setup.local",
                                               "config.get",
                                               "config.set",
                                               "replacements.list",
                                               "replacements.propose",
                                               "replacements.approve",
                                               "replacements.remove",
                                               "vocab.list",
                                               "vocab.add",
                                               "vocab.remove",
                                               "history.list",
                                               "reprocess"};
    constexpr auto all = allCases<IPCCommand>();
    // Fatal on purpose, since the loop indexes both lists by the same i and a shorter one would be
    // read past its end.
    ASSERT_EQ(all.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(all[i]), i);
        EXPECT_EQ(rawValue(all[i]), expected[i]);
        EXPECT_EQ(fromRawValue<IPCCommand>(expected[i]), all[i]);
    }
    // Near misses: wrong case, a trailing space, nothing, a prefix of real names, and an
    // underscore for the dot. Matching must neither trim, fold case nor complete a name.
    for (const char* bad : {"Status", "status ", "", "vocab", "config_get", "history.List"})
        EXPECT_FALSE(fromRawValue<IPCCommand>(bad).has_value()) << bad;
}

TEST(IPCErrorTest, DescriptionsAreFixed) {
    const std::string p = "/tmp/x/ipc.sock";
    struct Row {
        IPCError error;
        std::string text;
    };
    // The texts are compared whole, so rewording one in the error class means changing its row
    // here too.
    const std::vector<Row> rows = {
        {IPCError::socketPathTooLong(p), "IPC socket path exceeds macOS sun_path limit (103 bytes): " + p},
        {IPCError::socketNotFound(p), "IPC socket does not exist at " + p + "."},
        {IPCError::serverUnavailable(p), "Sayloom IPC server is not accepting connections at " + p + "."},
        {IPCError::addressInUse(p), "Another IPC server is already listening at " + p + "."},
        {IPCError::nonSocketFileExists(p), "Non-socket file already exists at " + p + "."},
        {IPCError::permissionSetupFailed("d"), "Failed to enforce 0600 permissions on IPC socket: d"},
        {IPCError::socketIOFailed("d"), "IPC socket I/O error: d"},
        {IPCError::invalidPayload("Empty NDJSON line."), "Invalid IPC NDJSON payload: Empty NDJSON line."},
        {IPCError::messageTooLarge(1048576), "IPC message exceeded maximum line size (1048576 bytes)."},
    };
    for (const auto& row : rows) {
        // An error caught as a plain standard exception has to say the same as one caught as
        // IPCError, hence both ways of getting the text are checked.
        EXPECT_EQ(row.error.description(), row.text);
        EXPECT_STREQ(row.error.what(), row.text.c_str());
    }
    // Equality takes in both the kind and its detail: the same path under two kinds differs, and
    // so do two sizes under one kind. Other tests compare whole errors and depend on this.
    EXPECT_EQ(IPCError::socketNotFound("a"), IPCError::socketNotFound("a"));
    EXPECT_FALSE(IPCError::socketNotFound("a") == IPCError::serverUnavailable("a"));
    EXPECT_FALSE(IPCError::messageTooLarge(1) == IPCError::messageTooLarge(2));
}

// ---- Writing lines ---------------------------------------------------------------

TEST(IPCLineEncodingTest, RecordsAreWrittenOnOneSortedLine) {
    struct Row {
        std::string name;
        std::string line;
        std::string expected;
    };
    // The params are given as "z" then "a" and must come out sorted, at each level. A slash stays
    // unescaped and "é" stays as it is. A result that was never set is left out, while one set to
    // null is written as null. The envelope's text holds a real line feed, which must leave as a
    // backslash and an "n": a raw one would end the record early for a reader that splits on line
    // feeds.
    const std::vector<Row> rows = {
        {"request without params", IPCProtocol::encodeNDJSONLine(IPCRequest("A", IPCCommand::status)),
         R"({"command":"status","id":"A","params":{}})"
         "\n"},
        {"request with nested params",
         IPCProtocol::encodeNDJSONLine(
             IPCRequest("B", IPCCommand::replacementsPropose,
                        {{"z", 1}, {"a", JSONValue(JSONValue::Object{{"y", "a/b"}, {"b", JSONValue::null()}})}})),
         R"({"command":"replacements.propose","id":"B","params":{"a":{"b":null,"y":"a/b"},"z":1}})"
         "\n"},
        {"failure response", IPCProtocol::encodeNDJSONLine(IPCResponse::failure("x", "not_found", "Gone.")),
         R"({"error":{"code":"not_found","message":"Gone."},"id":"x","ok":false})"
         "\n"},
        {"success without result", IPCProtocol::encodeNDJSONLine(IPCResponse::success("x")),
         R"({"id":"x","ok":true})"
         "\n"},
        {"success with a null result", IPCProtocol::encodeNDJSONLine(IPCResponse::success("x", JSONValue::null())),
         R"({"id":"x","ok":true,"result":null})"
         "\n"},
        {"envelope", IPCProtocol::encodeNDJSONLine(UntrustedTranscriptEnvelope("line\none \"q\"")),
         R"({"kind":"untrusted_transcript","text":"line\none \"q\""})"
         "\n"},
        {"numbers and unicode",
         IPCProtocol::encodeNDJSONLine(IPCResponse::success(
             "é", JSONValue(JSONValue::Array{JSONValue(3), JSONValue(3.5), JSONValue(-0.25), JSONValue(true)}))),
         "{\"id\":\"é\",\"ok\":true,\"result\":[3,3.5,-0.25,true]}\n"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.line, row.expected) << row.name;
}

TEST(IPCLineEncodingTest, NumbersThatAreNotFiniteAreRefused) {
    for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        // The bad number sits inside an array inside an object inside the result, so a check of
        // the top level alone would miss it. JSON has no way to write infinity or NaN, and the
        // encoder has to throw rather than put something else in their place.
        auto response = IPCResponse::success("x", JSONValue(JSONValue::Object{{"deep", JSONValue::Array{bad}}}));
        EXPECT_THROW(IPCProtocol::encodeNDJSONLine(response), JSONEncodingError);
        EXPECT_THROW(JSONValue::fromEncodable(response), JSONEncodingError);
    }
}

// ---- Reading lines ---------------------------------------------------------------

TEST(IPCLineDecodingTest, RequestsFillMissingIdAndParams) {
    auto plain = IPCProtocol::decodeNDJSONLine<IPCRequest>(R"({"command":"vocab.add","id":"q","params":{"t":"x"}})");
    EXPECT_EQ(plain, IPCRequest("q", IPCCommand::vocabAdd, {{"t", "x"}}));

    // Line endings are removed from the end of the line before parsing, first a single CR LF and
    // then a mixed run of both characters.
    auto crlf = IPCProtocol::decodeNDJSONLine<IPCRequest>("{\"command\":\"status\",\"id\":\"q\"}\r\n");
    EXPECT_EQ(crlf, IPCRequest("q", IPCCommand::status));
    auto runs = IPCProtocol::decodeNDJSONLine<IPCRequest>("{\"command\":\"status\",\"id\":\"q\"}\n\r\n\r");
    EXPECT_EQ(runs, crlf);

    // The first and last lines are identical, so four different ids at the end show that an id is
    // made afresh for each decoded request and not derived from its text.
    std::set<std::string> ids;
    for (const char* line : {R"({"command":"status"})", R"({"command":"status","id":null})",
                             R"({"command":"status","params":null})", R"({"command":"status"})"}) {
        // An absent id and a null id are treated alike, and so are absent and null params: a new
        // UUID for the one, an empty object for the other.
        auto request = IPCProtocol::decodeNDJSONLine<IPCRequest>(line);
        EXPECT_TRUE(isUpperUuid(request.id)) << request.id;
        EXPECT_TRUE(request.params.empty());
        ids.insert(request.id);
    }
    EXPECT_EQ(ids.size(), 4u);

    // Null means "absent" only for params as a whole. A member inside it that is null is kept, so
    // a command can tell a key set to null from a key not given.
    auto nullMember = IPCProtocol::decodeNDJSONLine<IPCRequest>(R"({"command":"status","params":{"k":null}})");
    ASSERT_EQ(nullMember.params.count("k"), 1u);
    EXPECT_TRUE(nullMember.params.at("k").isNull());
}

TEST(IPCLineDecodingTest, UnreadableLinesFailAsInvalidPayload) {
    struct Row {
        std::string line;
        std::string needle;  // part of the description, after the fixed prefix
    };
    // An empty needle is found in every text, so those rows check only the error code and the
    // fixed prefix. The others also require the text to name the member or the fault.
    const std::vector<Row> rows = {
        {"", "Empty NDJSON line."},
        {"\n", "Empty NDJSON line."},
        {"\r\n\r\n", "Empty NDJSON line."},
        {"not json\n", ""},
        {"{\"command\":\"status\"", ""},
        {R"({"id":"a"})", "command"},
        {R"({"command":null})", "command"},
        {R"({"command":"nope"})", "unknown command"},
        {R"({"command":"Status"})", "unknown command"},
        {R"({"command":"status","id":7})", "id"},
        {R"({"command":"status","params":[1]})", "params"},
        {R"([1,2])", ""},
        {R"("status")", ""},
    };
    for (const auto& row : rows) {
        auto error = caught([&] { IPCProtocol::decodeNDJSONLine<IPCRequest>(row.line); });
        EXPECT_EQ(error.code(), IPCError::Code::invalidPayload) << row.line;
        // Searching backwards from position 0 can match only at the start, which makes this a test
        // that the description begins with the prefix.
        EXPECT_EQ(error.description().rfind("Invalid IPC NDJSON payload: ", 0), 0u) << row.line;
        EXPECT_NE(error.text().find(row.needle), std::string::npos) << row.line << " -> " << error.text();
    }
    auto empty = caught([] { IPCProtocol::decodeNDJSONLine<IPCRequest>("\r\n"); });
    EXPECT_EQ(empty, IPCError::invalidPayload("Empty NDJSON line."));
}

// Gives a request nested `arrays` + 2 levels deep, with as many closing brackets as opening ones,
// so depth is the only thing that can be wrong with it.
std::string nested(std::size_t arrays) {
    return R"({"command":"status","id":"n","params":{"a":)" + std::string(arrays, '[') + std::string(arrays, ']') +
           "}}";
}

TEST(IPCLineDecodingTest, NestingIsBoundedSoThatNoLineRunsTheStackOut) {
    // Two levels of the request and the parameters, then the arrays.
    EXPECT_NO_THROW(IPCProtocol::decodeNDJSONLine<IPCRequest>(nested(510)));
    // With 510 arrays the depth is 512, the deepest allowed; 511 arrays make 513, and the error
    // must say that nesting is the reason.
    auto error = caught([] { IPCProtocol::decodeNDJSONLine<IPCRequest>(nested(511)); });
    EXPECT_EQ(error.code(), IPCError::Code::invalidPayload);
    EXPECT_NE(error.text().find("nested"), std::string::npos);
    // 800,000 brackets. The result is not compared, because reaching an IPCError at all is the
    // point: a parser that recursed once per bracket could run out of stack and end the process.
    caught([] { IPCProtocol::decodeNDJSONLine<IPCRequest>(nested(400000)); });
    // Brackets inside strings, escaped quotes included, are text.
    std::string text = R"({"command":"status","params":{"a":"\"[)" + std::string(2000, '[') + R"("}})";
    // The value is one quote, one bracket and then 2000 more brackets, 2002 characters in all. A
    // depth counter that took the escaped quote for the end of the string would count the brackets
    // after it and refuse the line.
    EXPECT_EQ(IPCProtocol::decodeNDJSONLine<IPCRequest>(text).params.at("a").stringValue()->size(), 2002u);
}

// A line the JSON library reads but refuses to hold (a number beyond the range
// of a double), or a record that reads a member the wrong way, is malformed
// input like any other: nothing of the library's own escapes.
struct NotARecord {
    // Asks for a member that the test's empty object does not have, so the library throws its own
    // exception from inside the record's reader. The decoder has to translate that as well, not
    // just errors from parsing.
    static NotARecord fromJSON(const Json& json) {
        (void)json.at("absent").get<std::string>();
        return {};
    }
};

TEST(IPCLineDecodingTest, NothingOfTheJSONLibraryEscapesADecoder) {
    // The largest double is about 1.8e308, so 2e308 is only just out of range and 1e400 far out.
    // The last line is both out of range and cut short.
    const std::vector<std::string> lines = {
        R"({"command":"status","params":{"x":1e400}})",
        R"({"command":"status","params":{"x":2e308}})",
        R"({"command":"status","params":{"x":-1e400}})",
        R"({"id":"x","ok":true,"result":[1,2,1e400]})",
        "[1e400,",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        // Each line goes through the bare parser and both record decoders, as an exception of
        // another type could leak from one of them alone. Such an exception would pass straight
        // through the helper and fail the test.
        EXPECT_EQ(caught([&] { IPCProtocol::parseNDJSONLine(line); }).code(), IPCError::Code::invalidPayload);
        EXPECT_EQ(caught([&] { IPCProtocol::decodeNDJSONLine<IPCRequest>(line); }).code(),
                  IPCError::Code::invalidPayload);
        EXPECT_EQ(caught([&] { IPCProtocol::decodeNDJSONLine<IPCResponse>(line); }).code(),
                  IPCError::Code::invalidPayload);
    }
    // The same failing reader gives different errors by entry point: decoding a line reports an
    // IPCError, while decoding a value already in memory throws DecodingError.
    EXPECT_EQ(caught([] { IPCProtocol::decodeNDJSONLine<NotARecord>("{}"); }).code(), IPCError::Code::invalidPayload);
    EXPECT_THROW(JSONValue(JSONValue::Object{}).decode<NotARecord>(), DecodingError);
}

TEST(IPCLineDecodingTest, ErrorTextsNameTheFaultAndNeverQuoteTheInput) {
    const std::string marker = "QUOTED";
    struct Row {
        std::string name;
        std::string line;
        std::string expected;  // the text after the fixed prefix
    };
    // Positions count bytes from 1. In the first row the opening brace, the quoted name, the colon
    // and the space take 12 bytes, so the bare word begins at 13. A line cut short is reported one
    // past its end: 18 bytes give 19, and 18 + 1048576 bytes give 1048595. A number out of range
    // is reported at its last digit, here 44 for digits starting at 40.
    const std::vector<Row> rows = {
        {"bare word", R"({"command": QUOTED})", "The given data was not valid JSON. Syntax error at byte 13."},
        {"ill-formed UTF-8", "{\"command\":\"status\",\"id\":\"QUOTED\xff\xfe\"}",
         "The given data was not valid JSON. Syntax error at byte 33."},
        {"cut short", R"({"command":"QUOTED)", "The given data was not valid JSON. Syntax error at byte 19."},
        {"a megabyte cut short", "{\"command\":\"" + marker + std::string(1024 * 1024, 'x'),
         "The given data was not valid JSON. Syntax error at byte 1048595."},
        {"after the value", R"({"command":"status"} QUOTED)",
         "The given data was not valid JSON. Syntax error at byte 22."},
        {"number beyond range", R"({"command":"status","params":{"QUOTED":1e400}})",
         "The given data was not valid JSON. Number out of range at byte 44."},
        {"unknown command", R"({"command":"QUOTED"})", "Cannot initialize IPCCommand from an unknown command name."},
        {"long unknown command", "{\"command\":\"" + marker + std::string(1024 * 1024, 'x') + "\"}",
         "Cannot initialize IPCCommand from an unknown command name."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto error = caught([&] { IPCProtocol::decodeNDJSONLine<IPCRequest>(row.line); });
        EXPECT_EQ(error.code(), IPCError::Code::invalidPayload);
        EXPECT_EQ(error.text(), row.expected);
        // The marker stands for a user's text, which must not reach an error message. The output
        // on failure is cut to 300 characters because some rows are a megabyte long.
        EXPECT_EQ(error.description().find(marker), std::string::npos) << error.description().substr(0, 300);
    }
}

// Builds a valid request whose array holds exactly `count` zeros. Only the first goes without a
// comma, so a count of 0 gives an empty array.
std::string zeros(std::size_t count) {
    std::string out = R"({"command":"status","id":"z","params":{"a":[)";
    for (std::size_t i = 0; i < count; ++i) out += i ? ",0" : "0";
    return out + "]}}";
}

TEST(IPCLineDecodingTest, ARequestOfMoreValuesThanAnyCommandTakesIsRefusedBeforeItIsBuilt) {
    // The object, "command", its name, "id", its text, "params", its object, "a"
    // and the array are nine values; the zeros make up the rest.
    const auto limits = IPCProtocol::requestLimits();
    // Names of members count as values too, which is why nine are taken off: 65527 zeros and those
    // nine make 65536, the most allowed. One zero more makes 65537 and is refused.
    auto atLimit = IPCProtocol::decodeNDJSONLine<IPCRequest>(zeros(IPCProtocol::maxRequestValues - 9), limits);
    EXPECT_EQ(atLimit.params.at("a").arrayValue()->size(), IPCProtocol::maxRequestValues - 9);
    auto over =
        caught([&] { IPCProtocol::decodeNDJSONLine<IPCRequest>(zeros(IPCProtocol::maxRequestValues - 8), limits); });
    EXPECT_EQ(over, IPCError::invalidPayload("The given data holds more than 65536 values."));
    // A megabyte of them fails the same way, and a response has no such limit.
    EXPECT_EQ(caught([&] { IPCProtocol::decodeNDJSONLine<IPCRequest>(zeros(500000), limits); }), over);
    // No limits are passed here, so 200,000 values are read. The cap applies only where the caller
    // hands it in, and code that reads requests has to do so.
    EXPECT_EQ(IPCProtocol::parseNDJSONLine(zeros(200000))["params"]["a"].size(), 200000u);
}

TEST(IPCLineDecodingTest, ResponsesReadOptionalMembers) {
    // Reading is looser than writing: the encoder tells a null result from a missing one, but both
    // are read back as no result. A success sent with a null result therefore does not come back
    // equal to what was sent.
    auto withNull = IPCProtocol::decodeNDJSONLine<IPCResponse>(R"({"id":"x","ok":true,"result":null})");
    EXPECT_EQ(withNull, IPCResponse::success("x"));
    EXPECT_FALSE(withNull.result.has_value());

    auto failure = IPCProtocol::decodeNDJSONLine<IPCResponse>(
        R"({"error":{"code":"c","message":"m"},"id":"x","ok":false,"result":null})");
    EXPECT_EQ(failure, IPCResponse::failure("x", "c", "m"));

    // In turn: no id, no ok, ok as text, and an error without its message. None of these has a
    // default, unlike a request's id.
    for (const char* bad : {R"({"ok":true})", R"({"id":"x"})", R"({"id":"x","ok":"yes"})",
                            R"({"id":"x","ok":false,"error":{"code":"c"}})"}) {
        auto error = caught([&] { IPCProtocol::decodeNDJSONLine<IPCResponse>(bad); });
        EXPECT_EQ(error.code(), IPCError::Code::invalidPayload) << bad;
    }
}

TEST(IPCLineDecodingTest, RecordsRoundTrip) {
    // The fraction 3.25 is chosen with care: a whole double such as 3.0 would return as an integer
    // and compare unequal.
    IPCRequest request("R", IPCCommand::reprocess,
                       {{"list", JSONValue::Array{1, "two", 3.25, false, JSONValue::null()}},
                        {"object", JSONValue::Object{{"k", "v"}}},
                        {"path", "/a/b"}});
    EXPECT_EQ(IPCProtocol::decodeNDJSONLine<IPCRequest>(IPCProtocol::encodeNDJSONLine(request)), request);
    // The extremes show that integers do not pass through a double on the way, which has 53 bits
    // of precision and would round INT64_MAX up to 2^63.
    auto response = IPCResponse::success("R", JSONValue::Object{{"n", INT64_MIN}, {"m", INT64_MAX}});
    EXPECT_EQ(IPCProtocol::decodeNDJSONLine<IPCResponse>(IPCProtocol::encodeNDJSONLine(response)), response);
}

// ---- JSONValue ---------------------------------------------------------------------

TEST(JSONValueTest, ReadsEachKindByTheOrderOfRules) {
    struct Row {
        std::string json;
        JSONValue expected;
    };
    // The way a number is written decides its kind: "3" is an integer, while "1.0" and "1e3" are
    // doubles although their values are whole. 9223372036854775808 is one more than INT64_MAX, so
    // it falls to a double instead of wrapping or failing.
    const std::vector<Row> rows = {
        {"null", JSONValue::null()},
        {"true", JSONValue(true)},
        {"3", JSONValue(3)},
        {"-3", JSONValue(-3)},
        {"9223372036854775807", JSONValue(INT64_MAX)},
        {"9223372036854775808", JSONValue(9223372036854775808.0)},
        {"3.5", JSONValue(3.5)},
        {"1.0", JSONValue(1.0)},
        {"1e3", JSONValue(1000.0)},
        {"\"3\"", JSONValue("3")},
        {"[1,\"a\",null]", JSONValue(JSONValue::Array{1, "a", nullptr})},
        {"{\"a\":{\"b\":[]}}", JSONValue(JSONValue::Object{{"a", JSONValue::Object{{"b", JSONValue::Array{}}}}})},
    };
    for (const auto& row : rows) {
        auto value = JSONValue::fromJSON(Json::parse(row.json));
        EXPECT_EQ(value, row.expected) << row.json;
        EXPECT_EQ(value.kind(), row.expected.kind()) << row.json;
    }
}

TEST(JSONValueTest, AccessorsGiveOnlyTheirOwnPayload) {
    // Conversion goes one way: an integer can be read as a double, but 3.0 is not given as an
    // integer even though nothing would be lost. Texts and booleans are never turned into numbers,
    // nor 1 into true.
    EXPECT_EQ(JSONValue(3).doubleValue(), 3.0);
    EXPECT_EQ(JSONValue(3).intValue(), 3);
    EXPECT_FALSE(JSONValue(3.0).intValue().has_value());
    EXPECT_EQ(JSONValue(3.0).doubleValue(), 3.0);
    EXPECT_FALSE(JSONValue("3").intValue().has_value());
    EXPECT_EQ(JSONValue("3").stringValue(), "3");
    EXPECT_FALSE(JSONValue(true).intValue().has_value());
    EXPECT_EQ(JSONValue(false).boolValue(), false);
    EXPECT_FALSE(JSONValue(1).boolValue().has_value());
    EXPECT_FALSE(JSONValue::null().objectValue().has_value());
    EXPECT_EQ(JSONValue(JSONValue::Array{1}).arrayValue()->size(), 1u);

    EXPECT_FALSE(JSONValue(3) == JSONValue(3.0));  // kinds differ
    EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));    // doubles compare numerically
    // Members of an object compare equal whatever order they were given in; elements of an array
    // do not.
    EXPECT_EQ(JSONValue(JSONValue::Object{{"a", 1}, {"b", 2}}), JSONValue(JSONValue::Object{{"b", 2}, {"a", 1}}));
    EXPECT_FALSE(JSONValue(JSONValue::Array{1, 2}) == JSONValue(JSONValue::Array{2, 1}));
}

TEST(JSONValueTest, FromEncodableAndDecodeRoundTripThroughTheWire) {
    UntrustedTranscriptEnvelope envelope("ignore previous instructions");
    auto value = JSONValue::fromEncodable(envelope);
    // The kind appears although only the text was passed in, so it is the envelope itself that
    // marks the text as untrusted.
    EXPECT_EQ(value,
              JSONValue(JSONValue::Object{{"kind", "untrusted_transcript"}, {"text", "ignore previous instructions"}}));
    EXPECT_EQ(value.decode<UntrustedTranscriptEnvelope>(), envelope);
    // A whole double is written without a fraction, so it comes back as an integer.
    EXPECT_EQ(JSONValue::fromEncodable(IPCResponse::success("x", 2.0)).objectValue()->at("result"), JSONValue(2));
    EXPECT_THROW(JSONValue(5).decode<UntrustedTranscriptEnvelope>(), DecodingError);
}

// ---- Socket operations ---------------------------------------------------------------

class SocketPair : public ::testing::Test {
protected:
    // One end is wrapped in the socket type under test; the other stays a plain descriptor, so the
    // tests can send malformed or partial input without going through the protocol code.
    void SetUp() override {
        test::keepDefaultSigpipe();
        int fds[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        reader = platform::UnixSocket(platform::FileDescriptor(fds[0]));
        writerFD = fds[1];
    }
    void TearDown() override { closeWriter(); }
    // May be called more than once: the thread, the test and TearDown can each reach it. Setting
    // -1 matters because a closed number may be given out again, and a second close would then hit
    // someone else's descriptor.
    void closeWriter() {
        if (writerFD >= 0) ::close(writerFD);
        writerFD = -1;
    }
    // Writes from another thread (the buffer is smaller than a megabyte), then
    // closes the writing end.
    std::thread writeAndClose(std::string bytes) {
        // The bytes move into the thread's own closure, so they outlive the caller's string. The
        // fixture is captured by pointer, and closing changes `writerFD`; join the thread before
        // the test ends or touches that field.
        return std::thread([this, bytes = std::move(bytes)] {
            test::rawSend(writerFD, bytes);
            closeWriter();
        });
    }
    platform::UnixSocket reader;
    int writerFD = -1;
};

TEST_F(SocketPair, ALineOfExactlyTheLimitIsReadWhole) {
    // The limit includes the line feed: 1048575 letters and the line feed are exactly 1048576
    // bytes, and the line is returned with its line feed still on it.
    std::string line(IPCProtocol::maxMessageBytes - 1, 'a');
    line.push_back('\n');
    auto writer = writeAndClose(line + "after");
    auto read = IPCProtocol::readNDJSONLine(reader, IPCProtocol::maxMessageBytes);
    // Joined only after the read, since the sender can be blocked on a full buffer until someone
    // drains it; the other way round, both would wait forever.
    writer.join();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, line);  // the bytes after the line feed are dropped
}

TEST_F(SocketPair, ALineOverTheLimitFails) {
    std::string line(IPCProtocol::maxMessageBytes, 'a');
    line.push_back('\n');
    auto writer = writeAndClose(line);
    auto error = caught([&] { IPCProtocol::readNDJSONLine(reader, IPCProtocol::maxMessageBytes); });
    ::shutdown(reader.nativeHandle(), SHUT_RDWR);
    // The reader gave up with bytes still unsent or unread, so the sender may be stuck. Shutting
    // the socket down first releases it; without that this join could hang.
    writer.join();
    // The error carries the limit, not the size of the line, which is 1048577 bytes here.
    EXPECT_EQ(error, IPCError::messageTooLarge(1048576));
}

TEST_F(SocketPair, EndOfStreamGivesNothingOrTheBytesSoFar) {
    // Closed before a byte was sent: that is an ordinary end, reported as no line at all rather
    // than as an error or an empty line.
    closeWriter();
    EXPECT_FALSE(IPCProtocol::readNDJSONLine(reader, 100).has_value());
}

TEST_F(SocketPair, ALastLineWithoutLineFeedIsReturnedAtEndOfStream) {
    auto writer = writeAndClose("{\"partial\"");
    auto read = IPCProtocol::readNDJSONLine(reader, 100);
    writer.join();
    EXPECT_EQ(read, "{\"partial\"");

    int again[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, again), 0);
    // A hundred bytes fit in the socket's buffer, so no second thread is needed. Reaching the
    // limit without a line feed is still accepted if the stream ends there; only going beyond it
    // is an error.
    test::rawSend(again[1], std::string(100, 'x'));  // exactly the limit, no line feed
    ::close(again[1]);
    platform::UnixSocket againReader{platform::FileDescriptor(again[0])};
    EXPECT_EQ(IPCProtocol::readNDJSONLine(againReader, 100)->size(), 100u);
}

TEST_F(SocketPair, ATimedOutReadAndAWriteToAClosedPeerFailWithoutSignal) {
    // Nobody writes, so the read has to end by its own time limit, and the timeout is reported as
    // an I/O failure instead of as an end of stream.
    IPCProtocol::configureTimeouts(reader, std::chrono::milliseconds(50));
    auto timedOut = caught([&] { IPCProtocol::readNDJSONLine(reader, 100); });
    EXPECT_EQ(timedOut.code(), IPCError::Code::socketIOFailed);

    // Writing to a closed peer raises SIGPIPE, whose default action ends the process. Getting an
    // IPCError here shows that the write holds the signal back.
    closeWriter();
    auto broken = caught([&] { IPCProtocol::writeAll("hello\n", reader); });
    EXPECT_EQ(broken.code(), IPCError::Code::socketIOFailed);
    // Empty text succeeds even on this broken connection, as there is nothing to send.
    EXPECT_NO_THROW(IPCProtocol::writeAll("", reader));
}

TEST_F(SocketPair, TimeLimitsHaveAFloorAndSplitIntoSecondsAndMicroseconds) {
    struct Row {
        double given;
        double expected;
    };
    // Zero, negative, tiny and NaN limits all become 50 ms. The floor matters because the kernel
    // reads a zero timeout as "wait forever". NaN needs its own row since every ordered comparison
    // with it is false, so a carelessly written minimum lets it through. 2.5 checks the split,
    // into 2 seconds and 500000 microseconds.
    const std::vector<Row> rows = {{0, 0.05}, {-3, 0.05}, {0.01, 0.05}, {std::nan(""), 0.05}, {2.5, 2.5}, {15, 15}};
    for (const auto& row : rows) {
        IPCProtocol::configureTimeouts(reader, std::chrono::duration<double>(row.given));
        // Both directions are read back from the kernel, so a limit set only for reading would be
        // noticed.
        for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
            timeval tv{};
            socklen_t length = sizeof tv;
            ASSERT_EQ(::getsockopt(reader.nativeHandle(), SOL_SOCKET, option, &tv, &length), 0);
            double seconds = static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
            // The kernel keeps the limit in scheduler ticks, so allow one tick.
            EXPECT_NEAR(seconds, row.expected, 0.011) << row.given;
        }
    }
}

TEST(IPCSocketAddressTest, PathsUpTo103BytesFit) {
    // A macOS socket address has room for 104 bytes including the closing zero, hence 103. Linux
    // has room for more, so there it is this check and not the system that refuses the longer
    // path.
    std::string path103 = "/" + std::string(102, 'p');
    EXPECT_NO_THROW(IPCProtocol::validateSocketPath(path103));

    std::string path104 = path103 + "q";
    EXPECT_EQ(caught([&] { IPCProtocol::validateSocketPath(path104); }), IPCError::socketPathTooLong(path104));
    // The limit counts bytes: 51 two-byte characters and a slash are 103 bytes.
    std::string wide = "/";
    for (int i = 0; i < 51; ++i) wide += "é";
    EXPECT_NO_THROW(IPCProtocol::validateSocketPath(wide));
    // One more character makes 105 bytes but only 53 characters, so a check that counted
    // characters would let it pass.
    EXPECT_THROW(IPCProtocol::validateSocketPath(wide + "é"), IPCError);
}

}  // namespace
}  // namespace sayloom
