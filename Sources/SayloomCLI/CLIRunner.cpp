/*
 * Carries out one run of the tool and turns its result into output and an exit status.
 * CLIRunner::run checks the encoding, has CLIParser::parse pick the command, and lets execute call
 * that command's run with the runner and an output. Failures travel as exceptions up to run, which
 * gives each a code and a message. The other members serve the commands: they reach the running
 * application, open the dictionary store and turn JSON values into text.
 */
#include "CLIRunner.hpp"

#include <algorithm>
#include <charconv>

#include "Base/JsonWriter.hpp"
#include "Base/Unicode.hpp"
#include "CLIOutput.hpp"
#include "CoreDirectories.hpp"
#include "Skill/SkillInstaller.hpp"

namespace sayloom {

// The paths are made from the member, since the parameter has already been moved from. This needs
// environment_ to be declared before paths_, because members are initialised in the order of their
// declaration.
CLIRunner::CLIRunner(platform::EnvironmentMap environment, std::ostream& out, std::ostream& err)
    : environment_(std::move(environment)), paths_(platform::Paths::from(environment_)), out_(out), err_(err) {}

// Reads the same table that the parser searches, so a named command can't be accepted and yet be
// left out of the help.
std::string CLIRunner::helpText() {
    std::string text = std::string("sayloom (sl) ") + toolVersion + "\n\nUsage:";
    for (const auto& command : CLIParser::commands()) {
        text += "\n  sayloom ";
        text += command.words;
        text += ' ';
        text += command.usage;
    }
    return text;
}

// Returns 0 on success, 2 when the arguments are refused before a command starts, and 1 when the
// command itself fails.
int CLIRunner::run(const std::vector<std::string>& arguments) {
    // Looked up in the raw arguments because a failed parse returns no invocation to ask, and its
    // error must still come out in the form requested.
    const bool rawJson = std::find(arguments.begin(), arguments.end(), "--json") != arguments.end();
    CLIOutput argumentErrors(out_, err_, rawJson ? OutputForm::json : OutputForm::text);
    // Stored files are UTF-8 JSON: a term or value with other bytes would make
    // the dictionary or the configuration unreadable for both programs.
    if (!std::all_of(arguments.begin(), arguments.end(),
                     [](const std::string& a) { return platform::unicode::isValidUTF8(a); })) {
        argumentErrors.emitError("invalid_arguments", "Arguments must be valid UTF-8 text.");
        argumentErrors.flush();
        return 2;
    }
    ParsedCLIInvocation invocation;
    try {
        invocation = CLIParser::parse(arguments);
    } catch (const std::exception& error) {
        // An argument error brings its own code. Another exception raised while parsing is
        // reported under the general argument code, with the same exit status.
        if (auto option = dynamic_cast<const CLIOptionError*>(&error))
            argumentErrors.emitError(option->code, option->message);
        else
            argumentErrors.emitError("invalid_arguments", error.what());
        argumentErrors.flush();
        return 2;
    }

    // The commands write through a separate CLIOutput that execute makes over the same streams.
    // This one reports a failure.
    CLIOutput output(out_, err_, invocation.jsonOutput ? OutputForm::json : OutputForm::text);
    std::string code;
    std::string message;
    try {
        execute(invocation);
        output.flush();
        // Handlers are tried from top to bottom, so the specific types must stay above
        // std::exception. CLIOptionError derives from it and would otherwise lose its own code and
        // be reported as "error".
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
        // Catches thrown values that are not standard exceptions, so that they too end in an error
        // line and status 1.
        code = "error";
        message = "Unknown error.";
    }
    output.emitError(code, message);
    output.flush();
    return 1;
}

void CLIRunner::execute(const ParsedCLIInvocation& invocation) {
    CLIOutput output(out_, err_, invocation.jsonOutput ? OutputForm::json : OutputForm::text);
    // The visitor is instantiated for every alternative of Value, so a command without a matching
    // run does not compile.
    std::visit([&](const auto& command) { command.run(*this, output); }, invocation.action.value);
}

ApplicationChannel CLIRunner::applicationChannel(std::chrono::seconds timeout) const {
    return ApplicationChannel({.socket = IPCProtocol::defaultSocketURL(environment_), .timeout = timeout});
}

// For commands that can't do without the application: a failure to send is not caught here and
// reaches the handlers in run.
JSONValue CLIRunner::sendRequiredIPC(IPCCommand command, JSONValue::Object params) {
    return applicationChannel(requiredIPCTimeout).send(command, std::move(params));
}

std::optional<JSONValue> CLIRunner::sendOptionalIPC(IPCCommand command, JSONValue::Object params) {
    try {
        // Only the application not running becomes an empty result, which lets the caller carry on
        // without it. Other failures, such as those of an application that is running, still
        // propagate.
        return applicationChannel(optionalIPCTimeout).send(command, std::move(params));
    } catch (const ApplicationNotRunningError&) {
        return std::nullopt;
    }
}

std::filesystem::path CLIRunner::configDirectory() const { return CoreDirectories::configDirectory(paths_); }

std::shared_ptr<DictionaryStore> CLIRunner::makeOfflineDictionaryStore() const {
    return DictionaryStore::create(offlineDictionaryOptions());
}

// The directory is the one configDirectory gives, so the store and other users of that method
// agree on the place.
DictionaryStore::Options CLIRunner::offlineDictionaryOptions() const {
    return {.directory = configDirectory(),
            .legacyDefaults = DictionaryStore::defaultLegacyDefaults(environment_, preferencesDomain)};
}

std::string CLIRunner::stringDescription(const JSONValue& value) {
    switch (value.kind()) {
        case JSONValue::Kind::string: return *value.stringValue();
        case JSONValue::Kind::int_: return std::to_string(*value.intValue());
        case JSONValue::Kind::double_: {
            // to_chars without a precision writes the shortest text that reads back as the same
            // number, whatever the locale: 0.5 gives "0.5". It adds no terminating zero, so the
            // string is built from the end pointer.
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
                return platform::writeJson(value.toJSON(), {.pretty = false, .escapeSlashes = false});
            } catch (const std::exception&) {
                return "<unprintable>";
            }
    }
    // Each kind listed above returns by itself; this covers a value outside them.
    return {};
}

std::string CLIRunner::dictionaryErrorCode(const DictionaryStoreError& error) {
    switch (error.kind()) {
        case DictionaryStoreError::Kind::sanitizationFailed:
            // A failed sanitization passes on the code of its cause, so callers see the precise
            // reason; without a cause it becomes "error".
            return error.sanitizationError() ? error.sanitizationError()->code() : "error";
        case DictionaryStoreError::Kind::suggestionNotFound: return "suggestion_not_found";
        case DictionaryStoreError::Kind::replacementNotFound: return "replacement_not_found";
        case DictionaryStoreError::Kind::atomicWriteFailed: return "atomic_write_failed";
        case DictionaryStoreError::Kind::invalidDictionaryFile: return "invalid_dictionary_file";
        case DictionaryStoreError::Kind::emptyMatch: return "empty_match";
        // These three share the general code, and the description that run adds to it tells them
        // apart for people.
        case DictionaryStoreError::Kind::fileSystemError:
        case DictionaryStoreError::Kind::lockUnavailable:
        case DictionaryStoreError::Kind::lockTimedOut: return "error";
    }
    return "error";
}

// ---- Help and version ----------------------------------------------------------

void CLICommandAction::Help::run(CLIRunner&, CLIOutput& output) const {
    // In JSON form the whole text, line breaks included, becomes a single string under "help", so
    // that the output stays one JSON value.
    if (output.json())
        output.emitJSONValue(JSONValue::Object{{"help", CLIRunner::helpText()}});
    else
        output.print(CLIRunner::helpText());
}

void CLICommandAction::Version::run(CLIRunner&, CLIOutput& output) const {
    // The JSON form holds the bare version, while the text form puts the program name before it.
    if (output.json())
        output.emitJSONValue(JSONValue::Object{{"version", CLIRunner::toolVersion}});
    else
        output.print(std::string("sayloom ") + CLIRunner::toolVersion);
}

}  // namespace sayloom
