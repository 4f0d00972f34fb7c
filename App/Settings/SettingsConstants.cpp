/*
 * Sorts a stored transcription method into one of four engine families by trimming and lowercasing
 * the text and comparing it with fixed word lists. The yes-or-no question about local engines is
 * answered from that same result, so the two cannot disagree.
 */
#include "Settings/SettingsConstants.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "Base/Unicode.hpp"

namespace sayloom {
namespace {

bool isMethodWord(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

}  // namespace

TranscriptionMethod::Family TranscriptionMethod::family(std::string_view method) {
    namespace unicode = platform::unicode;
    const std::string word = unicode::lowercased(unicode::trim(method, unicode::CharacterSet::whitespacesAndNewlines));
    constexpr std::string_view localSuffix = " (local)";
    const std::string onDevice = unicode::lowercased(onDeviceWhisper);
    std::string_view onDeviceWithoutSuffix = onDevice;
    // The suffix is dropped from a view, so both spellings match: "on-device whisper (local)" and
    // "on-device whisper". The view points into `onDevice`, which has to outlive it.
    if (onDeviceWithoutSuffix.ends_with(localSuffix)) onDeviceWithoutSuffix.remove_suffix(localSuffix.size());

    if (isMethodWord(word, {onDevice, onDeviceWithoutSuffix, "this mac", "this mac (free)", "this mac (private & free)",
                            "local"}))
        return Family::onDeviceWhisper;
    if (isMethodWord(word, {"mlx whisper (local)", "mlx", "mlx-whisper"})) return Family::mlxWhisper;
    if (word == "groq") return Family::groq;
    // Empty text ends here too, as does "Relvane".
    return Family::cloud;
}

bool TranscriptionMethod::namesLocalEngine(std::string_view method) {
    const auto named = family(method);
    return named == Family::onDeviceWhisper || named == Family::mlxWhisper;
}

}  // namespace sayloom
