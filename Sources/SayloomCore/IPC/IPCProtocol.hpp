#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Base/Environment.hpp"
#include "Base/JsonParsing.hpp"
#include "Base/UnixSocket.hpp"
#include "JSON/JSONValue.hpp"
#include "RawValueEnum.hpp"

namespace sayloom {

/// The requests the application answers on its socket.
enum class IPCCommand {
    status,
    setupLocal,
    configGet,
    configSet,
    replacementsList,
    replacementsPropose,
    replacementsApprove,
    replacementsRemove,
    vocabList,
    vocabAdd,
    vocabRemove,
    historyList,
    reprocess,
};

/// The name of each command on the wire (exact, case-sensitive), in declaration
/// order: `rawValue`, `fromRawValue<IPCCommand>` and `allCases<IPCCommand>()`.
template <>
struct RawValues<IPCCommand> {
    static constexpr std::array cases{
        std::pair{IPCCommand::status, std::string_view("status")},
        std::pair{IPCCommand::setupLocal, std::string_view("setup.local")},
        std::pair{IPCCommand::configGet, std::string_view("config.get")},
        std::pair{IPCCommand::configSet, std::string_view("config.set")},
        std::pair{IPCCommand::replacementsList, std::string_view("replacements.list")},
        std::pair{IPCCommand::replacementsPropose, std::string_view("replacements.propose")},
        std::pair{IPCCommand::replacementsApprove, std::string_view("replacements.approve")},
        std::pair{IPCCommand::replacementsRemove, std::string_view("replacements.remove")},
        std::pair{IPCCommand::vocabList, std::string_view("vocab.list")},
        std::pair{IPCCommand::vocabAdd, std::string_view("vocab.add")},
        std::pair{IPCCommand::vocabRemove, std::string_view("vocab.remove")},
        std::pair{IPCCommand::historyList, std::string_view("history.list")},
        std::pair{IPCCommand::reprocess, std::string_view("reprocess")}};
};

/// The transport failures of the IPC client and server.
class IPCError : public std::exception {
public:
    enum class Code {
        socketPathTooLong,
        socketNotFound,
        serverUnavailable,
        addressInUse,
        nonSocketFileExists,
        permissionSetupFailed,
        socketIOFailed,
        invalidPayload,
        messageTooLarge,
        socketOfAnotherUser,
    };

    static IPCError socketPathTooLong(std::string path) { return {Code::socketPathTooLong, std::move(path), 0}; }
    static IPCError socketNotFound(std::string path) { return {Code::socketNotFound, std::move(path), 0}; }
    static IPCError serverUnavailable(std::string path) { return {Code::serverUnavailable, std::move(path), 0}; }
    static IPCError addressInUse(std::string path) { return {Code::addressInUse, std::move(path), 0}; }
    static IPCError nonSocketFileExists(std::string path) { return {Code::nonSocketFileExists, std::move(path), 0}; }
    static IPCError permissionSetupFailed(std::string detail) {
        return {Code::permissionSetupFailed, std::move(detail), 0};
    }
    static IPCError socketIOFailed(std::string detail) { return {Code::socketIOFailed, std::move(detail), 0}; }
    static IPCError invalidPayload(std::string detail) { return {Code::invalidPayload, std::move(detail), 0}; }
    static IPCError messageTooLarge(std::int64_t limit) { return {Code::messageTooLarge, {}, limit}; }
    /// The server at the socket runs as another user, who would read what is sent.
    static IPCError socketOfAnotherUser(std::string path, unsigned userID) {
        return {Code::socketOfAnotherUser, std::move(path), 0, userID};
    }

    Code code() const { return code_; }
    /// The socket path or the detail text; empty for `messageTooLarge`.
    const std::string& text() const { return text_; }
    /// The byte limit of `messageTooLarge`; 0 otherwise.
    std::int64_t limit() const { return limit_; }
    /// The other user's id for `socketOfAnotherUser`; 0 otherwise.
    unsigned userID() const { return userID_; }

    std::string description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const IPCError& a, const IPCError& b) {
        return a.code_ == b.code_ && a.text_ == b.text_ && a.limit_ == b.limit_ && a.userID_ == b.userID_;
    }

private:
    IPCError(Code code, std::string text, std::int64_t limit, unsigned userID = 0);

    Code code_;
    std::string text_;
    std::int64_t limit_;
    unsigned userID_;
    std::string description_;
};

