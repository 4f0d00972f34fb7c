// The server's own coders: the one-pass reader of plain request lines must give
// exactly the request the full reader gives, and leave every other line to it,
// so that no line is read differently or refused with another text; the
// writer of answers must give the protocol encoder's bytes and refusals.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IPC/IPCQuickRequest.hpp"
#include "IPC/IPCResponseWriter.hpp"

namespace sayloom {
namespace {

// Gives the reference answer for both decoders under test. A refusal comes out as an IPCError, so
// a test that feeds it bad lines has to catch that.
IPCRequest fullRead(const std::string& line) {
    return IPCProtocol::decodeNDJSONLine<IPCRequest>(line, IPCProtocol::requestLimits());
}

TEST(IPCQuickRequestTest, PlainLinesReadAsTheFullReaderReadsThem) {
    // Each line carries its own id, because the results are compared whole and an id made up
    // during decoding would differ from one call to the next.
    const std::vector<std::string> lines = {
        R"({"command":"status","id":"00000000-0000-0000-0000-000000000001","params":{}})",
        R"({"command":"status","id":"x","params":{}})"
        "\n",
        R"({"command":"status","id":"x","params":{}})"
        "\r\n\r",
        " \t{ \"params\" : { } , \"id\" : \"a b\" , \"command\" : \"vocab.add\" } \t",
        R"({"command":"history.list","id":"","params":{"limit":5,"query":"hi there"}})",
        R"({"command":"history.list","id":"1","params":{"limit":-12,"z":0,"a":null}})",
        R"({"command":"config.set","id":"2","params":{"key":"cleanup","value":"yes","flag":true,"off":false}})",
        R"({"command":"replacements.list","id":"3","params":{"":"empty name","limit":999999999999999999}})",
        R"({"id":"4","command":"reprocess","params":null})",
        R"({"id":"5","command":"status"})",
        R"({"command":"status","id":"~!@#$%^&*()_+{}|:<>?/.,';][=-`"})",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        auto quick = readQuickRequest(line, IPCProtocol::requestLimits());
        // Stops here on an empty result, since the lines below dereference it.
        ASSERT_TRUE(quick.has_value());
        // An empty id still counts as given: "id":"" must set hasID just as "id":"x" does.
        EXPECT_TRUE(quick->hasID);
        EXPECT_EQ(quick->request, fullRead(line));
        EXPECT_EQ(decodeIPCRequestLine(line, IPCProtocol::requestLimits()), fullRead(line));
    }
}

TEST(IPCQuickRequestTest, ALineWithoutAnIDGetsAFreshOne) {
    for (const std::string line : {R"({"command":"status"})", R"({"command":"status","id":null,"params":{}})"}) {
        auto quick = readQuickRequest(line, IPCProtocol::requestLimits());
        ASSERT_TRUE(quick.has_value()) << line;
        // The missing id is reported through hasID. A null id is treated the same as an absent
        // one.
        EXPECT_FALSE(quick->hasID);
        auto decoded = decodeIPCRequestLine(line, IPCProtocol::requestLimits());
        // The made-up id has the length of ids such as 00000000-0000-0000-0000-000000000001: 32
        // digits and 4 hyphens, 36 in all.
        EXPECT_EQ(decoded.id.size(), 36u);
        // Decoding the same line again must give another id, so it can be neither a constant nor
        // derived from the text.
        EXPECT_NE(decoded.id, decodeIPCRequestLine(line, IPCProtocol::requestLimits()).id);
    }
}

// Lines the full reader reads (with escapes, other kinds, repeated names, other
// members) or refuses: left to it whole, the same request or the same text.
TEST(IPCQuickRequestTest, EveryOtherLineIsLeftToTheFullReader) {
    // The first group is valid input that the quick reader still declines. It includes the
    // 19-digit 1234567890123456789, which would fit in 64 bits, and the id 7, which is not a
    // string. A line added here that the full reader accepts needs its own id, or the two decodes
    // below would get different fresh ids and never match.
    const std::vector<std::string> lines = {
        R"({"command":"status","id":"a\"b","params":{}})",
        R"({"command":"status","id":"\u0041","params":{}})",
        "{\"command\":\"status\",\"id\":\"\xc3\xa9\",\"params\":{}}",
        "{\"command\":\"status\",\"id\":\"\x7f\",\"params\":{}}",
        R"({"command":"status","id":"1","params":{"n":1.5}})",
        R"({"command":"status","id":"1","params":{"n":1e3}})",
        R"({"command":"status","id":"1","params":{"n":-0}})",
        R"({"command":"status","id":"1","params":{"n":1234567890123456789}})",
        R"({"command":"status","id":"1","params":{"n":-1234567890123148609567890}})",
        R"({"command":"status","id":"1","params":{"n":[1]}})",
        R"({"command":"status","id":"1","params":{"n":{}}})",
        R"({"command":"status","id":"1","params":{"n":1,"n":2}})",
        R"({"command":"status","command":"vocab.list","id":"1"})",
        R"({"command":"status","id":"1","id":"2"})",
        R"({"command":"status","id":"1","extra":true})",
        R"({"command":"status","id":7})",
        "\xef\xbb\xbf{\"command\":\"status\",\"id\":\"1\"}",
        // Refused by the full reader, each with its own text.
        "",
        "\n",
        R"({"command":"Status","id":"1"})",
        R"({"command":"status","id":"1","params":{}}x)",
        R"({"command":"status","id":"1","params":{}}{})",
        R"({"command":"status","id":"1","params":{"n":01}})",
        R"({"command":"status","id":"1","params":{"n":truex}})",
        R"({"command":"status","id":"1","params":{"n":tru}})",
        R"({"command":"status","id":"1","params":{"n":1,}})",
        R"({"command":"status","id":"1",})",
        R"({"command":"status","id":"1","params":[]})",
        R"({"command":"status","id":"1","params":"x"})",
        R"({"id":"1","params":{}})",
        R"({})",
        R"([])",
        R"({"command":"status","id":"1")",
        R"({"command":"status","id":"1)",
        R"({"command":null,"id":"1"})",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        // Declining means an empty optional. An exception from the quick reader would end the
        // test, as this call is outside the try blocks.
        EXPECT_FALSE(readQuickRequest(line, IPCProtocol::requestLimits()).has_value());
        // Each string ends up holding either the request encoded again or the text of the refusal,
        // so one comparison covers both outcomes and also catches a line that only one of the two
        // decoders accepts.
        std::string full;
        std::string combined;
        try {
            full = IPCProtocol::encodeNDJSONLine(fullRead(line));
        } catch (const IPCError& e) {
            full = e.description();
        }
        try {
            combined = IPCProtocol::encodeNDJSONLine(decodeIPCRequestLine(line, IPCProtocol::requestLimits()));
        } catch (const IPCError& e) {
            combined = e.description();
        }
        EXPECT_EQ(combined, full);
    }
}

