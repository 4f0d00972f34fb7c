#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Base/Uuid.hpp"

namespace sayloom {

/// The failure of a tool run: a stable snake_case code and a message for people.
/// Argument errors carry "invalid_arguments"; the commands throw it with their
/// own codes too.
class CLIOptionError : public std::exception {
public:
    CLIOptionError(std::string code, std::string message) : code(std::move(code)), message(std::move(message)) {}
    static CLIOptionError invalidArguments(std::string message) {
        return CLIOptionError("invalid_arguments", std::move(message));
    }

    std::string code;
    std::string message;

    const std::string& description() const { return message; }
    const char* what() const noexcept override { return message.c_str(); }

    friend bool operator==(const CLIOptionError& a, const CLIOptionError& b) {
        return a.code == b.code && a.message == b.message;
    }
};

/// One command of the tool with exactly the arguments the parser read.
struct CLICommandAction {
    struct Help {
        friend bool operator==(const Help&, const Help&) = default;
    };
    struct Version {
        friend bool operator==(const Version&, const Version&) = default;
    };
    struct Status {
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct SetupLocal {
        std::optional<std::string> model;  // "turbo", "base" or "large"
        friend bool operator==(const SetupLocal&, const SetupLocal&) = default;
    };
    struct ConfigGet {
        std::optional<std::string> key;
        friend bool operator==(const ConfigGet&, const ConfigGet&) = default;
    };
    struct ConfigSet {
        std::string key;
        std::string value;
        friend bool operator==(const ConfigSet&, const ConfigSet&) = default;
    };
    struct ReplacementsList {
        bool pendingOnly = false;
        friend bool operator==(const ReplacementsList&, const ReplacementsList&) = default;
    };
    struct ReplacementsPropose {
        std::string match;
        std::string replacement;
        std::optional<std::string> reason;
        std::string source = "cli";
        bool preserveCase = false;
        friend bool operator==(const ReplacementsPropose&, const ReplacementsPropose&) = default;
    };
    /// Either `all` and no id, or an id and not `all`.
    struct ReplacementsApprove {
        std::optional<platform::Uuid> id;
        bool all = false;
        friend bool operator==(const ReplacementsApprove&, const ReplacementsApprove&) = default;
    };
    /// Exactly one of the two.
    struct ReplacementsRemove {
        std::optional<platform::Uuid> id;
        std::optional<std::string> match;
        friend bool operator==(const ReplacementsRemove&, const ReplacementsRemove&) = default;
    };
    struct VocabList {
        friend bool operator==(const VocabList&, const VocabList&) = default;
    };
    struct VocabAdd {
        std::vector<std::string> terms;  // at least one, as typed
        friend bool operator==(const VocabAdd&, const VocabAdd&) = default;
    };
    struct VocabRemove {
        std::string term;
        friend bool operator==(const VocabRemove&, const VocabRemove&) = default;
    };
    struct HistoryList {
        std::int64_t limit = 10;
        friend bool operator==(const HistoryList&, const HistoryList&) = default;
    };
    struct HistoryLast {
        friend bool operator==(const HistoryLast&, const HistoryLast&) = default;
    };
    struct HistorySearch {
        std::string query;
        std::int64_t limit = 20;
        friend bool operator==(const HistorySearch&, const HistorySearch&) = default;
    };
    struct Reprocess {
        std::optional<std::string> target;
        std::optional<std::string> engine;  // "local" or "cloud"
        friend bool operator==(const Reprocess&, const Reprocess&) = default;
    };
    struct SkillInstall {
        std::optional<std::string> targetArgument;  // as typed
        friend bool operator==(const SkillInstall&, const SkillInstall&) = default;
    };

    using Value = std::variant<Help, Version, Status, SetupLocal, ConfigGet, ConfigSet, ReplacementsList,
                               ReplacementsPropose, ReplacementsApprove, ReplacementsRemove, VocabList, VocabAdd,
                               VocabRemove, HistoryList, HistoryLast, HistorySearch, Reprocess, SkillInstall>;
    Value value;

    template <typename T>
    CLICommandAction(T action) : value(std::move(action)) {}

    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }

    friend bool operator==(const CLICommandAction&, const CLICommandAction&) = default;
};

/// The output form and the command of one run.
struct ParsedCLIInvocation {
    bool jsonOutput = false;
    CLICommandAction action = CLICommandAction::Help{};

    friend bool operator==(const ParsedCLIInvocation&, const ParsedCLIInvocation&) = default;
};

/// Turns the tool's arguments into one invocation. Pure: no files, no
/// environment, no state.
struct CLIParser {
    CLIParser() = delete;

    /// The arguments without the program path. Throws `CLIOptionError`
    /// ("invalid_arguments") at the first check that fails.
    static ParsedCLIInvocation parse(const std::vector<std::string>& arguments);
};

}  // namespace sayloom
