/*
 * Turns the words typed after the program name into one typed command, or throws a CLIOptionError
 * that says what was wrong. The lookup table is built at compile time from the alternatives of
 * CLICommandAction::Value. CLIParser::parse first takes out the output switch and settles help and
 * version, then looks up one or two lower-cased words and hands the remaining arguments to that
 * command's own parse. Those parsers mostly share parseFlags, which sorts arguments into flag
 * values, switches and positionals. Nothing here carries a command out, and no state is kept
 * between calls.
 */
#include "CLIParser.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>
#include <type_traits>

#include "Base/Unicode.hpp"

namespace sayloom {

namespace {

using Args = std::vector<std::string>;
using Action = CLICommandAction;

CLIOptionError invalid(std::string message) { return CLIOptionError::invalidArguments(std::move(message)); }

/// Command words are ASCII: lower-casing them by hand spares the tool the case
/// mapping's start-up on every run. Other text gets the full Unicode mapping.
std::string lower(const std::string& text) {
    // The cast to unsigned char matters: where char is signed, bytes of 0x80 and above are
    // negative and would pass the test as ASCII.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out = text;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return platform::unicode::lowercased(text);
}

// The first element is recognised by its address, so equal words still get their spaces: {"a",
// "a"} gives "a a". An empty list gives an empty string, as the loop body that calls front() never
// runs.
std::string joined(const Args& args) {
    std::string out;
    for (const auto& arg : args) {
        if (&arg != &args.front()) out += ' ';
        out += arg;
    }
    return out;
}

// Searching backwards from position 0 can match only at the start, so the rest of a long text
// isn't scanned.
bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// What parseFlags found, with the flag names kept as keys, dashes included. Positionals stay in
// the order typed.
struct ParsedFlags {
    std::map<std::string, std::string> values;
    std::set<std::string> switches;
    Args positionals;

