/*
 * Runs the application's side of a local request socket: it opens and closes the socket server,
 * routes each command, and answers status, configuration and history requests. A request is first
 * tried in handleAtOnce, which answers or returns nothing; otherwise handle passes it through
 * dispatch to one handler and turns an escaping standard exception into an "internal_error"
 * answer. Closures such as onConfigGet, when set, replace the built-in answer. The socket server
 * pointer is the one member that changes after construction, and socketLock_ guards it; request
 * handling works from options_ without that lock.
 */
#include "IPC/LocalIPCServer.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "Base/Unicode.hpp"
#include "Dictionary/DictationTextFilter.hpp"
#include "Dictionary/TextMatching.hpp"
#include "History/TranscriptionEntry.hpp"
#include "History/TranscriptionHistoryStore.hpp"
#include "IPC/IPCParameters.hpp"
#include "Logging/Logger.hpp"
#include "Support/AppInformation.hpp"

namespace sayloom {

namespace params = ipc_parameters;
namespace uni = platform::unicode;

namespace {

// The name of the request parameter that handleHistoryList reads, not a user-defaults key like the
// constants below.
constexpr const char* historyDefaultLimitKey = "limit";
// Applies when the request has no integer limit; a limit of 0 is raised to 1, not replaced by 10.
constexpr std::int64_t historyDefaultLimit = 10;

// The user-defaults key behind each configuration key.
constexpr const char* engineDefaultsKey = "transcriptionMethod";
constexpr const char* modelDefaultsKey = "selectedTranscriptionModel";
constexpr const char* hotkeyDefaultsKey = "hotkey";
// config.set writes this key, while "status" and "config.get" take the policy they report from
// agentPolicy(), not from here.
constexpr const char* agentPolicyDefaultsKey = "agentTrustPolicy";
// Written by config.set and read back by configuration(), so both must go on using the same key.
constexpr const char* skipTerminalsDefaultsKey = "skipReplacementsInTerminals";
// A change the preferences file did not take.
constexpr const char* configWriteFailedCode = "write_failed";

IPCResponse unknownConfigKey(const std::string& id, const std::string& key) {
    return IPCResponse::failure(id, "unknown_config_key", "Unknown configuration key '" + key + "'.");
}

// Taken by value so that the error payload or the object can be moved into the answer instead of
// copied.
IPCResponse fromResult(const std::string& id, IPCResult<JSONValue::Object> result) {
    if (auto* failure = std::get_if<IPCErrorPayload>(&result))
        return IPCResponse{.id = id, .ok = false, .error = std::move(*failure)};
    return IPCResponse::success(id, JSONValue(std::get<JSONValue::Object>(std::move(result))));
}

/// One history entry as "history.list" reports it.
JSONValue historyEntryObject(const TranscriptionEntry& entry) {
    // The transcript text sits one level down beside its kind, so a client reads it as
    // transcript.text, not as a plain string member.
    JSONValue::Object object{
        {"id", entry.id.string()},
        {"timestamp", platform::formatISO8601(entry.timestamp)},
        {"status", std::string(rawValue(entry.status))},
        {"transcript", JSONValue::Object{{"kind", "untrusted_transcript"}, {"text", entry.text}}},
    };
    // An entry without a service or model lacks the member altogether; it is not reported as null.
    if (entry.service) object["service"] = *entry.service;
    if (entry.model) object["model"] = *entry.model;
    return object;
}

}  // namespace

std::shared_ptr<LocalIPCServer> LocalIPCServer::make(Options options) {
    // The constructor is private, so make_shared could not reach it. The object must be owned by a
    // shared_ptr because start() relies on weak_from_this().
    return std::shared_ptr<LocalIPCServer>(new LocalIPCServer(std::move(options)));
}

LocalIPCServer::LocalIPCServer(Options options) : options_(std::move(options)) {}

LocalIPCServer::~LocalIPCServer() { stop(); }

bool LocalIPCServer::isListening() const {
    // stop() can take the pointer away on another thread, so the null test and the call need to
    // happen under one lock.
    std::lock_guard lock(socketLock_);
    return socketServer_ && socketServer_->isListening();
}

void LocalIPCServer::start() {
    std::lock_guard lock(socketLock_);
    if (socketServer_ && socketServer_->isListening()) return;
    // The socket server belongs to this object and keeps both closures. A strong reference in them
    // would make the object own itself, and its destructor would never run. Locking the weak
    // pointer for each request keeps the object alive just until that request is answered.
    std::weak_ptr<const LocalIPCServer> weakSelf = weak_from_this();
    auto server = std::make_unique<IPCSocketServer>(
        options_.socketURL,
        [weakSelf](const IPCRequest& request) {
            if (auto self = weakSelf.lock()) return self->handle(request);
            return IPCResponse::failure(request.id, "server_stopped", "Local IPC server is shutting down.");
        },
        [weakSelf](const IPCRequest& request) -> std::optional<IPCResponse> {
            // Gone: the handler on the client queue gives the answer.
            if (auto self = weakSelf.lock()) return self->handleAtOnce(request);
            return std::nullopt;
        });
    // Started while still a local variable: if this throws, socketServer_ keeps its earlier value
    // and no listening line is logged.
    server->start();
    socketServer_ = std::move(server);
    Logger::log("LocalIPCServer listening at " + options_.socketURL.string() + " (mode 0600)");
}

void LocalIPCServer::stop() {
    std::unique_ptr<IPCSocketServer> server;
    {
        std::lock_guard lock(socketLock_);
        // Moving the pointer out under the lock lets one caller alone do the stopping; a second
        // call finds null and returns. The stop itself runs after the lock is released, so
        // isListening() need not wait for it.
        server = std::move(socketServer_);
    }
    if (!server) return;
    server->stop();
    Logger::log("LocalIPCServer stopped");
}

IPCResponse LocalIPCServer::handle(const IPCRequest& request) const {
    try {
        // Closures called straight from dispatch, such as onReprocess, have no try block of their
        // own, so what they throw arrives here.
        return dispatch(request);
    } catch (const std::exception& error) {
        // The handlers report their own failures; this is the last guard so that
        // a client always gets its answer.
        Logger::log(std::string("LocalIPCServer: request failed: ") + error.what(), Logger::Level::error);
        return IPCResponse::failure(request.id, "internal_error", error.what());
    }
}

std::optional<IPCResponse> LocalIPCServer::handleAtOnce(const IPCRequest& request) const {
    // Only the built-in "status" reads nothing but what answers at once; a
    // replacement of it may do anything.
    if (request.command != IPCCommand::status || options_.handlers.onStatus) return std::nullopt;
    try {
        // An empty result means the counts could not be had without waiting. The request then goes
        // to the client queue, where handleStatus calls the ordinary counts() instead.
        auto counts = options_.dictionaryStore->countsWithoutWaiting();
        if (!counts) return std::nullopt;
        return statusResponse(request, *counts);
    } catch (const std::exception&) {
        // The client queue answers, and logs, as it does for every request.
        return std::nullopt;
    }
}

IPCResponse LocalIPCServer::dispatch(const IPCRequest& request) const {
    const auto& handlers = options_.handlers;
    // Each case returns, and there is no default. A command value that matches no case leaves the
    // switch and gets the failure at the end, so a new command needs its own case here.
    switch (request.command) {
        case IPCCommand::status: return handleStatus(request);
        case IPCCommand::setupLocal:
            if (!handlers.onSetupLocal)
                return IPCResponse::failure(request.id, "not_wired", "Local engine setup handler is unavailable.");
            // A model that is absent or not a string reaches the closure as an empty optional, not
            // as a failure.
            return fromResult(request.id, handlers.onSetupLocal(params::text(request.params, "model")));
        case IPCCommand::configGet: return handleConfigGet(request);
        case IPCCommand::configSet: return handleConfigSet(request);
        case IPCCommand::replacementsList: return handleReplacementsList(request);
        case IPCCommand::replacementsPropose: return handleReplacementsPropose(request);
        case IPCCommand::replacementsApprove: return handleReplacementsApprove(request);
        case IPCCommand::replacementsRemove: return handleReplacementsRemove(request);
        case IPCCommand::vocabList: return handleVocabList(request);
        case IPCCommand::vocabAdd: return handleVocabAdd(request);
        case IPCCommand::vocabRemove: return handleVocabRemove(request);
        case IPCCommand::historyList: return handleHistoryList(request);
        case IPCCommand::reprocess:
            if (!handlers.onReprocess)
                return IPCResponse::failure(request.id, "not_wired", "Audio reprocess handler is unavailable.");
            return fromResult(request.id, handlers.onReprocess(params::text(request.params, "target"),
                                                               params::text(request.params, "engine")));
    }
    return IPCResponse::failure(request.id, "internal_error", "Unknown command.");
}

AgentProposalPolicy LocalIPCServer::agentPolicy() const {
    // Without a provider the policy is ask, so a missing closure does not lead to auto-apply.
    return options_.handlers.agentPolicyProvider ? options_.handlers.agentPolicyProvider() : AgentProposalPolicy::ask;
}

IPCResponse LocalIPCServer::handleStatus(const IPCRequest& request) const {
    if (options_.handlers.onStatus) return IPCResponse::success(request.id, JSONValue(options_.handlers.onStatus()));
    return statusResponse(request, options_.dictionaryStore->counts());
}

// Shared by handleStatus and handleAtOnce, which differ only in how they obtain the counts. It may
// therefore run on the accepting thread, so anything added here must answer without waiting, as
// agentPolicy() must.
IPCResponse LocalIPCServer::statusResponse(const IPCRequest& request, const DictionaryStore::Counts& counts) const {
    JSONValue::Object result{
        {"appRunning", true},
        {"version", AppInformation::shortVersion().value_or(fallbackVersion)},
        {"socketPath", options_.socketURL.string()},
        {"dictionaryPath", options_.dictionaryStore->fileURL().string()},
        {"replacementsCount", counts.replacements},
        {"enabledReplacementsCount", counts.enabledReplacements},
        {"pendingSuggestionsCount", counts.pendingSuggestions},
        {"vocabularyCount", counts.vocabulary},
        {"agentPolicy", std::string(rawValue(agentPolicy()))},
    };
    return IPCResponse::success(request.id, JSONValue(std::move(result)));
}

JSONValue::Object LocalIPCServer::configuration() const {
    const auto& defaults = *options_.defaults;
    // With nothing stored the application transcribes through the makers'
    // cloud API, so that is the engine reported, not a local one.
    return {
        {"engine", defaults.string(engineDefaultsKey).value_or(defaultEngine)},
        {"model", defaults.string(modelDefaultsKey).value_or(defaultModel)},
        {"hotkey", defaults.string(hotkeyDefaultsKey).value_or(defaultHotkey)},
        {"cleanup", defaults.boolValue(DictationTextFilter::defaultsKey)},
        {"agentPolicy", std::string(rawValue(agentPolicy()))},
        {"skipTerminals", defaults.boolValue(skipTerminalsDefaultsKey)},
    };
}

IPCResponse LocalIPCServer::handleConfigGet(const IPCRequest& request) const {
    // A key of another JSON kind counts as absent: a request with the number 5 as key gets the
    // whole configuration, not an unknown key failure.
    auto key = params::text(request.params, "key");
    if (options_.handlers.onConfigGet) return fromResult(request.id, options_.handlers.onConfigGet(key));
    auto values = configuration();
    if (!key) return IPCResponse::success(request.id, JSONValue(std::move(values)));
    auto found = values.find(*key);
    if (found == values.end()) return unknownConfigKey(request.id, *key);
    return IPCResponse::success(request.id, JSONValue(JSONValue::Object{{"key", *key}, {"value", found->second}}));
}

IPCResponse LocalIPCServer::handleConfigSet(const IPCRequest& request) const {
    auto key = params::text(request.params, "key");
    auto value = params::text(request.params, "value");
    // The value must be a string even for flags: the text "true" is accepted, but the JSON boolean
    // true counts as missing. These checks come before onConfigSet, so that closure receives a key
    // that is not empty.
    if (!key || key->empty() || !value)
        return IPCResponse::failure(request.id, "missing_parameter",
                                    "config.set requires 'key' and 'value' string parameters.");
    if (options_.handlers.onConfigSet) return fromResult(request.id, options_.handlers.onConfigSet(*key, *value));

    auto& defaults = *options_.defaults;
    // Whether the preferences file took the change: one that is lost (a full
    // disk, a lock held too long) is no success, whatever the echo would say.
    bool stored = true;
    // Returns a failure for text that is no boolean, and otherwise nothing, leaving the outcome of
    // the write in stored. The text is parsed before the write, so a refused value changes nothing
    // in the preferences.
    auto storeFlag = [&](const char* defaultsKey) -> std::optional<IPCResponse> {
        auto flag = parseBool(*value);
        if (!flag)
            return IPCResponse::failure(request.id, "invalid_value",
                                        "Invalid boolean '" + *value + "' for '" + *key + "'.");
        stored = defaults.set(defaultsKey, *flag);
        return std::nullopt;
    };
    std::optional<IPCResponse> failure;
    if (*key == "engine") {
        // Engine, model and hotkey texts are stored exactly as sent, without trimming or a check
        // against known names.
        stored = defaults.set(engineDefaultsKey, *value);
    } else if (*key == "model") {
        stored = defaults.set(modelDefaultsKey, *value);
    } else if (*key == "hotkey") {
        stored = defaults.set(hotkeyDefaultsKey, *value);
    } else if (*key == "cleanup") {
        failure = storeFlag(DictationTextFilter::defaultsKey);
    } else if (*key == "skipTerminals") {
        failure = storeFlag(skipTerminalsDefaultsKey);
    } else if (*key == "agentPolicy") {
        auto policy = agentProposalPolicyFromCLIValue(*value);
        if (!policy)
            return IPCResponse::failure(request.id, "invalid_value",
                                        "Invalid agentPolicy '" + *value + "'. Expected 'ask' or 'auto-apply'.");
        // Stores the policy's own raw value, not the text the client sent, so the stored form does
        // not depend on how the request spelled it.
        stored = defaults.set(agentPolicyDefaultsKey, std::string(rawValue(*policy)));
    } else {
        return unknownConfigKey(request.id, *key);
    }
    // This test must come before the one on stored: a refused flag was never written, so stored is
    // still true and the request would otherwise be answered as a success.
    if (failure) return *failure;
    if (!stored)
        return IPCResponse::failure(request.id, configWriteFailedCode,
                                    "The change to '" + *key + "' could not be saved; see the application log.");
    // The answer echoes the text as sent, not as stored: setting cleanup to "YES" stores true and
    // answers "YES".
    return IPCResponse::success(request.id,
                                JSONValue(JSONValue::Object{{"ok", true}, {"key", *key}, {"value", *value}}));
}

std::optional<bool> LocalIPCServer::parseBool(const std::string& text) {
    // Trimming and lowercasing come first, so " Yes\n" becomes "yes" and gives true, while "2"
    // matches neither list and gives nothing.
    const auto word = uni::lowercased(uni::trim(text, uni::CharacterSet::whitespacesAndNewlines));
    if (word == "true" || word == "1" || word == "yes" || word == "on") return true;
    if (word == "false" || word == "0" || word == "no" || word == "off") return false;
    return std::nullopt;
}

IPCResponse LocalIPCServer::mapResult(const std::string& id, const IPCResult<JSONValue::Array>& result) {
    if (const auto* failure = std::get_if<IPCErrorPayload>(&result))
        return IPCResponse{.id = id, .ok = false, .error = *failure};
    return IPCResponse::success(id, JSONValue(JSONValue::Object{{"entries", std::get<JSONValue::Array>(result)}}));
}

IPCResponse LocalIPCServer::handleHistoryList(const IPCRequest& request) const {
    // An absent limit, or one sent as text or a fraction, gives 10; 0 and -5 give 1; 25 stays 25.
    // No upper bound is applied.
    const auto limit =
        std::max<std::int64_t>(1, params::count(request.params, historyDefaultLimitKey).value_or(historyDefaultLimit));
    const auto query = params::text(request.params, "query");
    if (options_.handlers.onHistoryList) return mapResult(request.id, options_.handlers.onHistoryList(limit, query));

    std::vector<TranscriptionEntry> entries;
    // With nothing stored, entries stays empty and the answer is a success with an empty list.
    if (auto bytes = options_.defaults->data(TranscriptionHistoryStore::storageKey)) {
        try {
            // Only decoding errors are handled here; any other standard exception goes on to
            // handle() and becomes "internal_error".
            entries = decodeTranscriptionHistory(*bytes);
        } catch (const TranscriptionHistoryDecodingError& error) {
            // The history store keeps its own copy of unreadable bytes; a listing
            // of a damaged history is simply empty.
            Logger::log(std::string("LocalIPCServer: stored history is unreadable: ") + error.what(),
                        Logger::Level::warn);
        }
    }
    // Trimming serves only to find out whether the query is blank, in which case nothing is
    // filtered. The comparison below receives the query untrimmed.
    const bool filtered = query && !uni::trim(*query, uni::CharacterSet::whitespacesAndNewlines).empty();
    JSONValue::Array listed;
    for (const auto& entry : entries) {
        // The limit counts listed entries, not those looked at. With a limit of 2 and matches at
        // the first, third and fifth entry, the first and third are listed and the loop ends at
        // the fourth. Entries keep the order in which they were decoded.
        if (static_cast<std::int64_t>(listed.size()) >= limit) break;
        if (filtered && !text_matching::contains(entry.text, *query)) continue;
        listed.push_back(historyEntryObject(entry));
    }
    return IPCResponse::success(request.id, JSONValue(JSONValue::Object{{"entries", std::move(listed)}}));
}

}  // namespace sayloom
