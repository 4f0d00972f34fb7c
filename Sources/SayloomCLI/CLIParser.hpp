#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

class CLIRunner;
class CLIOutput;

/// The table of the tool's commands: one struct per command, listed in `Value`
/// in the order of the help text. A command that is named by words holds
///
/// - `words`, such as "replacements list", by which the parser finds it (each
///   word in any case);
/// - `usage`, its arguments in the help text after "sayloom <words> ";
/// - `parse`, which reads the arguments after the words into the struct, exactly
///   as typed, or throws `CLIOptionError` ("invalid_arguments");
/// - `run`, which carries it out and prints its result.
///
/// Help and version are chosen by their options, not by words, and stay out of
/// the help text. The help text and the parser are both made from this table;
/// `run` is reached through `Value`, so the parser builds without the runner.
/// Every `run` is called on the tool's one thread and throws the failure of the
/// command (the runner turns it into the error line and the exit status).
struct CLICommandAction {
    using Arguments = std::vector<std::string>;

    struct Help {
        void run(CLIRunner& runner, CLIOutput& output) const;
        friend bool operator==(const Help&, const Help&) = default;
    };
    struct Version {
        void run(CLIRunner& runner, CLIOutput& output) const;
        friend bool operator==(const Version&, const Version&) = default;
    };
    struct Status {
        static constexpr std::string_view words = "status";
        static constexpr std::string_view usage = "[--json]";
        static Status parse(const Arguments& arguments);
        void run(CLIRunner& runner, CLIOutput& output) const;
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct SetupLocal {
        static constexpr std::string_view words = "setup local";
        static constexpr std::string_view usage = "[--model turbo|base|large] [--json]";
        static SetupLocal parse(const Arguments& arguments);
        void run(CLIRunner& runner, CLIOutput& output) const;

        std::optional<std::string> model;  // "turbo", "base" or "large"
        friend bool operator==(const SetupLocal&, const SetupLocal&) = default;
    };
    struct ConfigGet {
        static constexpr std::string_view words = "config get";
        static constexpr std::string_view usage = "[key] [--json]";
        static ConfigGet parse(const Arguments& arguments);
        void run(CLIRunner& runner, CLIOutput& output) const;

        std::optional<std::string> key;
        friend bool operator==(const ConfigGet&, const ConfigGet&) = default;
    };
    struct ConfigSet {
        static constexpr std::string_view words = "config set";
        static constexpr std::string_view usage =
            "<engine|model|hotkey|cleanup|agentPolicy|skipTerminals> <value> [--json]";
        static ConfigSet parse(const Arguments& arguments);
        void run(CLIRunner& runner, CLIOutput& output) const;

        std::string key;
        std::string value;
        friend bool operator==(const ConfigSet&, const ConfigSet&) = default;
    };
    struct ReplacementsList {
        static constexpr std::string_view words = "replacements list";
        static constexpr std::string_view usage = "[--pending] [--json]";
        static ReplacementsList parse(const Arguments& arguments);
        void run(CLIRunner& runner, CLIOutput& output) const;

        bool pendingOnly = false;
        friend bool operator==(const ReplacementsList&, const ReplacementsList&) = default;
    };
    struct ReplacementsPropose {
        static constexpr std::string_view words = "replacements propose";
        static constexpr std::string_view usage =
            "--match <text> --replace <text> --reason <why> [--source <agent>] [--preserve-case] [--json]";
        static ReplacementsPropose parse(const Arguments& arguments);
        void run(CLIRunner& runner, CLIOutput& output) const;

        std::string match;
        std::string replacement;
        std::optional<std::string> reason;
        std::string source = "cli";
        bool preserveCase = false;
        friend bool operator==(const ReplacementsPropose&, const ReplacementsPropose&) = default;
    };
    /// Either `all` and no id, or an id and not `all`.
    struct ReplacementsApprove {
        static constexpr std::string_view words = "replacements approve";
        static constexpr std::string_view usage = "<id|--all> [--json]";
        static ReplacementsApprove parse(const Arguments& arguments);
        void run(CLIRunner& runner, CLIOutput& output) const;

