#include "ApplicationChannel.hpp"

#include "IPC/IPCClient.hpp"

namespace sayloom {

JSONValue ApplicationChannel::send(IPCCommand command, JSONValue::Object params) const {
    IPCClient client(options_.socket, options_.timeout);
    IPCResponse response;
    try {
        response = client.send(command, std::move(params));
    } catch (const IPCError& error) {
        // Only a missing socket or a refused connection means the application is
        // not running; a silent or broken peer is a failure of its own.
        if (error.code() == IPCError::Code::socketNotFound || error.code() == IPCError::Code::serverUnavailable)
            throw ApplicationNotRunningError(options_.socket);
        throw;
    }
    if (response.ok) return response.result ? *response.result : JSONValue(JSONValue::Object{});
    if (response.error) throw CLIOptionError(response.error->code, response.error->message);
    throw CLIOptionError("ipc_command_failed", "IPC command failed.");
}

}  // namespace sayloom
