// Status, setup local, reprocess and skill install.
#include <algorithm>

#include "CLIOutput.hpp"
#include "CLIRunner.hpp"
#include "CoreDirectories.hpp"
#include "Skill/SkillInstaller.hpp"
#include "Skill/SkillTemplate.hpp"

namespace sayloom {

namespace {

// Holds one element for each target the installer reports, in its order. Both JSON forms of the
// status use it, so the skill state is worked out in this process even when the application has
// answered.
Json skillStatusJson(const SkillInstaller& installer) {
    Json out = Json::array();
    for (const auto& status : installer.statusForAllTargets()) out.push_back(toJson(status));
    return out;
}

// A missing key and a member that gives no integer both end in the fallback. The optional is
// tested, not the number, so a reported 0 stays 0, while a reply without the key shows the local
// count, say 12.
std::int64_t integerMember(const JSONValue::Object& object, const char* key, std::size_t fallback) {
    auto found = object.find(key);
    if (found != object.end())
        if (auto value = found->second.intValue()) return *value;
    return static_cast<std::int64_t>(fallback);
}

}  // namespace

// The local facts are gathered before the application is asked because both outcomes need them:
// the offline form prints them, and the online text falls back on them member by member. An
// application that is not running is an ordinary result here, not a failure.
void CLICommandAction::Status::run(CLIRunner& runner, CLIOutput& output) const {
    auto configFolder = runner.configDirectory();
    // Only the numbers are shown: the file is counted, not decoded.
    const auto dictionary = runner.offlineDictionaryOptions();
    const auto counts = DictionaryStore::countAtCreation(dictionary);
    const auto dictionaryPath = (dictionary.directory / dictionary.fileName).string();
    SkillInstaller installer(SkillInstaller::defaultHomeDirectory(runner.environment()));
    auto socket = IPCProtocol::defaultSocketURL(runner.environment());

    auto reply = runner.sendOptionalIPC(IPCCommand::status, {});
    if (!reply) {
        // The policy comes from the tool's own config file, since there is no application to ask.
        // Without a usable file this is the default, `ask`.
        auto policy = std::string(rawValue(runner.loadOfflineConfig().agentPolicy));
        auto enabled = counts.enabledReplacements;
        if (output.json()) {
            output.emitJSON(Json{{"appRunning", false},
                                 {"version", CLIRunner::toolVersion},
                                 {"configDirectory", configFolder.string()},
                                 {"dictionaryPath", dictionaryPath},
                                 {"socketPath", socket.string()},
                                 {"replacementsCount", counts.replacements},
                                 {"enabledReplacementsCount", enabled},
                                 {"pendingSuggestionsCount", counts.pendingSuggestions},
                                 {"vocabularyCount", counts.vocabulary},
                                 {"agentPolicy", policy},
                                 {"skillStatus", skillStatusJson(installer)}});
            return;
        }
        output.print(std::string("Sayloom ") + CLIRunner::toolVersion + " (offline fallback \u2014 app not running)");
        output.print("Config: " + configFolder.string());
        output.print("Dictionary: " + dictionaryPath);
        // With 5 rules, 3 of them on, and 2 suggestions this reads "Replacements: 5 (3 enabled, 2
        // pending)": the pending ones are counted apart from the 5.
        output.print("Replacements: " + std::to_string(counts.replacements) + " (" + std::to_string(enabled) +
                     " enabled, " + std::to_string(counts.pendingSuggestions) + " pending)");
        output.print("Vocabulary: " + std::to_string(counts.vocabulary) + " terms");
        output.print("Agent policy: " + policy);
        return;
    }

    // A reply that is no object is treated as an empty one. The text below then shows the tool's
    // version and the local counts, and the JSON holds just the two members added here.
    auto object = reply->objectValue().value_or(JSONValue::Object{});
    if (output.json()) {
        // Starting from the application's own members lets those the tool does not know pass
        // through. The two set afterwards replace members of the same name.
        Json out = JSONValue(object).toJSON();
        out["configDirectory"] = configFolder.string();
        out["skillStatus"] = skillStatusJson(installer);
        output.emitJSON(out);
        return;
    }
    std::string version = CLIRunner::toolVersion;
    auto found = object.find("version");
    if (found != object.end() && found->second.stringValue()) version = *found->second.stringValue();
    auto rules = integerMember(object, "replacementsCount", counts.replacements);
    auto pending = integerMember(object, "pendingSuggestionsCount", counts.pendingSuggestions);
    auto terms = integerMember(object, "vocabularyCount", counts.vocabulary);
    output.print("Sayloom " + version + " (app running)");
    output.print("Config: " + configFolder.string());
    output.print("Dictionary: " + dictionaryPath);
    output.print("Replacements: " + std::to_string(rules) + " (" + std::to_string(pending) +
                 " pending) \u00B7 Vocabulary: " + std::to_string(terms));
}

// The model is left out of the request when none was given, not sent as an empty text. When the
// application is not running the send throws, so the success line is printed only after an answer
// came.
void CLICommandAction::SetupLocal::run(CLIRunner& runner, CLIOutput& output) const {
    JSONValue::Object params;
    if (model) params["model"] = *model;
    auto result = runner.sendRequiredIPC(IPCCommand::setupLocal, std::move(params));
    if (output.json())
        output.emitJSONValue(result);
    else
        output.print("Local engine setup triggered.");
}

// Target and engine are independent: giving just an engine sends a request with that one member.
// Like the setup, this has no offline form.
void CLICommandAction::Reprocess::run(CLIRunner& runner, CLIOutput& output) const {
    JSONValue::Object params;
    if (target) params["target"] = *target;
    if (engine) params["engine"] = *engine;
    auto result = runner.sendRequiredIPC(IPCCommand::reprocess, std::move(params));
    if (output.json())
        output.emitJSONValue(result);
    else
        output.print("Reprocessing triggered.");
}

void CLICommandAction::SkillInstall::run(CLIRunner& runner, CLIOutput& output) const {
    SkillInstaller installer(SkillInstaller::defaultHomeDirectory(runner.environment()));
    // A named target skips detection. Without one, the list holds the harnesses found and can be
    // empty, which leads to the hint below.
    auto targets =
        targetArgument ? SkillInstaller::resolveTargets(*targetArgument) : installer.detectInstalledHarnesses();
    auto results = installer.install(targets);
    // The JSON form comes before the check for no results, so a script gets an empty "installed"
    // array with the hash and never the hint meant for people.
    if (output.json()) {
        Json installed = Json::array();
        for (const auto& result : results) installed.push_back(toJson(result));
        output.emitJSON(Json{{"installed", installed}, {"sha256", SkillTemplate::sha256Hex()}});
        return;
    }
    // Nothing is thrown here, so finding no harness still counts as success for the exit status.
    if (results.empty()) {
        output.print(
            "No AI agent harnesses detected. Pass --target all to install for Claude Code, Codex, Cursor, and "
            "Antigravity.");
        return;
    }
    for (const auto& result : results) {
        std::string line = "[";
        line.append(rawValue(result.action));
        line += "] " + result.displayName + ": " + result.fileURL.string();
        output.print(line);
    }
}

}  // namespace sayloom
