#include "Transcription/TranscriptionRoute.hpp"

#include <algorithm>
#include <array>

#include "Base/Unicode.hpp"
#include "Local/OnDeviceWhisperModelVariant.hpp"
#include "Settings/LocalEngineAdapter.hpp"
#include "Settings/SettingsConstants.hpp"

namespace sayloom {
namespace {

constexpr std::string_view localSuffix = " (local)";

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> aliases) {
    return std::find(aliases.begin(), aliases.end(), text) != aliases.end();
}

}  // namespace

std::string routeServiceName(const TranscriptionRoute& route) {
    switch (route.kind()) {
        case TranscriptionRoute::Kind::onDeviceWhisper: return std::string(TranscriptionMethod::onDeviceWhisper);
        case TranscriptionRoute::Kind::mlxWhisper: return "Local MLX";
        case TranscriptionRoute::Kind::relvane: return "Relvane";
        case TranscriptionRoute::Kind::groq: return "Groq";
    }
    return "Relvane";
}

TranscriptionRoute resolvePrimaryRoute(std::string_view transcriptionMethod,
                                       std::optional<std::string_view> localAdapter,
                                       std::optional<std::string_view> onDeviceWhisperVariant) {
    namespace unicode = platform::unicode;
    const std::string method =
        unicode::lowercased(unicode::trim(transcriptionMethod, unicode::CharacterSet::whitespacesAndNewlines));

    const std::string onDevice = unicode::lowercased(TranscriptionMethod::onDeviceWhisper);
    std::string_view onDeviceWithoutSuffix = onDevice;
    if (onDeviceWithoutSuffix.ends_with(localSuffix)) onDeviceWithoutSuffix.remove_suffix(localSuffix.size());

    if (isOneOf(method, {onDevice, onDeviceWithoutSuffix, "this mac", "this mac (free)", "this mac (private & free)",
                         "local"})) {
        if (localAdapter &&
            localEngineAdapterFromStoredValue(unicode::lowercased(*localAdapter)) == LocalEngineAdapter::mlxWhisper)
            return TranscriptionRoute::mlxWhisper();
        return TranscriptionRoute::onDeviceWhisper(OnDeviceWhisperModelVariant::resolve(onDeviceWhisperVariant));
    }
    if (isOneOf(method, {"mlx whisper (local)", "mlx", "mlx-whisper"})) return TranscriptionRoute::mlxWhisper();
    if (method == "groq") return TranscriptionRoute::groq();
    // The cloud words and every other text alike.
    return TranscriptionRoute::relvane();
}

}  // namespace sayloom
