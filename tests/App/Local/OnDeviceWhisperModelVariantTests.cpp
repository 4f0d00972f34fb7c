/*
 * Runs a table of names through OnDeviceWhisperModelVariant::resolve and compares each answer with
 * the full model name expected. Missing or blank input gives the large-v3 turbo name, and known
 * short names match after trimming and without regard to case.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Local/OnDeviceWhisperModelVariant.hpp"

namespace sayloom {
namespace {

TEST(OnDeviceWhisperModelVariant, ResolvesNamesAndAliasesToVariants) {
    const std::string turbo = "openai_whisper-large-v3_turbo";
    const std::string base = "openai_whisper-base";
    const std::string large = "openai_whisper-large-v3";
    // A name that matches no alias comes back trimmed but otherwise as given: "Distil-Large-V3"
    // keeps its capitals.
    const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
        {std::nullopt, turbo},
        {"", turbo},
        {" \t\n\r ", turbo},
        {"\u00a0\u2028", turbo},
        {"  Turbo  ", turbo},
        {"turbo", turbo},
        {"large-v3_turbo", turbo},
        {"LARGE-V3-TURBO", turbo},
        {"openai_whisper-large-v3_turbo", turbo},
        {"whisper-large-v3-turbo", turbo},
        {"BASE", base},
        {"openai_whisper-base", base},
        {"\nwhisper-base\n", base},
        {"Large", large},
        {"large-v3", large},
        {"OpenAI_Whisper-Large-v3", large},
        {"whisper-large-v3", large},
        {"  openai_whisper-small ", "openai_whisper-small"},
        {"Distil-Large-V3", "Distil-Large-V3"},
        {"large v3", "large v3"},
        {"whisper-large-v3-turbo-q4", "whisper-large-v3-turbo-q4"},
    };
    for (const auto& [input, expected] : rows) {
        // The view points into the row's own string, which lives as long as the table, so resolve
        // can read it during the call.
        const std::optional<std::string_view> argument = input ? std::optional<std::string_view>(*input) : std::nullopt;
        EXPECT_EQ(OnDeviceWhisperModelVariant::resolve(argument), expected) << (input ? '"' + *input + '"' : "nothing");
    }
}

}  // namespace
}  // namespace sayloom
