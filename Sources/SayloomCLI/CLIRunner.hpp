#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ApplicationChannel.hpp"
#include "Base/Environment.hpp"
#include "Base/Paths.hpp"
#include "CLIParser.hpp"
#include "Dictionary/DictionaryStore.hpp"
#include "IPC/IPCProtocol.hpp"

namespace sayloom {

/// The six settings the tool keeps in "cli-config.json" while the application
/// is not running. The application never reads this file.
struct OfflineCLIConfig {
    std::string engine = "local";
    std::string model = "whisper-large-v3-turbo";
    std::string hotkey = "Option+V";
    bool cleanup = false;
    AgentProposalPolicy agentPolicy = AgentProposalPolicy::ask;
    bool skipTerminals = false;

    static constexpr const char* fileName = "cli-config.json";

    Json toJSON() const;
    /// Every member required and of its type; throws `DecodingError`.
    static OfflineCLIConfig fromJSON(const Json& json);
};

/// One transcription of the application's stored history, as the tool reads it.
struct StoredHistoryRecord {
    platform::Uuid id;
    std::string text;
    Date timestamp;
    std::string status;
    std::optional<std::string> service;
    std::optional<std::string> model;
};

/// Runs one invocation of the tool: parses, carries out the command through the
/// running application or on the local files, prints, and gives the exit status.
/// The commands' `run` reach the environment, the application and the local
/// files through it. Single-threaded; keeps nothing between runs.
class CLIRunner {
public:
    static constexpr const char* toolVersion = "2.0.0";
    static constexpr std::chrono::seconds requiredIPCTimeout{15};
    static constexpr std::chrono::seconds optionalIPCTimeout{5};
    static constexpr const char* historyDefaultsKey = "com.sayloom.transcriptionHistory";
    static constexpr const char* historyFileName = "history.json";
    /// The tool's own preferences domain, named after the program: the standard
    /// defaults that the dictionary import reads (the tool keeps none today).
    static constexpr const char* preferencesDomain = "sayloom-cli";

    /// Every core call of the tool receives `environment`, never a fresh copy of
    /// the process environment.
    CLIRunner(platform::EnvironmentMap environment, std::ostream& out, std::ostream& err);

    /// 0 on success, 1 when the command failed, 2 when the arguments do not parse.
    int run(const std::vector<std::string>& arguments);
    /// Runs the command; throws its failure.
    void execute(const ParsedCLIInvocation& invocation);

    /// "sayloom (sl) <version>", then the usage line of every command of the table.
    static std::string helpText();

    const platform::EnvironmentMap& environment() const { return environment_; }
    std::filesystem::path configDirectory() const;

    /// For commands only the application can carry out: `ApplicationNotRunningError`
    /// ("app_not_running") when it does not run. See `ApplicationChannel::send`.
    JSONValue sendRequiredIPC(IPCCommand command, JSONValue::Object params);
    /// Nothing when the application is not running (no socket, or refused).
    std::optional<JSONValue> sendOptionalIPC(IPCCommand command, JSONValue::Object params);
    /// `operation`'s answer from the running application's dictionary, or, when
    /// the application is not running, from the local file through `store`
    /// (made when not given). Throws what `operation` throws. Defined beside the
    /// dictionary commands, its only callers.
    template <typename Operation>
    auto onDictionary(Operation operation, std::shared_ptr<DictionaryStore> store = nullptr);
    std::shared_ptr<DictionaryStore> makeOfflineDictionaryStore() const;
    /// The options of `makeOfflineDictionaryStore`.
    DictionaryStore::Options offlineDictionaryOptions() const;

    static std::string stringDescription(const JSONValue& value);
    static std::string dictionaryErrorCode(const DictionaryStoreError& error);

    // Configuration.
    /// How long a setting waits while another process changes the file.
    static constexpr std::chrono::seconds configLockTimeout{5};
    /// The defaults when the file is missing or unusable; never fails nor waits.
    OfflineCLIConfig loadOfflineConfig() const;
    /// Reads the file, applies `change` and replaces the file atomically, under
    /// the lock ".cli-config.json.lock" beside it, so that tools setting keys at
    /// once keep every setting. A file that is there but gives no configuration
    /// is moved aside first (to "cli-config.json.unreadable-<seconds since
    /// 1970>", said in one line on standard error) and the defaults are changed
    /// instead. Throws what `change` throws (nothing is moved or written then),
    /// and `std::runtime_error` when the lock cannot be taken in
    /// `configLockTimeout`, the file cannot be moved aside or cannot be written.
    void updateOfflineConfig(const std::function<void(OfflineCLIConfig&)>& change) const;
    static std::optional<bool> parseBool(std::string_view text);
    static std::string formatConfigSummary(const JSONValue& value);

    // History.
    std::vector<JSONValue> fetchHistoryEntries(std::int64_t limit, const std::optional<std::string>& query);
    std::vector<StoredHistoryRecord> loadOfflineHistoryRecords() const;

private:
    ApplicationChannel applicationChannel(std::chrono::seconds timeout) const;

    platform::EnvironmentMap environment_;
    platform::Paths paths_;  // of environment_
    std::ostream& out_;
    std::ostream& err_;
};

}  // namespace sayloom
