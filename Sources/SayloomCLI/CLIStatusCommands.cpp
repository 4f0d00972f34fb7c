// Status, setup local, reprocess and skill install.
#include <algorithm>
#include <ostream>

#include "CLIRunner.hpp"
#include "CoreDirectories.hpp"
#include "Skill/SkillInstaller.hpp"
#include "Skill/SkillTemplate.hpp"

namespace sayloom {

namespace {

Json skillStatusJson(const SkillInstaller& installer) {
    Json out = Json::array();
    for (const auto& status : installer.statusForAllTargets()) out.push_back(toJson(status));
    return out;
}

std::int64_t integerMember(const JSONValue::Object& object, const char* key, std::size_t fallback) {
    auto found = object.find(key);
    if (found != object.end())
        if (auto value = found->second.intValue()) return *value;
    return static_cast<std::int64_t>(fallback);
}

}  // namespace

void CLIRunner::handleStatus(bool json) {
    auto configFolder = configDirectory();
    auto store = makeOfflineDictionaryStore();
    SkillInstaller installer(SkillInstaller::defaultHomeDirectory(environment_));
    auto socket = IPCProtocol::defaultSocketURL(environment_, false);

    auto reply = sendOptionalIPC(IPCCommand::status, {});
    const auto document = store->document();
    if (!reply) {
        auto policy = std::string(rawValue(loadOfflineConfig().agentPolicy));
        auto enabled = std::count_if(document.replacements.begin(), document.replacements.end(),
                                     [](const Replacement& rule) { return rule.isEnabled; });
        if (json) {
            emitJSON(Json{{"appRunning", false},
                          {"version", toolVersion},
                          {"configDirectory", configFolder.string()},
                          {"dictionaryPath", store->fileURL().string()},
                          {"socketPath", socket.string()},
                          {"replacementsCount", document.replacements.size()},
                          {"enabledReplacementsCount", enabled},
                          {"pendingSuggestionsCount", document.pendingSuggestions.size()},
                          {"vocabularyCount", document.vocabulary.size()},
                          {"agentPolicy", policy},
                          {"skillStatus", skillStatusJson(installer)}});
            return;
        }
        print(std::string("Sayloom ") + toolVersion + " (offline fallback \u2014 app not running)");
        print("Config: " + configFolder.string());
        print("Dictionary: " + store->fileURL().string());
        print("Replacements: " + std::to_string(document.replacements.size()) + " (" + std::to_string(enabled) +
              " enabled, " + std::to_string(document.pendingSuggestions.size()) + " pending)");
        print("Vocabulary: " + std::to_string(document.vocabulary.size()) + " terms");
        print("Agent policy: " + policy);
        return;
    }

    auto object = reply->objectValue().value_or(JSONValue::Object{});
    if (json) {
        Json out = JSONValue(object).toJSON();
        out["configDirectory"] = configFolder.string();
        out["skillStatus"] = skillStatusJson(installer);
        emitJSON(out);
        return;
    }
    std::string version = toolVersion;
    auto found = object.find("version");
    if (found != object.end() && found->second.stringValue()) version = *found->second.stringValue();
    auto rules = integerMember(object, "replacementsCount", document.replacements.size());
    auto pending = integerMember(object, "pendingSuggestionsCount", document.pendingSuggestions.size());
    auto terms = integerMember(object, "vocabularyCount", document.vocabulary.size());
    print("Sayloom " + version + " (app running)");
    print("Config: " + configFolder.string());
    print("Dictionary: " + store->fileURL().string());
    print("Replacements: " + std::to_string(rules) + " (" + std::to_string(pending) +
          " pending) \u00B7 Vocabulary: " + std::to_string(terms));
}

void CLIRunner::handleSetupLocal(const std::optional<std::string>& model, bool json) {
    JSONValue::Object params;
    if (model) params["model"] = *model;
    auto result = sendRequiredIPC(IPCCommand::setupLocal, std::move(params));
    if (json)
        emitJSONValue(result);
    else
        print("Local engine setup triggered.");
}

void CLIRunner::handleReprocess(const std::optional<std::string>& target, const std::optional<std::string>& engine,
                                bool json) {
    JSONValue::Object params;
    if (target) params["target"] = *target;
    if (engine) params["engine"] = *engine;
    auto result = sendRequiredIPC(IPCCommand::reprocess, std::move(params));
    if (json)
        emitJSONValue(result);
    else
        print("Reprocessing triggered.");
}

void CLIRunner::handleSkillInstall(const std::optional<std::string>& targetArgument, bool json) {
    SkillInstaller installer(SkillInstaller::defaultHomeDirectory(environment_));
    auto targets =
        targetArgument ? SkillInstaller::resolveTargets(*targetArgument) : installer.detectInstalledHarnesses();
    auto results = installer.install(targets);
    if (json) {
        Json installed = Json::array();
        for (const auto& result : results) installed.push_back(toJson(result));
        emitJSON(Json{{"installed", installed}, {"sha256", SkillTemplate::sha256Hex()}});
        return;
    }
    if (results.empty()) {
        print(
            "No AI agent harnesses detected. Pass --target all to install for Claude Code, Codex, Cursor, and "
            "Antigravity.");
        return;
    }
    for (const auto& result : results) {
        std::string line = "[";
        line.append(rawValue(result.action));
        line += "] " + result.displayName + ": " + result.fileURL.string();
        print(line);
    }
}

}  // namespace sayloom
