#pragma once

#include <chrono>
#include <filesystem>

#include "CLIParser.hpp"
#include "IPC/IPCProtocol.hpp"

namespace sayloom {

/// Nothing listens at the application's socket: no socket file, or a refused
/// connection. Commands that can do without the application fall back on the
/// local files; for the others it is the failure "app_not_running".
class ApplicationNotRunningError : public CLIOptionError {
public:
    explicit ApplicationNotRunningError(const std::filesystem::path& socket)
        : CLIOptionError("app_not_running", "Sayloom.app is not running (no active IPC at " + socket.string() +
                                                "). Launch Sayloom to run this command.") {}
};

/// The tool's requests to the running application: each `send` is one exchange
/// on a fresh connection. Keeps no state; blocks the calling thread.
class ApplicationChannel {
public:
    struct Options {
        std::filesystem::path socket;
        /// The limit of each blocking send and receive.
        std::chrono::duration<double> timeout;
    };

    explicit ApplicationChannel(Options options) : options_(std::move(options)) {}

    /// The application's result, an empty object when it sent none. Throws
    /// `ApplicationNotRunningError` when nothing listens; `IPCError` when the
    /// exchange fails otherwise (a silent or broken peer, a reply that cannot be
    /// read, or a socket served by another user, who is sent nothing, is a
    /// failure of its own, never "not running"); `CLIOptionError` with the
    /// application's code and message when it refuses the command,
    /// "ipc_command_failed" when it refuses without saying why.
    JSONValue send(IPCCommand command, JSONValue::Object params) const;

private:
    Options options_;
};

}  // namespace sayloom
