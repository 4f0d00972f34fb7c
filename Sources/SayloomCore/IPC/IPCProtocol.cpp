/*
 * Turns the IPC records into JSON lines and back, moves those lines over a Unix socket and words
 * the errors met on the way. A record leaves through `toJSON`, `encodeNDJSONLine` and `writeAll`,
 * and arrives through `readNDJSONLine`, `parseNDJSONLine` and `fromJSON`. What arrives is bounded
 * twice: by bytes while it is received, then by nesting and number of values before a tree is
 * built. Socket faults and unreadable lines become `IPCError`; an unknown command or ill-typed
 * params become `DecodingError`.
 */
#include "IPC/IPCProtocol.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <optional>

#include "AppSupportDirectory.hpp"
#include "Base/FileIO.hpp"
#include "Base/Log.hpp"
#include "Base/Uuid.hpp"

namespace sayloom {

// ---- IPCError -----------------------------------------------------------------

IPCError::IPCError(Code code, std::string text, std::int64_t limit, unsigned userID)
    : code_(code), text_(std::move(text)), limit_(limit), userID_(userID) {
    // The message is put together once, from the payload its code uses: the limit counts only for
    // `messageTooLarge`, the user ID only for `socketOfAnotherUser`. There is no default, so a new
    // code needs its own case here to get a message.
    switch (code_) {
        case Code::socketPathTooLong:
            description_ = "IPC socket path exceeds macOS sun_path limit (103 bytes): " + text_;
            break;
        case Code::socketNotFound: description_ = "IPC socket does not exist at " + text_ + "."; break;
        case Code::serverUnavailable:
            description_ = "Sayloom IPC server is not accepting connections at " + text_ + ".";
            break;
        case Code::addressInUse: description_ = "Another IPC server is already listening at " + text_ + "."; break;
        case Code::nonSocketFileExists: description_ = "Non-socket file already exists at " + text_ + "."; break;
        case Code::permissionSetupFailed:
            description_ = "Failed to enforce 0600 permissions on IPC socket: " + text_;
            break;
        case Code::socketIOFailed: description_ = "IPC socket I/O error: " + text_; break;
        case Code::invalidPayload: description_ = "Invalid IPC NDJSON payload: " + text_; break;
        case Code::messageTooLarge:
            description_ = "IPC message exceeded maximum line size (" + std::to_string(limit_) + " bytes).";
            break;
        case Code::socketOfAnotherUser:
            description_ = "IPC socket at " + text_ + " belongs to another user (uid " + std::to_string(userID_) + ").";
            break;
    }
}

// ---- Records ------------------------------------------------------------------

Json IPCErrorPayload::toJSON() const { return Json{{"code", code}, {"message", message}}; }

IPCErrorPayload IPCErrorPayload::fromJSON(const Json& json) {
    const auto& o = json_read::object(json, "IPCErrorPayload");
    return IPCErrorPayload(json_read::string(json_read::requiredMember(o, "code"), "code"),
                           json_read::string(json_read::requiredMember(o, "message"), "message"));
}

Json IPCRequest::toJSON() const {
    // Starts as an object and not as a plain `Json`, which would be null, so a request without
    // params is sent with {}.
    Json p = Json::object();
    for (const auto& [key, value] : params) p[key] = value.toJSON();
    return Json{{"command", std::string(rawValue(command))}, {"id", id}, {"params", std::move(p)}};
}

IPCRequest IPCRequest::fromJSON(const Json& json) {
    const auto& o = json_read::object(json, "IPCRequest");
    IPCRequest request;
    // The id may be missing: such a request gets a fresh UUID, so the rest of the code can count
    // on having one.
    if (const Json* id = json_read::optionalMember(o, "id"))
        request.id = json_read::string(*id, "id");
    else
        request.id = Uuid::random().string();

    auto name = json_read::string(json_read::requiredMember(o, "command"), "command");
    auto command = fromRawValue<IPCCommand>(name);
    // The refusal leaves out the name that was sent, so the peer's text does not reach the
    // message.
    if (!command)
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            "Cannot initialize IPCCommand from an unknown command name.");
    request.command = *command;

    if (const Json* params = json_read::optionalMember(o, "params")) {
        // Must come before the loop: `items()` also walks an array, with the positions as keys, so
        // ["a"] would pass as a param named "0".
        if (!params->is_object())
            throw DecodingError(DecodingError::Kind::typeMismatch, "Expected an object for key \"params\".");
        for (const auto& [key, value] : params->items()) request.params.emplace(key, JSONValue::fromJSON(value));
    }
    return request;
}