        std::optional<platform::Uuid> id;
        bool all = false;
        friend bool operator==(const ReplacementsApprove&, const ReplacementsApprove&) = default;
    };
    /// Exactly one of the two.
    struct ReplacementsRemove {
        static constexpr std::string_view words = "replacements remove";
        static constexpr std::string_view usage = "<id|--match <text>> [--json]";
        static ReplacementsRemove parse(const Arguments& arguments);
        void run(CLIRunner& runner, CLIOutput& output) const;

        std::optional<platform::Uuid> id;
        std::optional<std::string> match;
        friend bool operator==(const ReplacementsRemove&, const ReplacementsRemove&) = default;
    };
    struct VocabList {
        static constexpr std::string_view words = "vocab list";
        static constexpr std::string_view usage = "[--json]";
        static VocabList parse(const Arguments& arguments);
        void run(CLIRunner& runner, CLIOutput& output) const;
        friend bool operator==(const VocabList&, const VocabList&) = default;
    };
    struct VocabAdd {
        static constexpr std::string_view words = "vocab add";
        static constexpr std::string_view usage = "<term...> [--json]";
        static VocabAdd parse(const Arguments& arguments);
        void run(CLIRunner& runner, CLIOutput& output) const;

        std::vector<std::string> terms;  // at least one, as typed
        friend bool operator==(const VocabAdd&, const VocabAdd&) = default;
    };
    struct VocabRemove {
        static constexpr std::string_view words = "vocab remove";
        static constexpr std::string_view usage = "<term> [--json]";
        static VocabRemove parse(const Arguments& arguments);
        void run(CLIRunner& runner, CLIOutput& output) const;

        std::string term;
        friend bool operator==(const VocabRemove&, const VocabRemove&) = default;
    };
    struct HistoryList {
        static constexpr std::string_view words = "history list";
        static constexpr std::string_view usage = "[--limit 10] [--json]";
        static HistoryList parse(const Arguments& arguments);
        void run(CLIRunner& runner, CLIOutput& output) const;

        std::int64_t limit = 10;
        friend bool operator==(const HistoryList&, const HistoryList&) = default;
    };
    struct HistoryLast {
        static constexpr std::string_view words = "history last";
        static constexpr std::string_view usage = "[--json]";
        static HistoryLast parse(const Arguments& arguments);
        void run(CLIRunner& runner, CLIOutput& output) const;
        friend bool operator==(const HistoryLast&, const HistoryLast&) = default;
    };
    struct HistorySearch {
        static constexpr std::string_view words = "history search";
        static constexpr std::string_view usage = "<query> [--limit 20] [--json]";
        static HistorySearch parse(const Arguments& arguments);
        void run(CLIRunner& runner, CLIOutput& output) const;

        std::string query;
        std::int64_t limit = 20;
        friend bool operator==(const HistorySearch&, const HistorySearch&) = default;
    };
    struct Reprocess {
        static constexpr std::string_view words = "reprocess";
        static constexpr std::string_view usage = "[last|<path>] [--engine local|cloud] [--json]";
        static Reprocess parse(const Arguments& arguments);
        void run(CLIRunner& runner, CLIOutput& output) const;

        std::optional<std::string> target;
        std::optional<std::string> engine;  // "local" or "cloud"
        friend bool operator==(const Reprocess&, const Reprocess&) = default;
    };
    struct SkillInstall {
        static constexpr std::string_view words = "skill install";
        static constexpr std::string_view usage = "[--target claude|codex|cursor|antigravity|all] [--json]";
        static SkillInstall parse(const Arguments& arguments);
        void run(CLIRunner& runner, CLIOutput& output) const;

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

/// What the help text and the parser read of a command named by words.
struct CLICommandEntry {
    std::string_view words;
    std::string_view usage;
    CLICommandAction (*parse)(const CLICommandAction::Arguments& arguments) = nullptr;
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

    /// The commands named by words, in the table's order.
    static std::span<const CLICommandEntry> commands();
};

}  // namespace sayloom
