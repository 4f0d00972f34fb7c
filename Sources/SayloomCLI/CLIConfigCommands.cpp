// The configuration commands and the tool's own "cli-config.json".
#include <cerrno>
#include <stdexcept>
#include <variant>

#include "Base/AtomicFile.hpp"
#include "Base/FileIO.hpp"
#include "Base/FileLock.hpp"
#include "Base/Unicode.hpp"
#include "CLIOutput.hpp"
#include "CLIRunner.hpp"

namespace sayloom {

// These member names are also the keys that ConfigGet looks up when the application does not
// answer, so renaming one changes the command as well as the file. The policy is written as its
// raw value, the form fromJSON reads back.
Json OfflineCLIConfig::toJSON() const {
    return Json{{"engine", engine},
                {"model", model},
                {"hotkey", hotkey},
                {"cleanup", cleanup},
                {"agentPolicy", rawValue(agentPolicy)},
                {"skipTerminals", skipTerminals}};
}

// All six members are required, and the first one that is missing or of the wrong kind throws.
// readOfflineConfig then treats the whole file as unusable, so a further required member would
// make every file written without it fall back to defaults and be moved aside at the next update.
OfflineCLIConfig OfflineCLIConfig::fromJSON(const Json& json) {
    const Json& object = json_read::object(json, "cli-config.json");
    OfflineCLIConfig config;
    config.engine = json_read::string(json_read::requiredMember(object, "engine"), "engine");
    config.model = json_read::string(json_read::requiredMember(object, "model"), "model");
    config.hotkey = json_read::string(json_read::requiredMember(object, "hotkey"), "hotkey");
    config.cleanup = json_read::boolean(json_read::requiredMember(object, "cleanup"), "cleanup");
    auto policyText = json_read::string(json_read::requiredMember(object, "agentPolicy"), "agentPolicy");
    auto policy = agentProposalPolicyFromRawValue(policyText);
    if (!policy)
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            "Cannot initialize AgentProposalPolicy from invalid "
                            "String value " +
                                policyText);
    config.agentPolicy = *policy;
    config.skipTerminals = json_read::boolean(json_read::requiredMember(object, "skipTerminals"), "skipTerminals");
    return config;
}

namespace {

/// The file as read: the configuration, and whether something was there that
/// gave none (which must not be replaced unseen).
struct OfflineConfigRead {
    OfflineCLIConfig config;
    bool unusable = false;
};

OfflineConfigRead readOfflineConfig(const std::filesystem::path& file) {
    auto result = platform::readRegularFile(file);
    // A permission error (EACCES), for example, sets `unusable`, so that an update moves the file
    // away first. ENOENT, or an error number of 0, leaves it false, and an update then simply
    // writes a new file.
    if (auto* error = std::get_if<platform::FileReadError>(&result)) {
        // Nothing there, or nothing a file could be read from (a folder, a FIFO).
        const bool regularButUnreadable = error->errorNumber != 0 && error->errorNumber != ENOENT &&
                                          error->errorNumber != ENOTDIR && error->errorNumber != EISDIR;
        return {{}, regularButUnreadable};
    }
    // Text that does not parse and JSON that fails fromJSON end the same way. The configuration is
    // built in full before it is returned, so no half-read values get out.
    try {
        return {OfflineCLIConfig::fromJSON(DictionaryDocument::makeJSONDecoder().parse(std::get<std::string>(result))),
                false};
    } catch (const std::exception&) {
        // An unusable file counts as no file: all defaults, never a mix.
        return {{}, true};
    }
}

}  // namespace

// The `unusable` mark is dropped here: a plain read gives the defaults without a warning and
// leaves the file where it is. Only updateOfflineConfig moves it.
OfflineCLIConfig CLIRunner::loadOfflineConfig() const {
    return readOfflineConfig(configDirectory() / OfflineCLIConfig::fileName).config;
}

// Works in a fixed order: lock, read, change, move an unusable file aside, write. The lock spans
// the read and the write, so two runs that set different keys can't overwrite each other's change
// with an older copy.
void CLIRunner::updateOfflineConfig(const std::function<void(OfflineCLIConfig&)>& change) const {
    const auto folder = configDirectory();
    const auto path = folder / OfflineCLIConfig::fileName;
    // Appended: a literal before a temporary string makes g++ 12 warn
    // (-Wrestrict, its bug 105329).
    std::string lockName = ".";
    lockName += OfflineCLIConfig::fileName;
    lockName += ".lock";
    // The lock is a hidden file of its own next to the configuration, because the configuration
    // may itself be moved aside while the lock is held. `lock` is a local, so it lives until after
    // the write.
    auto lock = platform::FileLock::acquire(folder / lockName, {.mode = 0644, .timeout = configLockTimeout});
    if (!lock.isHeld()) throw std::runtime_error(lock.error()->description());
    auto read = readOfflineConfig(path);
    // The callback may throw for an unknown key or a bad value. It runs before the move and the
    // write, so a refused change leaves the file untouched.
    change(read.config);
    if (read.unusable) {
        // The user's other settings are in there: keep the file for them.
        auto aside = platform::moveAsideUnreadable(path);
        if (!aside) {
            // errno is copied first, since building the message below may overwrite it.
            const int error = errno;
            throw std::runtime_error("Cannot move the unreadable " + path.string() +
                                     " aside: " + platform::systemErrorText(error));
        }
        err_ << "Warning: " << path.string() << " could not be read; it was moved to " << aside->string()
             << " and the defaults were used.\n";
    }
    // The whole configuration is written, not just the changed member, so after an unusable file
    // the new one holds the defaults plus this change.
    auto bytes = DictionaryDocument::makeJSONEncoder().encode(read.config.toJSON());
    if (auto error = platform::writeFileAtomically(path, bytes))
        throw std::runtime_error("Failed to write " + path.string() + ": " + error->description());
}