    // Null means the flag was not given, which differs from a flag given with empty text. The
    // pointer leads into the map, so it is good only while this object lives.
    const std::string* value(const std::string& flag) const {
        auto found = values.find(flag);
        return found == values.end() ? nullptr : &found->second;
    }
    bool has(const std::string& flag) const { return switches.count(flag) > 0; }
};

/// The flags a command knows: those that take a value ("--id x" or "--id=x")
/// and those that stand alone.
struct FlagSpec {
    std::set<std::string> values{};
    std::set<std::string> switches{};
};

// Sorts arguments by the command's own spec, so the same word can be a flag for one command and an
// error for another. With "--limit" as a value flag, {"foo", "--limit", "5", "bar"} gives the
// value "5" and the positionals "foo" and "bar". Flag names are matched in exact case. A value
// flag given twice keeps its last value.
ParsedFlags parseFlags(const Args& args, const FlagSpec& spec) {
    ParsedFlags out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (spec.switches.count(arg)) {
            out.switches.insert(arg);
            continue;
        }
        if (startsWith(arg, "--")) {
            auto equals = arg.find('=');
            // The split is at the first equals sign, so "--match=a=b" gives "a=b" and "--match="
            // gives empty text. An unknown name falls through to the unknown flag error below,
            // which then quotes the whole argument.
            if (equals != std::string::npos) {
                std::string name = arg.substr(0, equals);
                if (spec.values.count(name)) {
                    out.values[name] = arg.substr(equals + 1);
                    continue;
                }
            }
        }
        if (spec.values.count(arg)) {
            if (i + 1 >= args.size()) throw invalid("Flag '" + arg + "' requires a value.");
            // The next argument is taken whatever it looks like, so "--limit -3" stores "-3" and
            // leaves the judgement to the command. The increment keeps the loop from reading the
            // value again as an argument of its own.
            out.values[arg] = args[++i];
            continue;
        }
        // This test must come after the known flags, or they would be refused as well. A lone "-"
        // is let through as a positional.
        if (startsWith(arg, "-") && arg != "-") throw invalid("Unknown flag '" + arg + "'.");
        out.positionals.push_back(arg);
    }
    return out;
}

/// A whole decimal number with an optional sign that fits 64 bits and is at least 1.
std::optional<std::int64_t> positiveLimit(const std::string& text) {
    // The sign is taken off by hand because from_chars accepts a minus but no plus. "+5" gives 5,
    // while "-5", "0", "" and "5x" all give no value.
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
    // A number beyond 64 bits, such as 9223372036854775808, has digits only and so passes the
    // check above; it is the range error here that turns it away.
    if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
    if (value < 1) return std::nullopt;
    return value;
}

/// The identifier of approve and remove: "--id", else the one positional.
std::optional<std::string> identifierArgument(const ParsedFlags& flags, const std::string& usage) {
    // Counted before the flag is looked at, so two positionals fail even when "--id" is present.
    // The caller passes its own usage text for the error, and a returned optional is always
    // filled, since the other paths throw.
    if (flags.positionals.size() > 1) throw invalid(usage);
    if (auto id = flags.value("--id")) return *id;
    if (flags.positionals.empty()) throw invalid(usage);
    return flags.positionals[0];
}

// ---- The table ----------------------------------------------------------------

template <typename Command>
concept NamedCommand = requires {
    Command::words;
    Command::usage;
};

// The variant comes in as a type_identity, so its alternatives are deduced without creating a
// command. The comma fold visits them from left to right, which gives the table the order of
// Value. Each row holds a lambda without captures, which converts to the plain function pointer of
// CLICommandEntry and wraps the command's struct in an Action.
template <typename... Alternatives>
constexpr auto makeTable(std::type_identity<std::variant<Alternatives...>>) {
    // The size is the sum of one for each alternative that has words and usage. Of the 18 in
    // Value, Help and Version have neither, which leaves 16 rows.
    std::array<CLICommandEntry, (std::size_t{NamedCommand<Alternatives>} + ...)> table{};
    std::size_t next = 0;
    auto add = [&]<typename Command>(std::type_identity<Command>) {
        // The check has to be made at compile time: Help and Version have no words member, so an
        // ordinary if would not compile for them.
        if constexpr (NamedCommand<Command>)
            table[next++] = {Command::words, Command::usage,
                             [](const Args& arguments) -> Action { return Command::parse(arguments); }};
    };
    (add(std::type_identity<Alternatives>{}), ...);
    return table;
}

// A command added to Value with words, usage and parse gets its row here with no further edit. One
// whose first word is new and is followed by a second word also needs an entry in groups.
constexpr auto table = makeTable(std::type_identity<Action::Value>{});

/// A first word that names several commands by a second, and what the parser
/// says when the second is missing or names none of them ("{}" is the second
/// word as read).
struct CommandGroup {
    std::string_view word;
    std::string_view missing;
    std::string_view unknown;
};

// The skill messages have no "{}", so filled returns them unchanged and the word typed is not
// repeated.
constexpr std::array<CommandGroup, 6> groups{{
    {"setup", "Missing setup target. Expected 'local'.", "Unknown setup subcommand '{}'. Expected 'local'."},
    {"config", "Missing config action. Expected 'get' or 'set'.",
     "Unknown config subcommand '{}'. Expected 'get' or 'set'."},
    {"replacements", "Missing replacements subcommand. Expected list, propose, approve, or remove.",
     "Unknown replacements subcommand '{}'."},
    {"vocab", "Missing vocab subcommand. Expected list, add, or remove.", "Unknown vocab subcommand '{}'."},
    {"history", "Missing history subcommand. Expected list, last, or search.", "Unknown history subcommand '{}'."},
    {"skill", "Expected 'skill install [--target claude|codex|cursor|antigravity|all]'.",
     "Expected 'skill install [--target claude|codex|cursor|antigravity|all]'."},
}};

// Without a space find gives npos, and substr then takes the whole text: "setup local" gives
// "setup", "status" gives "status".
constexpr std::string_view firstWord(std::string_view words) { return words.substr(0, words.find(' ')); }

// Returns a pointer into the constant array, or null for a word that starts no group. It is
// constexpr so that the compile-time check below can call it.
constexpr const CommandGroup* findGroup(std::string_view word) {
    for (const auto& group : groups)
        if (group.word == word) return &group;
    return nullptr;
}

/// Each command has one or two words; a command of two belongs to a group, one of
/// one word to none; every group has a command; no two commands share words.
constexpr bool tableIsConsistent() {
    for (std::size_t i = 0; i < table.size(); ++i) {
        std::string_view words = table[i].words;
        bool grouped = words.find(' ') != std::string_view::npos;
        // Looks for a second space after the first, which would mean three words; CLIParser::parse
        // joins two at most, so such a command could never be found.
        if (grouped && words.find(' ', words.find(' ') + 1) != std::string_view::npos) return false;
        // Fails both ways: "foo bar" without a group foo, or a single word "history" that the
        // group of that name would hide.
        if (grouped != (findGroup(firstWord(words)) != nullptr)) return false;
        // Comparing with earlier rows only is enough, since each pair then meets once.
        for (std::size_t j = 0; j < i; ++j)
            if (table[j].words == words) return false;
    }
    for (const auto& group : groups) {
        bool used = false;
        for (const auto& entry : table) used = used || firstWord(entry.words) == group.word;
        if (!used) return false;
    }
    return true;
}
// A mismatch between the commands and groups stops the build instead of showing up as a command
// that can't be reached.
static_assert(tableIsConsistent());

// The comparison is exact, so callers must lower-case the words and put a single space between
// them.
const CLICommandEntry* findCommand(std::string_view words) {
    for (const auto& entry : table)
        if (entry.words == words) return &entry;
    return nullptr;
}

// Only the first "{}" is replaced, and the inserted word is not searched again, so a typed "{}"
// comes out as it is.
std::string filled(std::string_view pattern, const std::string& word) {
    std::string out(pattern);
    if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, word);
    return out;
}

}  // namespace

