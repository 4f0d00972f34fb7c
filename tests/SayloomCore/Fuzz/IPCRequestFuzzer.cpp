// Feeds the request decoder any bytes as one request line. The line decodes to
// a request or is refused with the protocol's invalid-payload error, which the
// server answers as a failure the client can read; nothing else may escape. A
// request that decodes is written by the protocol's encoder into one line that
// decodes to the same request, and writing that one gives the same bytes.
//
// The one-pass reader of plain lines, when it reads a line at all, gives
// exactly the request the full reader gives (an id included when the line has
// one), kinds of numbers too.
//
// The server's writer of answers gives the protocol encoder's bytes, for the
// refusal and for an answer that carries the request's parameters back.
//
// "The same" holds numbers to their values, not their kinds: the encoder writes
// a whole double as the integer (2.0 as "2"), which reads back as an integer.
// That is the wire format peers already read, so the kind may change once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzChecks.hpp"
#include "IPC/IPCProtocol.hpp"
#include "IPC/IPCQuickRequest.hpp"
#include "IPC/IPCResponseWriter.hpp"

using sayloom::IPCError;
using sayloom::IPCProtocol;
using sayloom::IPCRequest;
using sayloom::IPCResponse;
using sayloom::JSONValue;

namespace {

bool isOneLine(const std::string& bytes) { return !bytes.empty() && bytes.find('\n') == bytes.size() - 1; }

bool isNumber(const JSONValue& value) {
    return value.kind() == JSONValue::Kind::int_ || value.kind() == JSONValue::Kind::double_;
}

bool sameValue(const JSONValue& a, const JSONValue& b);

bool sameMembers(const JSONValue::Object& a, const JSONValue::Object& b) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (x->first != y->first || !sameValue(x->second, y->second)) return false;
    return true;
}

bool sameValue(const JSONValue& a, const JSONValue& b) {
    if (isNumber(a) && isNumber(b) && a.kind() != b.kind()) return *a.doubleValue() == *b.doubleValue();
    if (a.kind() != b.kind()) return false;
    if (auto x = a.arrayValue()) {
        auto y = *b.arrayValue();
        if (x->size() != y.size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i)
            if (!sameValue((*x)[i], y[i])) return false;
        return true;
    }
    if (auto x = a.objectValue()) return sameMembers(*x, *b.objectValue());
    return a == b;
}

bool sameRequest(const IPCRequest& a, const IPCRequest& b) {
    return a.id == b.id && a.command == b.command && sameMembers(a.params, b.params);
}

template <typename T>
T decodeOwnLine(const std::string& line, const char* promise) {
    try {
        return IPCProtocol::decodeNDJSONLine<T>(line);
    } catch (const IPCError& error) {
        fuzz::fail(promise, error.description() + "\n  line: " + line);
    }
}

// The answer the server writes for a line it cannot read.
void checkRefusal(const IPCError& error) {
    fuzz::check(error.code() == IPCError::Code::invalidPayload, "a refused line is an invalid payload");
    auto answer = IPCResponse::failure("invalid", "invalid_request", error.description());
    std::string line = IPCProtocol::encodeNDJSONLine(answer);
    fuzz::check(sayloom::encodeIPCResponseLine(answer) == line, "the server writes the refusal as the protocol does");
    fuzz::check(isOneLine(line), "the refusal is written as one line");
    fuzz::check(decodeOwnLine<IPCResponse>(line, "the client reads the refusal") == answer,
                "the client reads the refusal as it was written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto quick = sayloom::readQuickRequest(line, IPCProtocol::LineLimits{});
    IPCRequest request;
    try {
        request = IPCProtocol::decodeNDJSONLine<IPCRequest>(line);
    } catch (const IPCError& error) {
        fuzz::check(!quick, "a line the full reader refuses is not read in one pass");
        checkRefusal(error);
        return 0;
    }
    if (quick) {
        fuzz::check(quick->request.command == request.command && quick->request.params == request.params,
                    "a line read in one pass gives the full reader's command and parameters");
        fuzz::check(!quick->hasID || quick->request.id == request.id, "a line read in one pass keeps its id");
    }
    const IPCResponse echoed = IPCResponse::success(request.id, JSONValue(request.params));
    fuzz::check(sayloom::encodeIPCResponseLine(echoed) == IPCProtocol::encodeNDJSONLine(echoed),
                "the server writes an answer as the protocol does");
    const std::string written = IPCProtocol::encodeNDJSONLine(request);
    fuzz::check(isOneLine(written), "a request is written as one line");
    const IPCRequest again = decodeOwnLine<IPCRequest>(written, "a written request decodes");
    fuzz::check(sameRequest(again, request), "a written request decodes to the same request");
    fuzz::check(IPCProtocol::encodeNDJSONLine(again) == written, "writing a request again gives the same bytes");
    return 0;
}
