#include "CLIParser.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "Base/Unicode.hpp"

namespace sayloom {

namespace {

using Args = std::vector<std::string>;
using Action = CLICommandAction;

CLIOptionError invalid(std::string message) { return CLIOptionError::invalidArguments(std::move(message)); }

/// Command words are ASCII: lower-casing them by hand spares the tool the case
/// mapping's start-up on every run. Other text gets the full Unicode mapping.
std::string lower(const std::string& text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out = text;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return platform::unicode::lowercased(text);
}

std::string joined(const Args& args, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < args.size(); ++i) {
        if (i > from) out += ' ';
        out += args[i];
    }
    return out;
}

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

struct ParsedFlags {
    std::map<std::string, std::string> values;
    std::set<std::string> bools;
    Args positionals;

    const std::string* value(const std::string& flag) const {
        auto found = values.find(flag);
        return found == values.end() ? nullptr : &found->second;
    }
    bool has(const std::string& flag) const { return bools.count(flag) > 0; }
};

ParsedFlags parseFlagsWithBools(const Args& args, const std::set<std::string>& valueFlags,
                                const std::set<std::string>& boolFlags) {
    ParsedFlags out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (boolFlags.count(arg)) {
            out.bools.insert(arg);
            continue;
        }
        if (startsWith(arg, "--")) {
            auto equals = arg.find('=');
            if (equals != std::string::npos) {
                std::string name = arg.substr(0, equals);
                if (valueFlags.count(name)) {
                    out.values[name] = arg.substr(equals + 1);
                    continue;
                }
            }
        }
        if (valueFlags.count(arg)) {
            if (i + 1 >= args.size()) throw invalid("Flag '" + arg + "' requires a value.");
            out.values[arg] = args[++i];
            continue;
        }
        if (startsWith(arg, "-") && arg != "-") throw invalid("Unknown flag '" + arg + "'.");
        out.positionals.push_back(arg);
    }
    return out;
}

/// A whole decimal number with an optional sign that fits 64 bits and is at least 1.
std::optional<std::int64_t> positiveLimit(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parse with the sign so that the most negative value is still in range.
    std::string signedText(negative ? "-" : "");
    signedText.append(digits);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
    if (value < 1) return std::nullopt;
    return value;
}

Action parseSetup(const Args& rest) {
    if (rest.empty()) throw invalid("Missing setup target. Expected 'local'.");
    std::string sub = lower(rest[0]);
    if (sub != "local") throw invalid("Unknown setup subcommand '" + sub + "'. Expected 'local'.");
    auto flags = parseFlagsWithBools(Args(rest.begin() + 1, rest.end()), {"--model"}, {});
    if (!flags.positionals.empty())
        throw invalid("Unexpected arguments for 'setup local': " + joined(flags.positionals));
    Action::SetupLocal action;
    if (auto model = flags.value("--model")) {
        std::string word = lower(*model);
        if (word != "turbo" && word != "base" && word != "large")
            throw invalid("Invalid local model '" + word + "'. Expected turbo, base, or large.");
        action.model = word;
    }
    return action;
}

Action parseConfig(const Args& rest) {
    if (rest.empty()) throw invalid("Missing config action. Expected 'get' or 'set'.");
    std::string sub = lower(rest[0]);
    if (sub == "get") {
        if (rest.size() > 2) throw invalid("'config get' accepts at most one key.");
        Action::ConfigGet action;
        if (rest.size() == 2) action.key = rest[1];
        return action;
    }
    if (sub == "set") {
        if (rest.size() != 3) throw invalid("'config set' requires <key> <value>.");
        return Action::ConfigSet{rest[1], rest[2]};
    }
    throw invalid("Unknown config subcommand '" + sub + "'. Expected 'get' or 'set'.");
}

/// The identifier of approve and remove: "--id", else the one positional.
std::optional<std::string> identifierArgument(const ParsedFlags& flags, const std::string& usage) {
    if (flags.positionals.size() > 1) throw invalid(usage);
    if (auto id = flags.value("--id")) return *id;
    if (flags.positionals.empty()) throw invalid(usage);
    return flags.positionals[0];
}