/// Why a command failed: a stable snake_case code and a text for people. Also an
/// error in its own right, so handlers can carry it as a failure.
class IPCErrorPayload : public std::exception {
public:
    IPCErrorPayload() = default;
    IPCErrorPayload(std::string code, std::string message) : code(std::move(code)), message(std::move(message)) {}

    std::string code;
    std::string message;

    std::string description() const { return message; }
    const char* what() const noexcept override { return message.c_str(); }

    Json toJSON() const;
    static IPCErrorPayload fromJSON(const Json& json);

    friend bool operator==(const IPCErrorPayload& a, const IPCErrorPayload& b) {
        return a.code == b.code && a.message == b.message;
    }
};

/// One request line: written with "command", "id" and "params" (always); read
/// with a fresh upper-case UUID for a missing or null "id" and an empty object
/// for missing or null "params".
struct IPCRequest {
    std::string id;
    IPCCommand command = IPCCommand::status;
    JSONValue::Object params;

    IPCRequest() = default;
    IPCRequest(std::string id, IPCCommand command, JSONValue::Object params = {})
        : id(std::move(id)), command(command), params(std::move(params)) {}

    Json toJSON() const;
    static IPCRequest fromJSON(const Json& json);

    friend bool operator==(const IPCRequest&, const IPCRequest&) = default;
};

/// One response line. "result" and "error" are written only when present (a
/// present null result is written as null and reads back as absent).
struct IPCResponse {
    std::string id;
    bool ok = false;
    std::optional<JSONValue> result = std::nullopt;
    std::optional<IPCErrorPayload> error = std::nullopt;

    // No constructors: a response is spelt with designated initialisers,
    // `IPCResponse{.id = id, .ok = false}`, or made by the two below.

    static IPCResponse success(std::string id, std::optional<JSONValue> result = std::nullopt) {
        return IPCResponse{.id = std::move(id), .ok = true, .result = std::move(result)};
    }
    static IPCResponse failure(std::string id, std::string code, std::string message) {
        return IPCResponse{
            .id = std::move(id), .ok = false, .error = IPCErrorPayload(std::move(code), std::move(message))};
    }

    Json toJSON() const;
    static IPCResponse fromJSON(const Json& json);

    friend bool operator==(const IPCResponse&, const IPCResponse&) = default;
};

/// Transcript text handed to another program, labelled so that it is read as
/// untrusted input rather than as instructions.
struct UntrustedTranscriptEnvelope {
    std::string kind;
    std::string text;

    UntrustedTranscriptEnvelope() = default;
    explicit UntrustedTranscriptEnvelope(std::string text) : kind("untrusted_transcript"), text(std::move(text)) {}

    Json toJSON() const;
    static UntrustedTranscriptEnvelope fromJSON(const Json& json);

    friend bool operator==(const UntrustedTranscriptEnvelope&, const UntrustedTranscriptEnvelope&) = default;
};

/// What the client and the server share: where the socket lives, the line
/// framing, the coders and the socket operations. Nothing here keeps state.
struct IPCProtocol {
    IPCProtocol() = delete;

    static constexpr const char* socketFileName = "ipc.sock";
    /// The longest line, its line feed included, that either end reads.
    static constexpr std::size_t maxMessageBytes = 1048576;
    static constexpr std::uint16_t socketPermissions = 0600;
    /// The longest socket path in bytes; the same on every platform the tool
    /// ships for, so a path that works on one works on all.
    static constexpr std::size_t maxSocketPathBytes = 103;
    /// The deepest nesting of arrays and objects a line may have.
    static constexpr std::size_t maxNestingDepth = platform::maxJsonNestingDepth;
    /// The most values a request may hold: far more than any command takes (a
    /// request of that many values costs a few megabytes to read).
    static constexpr std::size_t maxRequestValues = 65536;

    struct DirectoryOptions {
        /// Create the folder (and the folders above it) when missing, each one
        /// owner-only (0700). A failure is logged and shows when the folder is used.
        bool createIfNeeded = false;
    };
    /// See `sayloom::appSupportDirectory`.
    static std::filesystem::path appSupportDirectory(const platform::EnvironmentMap& environment,
                                                     const DirectoryOptions& options);
    static std::filesystem::path appSupportDirectory(const platform::EnvironmentMap& environment) {
        return appSupportDirectory(environment, DirectoryOptions{});
    }
    struct SocketURLOptions {
        /// Create the folder that holds the socket when missing.
        bool createParentDirectory = false;
    };
    /// "ipc.sock" in the application-support folder.
    static std::filesystem::path defaultSocketURL(const platform::EnvironmentMap& environment,
                                                  const SocketURLOptions& options);
    static std::filesystem::path defaultSocketURL(const platform::EnvironmentMap& environment) {
        return defaultSocketURL(environment, SocketURLOptions{});
    }