TEST(IPCQuickRequestTest, TheLimitsAreKept) {
    const std::string line = R"({"command":"status","id":"1","params":{"a":1,"b":2}})";
    // The request, two names and values at its top, the parameters, two more of each.
    EXPECT_TRUE(readQuickRequest(line, {.maxValues = 11}).has_value());
    // Names count as well as values: 1 for the outer object, 4 for command and id with their
    // values, 2 for params and its object, 4 for a and b with theirs. That makes 11, so a limit of
    // 10 is one short.
    EXPECT_FALSE(readQuickRequest(line, {.maxValues = 10}).has_value());
    // The outer object is level 1 and params is level 2; the plain numbers inside add no level.
    EXPECT_TRUE(readQuickRequest(line, {.maxNestingDepth = 2}).has_value());
    EXPECT_FALSE(readQuickRequest(line, {.maxNestingDepth = 1}).has_value());
    // Going over a limit only makes the quick reader decline. The line then goes to the full
    // reader under the same limit, and that one must throw.
    EXPECT_THROW(decodeIPCRequestLine(line, {.maxValues = 10}), IPCError);
}

// Turns both outcomes of an encoder into one comparable string. The prefix keeps a refusal from
// being mistaken for encoded output, and an exception of another type passes through and fails the
// test.
std::string encodedOrRefused(const std::function<std::string()>& encode) {
    try {
        return encode();
    } catch (const JSONEncodingError& e) {
        return "refused: " + e.description();
    }
}

TEST(IPCResponseWriterTest, AnswersAreWrittenAsTheProtocolWritesThem) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Values where two number or string writers could easily differ. The integer is -(2^53 + 1),
    // which a double cannot hold: written by way of a double it would end in 992 instead of 993.
    const JSONValue::Object mixed{
        {"text", "a \"quoted\" \\ back/slash\n\t\x01 \u00e9 \U0001F600"},
        {"whole", 2.0},
        {"negativeZero", -0.0},
        {"fraction", 0.1},
        {"huge", 1e300},
        {"int", std::int64_t{-9007199254740993}},
        {"flags", JSONValue::Array{true, false, nullptr, JSONValue::Array{}, JSONValue::Object{}}},
        {"nested", JSONValue::Object{{"b", 1}, {"a", JSONValue::Array{"x", 1.25}}, {"", "empty"}}},
    };
    // Covers no result beside an explicit default value, and one answer filled in by hand with
    // both a result and an error. JSON has no form for NaN or infinity, so the last three rows
    // compare how the two encoders deal with them, including rows that hold both.
    const std::vector<IPCResponse> responses = {
        IPCResponse::success("00000000-0000-0000-0000-000000000001", JSONValue(mixed)),
        IPCResponse::success("id"),
        IPCResponse::success("id", JSONValue()),
        IPCResponse::success("", JSONValue("just text")),
        IPCResponse::failure("invalid", "invalid_request", "Invalid IPC NDJSON payload: Empty NDJSON line."),
        IPCResponse{.id = "both", .ok = false, .result = JSONValue(7), .error = IPCErrorPayload("c", "m/\"")},
        IPCResponse::success("nan", JSONValue(JSONValue::Object{{"a", infinity}, {"b", nan}})),
        IPCResponse::success("nan", JSONValue(JSONValue::Array{1, nan, infinity})),
        IPCResponse::success("inf", JSONValue(-infinity)),
    };
    for (const auto& response : responses) {
        // The protocol encoder runs first and sets the expectation, so no expected bytes are
        // spelled out here.
        const auto expected = encodedOrRefused([&] { return IPCProtocol::encodeNDJSONLine(response); });
        SCOPED_TRACE(expected);
        EXPECT_EQ(encodedOrRefused([&] { return encodeIPCResponseLine(response); }), expected);
    }
}

}  // namespace
}  // namespace sayloom