Action parseReplacements(const Args& rest) {
    if (rest.empty()) throw invalid("Missing replacements subcommand. Expected list, propose, approve, or remove.");
    std::string sub = lower(rest[0]);
    Args tail(rest.begin() + 1, rest.end());
    if (sub == "list") {
        auto flags = parseFlagsWithBools(tail, {}, {"--pending"});
        if (!flags.positionals.empty()) throw invalid("Unexpected arguments for 'replacements list'.");
        return Action::ReplacementsList{flags.has("--pending")};
    }
    if (sub == "propose") {
        auto flags = parseFlagsWithBools(tail, {"--match", "--replace", "--replacement", "--reason", "--source"},
                                         {"--preserve-case"});
        if (!flags.positionals.empty())
            throw invalid("Unexpected positional arguments for 'replacements propose': " + joined(flags.positionals));
        auto match = flags.value("--match");
        if (!match) throw invalid("Missing required flag '--match <text>'.");
        auto replacement = flags.value("--replace");
        if (!replacement) replacement = flags.value("--replacement");
        if (!replacement) throw invalid("Missing required flag '--replace <text>'.");
        Action::ReplacementsPropose action;
        action.match = *match;
        action.replacement = *replacement;
        if (auto source = flags.value("--source")) action.source = *source;
        if (auto reason = flags.value("--reason")) action.reason = *reason;
        action.preserveCase = flags.has("--preserve-case");
        return action;
    }
    if (sub == "approve") {
        auto flags = parseFlagsWithBools(tail, {"--id"}, {"--all"});
        if (flags.has("--all")) {
            if (!flags.positionals.empty() || flags.value("--id"))
                throw invalid("Cannot combine '--all' with a specific suggestion ID.");
            return Action::ReplacementsApprove{std::nullopt, true};
        }
        auto text = identifierArgument(flags, "'replacements approve' requires <id> or --all.");
        auto id = platform::Uuid::parse(*text);
        if (!id) throw invalid("Invalid suggestion UUID '" + *text + "'.");
        return Action::ReplacementsApprove{*id, false};
    }
    if (sub == "remove") {
        auto flags = parseFlagsWithBools(tail, {"--id", "--match"}, {});
        if (auto match = flags.value("--match")) {
            if (flags.value("--id") || !flags.positionals.empty())
                throw invalid("Specify either --match or an ID, not both.");
            return Action::ReplacementsRemove{std::nullopt, *match};
        }
        auto text = identifierArgument(flags, "'replacements remove' requires <id> or --match <text>.");
        auto id = platform::Uuid::parse(*text);
        if (!id) throw invalid("Invalid replacement UUID '" + *text + "'.");
        return Action::ReplacementsRemove{*id, std::nullopt};
    }
    throw invalid("Unknown replacements subcommand '" + sub + "'.");
}

Action parseVocab(const Args& rest) {
    if (rest.empty()) throw invalid("Missing vocab subcommand. Expected list, add, or remove.");
    std::string sub = lower(rest[0]);
    if (sub == "list") {
        if (rest.size() != 1) throw invalid("Unexpected arguments for 'vocab list'.");
        return Action::VocabList{};
    }
    if (sub == "add") {
        if (rest.size() < 2) throw invalid("'vocab add' requires at least one term.");
        return Action::VocabAdd{Args(rest.begin() + 1, rest.end())};
    }
    if (sub == "remove") {
        if (rest.size() != 2) throw invalid("'vocab remove' requires exactly one <term>.");
        return Action::VocabRemove{rest[1]};
    }
    throw invalid("Unknown vocab subcommand '" + sub + "'.");
}