// ---- Each command's arguments -----------------------------------------------------

Action::Status Action::Status::parse(const Args& arguments) {
    // "--json" never arrives here, as CLIParser::parse takes it out beforehand; that is why
    // "status --json" passes this check. The same holds for the other commands.
    if (!arguments.empty()) throw invalid("Unexpected arguments for 'status': " + joined(arguments));
    return {};
}

Action::SetupLocal Action::SetupLocal::parse(const Args& arguments) {
    auto flags = parseFlags(arguments, {.values = {"--model"}});
    if (!flags.positionals.empty())
        throw invalid("Unexpected arguments for 'setup local': " + joined(flags.positionals));
    SetupLocal action;
    if (auto model = flags.value("--model")) {
        // The lower-cased word is what gets stored, so "Turbo" becomes "turbo" and later code can
        // compare exactly. Without the flag the model stays empty, which is distinct from any of
        // the three names.
        std::string word = lower(*model);
        if (word != "turbo" && word != "base" && word != "large")
            throw invalid("Invalid local model '" + word + "'. Expected turbo, base, or large.");
        action.model = word;
    }
    return action;
}

Action::ConfigGet Action::ConfigGet::parse(const Args& arguments) {
    // The key is not checked against a list here, and no key at all is valid and leaves the field
    // empty.
    if (arguments.size() > 1) throw invalid("'config get' accepts at most one key.");
    ConfigGet action;
    if (!arguments.empty()) action.key = arguments[0];
    return action;
}

Action::ConfigSet Action::ConfigSet::parse(const Args& arguments) {
    // The arguments don't go through parseFlags, so a value that begins with a dash is accepted.
    // Both are stored as typed.
    if (arguments.size() != 2) throw invalid("'config set' requires <key> <value>.");
    return {arguments[0], arguments[1]};
}

