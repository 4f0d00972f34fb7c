#pragma once

#include <string>

#include "IPC/IPCProtocol.hpp"

namespace sayloom {

/// `IPCProtocol::encodeNDJSONLine(response)`, the same bytes or the same
/// `JSONEncodingError`, written straight from the response's values without
/// building a JSON tree first. Safe on any thread.
std::string encodeIPCResponseLine(const IPCResponse& response);

}  // namespace sayloom
