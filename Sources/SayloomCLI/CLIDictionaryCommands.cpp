// The dictionary commands: through the running application, else on the
// dictionary file through the tool's own store; one formatter prints either.
#include "ApplicationDictionary.hpp"
#include "CLIRunner.hpp"
#include "DictionaryFormatter.hpp"
#include "LocalDictionary.hpp"

namespace sayloom {

// Runs the operation on the application and, only if that throws ApplicationNotRunningError, once
// more on the local dictionary. The operation can therefore be called twice and must not move from
// what it captured. Any other exception goes to the caller, and the local file is not tried.
template <typename Operation>
auto CLIRunner::onDictionary(Operation operation, std::shared_ptr<DictionaryStore> store) {
    try {
        ApplicationDictionary application(applicationChannel(optionalIPCTimeout));
        return operation(static_cast<DictionaryAccess&>(application));
    } catch (const ApplicationNotRunningError&) {
    }
    // A store the caller has already opened is used again; otherwise one is made only now that it
    // is needed. The policy is passed as a function, so the configuration file is read when the
    // policy is asked for, not here.
    LocalDictionary local({.store = store ? std::move(store) : makeOfflineDictionaryStore(),
                           .proposalPolicy = [this] { return loadOfflineConfig().agentPolicy; }});
    return operation(static_cast<DictionaryAccess&>(local));
}

void CLICommandAction::ReplacementsList::run(CLIRunner& runner, CLIOutput& output) const {
    auto answer = runner.onDictionary(
        [&](DictionaryAccess& dictionary) { return dictionary.listReplacements({.pendingOnly = pendingOnly}); });
    DictionaryFormatter(output).print(answer);
}

void CLICommandAction::ReplacementsPropose::run(CLIRunner& runner, CLIOutput& output) const {
    // The same rule is refused the same way whether or not the application runs,
    // and a refused rule never reaches it.
    // The source and the reason are printed on the user's terminal later.
    if (auto error = RuleSanitizer::validateProposalAnnotation(source, "source")) throw *error;
    if (reason)
        if (auto error = RuleSanitizer::validateProposalAnnotation(*reason, "reason")) throw *error;
    // The store is opened even if the application will answer, because the check compares the new
    // rule with the stored rules and suggestions. It is handed to onDictionary below, so a local
    // proposal works on the same store.
    auto store = runner.makeOfflineDictionaryStore();
    auto check = RuleSanitizer::validate(match, replacement, store->replacements(), store->pendingSuggestions());
    if (auto error = check.error()) throw *error;

    ReplacementProposal proposal{
        .match = match, .replacement = replacement, .reason = reason, .source = source, .preserveCase = preserveCase};
    auto answer = runner.onDictionary(
        [&](DictionaryAccess& dictionary) { return dictionary.proposeReplacement(proposal); }, store);
    DictionaryFormatter(output).print(answer, proposal);
}

void CLICommandAction::ReplacementsApprove::run(CLIRunner& runner, CLIOutput& output) const {
    if (!all && !id) throw CLIOptionError::invalidArguments("Missing suggestion ID or --all.");
    // --all wins when an ID is given too. The test above ensures that `id` holds a value when it
    // is read here.
    SuggestionChoice choice = all ? SuggestionChoice(AllSuggestions{}) : SuggestionChoice(*id);
    auto answer =
        runner.onDictionary([&](DictionaryAccess& dictionary) { return dictionary.approveSuggestions(choice); });
    DictionaryFormatter(output).print(answer);
}

void CLICommandAction::ReplacementsRemove::run(CLIRunner& runner, CLIOutput& output) const {
    if (!id && !match) throw CLIOptionError::invalidArguments("Missing replacement ID or --match.");
    // The ID wins over --match when both are given, and the test above ensures that one of them is
    // there.
    RuleChoice choice = id ? RuleChoice(*id) : RuleChoice(RulesMatching{*match});
    auto answer =
        runner.onDictionary([&](DictionaryAccess& dictionary) { return dictionary.removeReplacements(choice); });
    DictionaryFormatter(output).print(answer);
}

void CLICommandAction::VocabList::run(CLIRunner& runner, CLIOutput& output) const {
    auto answer = runner.onDictionary([](DictionaryAccess& dictionary) { return dictionary.vocabulary(); });
    DictionaryFormatter(output).print(answer);
}

void CLICommandAction::VocabAdd::run(CLIRunner& runner, CLIOutput& output) const {
    // Every term is checked before any is sent, so one bad term refuses the whole call and no part
    // of the list is added. Only the error of the check is used; the terms go on as typed.
    for (const auto& term : terms) {
        auto check = RuleSanitizer::sanitizeVocabularyTerm(term);
        if (auto error = check.error()) throw *error;
    }
    auto answer =
        runner.onDictionary([&](DictionaryAccess& dictionary) { return dictionary.addVocabularyTerms(terms); });
    DictionaryFormatter(output).print(answer);
}

void CLICommandAction::VocabRemove::run(CLIRunner& runner, CLIOutput& output) const {
    // The term is passed on without the check that VocabAdd makes.
    auto answer =
        runner.onDictionary([&](DictionaryAccess& dictionary) { return dictionary.removeVocabularyTerm(term); });
    DictionaryFormatter(output).print(answer);
}

}  // namespace sayloom
