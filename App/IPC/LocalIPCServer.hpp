#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Base/UserDefaults.hpp"
#include "Dictionary/DictionaryStore.hpp"
#include "IPC/IPCSocketServer.hpp"

namespace sayloom {

/// What a handler gives back: the value of a success, or the code and message
/// of a failure, which become the answer unchanged.
template <class T>
using IPCResult = std::variant<T, IPCErrorPayload>;

/// The application's end of the IPC socket. It answers "status", "config.get",
/// "config.set" and "history.list" itself from the dictionary store and the
/// application's user defaults, the seven dictionary commands from the
/// dictionary store, and hands "setup.local" and "reprocess" to the closures
/// the application gives it. Failures carry stable snake_case codes and fixed
/// English messages, which the command-line tool shows or prints; a
/// "config.set" whose change the preferences file did not take (a full disk, a
/// lock held too long) answers "write_failed", never ok.
///
/// Threads: `start` and `stop` on the main queue (launch and quit). `handle`
/// and every handler run on the socket server's concurrent client queue,
/// several at once, except a "status" that can be answered at once, which the
/// socket server's accepting thread answers itself (`handleAtOnce`). They read
/// only what is fixed at creation, so the server keeps no lock of its own.
/// The closures are called there too, synchronously, before the answer; none
/// of them may wait for the main queue.
///
/// Reading parameters: by exact name, and only when the value has the expected
/// JSON kind (text a string, a flag a boolean, a count an integer, a list an
/// array); a value of any other kind counts as absent.
class LocalIPCServer : public std::enable_shared_from_this<LocalIPCServer> {
public:
    /// The application's side. Every closure may be empty but
    /// `agentPolicyProvider`; the dictionary follow-ups are called only after
    /// the store reported success, before the answer is written.
    struct Handlers {
        /// Replaces the whole built-in "status" result.
        std::function<JSONValue::Object()> onStatus;
        /// Answers "setup.local" with its "model" text; unset: "not_wired".
        std::function<IPCResult<JSONValue::Object>(const std::optional<std::string>& model)> onSetupLocal;
        /// Replaces the built-in "config.get" for the given key.
        std::function<IPCResult<JSONValue::Object>(const std::optional<std::string>& key)> onConfigGet;
        /// Replaces the built-in "config.set".
        std::function<IPCResult<JSONValue::Object>(const std::string& key, const std::string& value)> onConfigSet;
        /// The policy for proposals, also reported by "status" and "config.get".
        /// Called on the client queue, and for "status" on the socket server's
        /// accepting thread: it must answer at once, never waiting for the main
        /// queue.
        std::function<AgentProposalPolicy()> agentPolicyProvider;
        std::function<void(const ProposalOutcome&)> onProposalOutcome;
        std::function<void(const std::vector<Replacement>&)> onRuleApproved;
        std::function<void(const std::vector<Replacement>&)> onRuleRemoved;
        std::function<void(const std::vector<std::string>&)> onVocabularyAdded;
        std::function<void(const std::string& term, bool removed)> onVocabularyRemoved;
        /// Replaces the built-in "history.list" (limit at least 1).
        std::function<IPCResult<JSONValue::Array>(std::int64_t limit, const std::optional<std::string>& query)>
            onHistoryList;
        /// Answers "reprocess" with its "target" and "engine" texts; unset: "not_wired".
        std::function<IPCResult<JSONValue::Object>(const std::optional<std::string>& target,
                                                   const std::optional<std::string>& engine)>
            onReprocess;
    };

    struct Options {
        std::filesystem::path socketURL = {};
        /// The store the dictionary commands read and change.
        std::shared_ptr<DictionaryStore> dictionaryStore = nullptr;
        Handlers handlers = {};
        /// The application's preferences, where the configuration keys and the
        /// stored history live; it must outlive the server. The application
        /// passes `UserDefaults::standard()`.
        platform::UserDefaults* defaults = nullptr;
    };

    /// The texts "config.get" reports for a key nothing is stored under.
    static constexpr const char* defaultEngine = "Relvane";
    static constexpr const char* defaultModel = "whisper-large-v3-turbo";
    static constexpr const char* defaultHotkey = "Option+V";
    /// The version "status" reports when the program declares none.
    static constexpr const char* fallbackVersion = "2.0.0";

    /// Opens nothing yet. `dictionaryStore` and `defaults` must be set.
    static std::shared_ptr<LocalIPCServer> make(Options options);
    /// Stops the socket server when one runs.
    ~LocalIPCServer();
    LocalIPCServer(const LocalIPCServer&) = delete;
    LocalIPCServer& operator=(const LocalIPCServer&) = delete;

    const std::filesystem::path& socketURL() const { return options_.socketURL; }
    bool isListening() const;

    /// Opens the socket; nothing (and no log line) while listening. The socket
    /// server's error (`IPCError`, or a `filesystem_error` for the folder)
    /// reaches the caller unchanged and the server stays as it was. Once this
    /// object is gone, a socket server still answering gives "server_stopped".
    void start();
    /// Closes the socket and removes its file; nothing (and no log line) when
    /// no socket server is set.
    void stop();

    /// The answer to one request, always with the request's id. Never throws.
    IPCResponse handle(const IPCRequest& request) const;
    /// The answer `handle` gives, when it can be had at once without waiting
    /// for anything (the built-in "status" while the dictionary store is not
    /// busy); nothing otherwise. Never throws. The socket server tries it on
    /// its accepting thread before handing a request to its client queue.
    std::optional<IPCResponse> handleAtOnce(const IPCRequest& request) const;

    /// "true", "1", "yes", "on" and "false", "0", "no", "off", trimmed and in
    /// any case; anything else gives nothing.
    static std::optional<bool> parseBool(const std::string& text);
    /// A history result as an answer: {"entries": array} or the failure.
    static IPCResponse mapResult(const std::string& id, const IPCResult<JSONValue::Array>& result);
    /// A dictionary store error as a failure with its stable code and the
    /// error's own description as message.
    static IPCResponse mapDictionaryError(const std::string& id, const DictionaryStoreError& error);

private:
    explicit LocalIPCServer(Options options);

    IPCResponse dispatch(const IPCRequest& request) const;
    IPCResponse handleStatus(const IPCRequest& request) const;
    IPCResponse statusResponse(const IPCRequest& request, const DictionaryStore::Counts& counts) const;
    IPCResponse handleConfigGet(const IPCRequest& request) const;
    IPCResponse handleConfigSet(const IPCRequest& request) const;
    IPCResponse handleHistoryList(const IPCRequest& request) const;
    IPCResponse handleReplacementsList(const IPCRequest& request) const;
    IPCResponse handleReplacementsPropose(const IPCRequest& request) const;
    IPCResponse handleReplacementsApprove(const IPCRequest& request) const;
    IPCResponse handleReplacementsRemove(const IPCRequest& request) const;
    IPCResponse handleVocabList(const IPCRequest& request) const;
    IPCResponse handleVocabAdd(const IPCRequest& request) const;
    IPCResponse handleVocabRemove(const IPCRequest& request) const;

    /// The six configuration values as "config.get" reports them.
    JSONValue::Object configuration() const;
    AgentProposalPolicy agentPolicy() const;

    Options options_;
    // Guards `socketServer_`: start and stop come from the main queue, but the
    // release may come from any thread that held the last reference.
    mutable std::mutex socketLock_;
    std::unique_ptr<IPCSocketServer> socketServer_;
};

}  // namespace sayloom