Action::ReplacementsList Action::ReplacementsList::parse(const Args& arguments) {
    auto flags = parseFlags(arguments, {.switches = {"--pending"}});
    if (!flags.positionals.empty()) throw invalid("Unexpected arguments for 'replacements list'.");
    return {flags.has("--pending")};
}

Action::ReplacementsPropose Action::ReplacementsPropose::parse(const Args& arguments) {
    auto flags = parseFlags(arguments, {.values = {"--match", "--replace", "--replacement", "--reason", "--source"},
                                        .switches = {"--preserve-case"}});
    if (!flags.positionals.empty())
        throw invalid("Unexpected positional arguments for 'replacements propose': " + joined(flags.positionals));
    auto match = flags.value("--match");
    if (!match) throw invalid("Missing required flag '--match <text>'.");
    auto replacement = flags.value("--replace");
    // "--replacement" is a second spelling, read only when "--replace" is absent; given both,
    // "--replace" wins.
    if (!replacement) replacement = flags.value("--replacement");
    if (!replacement) throw invalid("Missing required flag '--replace <text>'.");
    ReplacementsPropose action;
    action.match = *match;
    action.replacement = *replacement;
    // Without the flag the source keeps the default "cli" from the struct, while the reason stays
    // empty.
    if (auto source = flags.value("--source")) action.source = *source;
    if (auto reason = flags.value("--reason")) action.reason = *reason;
    action.preserveCase = flags.has("--preserve-case");
    return action;
}

Action::ReplacementsApprove Action::ReplacementsApprove::parse(const Args& arguments) {
    auto flags = parseFlags(arguments, {.values = {"--id"}, .switches = {"--all"}});
    // Settled before the identifier is read, because identifierArgument would reject a bare
    // "--all" for having no ID. An ID beside it is refused, which keeps the rule that exactly one
    // of the two is set.
    if (flags.has("--all")) {
        if (!flags.positionals.empty() || flags.value("--id"))
            throw invalid("Cannot combine '--all' with a specific suggestion ID.");
        return {std::nullopt, true};
    }
    auto text = identifierArgument(flags, "'replacements approve' requires <id> or --all.");
    auto id = platform::Uuid::parse(*text);
    if (!id) throw invalid("Invalid suggestion UUID '" + *text + "'.");
    return {*id, false};
}

Action::ReplacementsRemove Action::ReplacementsRemove::parse(const Args& arguments) {
    auto flags = parseFlags(arguments, {.values = {"--id", "--match"}});
    // A match excludes both forms of the ID, flag and positional. Only without it is an ID
    // required and parsed, so the result holds exactly one of the two.
    if (auto match = flags.value("--match")) {
        if (flags.value("--id") || !flags.positionals.empty())
            throw invalid("Specify either --match or an ID, not both.");
        return {std::nullopt, *match};
    }
    auto text = identifierArgument(flags, "'replacements remove' requires <id> or --match <text>.");
    auto id = platform::Uuid::parse(*text);
    if (!id) throw invalid("Invalid replacement UUID '" + *text + "'.");
    return {*id, std::nullopt};
}

Action::VocabList Action::VocabList::parse(const Args& arguments) {
    if (!arguments.empty()) throw invalid("Unexpected arguments for 'vocab list'.");
    return {};
}

Action::VocabAdd Action::VocabAdd::parse(const Args& arguments) {
    // Each argument is one term, so a term of several words must reach the tool as a single quoted
    // argument. Dashes have no special meaning here.
    if (arguments.empty()) throw invalid("'vocab add' requires at least one term.");
    return {arguments};
}

Action::VocabRemove Action::VocabRemove::parse(const Args& arguments) {
    if (arguments.size() != 1) throw invalid("'vocab remove' requires exactly one <term>.");
    return {arguments[0]};
}

