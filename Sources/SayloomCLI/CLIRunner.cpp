#include "CLIRunner.hpp"

#include <algorithm>
#include <charconv>
#include <ostream>

#include "Base/JsonWriter.hpp"
#include "Base/Unicode.hpp"
#include "CoreDirectories.hpp"
#include "IPC/IPCClient.hpp"
#include "Skill/SkillInstaller.hpp"

namespace sayloom {

namespace {

const char* const usageLines[] = {
    "  sayloom status [--json]",
    "  sayloom setup local [--model turbo|base|large] [--json]",
    "  sayloom config get [key] [--json]",
    "  sayloom config set <engine|model|hotkey|cleanup|agentPolicy|skipTerminals> <value> [--json]",
    "  sayloom replacements list [--pending] [--json]",
    "  sayloom replacements propose --match <text> --replace <text> --reason <why> [--source <agent>] "
    "[--preserve-case] [--json]",
    "  sayloom replacements approve <id|--all> [--json]",
    "  sayloom replacements remove <id|--match <text>> [--json]",
    "  sayloom vocab list [--json]",
    "  sayloom vocab add <term...> [--json]",
    "  sayloom vocab remove <term> [--json]",
    "  sayloom history list [--limit 10] [--json]",
    "  sayloom history last [--json]",
    "  sayloom history search <query> [--limit 20] [--json]",
    "  sayloom reprocess [last|<path>] [--engine local|cloud] [--json]",
    "  sayloom skill install [--target claude|codex|cursor|antigravity|all] [--json]",
};

}  // namespace

CLIRunner::CLIRunner(platform::EnvironmentMap environment, std::ostream& out, std::ostream& err)
    : environment_(std::move(environment)), paths_(platform::Paths::from(environment_)), out_(out), err_(err) {}

std::string CLIRunner::helpText() {
    std::string text = std::string("sayloom (sl) ") + toolVersion + "\n\nUsage:";
    for (const char* line : usageLines) {
        text += '\n';
        text += line;
    }
    return text;
}

int CLIRunner::run(const std::vector<std::string>& arguments) {
    const bool rawJson = std::find(arguments.begin(), arguments.end(), "--json") != arguments.end();
    // Stored files are UTF-8 JSON: a term or value with other bytes would make
    // the dictionary or the configuration unreadable for both programs.
    if (!std::all_of(arguments.begin(), arguments.end(),
                     [](const std::string& a) { return platform::unicode::isValidUTF8(a); })) {
        emitError("invalid_arguments", "Arguments must be valid UTF-8 text.", rawJson);
        out_.flush();
        return 2;
    }
    ParsedCLIInvocation invocation;
    try {
        invocation = CLIParser::parse(arguments);
    } catch (const std::exception& error) {
        bool json = rawJson;
        if (auto option = dynamic_cast<const CLIOptionError*>(&error))
            emitError(option->code, option->message, json);
        else
            emitError("invalid_arguments", error.what(), json);
        out_.flush();
        return 2;
    }

    std::string code;
    std::string message;
    try {
        execute(invocation);
        out_.flush();
        return 0;
    } catch (const CLIOptionError& error) {
        code = error.code;
        message = error.message;
    } catch (const DictionaryStoreError& error) {
        code = dictionaryErrorCode(error);
        message = error.description();
    } catch (const RuleSanitizationError& error) {
        code = error.code();
        message = error.description();
    } catch (const SkillInstallerError& error) {
        code = "skill_install_error";
        message = error.description();
    } catch (const IPCError& error) {
        code = "ipc_error";
        message = error.description();
    } catch (const std::exception& error) {
        code = "error";
        message = error.what();
    } catch (...) {
        code = "error";
        message = "Unknown error.";
    }
    emitError(code, message, invocation.jsonOutput);
    out_.flush();
    return 1;
}

void CLIRunner::execute(const ParsedCLIInvocation& invocation) {
    const bool json = invocation.jsonOutput;
    using A = CLICommandAction;
    std::visit(
        [&](const auto& action) {
            using T = std::decay_t<decltype(action)>;
            if constexpr (std::is_same_v<T, A::Help>) {
                if (json)
                    emitJSONValue(JSONValue::Object{{"help", helpText()}});
                else
                    print(helpText());
            } else if constexpr (std::is_same_v<T, A::Version>) {
                if (json)
                    emitJSONValue(JSONValue::Object{{"version", toolVersion}});
                else
                    print(std::string("sayloom ") + toolVersion);
            } else if constexpr (std::is_same_v<T, A::Status>) {
                handleStatus(json);
            } else if constexpr (std::is_same_v<T, A::SetupLocal>) {
                handleSetupLocal(action.model, json);
            } else if constexpr (std::is_same_v<T, A::ConfigGet>) {
                handleConfigGet(action.key, json);
            } else if constexpr (std::is_same_v<T, A::ConfigSet>) {
                handleConfigSet(action.key, action.value, json);
            } else if constexpr (std::is_same_v<T, A::ReplacementsList>) {
                handleReplacementsList(action.pendingOnly, json);
            } else if constexpr (std::is_same_v<T, A::ReplacementsPropose>) {
                handleReplacementsPropose(action, json);
            } else if constexpr (std::is_same_v<T, A::ReplacementsApprove>) {
                handleReplacementsApprove(action.id, action.all, json);
            } else if constexpr (std::is_same_v<T, A::ReplacementsRemove>) {
                handleReplacementsRemove(action.id, action.match, json);
            } else if constexpr (std::is_same_v<T, A::VocabList>) {
                handleVocabList(json);
            } else if constexpr (std::is_same_v<T, A::VocabAdd>) {
                handleVocabAdd(action.terms, json);
            } else if constexpr (std::is_same_v<T, A::VocabRemove>) {
                handleVocabRemove(action.term, json);
            } else if constexpr (std::is_same_v<T, A::HistoryList>) {
                handleHistoryList(action.limit, json);
            } else if constexpr (std::is_same_v<T, A::HistoryLast>) {
                handleHistoryLast(json);
            } else if constexpr (std::is_same_v<T, A::HistorySearch>) {
                handleHistorySearch(action.query, action.limit, json);
            } else if constexpr (std::is_same_v<T, A::Reprocess>) {
                handleReprocess(action.target, action.engine, json);
            } else if constexpr (std::is_same_v<T, A::SkillInstall>) {
                handleSkillInstall(action.targetArgument, json);
            }
        },
        invocation.action.value);
}

std::optional<JSONValue> CLIRunner::sendIPC(IPCCommand command, JSONValue::Object params, double timeout,
                                            bool required) {
    auto socket = IPCProtocol::defaultSocketURL(environment_, false);
    IPCClient client(socket, timeout);
    IPCResponse response;
    try {
        response = client.send(IPCRequest(platform::Uuid::random().string(), command, std::move(params)));
    } catch (const IPCError& error) {
        // Only a missing socket or a refused connection means the application is
        // not running; a silent or broken peer is a failure of its own.
        if (error.code() == IPCError::Code::socketNotFound || error.code() == IPCError::Code::serverUnavailable) {
            if (!required) return std::nullopt;
            throw CLIOptionError("app_not_running", "Sayloom.app is not running (no active IPC at " + socket.string() +
                                                        "). Launch Sayloom to run this command.");
        }
        throw;
    }
    if (response.ok) return response.result ? *response.result : JSONValue(JSONValue::Object{});
    if (response.error) throw CLIOptionError(response.error->code, response.error->message);
    throw CLIOptionError("ipc_command_failed", "IPC command failed.");
}

JSONValue CLIRunner::sendRequiredIPC(IPCCommand command, JSONValue::Object params) {
    return *sendIPC(command, std::move(params), requiredIPCTimeout, true);
}

std::optional<JSONValue> CLIRunner::sendOptionalIPC(IPCCommand command, JSONValue::Object params) {
    return sendIPC(command, std::move(params), optionalIPCTimeout, false);
}

std::filesystem::path CLIRunner::configDirectory() const { return CoreDirectories::configDirectory(paths_); }

std::shared_ptr<DictionaryStore> CLIRunner::makeOfflineDictionaryStore() const {
    return DictionaryStore::create(
        {.directory = configDirectory(),
         .legacyDefaults = DictionaryStore::defaultLegacyDefaults(environment_, preferencesDomain)});
}

void CLIRunner::print(std::string_view line) { out_ << line << '\n'; }

void CLIRunner::emitJSON(const Json& value) {
    print(platform::writeJson(value, platform::JsonWriteOptions{true, false}));
}

void CLIRunner::emitJSONValue(const JSONValue& value) { emitJSON(value.toJSON()); }

void CLIRunner::emitError(const std::string& code, const std::string& message, bool json) {
    if (json) {
        emitJSON(Json{{"ok", false}, {"error", Json{{"code", code}, {"message", message}}}});
    } else {
        out_.flush();
        err_ << "Error (" << code << "): " << message << '\n';
        err_.flush();
    }
}

std::string CLIRunner::stringDescription(const JSONValue& value) {
    switch (value.kind()) {
        case JSONValue::Kind::string: return *value.stringValue();
        case JSONValue::Kind::int_: return std::to_string(*value.intValue());
        case JSONValue::Kind::double_: {
            char buffer[64];
            auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, *value.doubleValue());
            if (error != std::errc()) return "nan";
            return std::string(buffer, end);
        }
        case JSONValue::Kind::bool_: return *value.boolValue() ? "true" : "false";
        case JSONValue::Kind::null: return "null";
        case JSONValue::Kind::array:
        case JSONValue::Kind::object:
            // Arrays and objects only need to be readable: compact JSON.
            try {
                return platform::writeJson(value.toJSON(), platform::JsonWriteOptions{false, false});
            } catch (const std::exception&) {
                return "<unprintable>";
            }
    }
    return {};
}

