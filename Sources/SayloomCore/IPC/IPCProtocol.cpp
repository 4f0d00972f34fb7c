#include "IPC/IPCProtocol.hpp"

#include <climits>
#include <cstring>

#include "AppSupportDirectory.hpp"
#include "Base/FileIO.hpp"
#include "Base/Log.hpp"
#include "Base/Uuid.hpp"

namespace sayloom {

// ---- IPCError -----------------------------------------------------------------

IPCError::IPCError(Code code, std::string text, std::int64_t limit)
    : code_(code), text_(std::move(text)), limit_(limit) {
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
    Json p = Json::object();
    for (const auto& [key, value] : params) p[key] = value.toJSON();
    return Json{{"command", std::string(rawValue(command))}, {"id", id}, {"params", std::move(p)}};
}

IPCRequest IPCRequest::fromJSON(const Json& json) {
    const auto& o = json_read::object(json, "IPCRequest");
    IPCRequest request;
    if (const Json* id = json_read::optionalMember(o, "id"))
        request.id = json_read::string(*id, "id");
    else
        request.id = Uuid::random().string();

    auto name = json_read::string(json_read::requiredMember(o, "command"), "command");
    auto command = fromRawValue<IPCCommand>(name);
    if (!command)
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            "Cannot initialize IPCCommand from invalid String value " + name + ".");
    request.command = *command;

    if (const Json* params = json_read::optionalMember(o, "params")) {
        if (!params->is_object())
            throw DecodingError(DecodingError::Kind::typeMismatch, "Expected an object for key \"params\".");
        for (const auto& [key, value] : params->items()) request.params.emplace(key, JSONValue::fromJSON(value));
    }
    return request;
}

Json IPCResponse::toJSON() const {
    Json out{{"id", id}, {"ok", ok}};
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
    return sayloom::appSupportDirectory(environment, options.createIfNeeded);
}

std::filesystem::path IPCProtocol::defaultSocketURL(const platform::EnvironmentMap& environment,
                                                    const SocketURLOptions& options) {
    return appSupportDirectory(environment, {.createIfNeeded = options.createParentDirectory}) / socketFileName;
}

std::string IPCProtocol::encodeNDJSONLine(const Json& value) {
    std::string bytes = makeJSONEncoder().encode(value);
    if (bytes.find('\n') != std::string::npos)
        throw IPCError::invalidPayload("Encoded NDJSON payload contains embedded newline.");
    bytes.push_back('\n');
    return bytes;
}

namespace {

// Reading and freeing a value recurse once per level, so a line of nothing but
// brackets would run a thread out of stack; such a line is refused up front.
bool nestsDeeperThan(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

Json IPCProtocol::parseNDJSONLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) throw IPCError::invalidPayload("Empty NDJSON line.");
    if (nestsDeeperThan(line, maxNestingDepth))
        throw IPCError::invalidPayload("The given data was not valid JSON. Too many nested arrays or objects.");
    try {
        return makeJSONDecoder().parse(line);
    } catch (const DecodingError& e) {
        throw IPCError::invalidPayload(e.description());
    }
}

std::optional<std::string> IPCProtocol::readNDJSONLine(platform::UnixSocket& socket, std::size_t maxBytes) {
    char buffer[4096];
    std::string accumulated;
    for (;;) {
        auto received = socket.receive(buffer);
        if (!received) throw IPCError::socketIOFailed(platform::systemErrorText(received.error().errorNumber));
        const std::size_t count = *received;
        if (count == 0) {
            if (accumulated.empty()) return std::nullopt;
            return accumulated;
        }
        if (const void* lf = std::memchr(buffer, '\n', count)) {
            auto take = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer) + 1;
            if (accumulated.size() + take > maxBytes)
                throw IPCError::messageTooLarge(static_cast<std::int64_t>(maxBytes));
            accumulated.append(buffer, take);
            return accumulated;
        }
        if (accumulated.size() + count > maxBytes) throw IPCError::messageTooLarge(static_cast<std::int64_t>(maxBytes));
        accumulated.append(buffer, count);
    }
}

void IPCProtocol::writeAll(std::string_view bytes, platform::UnixSocket& socket) {
    if (bytes.empty()) return;
    // A peer that went away yields EPIPE, never a SIGPIPE that would end the process.
    if (auto error = socket.sendAll(bytes))
        throw IPCError::socketIOFailed(platform::systemErrorText(error->errorNumber));
}

void IPCProtocol::validateSocketPath(const std::string& path) {
    if (path.size() > maxSocketPathBytes) throw IPCError::socketPathTooLong(path);
}

void IPCProtocol::configureTimeouts(platform::UnixSocket& socket, std::chrono::duration<double> timeout) {
    double seconds = timeout.count() > 0.05 ? timeout.count() : 0.05;  // NaN fails the comparison too
    if (seconds > static_cast<double>(INT_MAX)) seconds = static_cast<double>(INT_MAX);
    auto limit = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
    if (auto error = socket.setTimeLimits({.receive = limit, .send = limit}))
        platform::log(platform::LogLevel::warning, "IPC socket time limits not set: " + error->description());
}

}  // namespace sayloom