    static IPCJSONEncoder makeJSONEncoder() { return {}; }
    /// Reads dates by the dictionary's rule: ISO-8601 with or without fractions,
    /// or seconds since 2001-01-01.
    static JSONDecoder makeJSONDecoder() { return {}; }

    /// The bytes of one line, its line feed included. Throws `JSONEncodingError`
    /// or `IPCError`.
    static std::string encodeNDJSONLine(const Json& value);
    template <JSONEncodable T>
    static std::string encodeNDJSONLine(const T& value) {
        return encodeNDJSONLine(value.toJSON());
    }

    /// What reading one line may cost. The walk that checks them builds nothing.
    struct LineLimits {
        /// The deepest nesting of arrays and objects.
        std::size_t maxNestingDepth = IPCProtocol::maxNestingDepth;
        /// The most values (scalars, arrays, objects and member names together).
        std::size_t maxValues = SIZE_MAX;
    };
    /// The limits of a request: more values than any command takes are refused
    /// before anything is built, which bounds what one request may cost to read.
    static constexpr LineLimits requestLimits() { return {.maxValues = maxRequestValues}; }

    /// Parses one line (trailing line feeds and carriage returns removed). Throws
    /// `IPCError::invalidPayload` for a line that is no JSON, holds a number no
    /// double can hold, or goes beyond `limits`; its text names the fault and the
    /// byte where it was met, and never quotes the line. Nothing of the JSON
    /// library escapes; running out of memory is `unreadableLine()`.
    static Json parseNDJSONLine(std::string_view line, const LineLimits& limits);
    static Json parseNDJSONLine(std::string_view line) { return parseNDJSONLine(line, LineLimits{}); }
    /// Parses the line and reads it as `T`, under the same rules; a document of
    /// the wrong shape is `invalidPayload` as well.
    template <JSONDecodable T>
    static T decodeNDJSONLine(std::string_view line, const LineLimits& limits) {
        Json json = parseNDJSONLine(line, limits);
        try {
            return T::fromJSON(json);
        } catch (const DecodingError& e) {
            throw IPCError::invalidPayload(e.description());
        } catch (const std::bad_alloc&) {
            throw unreadableLine();
        } catch (const Json::exception&) {
            // A reader that used the library's own accessors on the wrong shape;
            // the library's text may quote the value, so it is not passed on.
            throw IPCError::invalidPayload("The given data does not have the expected shape.");
        }
    }
    template <JSONDecodable T>
    static T decodeNDJSONLine(std::string_view line) {
        return decodeNDJSONLine<T>(line, LineLimits{});
    }
    /// The failure of a line that could not be read for want of memory.
    static IPCError unreadableLine();

    /// One line from a connected socket, its line feed included when one
    /// arrived; nothing when the peer closed before sending a byte. Bytes after
    /// the first line feed are dropped. Each receive waits at most the socket's
    /// receive limit. Throws `IPCError`.
    static std::optional<std::string> readNDJSONLine(platform::UnixSocket& socket, std::size_t maxBytes);
    /// The same, done by `deadline` in all: before each receive the socket's
    /// receive limit is cut to the time left, so a peer that sends a byte now
    /// and then cannot stretch the wait. Past the deadline it throws
    /// `IPCError::socketIOFailed` with the system's text for a timed-out
    /// connection.
    static std::optional<std::string> readNDJSONLine(platform::UnixSocket& socket, std::size_t maxBytes,
                                                     std::chrono::steady_clock::time_point deadline);
    /// Writes every byte; never raises SIGPIPE. Throws `IPCError::socketIOFailed`.
    static void writeAll(std::string_view bytes, platform::UnixSocket& socket);
    /// The same, done by `deadline` in all.
    static void writeAll(std::string_view bytes, platform::UnixSocket& socket,
                         std::chrono::steady_clock::time_point deadline);

    /// Throws `IPCError::socketPathTooLong` for a path over 103 bytes.
    static void validateSocketPath(const std::string& path);

    /// Sets the receive and send time limits; limits up to 50 milliseconds (and
    /// NaN) become 50 milliseconds. A limit that cannot be set is logged; the
    /// socket then keeps the one it had.
    static void configureTimeouts(platform::UnixSocket& socket, std::chrono::duration<double> timeout);
    /// The limit `configureTimeouts` sets for `timeout`.
    static std::chrono::microseconds effectiveTimeout(std::chrono::duration<double> timeout);
};

}  // namespace sayloom
