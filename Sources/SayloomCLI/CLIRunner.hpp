#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

    friend bool operator==(const OfflineCLIConfig&, const OfflineCLIConfig&) = default;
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
/// Single-threaded; keeps nothing between runs.
class CLIRunner {
public:
    static constexpr const char* toolVersion = "2.0.0";
    static constexpr double requiredIPCTimeout = 15.0;
    static constexpr double optionalIPCTimeout = 5.0;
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
    void execute(const ParsedCLIInvocation& invocation);

    /// For commands only the application can carry out: "app_not_running" when
    /// it does not run.
    JSONValue sendRequiredIPC(IPCCommand command, JSONValue::Object params);
    /// Nothing when the application is not running (no socket, or refused).
    std::optional<JSONValue> sendOptionalIPC(IPCCommand command, JSONValue::Object params);
    std::shared_ptr<DictionaryStore> makeOfflineDictionaryStore() const;

    void emitJSONValue(const JSONValue& value);
    void emitJSON(const Json& value);
    void emitError(const std::string& code, const std::string& message, bool json);
    static std::string stringDescription(const JSONValue& value);
    void printReplacementsHuman(const JSONValue& reply, bool pendingOnly);
    static std::string dictionaryErrorCode(const DictionaryStoreError& error);
    static std::string helpText();

    // Dictionary commands.
    void handleReplacementsList(bool pendingOnly, bool json);
    void handleReplacementsPropose(const CLICommandAction::ReplacementsPropose& input, bool json);
    void handleReplacementsApprove(const std::optional<platform::Uuid>& id, bool all, bool json);
    void handleReplacementsRemove(const std::optional<platform::Uuid>& id, const std::optional<std::string>& match,
                                  bool json);
    void handleVocabList(bool json);
    void handleVocabAdd(const std::vector<std::string>& terms, bool json);
    void handleVocabRemove(const std::string& term, bool json);

    // Status, setup, reprocess and skill.
    void handleStatus(bool json);
    void handleSetupLocal(const std::optional<std::string>& model, bool json);
    void handleReprocess(const std::optional<std::string>& target, const std::optional<std::string>& engine, bool json);
    void handleSkillInstall(const std::optional<std::string>& targetArgument, bool json);

    // Configuration.
    void handleConfigGet(const std::optional<std::string>& key, bool json);
    void handleConfigSet(const std::string& key, const std::string& value, bool json);
    /// The defaults when the file is missing or unusable; never fails.
    OfflineCLIConfig loadOfflineConfig() const;
    /// Replaces the file atomically; throws on failure.
    void saveOfflineConfig(const OfflineCLIConfig& config) const;
    static std::optional<bool> parseBool(std::string_view text);
    static std::string formatConfigSummary(const JSONValue& value);

    // History.
    std::vector<JSONValue> fetchHistoryEntries(std::int64_t limit, const std::optional<std::string>& query);
    std::vector<StoredHistoryRecord> loadOfflineHistoryRecords() const;
    void handleHistoryList(std::int64_t limit, bool json);
    void handleHistoryLast(bool json);
    void handleHistorySearch(const std::string& query, std::int64_t limit, bool json);
    void printHistoryHuman(const std::vector<JSONValue>& entries);

private:
    std::optional<JSONValue> sendIPC(IPCCommand command, JSONValue::Object params, double timeout, bool required);
    std::filesystem::path configDirectory() const;
    void print(std::string_view line);

    platform::EnvironmentMap environment_;
    platform::Paths paths_;  // of environment_
    std::ostream& out_;
    std::ostream& err_;
};

}  // namespace sayloom
