#pragma once

#include "CLIOutput.hpp"
#include "DictionaryAccess.hpp"

namespace sayloom {

/// Prints the answers of the dictionary commands in the output's form: the one
/// place where each of their outputs is made. With `--json` an answer of the
/// application is printed exactly as it came and one of the store from its
/// records. As text, the application's listing and addition keep the shorter
/// lines they have always had, its counts are of what its reply lists, and a
/// proposal without its outcome (the application's) shows its status; the rest
/// prints alike from either.
/// Single-threaded, like the output.
class DictionaryFormatter {
public:
    explicit DictionaryFormatter(CLIOutput& output) : output_(output) {}

    void print(const DictionaryAnswer<ReplacementListing>& answer);
    /// `proposal` is what was proposed: the application's answer names only its status.
    void print(const DictionaryAnswer<ProposalResult>& answer, const ReplacementProposal& proposal);
    void print(const DictionaryAnswer<ApprovedSuggestions>& answer);
    void print(const DictionaryAnswer<RemovedReplacements>& answer);
    void print(const DictionaryAnswer<VocabularyListing>& answer);
    void print(const DictionaryAnswer<VocabularyAddition>& answer);
    void print(const DictionaryAnswer<VocabularyRemoval>& answer);

private:
    /// Prints the application's reply when the form is JSON and there is one.
    template <typename Value>
    bool printedAsItCame(const DictionaryAnswer<Value>& answer);
    /// The application's listing as text, read from its reply as it came: ids
    /// and texts as sent, an element that is no object left out.
    void printApplicationListing(const JSONValue& reply, bool pendingOnly);

    CLIOutput& output_;
};

}  // namespace sayloom