// Surrounding white space and case don't matter: " Yes " gives true and "OFF" gives false.
// Anything else, such as "2" or an empty text, gives nullopt, which callers must tell apart from
// false.
std::optional<bool> CLIRunner::parseBool(std::string_view text) {
    auto word = platform::unicode::lowercased(
        platform::unicode::trim(text, platform::unicode::CharacterSet::whitespacesAndNewlines));
    if (word == "true" || word == "1" || word == "yes" || word == "on") return true;
    if (word == "false" || word == "0" || word == "no" || word == "off") return false;
    return std::nullopt;
}

std::string CLIRunner::formatConfigSummary(const JSONValue& value) {
    auto object = value.objectValue();
    if (!object) return stringDescription(value);
    std::string out;
    for (const auto& [name, member] : *object) {
        // The line break goes before each line but the first, as print adds the last one. Two
        // members give "a = 1", a break and "b = 2"; an object without members gives an empty
        // text.
        if (!out.empty()) out += '\n';
        out += name + " = " + stringDescription(member);
    }
    return out;
}

namespace {

// The keys in this message are listed by hand and must be kept in step with
// OfflineCLIConfig::toJSON and the branches of ConfigSet.
CLIOptionError unknownConfigKey(const std::string& key) {
    return CLIOptionError("unknown_config_key", "Unknown configuration key '" + key +
                                                    "'. Supported keys: engine, model, hotkey, cleanup, agentPolicy, "
                                                    "skipTerminals.");
}

}  // namespace

void CLICommandAction::ConfigGet::run(CLIRunner& runner, CLIOutput& output) const {
    JSONValue::Object params;
    if (key) params["key"] = *key;
    // An answer from the application is final: it is printed as it came and the file is not read.
    // The key is not checked on this path either.
    if (auto reply = runner.sendOptionalIPC(IPCCommand::configGet, std::move(params))) {
        if (output.json())
            output.emitJSONValue(*reply);
        else
            output.print(CLIRunner::formatConfigSummary(*reply));
        return;
    }
    // The file's configuration takes the form of a reply, so the same formatter prints both.
    auto object = JSONValue::fromJSON(runner.loadOfflineConfig().toJSON());
    if (!key) {
        if (output.json())
            output.emitJSONValue(object);
        else
            output.print(CLIRunner::formatConfigSummary(object));
        return;
    }
    // toJSON builds an object, so the optional holds a value and can be read without a test.
    auto members = *object.objectValue();
    auto found = members.find(*key);
    if (found == members.end()) throw unknownConfigKey(*key);
    if (output.json())
        output.emitJSONValue(JSONValue::Object{{"key", *key}, {"value", found->second}});
    else
        output.print(*key + " = " + CLIRunner::stringDescription(found->second));
}

void CLICommandAction::ConfigSet::run(CLIRunner& runner, CLIOutput& output) const {
    // The key and the value go to the application as typed, without the checks below; a boolean is
    // sent as text.
    if (auto reply = runner.sendOptionalIPC(IPCCommand::configSet, {{"key", key}, {"value", value}})) {
        if (output.json())
            output.emitJSONValue(*reply);
        else
            output.print("Updated " + key + " = " + value);
        return;
    }
    // The checks are made inside the callback, so their exceptions leave through
    // updateOfflineConfig before it moves or writes anything. Engine, model and hotkey are stored
    // as typed.
    runner.updateOfflineConfig([&](OfflineCLIConfig& config) {
        if (key == "engine") {
            config.engine = value;
        } else if (key == "model") {
            config.model = value;
        } else if (key == "hotkey") {
            config.hotkey = value;
        } else if (key == "cleanup" || key == "skipTerminals") {
            auto flag = CLIRunner::parseBool(value);
            if (!flag)
                throw CLIOptionError::invalidArguments("Invalid boolean '" + value + "' for '" + key +
                                                       "'. Use true/false.");
            (key == "cleanup" ? config.cleanup : config.skipTerminals) = *flag;
        } else if (key == "agentPolicy") {
            // This reads the spelling used on the command line, through another function than the
            // raw value that fromJSON reads from the file.
            auto policy = agentProposalPolicyFromCLIValue(value);
            if (!policy)
                throw CLIOptionError::invalidArguments("Invalid agentPolicy '" + value +
                                                       "'. Use 'ask' or 'auto-apply'.");
            config.agentPolicy = *policy;
        } else {
            throw unknownConfigKey(key);
        }
    });
    // "offline" tells a program that the file was changed and not the running application. The
    // value is echoed as typed: after setting cleanup to "yes" this prints "yes", though the file
    // holds true.
    if (output.json())
        output.emitJSONValue(JSONValue::Object{{"ok", true}, {"key", key}, {"value", value}, {"offline", true}});
    else
        output.print("Updated " + key + " = " + value);
}

}  // namespace sayloom