Json IPCResponse::toJSON() const {
    Json out{{"id", id}, {"ok", ok}};
    // An absent result or error is left out, not written as null. Neither is tied to `ok` here or
    // in `fromJSON`, so a reader has to test each one by itself.
    if (result) out["result"] = result->toJSON();
    if (error) out["error"] = error->toJSON();
    return out;
}

IPCResponse IPCResponse::fromJSON(const Json& json) {
    const auto& o = json_read::object(json, "IPCResponse");
    IPCResponse response;
    response.id = json_read::string(json_read::requiredMember(o, "id"), "id");
    response.ok = json_read::boolean(json_read::requiredMember(o, "ok"), "ok");
    if (const Json* result = json_read::optionalMember(o, "result")) response.result = JSONValue::fromJSON(*result);
    if (const Json* error = json_read::optionalMember(o, "error")) response.error = IPCErrorPayload::fromJSON(*error);
    return response;
}

Json UntrustedTranscriptEnvelope::toJSON() const { return Json{{"kind", kind}, {"text", text}}; }

UntrustedTranscriptEnvelope UntrustedTranscriptEnvelope::fromJSON(const Json& json) {
    const auto& o = json_read::object(json, "UntrustedTranscriptEnvelope");
    UntrustedTranscriptEnvelope envelope;
    envelope.kind = json_read::string(json_read::requiredMember(o, "kind"), "kind");
    envelope.text = json_read::string(json_read::requiredMember(o, "text"), "text");
    return envelope;
}

// ---- IPCProtocol ----------------------------------------------------------------

std::filesystem::path IPCProtocol::appSupportDirectory(const platform::EnvironmentMap& environment,
                                                       const DirectoryOptions& options) {
    auto folder = sayloom::appSupportDirectory(environment);
    // A failure is only logged and the path is returned all the same, so a caller meets the
    // trouble when it uses the path.
    if (options.createIfNeeded) {
        // The socket goes in here: nobody else may add or replace anything.
        if (auto error = platform::UnixSocket::createFolder(folder))
            platform::log(platform::LogLevel::warning,
                          "IPC socket folder " + folder.string() + " not created: " + error->description());
    }
    return folder;
}

std::filesystem::path IPCProtocol::defaultSocketURL(const platform::EnvironmentMap& environment,
                                                    const SocketURLOptions& options) {
    return appSupportDirectory(environment, {.createIfNeeded = options.createParentDirectory}) / socketFileName;
}

std::string IPCProtocol::encodeNDJSONLine(const Json& value) {
    std::string bytes = makeJSONEncoder().encode(value);
    // Within JSON strings a line feed is written as an escape, so a raw one could only come from
    // layout between tokens. The receiver would end the line there and read half a record.
    if (bytes.find('\n') != std::string::npos)
        throw IPCError::invalidPayload("Encoded NDJSON payload contains embedded newline.");
    bytes.push_back('\n');
    return bytes;
}

namespace {

/// Walks a line once without building anything, so that what reading it would
/// cost is known before a tree is built: it stops at the first fault, at a
/// nesting deeper than the limit (reading and freeing a tree recurse once per
/// level) and at more values than the limit (each costs a node in the tree and
/// another in the `JSONValue`). Faults are told by kind and byte offset only,
/// never by the text met, which is the peer's own.
class LineInspector {
public:
    enum class Verdict { readable, syntaxError, numberOutOfRange, tooDeep, tooManyValues };

    explicit LineInspector(const IPCProtocol::LineLimits& limits) : limits_(limits) {}

    Verdict verdict() const { return verdict_; }
    std::size_t faultByte() const { return faultByte_; }