Action::HistoryList Action::HistoryList::parse(const Args& arguments) {
    auto flags = parseFlags(arguments, {.values = {"--limit"}});
    if (!flags.positionals.empty()) throw invalid("Unexpected arguments for 'history list'.");
    HistoryList action;
    // Without the flag the limit keeps the struct's default of 10.
    if (auto text = flags.value("--limit")) {
        auto limit = positiveLimit(*text);
        if (!limit) throw invalid("Invalid --limit '" + *text + "'. Expected a positive integer.");
        action.limit = *limit;
    }
    return action;
}

Action::HistoryLast Action::HistoryLast::parse(const Args& arguments) {
    if (!arguments.empty()) throw invalid("Unexpected arguments for 'history last'.");
    return {};
}

Action::HistorySearch Action::HistorySearch::parse(const Args& arguments) {
    auto flags = parseFlags(arguments, {.values = {"--limit"}});
    if (flags.positionals.empty()) throw invalid("'history search' requires a <query>.");
    HistorySearch action;
    if (auto text = flags.value("--limit")) {
        auto limit = positiveLimit(*text);
        if (!limit) throw invalid("Invalid --limit '" + *text + "'.");
        action.limit = *limit;
    }
    // Words typed without quotes become one query: "foo bar --limit 5" searches for "foo bar" with
    // a limit of 5. The flag may also stand before or between the words.
    action.query = joined(flags.positionals);
    return action;
}

Action::Reprocess Action::Reprocess::parse(const Args& arguments) {
    auto flags = parseFlags(arguments, {.values = {"--engine"}});
    if (flags.positionals.size() > 1) throw invalid("'reprocess' accepts at most one target ('last' or file path).");
    Reprocess action;
    // The target keeps its case because it can be a file path, in contrast to the engine name
    // below.
    if (!flags.positionals.empty()) action.target = flags.positionals[0];
    if (auto engine = flags.value("--engine")) {
        std::string word = lower(*engine);
        if (word != "local" && word != "cloud")
            throw invalid("Invalid engine '" + word + "'. Expected local or cloud.");
        action.engine = word;
    }
    return action;
}

Action::SkillInstall Action::SkillInstall::parse(const Args& arguments) {
    auto flags = parseFlags(arguments, {.values = {"--target"}});
    if (!flags.positionals.empty()) throw invalid("Unexpected positional arguments for 'skill install'.");
    SkillInstall action;
    // Not compared with the names in the usage text here; the text is handed on as typed.
    if (auto target = flags.value("--target")) action.targetArgument = *target;
    return action;
}

// ---- The invocation ---------------------------------------------------------------

std::span<const CLICommandEntry> CLIParser::commands() { return table; }

// The order of the steps decides what wins: the output switch is taken out first, then help, then
// version, then the commands. The default action is Help, so the early returns need not set one.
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
    // Help is looked for at every position and before the lookup, so "vocab add --help" shows help
    // and adds no term, and an unknown command with "-h" is no error.
    if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; }))
        return invocation;
    // Version counts only when it stands alone, apart from "--json"; "version x" goes on to the
    // lookup and fails there as an unknown command.
    if (args.size() == 1 && (args[0] == "--version" || args[0] == "-v" || args[0] == "version")) {
        invocation.action = Action::Version{};
        return invocation;
    }

    std::string command = lower(args[0]);
    Args rest(args.begin() + 1, args.end());
    if (auto group = findGroup(command)) {
        if (rest.empty()) throw invalid(std::string(group->missing));
        std::string sub = lower(rest[0]);
        // "Config GET" is looked up as "config get". Only the command words are lower-cased; the
        // arguments passed on below keep their case.
        auto entry = findCommand(command + ' ' + sub);
        if (!entry) throw invalid(filled(group->unknown, sub));
        invocation.action = entry->parse(Args(rest.begin() + 1, rest.end()));
        return invocation;
    }
    // A word of a group never names a command alone, nor does a word with a space.
    auto entry = command.find(' ') == std::string::npos ? findCommand(command) : nullptr;
    if (!entry) throw invalid("Unknown command '" + args[0] + "'. Run 'sayloom --help'.");
    invocation.action = entry->parse(rest);
    return invocation;
}

}  // namespace sayloom