Action parseHistory(const Args& rest) {
    if (rest.empty()) throw invalid("Missing history subcommand. Expected list, last, or search.");
    std::string sub = lower(rest[0]);
    Args tail(rest.begin() + 1, rest.end());
    if (sub == "list") {
        auto flags = parseFlagsWithBools(tail, {"--limit"}, {});
        if (!flags.positionals.empty()) throw invalid("Unexpected arguments for 'history list'.");
        Action::HistoryList action;
        if (auto text = flags.value("--limit")) {
            auto limit = positiveLimit(*text);
            if (!limit) throw invalid("Invalid --limit '" + *text + "'. Expected a positive integer.");
            action.limit = *limit;
        }
        return action;
    }
    if (sub == "last") {
        if (!tail.empty()) throw invalid("Unexpected arguments for 'history last'.");
        return Action::HistoryLast{};
    }
    if (sub == "search") {
        auto flags = parseFlagsWithBools(tail, {"--limit"}, {});
        if (flags.positionals.empty()) throw invalid("'history search' requires a <query>.");
        Action::HistorySearch action;
        if (auto text = flags.value("--limit")) {
            auto limit = positiveLimit(*text);
            if (!limit) throw invalid("Invalid --limit '" + *text + "'.");
            action.limit = *limit;
        }
        action.query = joined(flags.positionals);
        return action;
    }
    throw invalid("Unknown history subcommand '" + sub + "'.");
}

Action parseReprocess(const Args& rest) {
    auto flags = parseFlagsWithBools(rest, {"--engine"}, {});
    if (flags.positionals.size() > 1) throw invalid("'reprocess' accepts at most one target ('last' or file path).");
    Action::Reprocess action;
    if (!flags.positionals.empty()) action.target = flags.positionals[0];
    if (auto engine = flags.value("--engine")) {
        std::string word = lower(*engine);
        if (word != "local" && word != "cloud")
            throw invalid("Invalid engine '" + word + "'. Expected local or cloud.");
        action.engine = word;
    }
    return action;
}

Action parseSkill(const Args& rest) {
    if (rest.empty() || lower(rest[0]) != "install")
        throw invalid("Expected 'skill install [--target claude|codex|cursor|antigravity|all]'.");
    auto flags = parseFlagsWithBools(Args(rest.begin() + 1, rest.end()), {"--target"}, {});
    if (!flags.positionals.empty()) throw invalid("Unexpected positional arguments for 'skill install'.");
    Action::SkillInstall action;
    if (auto target = flags.value("--target")) action.targetArgument = *target;
    return action;
}

}  // namespace

ParsedCLIInvocation CLIParser::parse(const std::vector<std::string>& arguments) {
    ParsedCLIInvocation invocation;
    Args args;
    args.reserve(arguments.size());
    for (const auto& argument : arguments) {
        if (argument == "--json")
            invocation.jsonOutput = true;
        else
            args.push_back(argument);
    }
    if (args.empty()) return invocation;  // help
    if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; }))
        return invocation;
    if (args.size() == 1 && (args[0] == "--version" || args[0] == "-v" || args[0] == "version")) {
        invocation.action = Action::Version{};
        return invocation;
    }

    std::string command = lower(args[0]);
    Args rest(args.begin() + 1, args.end());
    if (command == "status") {
        if (!rest.empty()) throw invalid("Unexpected arguments for 'status': " + joined(rest));
        invocation.action = Action::Status{};
    } else if (command == "setup") {
        invocation.action = parseSetup(rest);
    } else if (command == "config") {
        invocation.action = parseConfig(rest);
    } else if (command == "replacements") {
        invocation.action = parseReplacements(rest);
    } else if (command == "vocab") {
        invocation.action = parseVocab(rest);
    } else if (command == "history") {
        invocation.action = parseHistory(rest);
    } else if (command == "reprocess") {
        invocation.action = parseReprocess(rest);
    } else if (command == "skill") {
        invocation.action = parseSkill(rest);
    } else {
        throw invalid("Unknown command '" + args[0] + "'. Run 'sayloom --help'.");
    }
    return invocation;
}

}  // namespace sayloom