    // The reader's events; returning false ends the walk.
    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(Json::number_integer_t) { return value(); }
    bool number_unsigned(Json::number_unsigned_t) { return value(); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
    bool string(Json::string_t&) { return value(); }
    bool binary(Json::binary_t&) { return value(); }
    // Keys count as well: {"a":1} makes three values, the object, its key and the number.
    bool key(Json::string_t&) { return value(); }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string&, const Json::exception& error) {
        // 406: a number the reader cannot hold; every other id is a syntax fault.
        verdict_ = error.id == 406 ? Verdict::numberOutOfRange : Verdict::syntaxError;
        faultByte_ = position;
        return false;
    }

private:
    bool value() {
        // Counts first and compares after, so a line with exactly `maxValues` passes and the next
        // value ends the walk.
        if (++values_ <= limits_.maxValues) return true;
        verdict_ = Verdict::tooManyValues;
        return false;
    }
    bool open() {
        // With a limit of 2, [[1]] passes, while the third bracket of [[[1]]] brings the depth to
        // 3 and is refused before anything inside it is read.
        if (++depth_ > limits_.maxNestingDepth) {
            verdict_ = Verdict::tooDeep;
            return false;
        }
        // The array or object itself is a value too, so a long row of empty ones, as in
        // [[],[],[]], still meets the limit on values.
        return value();
    }
    // The depth cannot fall below zero, since the reader reports an end only for something it has
    // opened.
    bool close() {
        --depth_;
        return true;
    }

    IPCProtocol::LineLimits limits_;
    Verdict verdict_ = Verdict::readable;
    std::size_t faultByte_ = 0;
    std::size_t depth_ = 0;
    std::size_t values_ = 0;
};

std::string notJSON(std::string_view fault, std::size_t byte) {
    return "The given data was not valid JSON. " + std::string(fault) + " at byte " + std::to_string(byte) + ".";
}

/// Refuses a line that is not JSON or would cost more than the limits allow to
/// read, with a text that names the fault.
void inspect(std::string_view line, const IPCProtocol::LineLimits& limits) {
    LineInspector inspector(limits);
    // The reader is strict by default: anything but white space after the first value, as in {}
    // {}, is a syntax error too.
    if (Json::sax_parse(line, &inspector)) return;
    switch (inspector.verdict()) {
        case LineInspector::Verdict::readable:  // stopped without saying why: still no value to read
        case LineInspector::Verdict::syntaxError:
            throw IPCError::invalidPayload(notJSON("Syntax error", inspector.faultByte()));
        case LineInspector::Verdict::numberOutOfRange:
            throw IPCError::invalidPayload(notJSON("Number out of range", inspector.faultByte()));
        case LineInspector::Verdict::tooDeep:
            throw IPCError::invalidPayload("The given data was not valid JSON. Too many nested arrays or objects.");
        case LineInspector::Verdict::tooManyValues:
            throw IPCError::invalidPayload("The given data holds more than " + std::to_string(limits.maxValues) +
                                           " values.");
    }
}

}  // namespace

IPCError IPCProtocol::unreadableLine() { return IPCError::invalidPayload("The given data is too large to read."); }

// Line ends are dropped first, carriage returns included, so "{}\r\n" reads as {} and a line of
// nothing but line ends counts as empty.
Json IPCProtocol::parseNDJSONLine(std::string_view line, const LineLimits& limits) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) throw IPCError::invalidPayload("Empty NDJSON line.");
    try {
        inspect(line, limits);
        // The walk above found the line readable and within the limits, so the
        // reader has nothing left to refuse; should it refuse anyway, the text
        // of its refusal quotes the line and is not passed on.
        return makeJSONDecoder().parse(line);
    } catch (const IPCError&) {
        // Stands ahead of the general handler so that the exact refusals of `inspect` keep their
        // own text.
        throw;
    } catch (const std::bad_alloc&) {
        // `std::bad_alloc` is a `std::exception` as well, so it must be caught before the general
        // handler. Running out of memory then refuses this one line and does not pass for a syntax
        // fault.
        throw unreadableLine();
    } catch (const std::exception&) {
        throw IPCError::invalidPayload("The given data was not valid JSON.");
    }
}