namespace {

std::string memberString(const JSONValue::Object& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) return {};
    return found->second.stringValue().value_or("");
}

}  // namespace

void CLIRunner::printReplacementsHuman(const JSONValue& reply, bool pendingOnly) {
    auto object = reply.objectValue().value_or(JSONValue::Object{});
    if (!pendingOnly) {
        auto rules = object.find("replacements");
        if (rules != object.end()) {
            for (const auto& element : rules->second.arrayValue().value_or(JSONValue::Array{})) {
                auto rule = element.objectValue();
                if (!rule) continue;
                print("[" + memberString(*rule, "id") + "] \"" + memberString(*rule, "match") + "\" -> \"" +
                      memberString(*rule, "replacement") + "\"");
            }
        }
    }
    auto pending = object.find("pendingSuggestions");
    if (pending == object.end()) return;
    auto suggestions = pending->second.arrayValue();
    if (!suggestions || suggestions->empty()) return;
    print(pendingOnly ? "Pending suggestions:" : "\nPending suggestions:");
    for (const auto& element : *suggestions) {
        auto suggestion = element.objectValue();
        if (!suggestion) continue;
        print("[" + memberString(*suggestion, "id") + "] \"" + memberString(*suggestion, "match") + "\" -> \"" +
              memberString(*suggestion, "replacement") + "\" (" + memberString(*suggestion, "source") + ")");
    }
}

std::string CLIRunner::dictionaryErrorCode(const DictionaryStoreError& error) {
    switch (error.kind()) {
        case DictionaryStoreError::Kind::sanitizationFailed:
            return error.sanitizationError() ? error.sanitizationError()->code() : "error";
        case DictionaryStoreError::Kind::suggestionNotFound: return "suggestion_not_found";
        case DictionaryStoreError::Kind::replacementNotFound: return "replacement_not_found";
        case DictionaryStoreError::Kind::atomicWriteFailed: return "atomic_write_failed";
        case DictionaryStoreError::Kind::invalidDictionaryFile: return "invalid_dictionary_file";
        case DictionaryStoreError::Kind::emptyMatch: return "empty_match";
        case DictionaryStoreError::Kind::fileSystemError: return "error";
    }
    return "error";
}

}  // namespace sayloom
