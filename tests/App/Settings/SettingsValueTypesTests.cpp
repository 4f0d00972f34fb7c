/*
 * Pins down the small value types behind the settings: the texts and JSON they are stored as, the
 * names shown for them, and how they compare. A template runs the same round trip over each
 * enumeration, and sample() supplies one complete suggestion that the JSON and conversion tests
 * alter one field at a time. The remaining tests cover tool folders in a temporary home, download
 * states and the order of microphones. Many of the expected texts are a storage format, so
 * changing one affects settings already saved.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Settings/AgentHarnessTarget.hpp"
#include "Settings/AgentTrustPolicy.hpp"
#include "Settings/AudioInputDevice.hpp"
#include "Settings/CloudPreset.hpp"
#include "Settings/EngineChoice.hpp"
#include "Settings/LocalEngineAdapter.hpp"
#include "Settings/LocalModelDownloadState.hpp"
#include "Settings/LocalModelSize.hpp"
#include "Settings/PendingRuleSuggestion.hpp"
#include "Settings/TriggerMode.hpp"
#include "TempHome.hpp"

namespace sayloom {

// Also in the other file of this program that prints devices; one definition.
inline void PrintTo(const AudioInputDevice& device, std::ostream* out) {
    *out << "{" << device.id << ", " << device.name << "}";
}

namespace {

// Every case's raw value, in the order of the list of all cases, must read back
// to the same case and code as JSON by that text; other texts give nothing.
template <typename E>
void checkRawValues(const std::vector<std::string>& expected, const std::vector<std::string>& notRawValues) {
    auto cases = allCases<E>();
    // Stops here on a wrong count, because expected is indexed by the position in cases below. A
    // new enumerator therefore fails until its text is added to the list.
    ASSERT_EQ(cases.size(), expected.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(rawValue(cases[i]), expected[i]);
        EXPECT_EQ(fromRawValue<E>(expected[i]), cases[i]);
        Json json = cases[i];
        EXPECT_EQ(json, Json(expected[i]));
        EXPECT_EQ(Json(expected[i]).get<E>(), cases[i]);
    }
    for (const auto& text : notRawValues) {
        // The two ways of reading fail differently: fromRawValue returns an empty optional, while
        // reading from JSON throws.
        EXPECT_FALSE(fromRawValue<E>(text).has_value()) << text;
        EXPECT_THROW((void)Json(text).get<E>(), DecodingError) << text;
    }
    // JSON of another type must raise the same DecodingError as an unknown text, so a caller needs
    // to handle just one kind of failure.
    EXPECT_THROW((void)Json(1).get<E>(), DecodingError);
    EXPECT_THROW((void)Json(nullptr).get<E>(), DecodingError);
}

// The rejected texts are near misses: other capitals, a stray space, or the C++ enumerator name,
// such as "onDeviceWhisper" for "ondevice". Reading does no trimming and no case folding.
TEST(SettingsValueTypes, RawValuesOfEveryEnumeration) {
    checkRawValues<TriggerMode>({"toggle", "hold"}, {"Toggle", "", " hold"});
    checkRawValues<EngineChoice>({"thisMac", "proCloud"}, {"thismac", "cloud"});
    checkRawValues<CloudPreset>({"balanced", "max_accuracy"}, {"maxAccuracy", "max-accuracy"});
    checkRawValues<LocalModelSize>({"whisper-large-v3-turbo", "whisper-base", "whisper-large-v3"},
                                   {"large", "turbo", "largeV3", "whisper-large-v3 "});
    checkRawValues<LocalEngineAdapter>({"ondevice", "mlx-whisper"}, {"mlx", "onDeviceWhisper"});
    checkRawValues<AgentTrustPolicy>({"ask", "auto-apply"}, {"autoAddWithUndo", "auto"});
    checkRawValues<AgentHarnessTarget>({"claudeCode", "codex", "cursor", "antigravity"}, {"claude-code", "gemini"});
}

TEST(SettingsValueTypes, LocalEngineAdapterStoredAndReadForms) {
    // This adapter has two texts: its raw value is "mlx-whisper", but "mlx" is what gets stored.
    EXPECT_EQ(storedValue(LocalEngineAdapter::mlxWhisper), "mlx");
    EXPECT_EQ(storedValue(LocalEngineAdapter::onDeviceWhisper), rawValue(LocalEngineAdapter::onDeviceWhisper));
    // Reading a stored value is lenient, unlike fromRawValue: both texts of mlxWhisper are
    // accepted, and anything unknown gives onDeviceWhisper instead of an error. The match is
    // exact, so "MLX" counts as unknown.
    const std::vector<std::pair<std::string, LocalEngineAdapter>> rows = {
        {"mlx", LocalEngineAdapter::mlxWhisper},           {"mlx-whisper", LocalEngineAdapter::mlxWhisper},
        {"ondevice", LocalEngineAdapter::onDeviceWhisper}, {"", LocalEngineAdapter::onDeviceWhisper},
        {"MLX", LocalEngineAdapter::onDeviceWhisper},      {"whisperkit", LocalEngineAdapter::onDeviceWhisper},
    };
    for (const auto& [stored, adapter] : rows) EXPECT_EQ(localEngineAdapterFromStoredValue(stored), adapter) << stored;
    // Whatever is written must read back to the same adapter, although the stored text is not the
    // raw value for each of them.
    for (auto adapter : allCases<LocalEngineAdapter>())
        EXPECT_EQ(localEngineAdapterFromStoredValue(storedValue(adapter)), adapter);
}

// The id and the date are fixed, so two calls give equal values and tests can compare against a
// fresh sample. The date has a long fraction on purpose: a double of this size has steps of about
// 0.00000012, so rounding to milliseconds on the way through JSON would show up as a difference.
PendingRuleSuggestion sample() {
    return {*platform::Uuid::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301"),
            "teh",
            "the",
            true,
            "typo",
            "agent:claude-code",
            platform::Date{789012345.123456789}};
}

TEST(PendingRuleSuggestion, JsonHasExactlyTheSevenKeysAndReadsBackToFullPrecision) {
    Json json = toJson(sample());
    // The count catches an extra key, which the lookups below would not notice.
    EXPECT_EQ(json.size(), 7u);
    EXPECT_EQ(json["id"], "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    EXPECT_EQ(json["preserveCase"], true);
    EXPECT_TRUE(json["proposedAt"].is_number());
    EXPECT_EQ(pendingRuleSuggestionFromJson(json), sample());
    // Through text, as the settings store keeps it.
    EXPECT_EQ(pendingRuleSuggestionsFromJson(Json::parse(toJson(std::vector{sample(), sample()}).dump())),
              (std::vector{sample(), sample()}));
}

TEST(PendingRuleSuggestion, EveryKeyIsRequiredAndTyped) {
    for (const char* key : {"id", "match", "replacement", "preserveCase", "reason", "source", "proposedAt"}) {
        // A fresh copy for each change, so that exactly one key is wrong and the exception can be
        // put down to it.
        Json missing = toJson(sample());
        missing.erase(key);
        EXPECT_THROW(pendingRuleSuggestionFromJson(missing), DecodingError) << key;
        Json null = toJson(sample());
        // A key that is present but null is refused like a missing one; it does not stand for an
        // empty text or false.
        null[key] = nullptr;
        EXPECT_THROW(pendingRuleSuggestionFromJson(null), DecodingError) << key;
    }
    // Values are not converted: the number 1 is no boolean, and a date written as text is refused
    // because proposedAt is a number.
    const std::vector<std::pair<const char*, Json>> mistyped = {
        {"id", "not-a-uuid"},
        {"id", 5},
        {"match", 1},
        {"preserveCase", "yes"},
        {"preserveCase", 1},
        {"reason", false},
        {"proposedAt", "2026-01-01T00:00:00Z"},
    };
    for (const auto& [key, value] : mistyped) {
        Json json = toJson(sample());
        json[key] = value;
        EXPECT_THROW(pendingRuleSuggestionFromJson(json), DecodingError) << key << " " << value.dump();
    }
    // One bad element fails the whole list.
    Json list = toJson(std::vector{sample(), sample()});
    // The first element stays valid, so a reader that returned the good elements and dropped the
    // bad one would fail here.
    list[1].erase("reason");
    EXPECT_THROW(pendingRuleSuggestionsFromJson(list), DecodingError);
    // The outer value must be an array, and an empty array is a valid list with no suggestions.
    EXPECT_THROW(pendingRuleSuggestionsFromJson(Json::object()), DecodingError);
    EXPECT_TRUE(pendingRuleSuggestionsFromJson(Json::array()).empty());
}

TEST(PendingRuleSuggestion, MadeFromTheCoreSuggestion) {
    // The fields are given by position, and here the source comes before the reason, the other way
    // round from sample(). The reason is optional in this type but a plain text in the settings
    // type, so an absent one becomes an empty text.
    PendingSuggestion core{sample().id, "teh", "the", true, "agent:claude-code", std::nullopt, sample().proposedAt};
    auto made = PendingRuleSuggestion::from(core);
    auto expected = sample();
    expected.reason = "";
    EXPECT_EQ(made, expected);
    core.reason = "typo";
    EXPECT_EQ(PendingRuleSuggestion::from(core), sample());
}

TEST(PendingRuleSuggestion, DisplayNameOfTheSource) {
    // The rows fix the order of work: surrounding white space and "agent:" prefixes go first,
    // known names are matched ignoring case, and nothing left over means "Manual". Any other text
    // gets a capital at the start of each word and small letters after it. "SOME  TOOL" becomes
    // "Some  Tool" with both spaces kept, "my-agent" becomes "My-agent" since a hyphen starts no
    // new word, and the "é" row shows that capitals go beyond ASCII.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"agent:claude-code", "Claude Code"},
        {"claude", "Claude Code"},
        {"CLAUDE-CODE", "Claude Code"},
        {"codex", "Codex"},
        {"agent:cursor", "Cursor"},
        {" Gemini ", "Antigravity"},
        {"antigravity\n", "Antigravity"},
        {"agent:agent:codex", "Codex"},
        {"history", "History"},
        {"migrated", "Migrated"},
        {"agent:v1-migration", "Migrated"},
        {"manual", "Manual"},
        {"", "Manual"},
        {"  \t", "Manual"},
        {"agent:", "Manual"},
        {"some tool", "Some Tool"},
        {"SOME  TOOL", "Some  Tool"},
        {"my-agent", "My-agent"},
        {"élan vital", "Élan Vital"},
    };
    for (const auto& [source, label] : rows) EXPECT_EQ(PendingRuleSuggestion::displayName(source), label) << source;
}

TEST(AgentHarnessTarget, FoldersAndInstalledSkill) {
    test::TempHome home;
    const auto h = home.path();
    EXPECT_EQ(rootDirectoryURL(AgentHarnessTarget::claudeCode, h), h / ".claude");
    EXPECT_EQ(rootDirectoryURL(AgentHarnessTarget::codex, h), h / ".codex");
    EXPECT_EQ(rootDirectoryURL(AgentHarnessTarget::cursor, h), h / ".cursor");
    // The folder name differs from the target's name here; the other three folders follow theirs.
    EXPECT_EQ(rootDirectoryURL(AgentHarnessTarget::antigravity, h), h / ".gemini");
    for (auto target : allCases<AgentHarnessTarget>()) {
        // Asking about a skill in an empty home must leave no trace, since a folder made by the
        // question could look like an installed tool.
        EXPECT_FALSE(isSkillInstalled(target, h));
        EXPECT_FALSE(std::filesystem::exists(rootDirectoryURL(target, h))) << "nothing is created";
    }

    // The antigravity document lives under config/, not beside the other tools'.
    test::writeFile(h / ".gemini" / "skills" / "sayloom" / "SKILL.md", "x");
    EXPECT_FALSE(isSkillInstalled(AgentHarnessTarget::antigravity, h));
    // The file is empty and still counts, so the file's presence decides, not its content.
    test::writeFile(h / ".gemini" / "config" / "skills" / "sayloom" / "SKILL.md", "");
    EXPECT_TRUE(isSkillInstalled(AgentHarnessTarget::antigravity, h));
    test::writeFile(h / ".codex" / "skills" / "sayloom" / "SKILL.md", "anything");
    EXPECT_TRUE(isSkillInstalled(AgentHarnessTarget::codex, h));
    // The skill files of two other tools exist by now, so this shows that each target looks in its
    // own folder.
    EXPECT_FALSE(isSkillInstalled(AgentHarnessTarget::claudeCode, h));
}

TEST(LocalModelDownloadState, ComparesCaseAndPayload) {
    using S = LocalModelDownloadState;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(S::downloading(0.5, "half"), S::downloading(0.5, "half"));
    EXPECT_NE(S::downloading(0.5, "half"), S::downloading(0.6, "half"));
    EXPECT_NE(S::downloading(0.5, "half"), S::downloading(0.5, "other"));
    // NaN is not equal to itself, so two states built from the same arguments differ when the
    // progress is NaN. Code that waits for two such states to become equal would not finish.
    EXPECT_NE(S::downloading(nan, "x"), S::downloading(nan, "x"));
    EXPECT_EQ(S::ready("turbo", true), S::ready("turbo", true));
    EXPECT_NE(S::ready("turbo", true), S::ready("turbo", false));
    EXPECT_EQ(S::failed("disk full"), S::failed("disk full"));
    EXPECT_NE(S::failed("disk full"), S::notInstalled());
    // A default-constructed state means not installed.
    EXPECT_EQ(S::notInstalled(), S{});
    // The case itself must be compared, not just the payload fields, which look alike for these
    // two.
    EXPECT_NE(S::failed(""), S::ready("", false));
}

TEST(AudioInputDevice, SystemDefaultFirstThenMicrophonesByName) {
    // Capitals are mixed so that a plain byte comparison would fail: it puts "Headset" before "b".
    // The two headsets have names equal but for case, and their ids would sort the other way
    // round, so their order shows that the sort is stable and ignores the ids.
    const std::vector<platform::AudioCaptureDevice> discovered = {
        {"alsa_input.b", "b"},     {"alsa_input.A", "A"},    {"alsa_input.c", "c"},
        {"usb.second", "Headset"}, {"usb.first", "headset"},
    };
    auto devices = AudioInputDevice::devicesFrom(discovered);
    const std::vector<AudioInputDevice> expected = {
        {"system-default", "System Default"},
        {"alsa_input.A", "A"},
        {"alsa_input.b", "b"},
        {"alsa_input.c", "c"},
        {"usb.second", "Headset"},  // equal ignoring case: discovery order stays
        {"usb.first", "headset"},
    };
    EXPECT_EQ(devices, expected);
    // With no microphone found the list still has the system default, so it is not empty.
    EXPECT_EQ(AudioInputDevice::devicesFrom({}), std::vector<AudioInputDevice>{expected.front()});
}

}  // namespace
}  // namespace sayloom