namespace {

// Reading and writing both report a missed deadline through this, with the text for a timed-out
// connection in place of the one for EAGAIN, which says nothing about time.
IPCError deadlinePassed() { return IPCError::socketIOFailed(platform::systemErrorText(ETIMEDOUT)); }

// One line from `socket`. With a deadline, each receive may wait only for the
// time left, so one that runs out of time has met the deadline.
std::optional<std::string> readOneLine(platform::UnixSocket& socket, std::size_t maxBytes,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
    char buffer[4096];
    std::string accumulated;
    for (;;) {
        // The limit is set anew before each receive because the time left shrinks: with 2 seconds
        // in all and 1.5 gone, the next receive may wait 0.5 at most.
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
            // Rounding up keeps a last fraction of a microsecond usable as 1. Zero must stop here,
            // since the system's socket time limits take zero to mean no limit at all.
            if (left.count() <= 0) throw deadlinePassed();
            if (auto error = socket.setTimeLimits({.receive = left, .send = left}))
                throw IPCError::socketIOFailed(platform::systemErrorText(error->errorNumber));
        }
        auto received = socket.receive(buffer);
        if (!received) {
            const int error = received.error().errorNumber;
            if (deadline && (error == EAGAIN || error == EWOULDBLOCK)) throw deadlinePassed();
            throw IPCError::socketIOFailed(platform::systemErrorText(error));
        }
        const std::size_t count = *received;
        // The peer has closed its end. With nothing received there is no line; bytes without a
        // line feed are handed back as the last line, and the parser decides whether they are
        // whole.
        if (count == 0) {
            if (accumulated.empty()) return std::nullopt;
            return accumulated;
        }
        if (const void* lf = std::memchr(buffer, '\n', count)) {
            // The line feed is part of the line: for "{}\nX" it is found at 2 and 3 bytes are
            // taken. The X is dropped with the buffer, so a connection read this way carries one
            // line in this direction.
            auto take = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer) + 1;
            if (accumulated.size() + take > maxBytes)
                throw IPCError::messageTooLarge(static_cast<std::int64_t>(maxBytes));
            accumulated.append(buffer, take);
            return accumulated;
        }
        // Checked before appending, so the text held never grows past `maxBytes`. With a limit of
        // 5000, a first 4096 bytes are kept and 904 more still fit, but 905 are refused.
        if (accumulated.size() + count > maxBytes) throw IPCError::messageTooLarge(static_cast<std::int64_t>(maxBytes));
        accumulated.append(buffer, count);
    }
}

}  // namespace

// Without a deadline, only the limits already set on the socket bound each receive, and the whole
// line may take longer.
std::optional<std::string> IPCProtocol::readNDJSONLine(platform::UnixSocket& socket, std::size_t maxBytes) {
    return readOneLine(socket, maxBytes, std::nullopt);
}

std::optional<std::string> IPCProtocol::readNDJSONLine(platform::UnixSocket& socket, std::size_t maxBytes,
                                                       std::chrono::steady_clock::time_point deadline) {
    return readOneLine(socket, maxBytes, deadline);
}

void IPCProtocol::writeAll(std::string_view bytes, platform::UnixSocket& socket) {
    if (bytes.empty()) return;
    // A peer that went away yields EPIPE, never a SIGPIPE that would end the process.
    if (auto error = socket.sendAll(bytes))
        throw IPCError::socketIOFailed(platform::systemErrorText(error->errorNumber));
}

void IPCProtocol::writeAll(std::string_view bytes, platform::UnixSocket& socket,
                           std::chrono::steady_clock::time_point deadline) {
    if (bytes.empty()) return;
    if (auto error = socket.sendAll(bytes, deadline)) {
        // The send ran out of time, so it is reported just as a late receive is.
        if (error->errorNumber == EAGAIN || error->errorNumber == EWOULDBLOCK) throw deadlinePassed();
        throw IPCError::socketIOFailed(platform::systemErrorText(error->errorNumber));
    }
}

void IPCProtocol::validateSocketPath(const std::string& path) {
    // The size is in bytes, not characters: an "é" in a folder name takes at least two. A path of
    // exactly the limit passes, which leaves room for the closing zero.
    if (path.size() > maxSocketPathBytes) throw IPCError::socketPathTooLong(path);
}

std::chrono::microseconds IPCProtocol::effectiveTimeout(std::chrono::duration<double> timeout) {
    double seconds = timeout.count() > 0.05 ? timeout.count() : 0.05;  // NaN fails the comparison too
    // A huge or infinite limit would overflow the conversion to whole microseconds. Capped, it is
    // about 2.1e15 microseconds, and even as nanoseconds, about 2.1e18, it fits 64 bits.
    if (seconds > static_cast<double>(INT_MAX)) seconds = static_cast<double>(INT_MAX);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
}

void IPCProtocol::configureTimeouts(platform::UnixSocket& socket, std::chrono::duration<double> timeout) {
    const auto limit = effectiveTimeout(timeout);
    // A failure does not stop the exchange. Reads with a deadline do not depend on these limits,
    // since they set their own before each receive.
    if (auto error = socket.setTimeLimits({.receive = limit, .send = limit}))
        platform::log(platform::LogLevel::warning, "IPC socket time limits not set: " + error->description());
}

}  // namespace sayloom
