/*
 * Runs the text cleanup functions over mixed-script texts on one thread, then repeats them on six
 * threads and compares. One call of runAll gathers a text's results into an Outputs value, so a
 * single == covers them together. The lone pass has to finish first, because the threads read its
 * results as their reference.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Dictionary/DictationTextFilter.hpp"
#include "Dictionary/HallucinationFilter.hpp"
#include "Dictionary/PersonalVocabulary.hpp"
#include "Dictionary/RuleSanitizer.hpp"

namespace sayloom {
namespace {

struct Outputs {
    std::string hallucination, dictation, prompt, code;
    friend bool operator==(const Outputs&, const Outputs&) = default;
};

Outputs runAll(const std::string& text) {
    Outputs o;
    o.hallucination = HallucinationFilter::clean(text, true);
    o.dictation = DictationTextFilter::clean(text);
    o.prompt = PersonalVocabulary::prompt(PersonalVocabulary::keywords(text)).value_or("");
    // Both cuts count bytes and may split a character: ten bytes of the last text end inside its
    // "ë".
    auto checked = RuleSanitizer::validate(text.substr(0, 20), "rm -fr " + text.substr(0, 10), {}, {});
    o.code = checked.isSuccess() ? "" : checked.error()->code();
    return o;
}

// The compiled patterns and word sets are shared by every caller: callers on
// several threads at once get what one caller alone gets.
TEST(TextCleanup, SafeFromSeveralThreadsAtOnce) {
    const std::vector<std::string> texts{
        "So, um, the the plan is set. Thanks for watching!",
        "Привет, um, мир. Thank you.",
        "See `um` and docs/um, uh, 😀 we we go.",
        "Jörg, Zoë\nKubernetes, 东京",
    };
    std::vector<Outputs> expected;
    for (const auto& t : texts) expected.push_back(runAll(t));

    std::vector<std::thread> threads;
    std::vector<int> mismatches(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    // Each thread writes just its own slot and reads the rest, so no lock is
                    // needed; the totals are compared after the joins.
                    if (!(runAll(texts[i]) == expected[i])) ++mismatches[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(6, 0));
}

}  // namespace
}  // namespace sayloom
