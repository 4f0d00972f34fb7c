#pragma once

#include <optional>
#include <string_view>

#include "IPC/IPCProtocol.hpp"

namespace sayloom {

/// A request read in one pass straight from its line, without the JSON tree.
struct IPCQuickRequest {
    /// The id is left empty when the line has none (or a null one); the caller
    /// gives it its fresh one, as the full reader does.
    IPCRequest request;
    bool hasID = false;
};

/// Reads the plain form of a request line, the one the command-line tool
/// writes: an object of "command", "id" and "params", each once, with strings
/// of printable ASCII without escapes, and parameters that are such strings,
/// integers without a leading zero, booleans or null; JSON white space around
/// any token; line feeds and carriage returns at the end. For such a line the
/// request is the one `IPCProtocol::decodeNDJSONLine<IPCRequest>` gives. For
/// anything else (other members or kinds, escapes, non-ASCII bytes, duplicates,
/// an unknown command, any fault) it gives nothing and the full reader, which
/// knows every rule and the text of every refusal, takes the line. Safe on any
/// thread.
std::optional<IPCQuickRequest> readQuickRequest(std::string_view line, const IPCProtocol::LineLimits& limits);

/// `IPCProtocol::decodeNDJSONLine<IPCRequest>`, the same request or the same
/// refusal, with the plain form read in one pass by `readQuickRequest`.
IPCRequest decodeIPCRequestLine(std::string_view line, const IPCProtocol::LineLimits& limits);

}  // namespace sayloom
