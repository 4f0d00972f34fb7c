// Feeds the parser argument lists cut from the input at NUL bytes: every list
// either parses into an invocation that keeps the parser's promises or fails
// with an argument error; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CLIParser.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool isLower(const std::string& text) {
    for (char c : text)
        if (c >= 'A' && c <= 'Z') return false;
    return true;
}

void checkInvariants(const sayloom::ParsedCLIInvocation& invocation) {
    using A = sayloom::CLICommandAction;
    const auto& action = invocation.action;
    if (auto approve = action.get<A::ReplacementsApprove>()) check(approve->all != approve->id.has_value());
    if (auto remove = action.get<A::ReplacementsRemove>()) check(remove->id.has_value() != remove->match.has_value());
    if (auto add = action.get<A::VocabAdd>()) check(!add->terms.empty());
    if (auto list = action.get<A::HistoryList>()) check(list->limit >= 1);
    if (auto search = action.get<A::HistorySearch>()) check(search->limit >= 1);
    if (auto setup = action.get<A::SetupLocal>())
        check(!setup->model || *setup->model == "turbo" || *setup->model == "base" || *setup->model == "large");
    if (auto reprocess = action.get<A::Reprocess>()) {
        check(!reprocess->engine || *reprocess->engine == "local" || *reprocess->engine == "cloud");
        check(!reprocess->engine || isLower(*reprocess->engine));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments;
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) arguments.push_back(current);
    try {
        auto invocation = sayloom::CLIParser::parse(arguments);
        checkInvariants(invocation);
        // Parsing is a pure function of the list.
        check(sayloom::CLIParser::parse(arguments) == invocation);
    } catch (const sayloom::CLIOptionError& error) {
        check(error.code == "invalid_arguments");
        check(!error.message.empty());
    }
    return 0;
}
