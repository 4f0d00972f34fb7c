/*
 * Maps a method text to a route, and a route to its fixed name. The method's family picks the
 * engine; the stored adapter and variant count only within the on-device family. Both functions
 * end in a Relvane answer when no case has returned.
 */
#include "Transcription/TranscriptionRoute.hpp"

#include "Base/Unicode.hpp"
#include "Local/OnDeviceWhisperModelVariant.hpp"
#include "Settings/LocalEngineAdapter.hpp"
#include "Settings/SettingsConstants.hpp"

namespace sayloom {

std::string routeServiceName(const TranscriptionRoute& route) {
    switch (route.kind()) {
        case TranscriptionRoute::Kind::onDeviceWhisper: return std::string(TranscriptionMethod::onDeviceWhisper);
        case TranscriptionRoute::Kind::mlxWhisper: return "Local MLX";
        case TranscriptionRoute::Kind::relvane: return "Relvane";
        case TranscriptionRoute::Kind::groq: return "Groq";
    }
    // Reached only by a kind outside the enumerators. With no `default` label, a compiler that
    // checks enum switches can report a new `Kind` left without a name.
    return "Relvane";
}

TranscriptionRoute resolvePrimaryRoute(std::string_view transcriptionMethod,
                                       std::optional<std::string_view> localAdapter,
                                       std::optional<std::string_view> onDeviceWhisperVariant) {
    switch (TranscriptionMethod::family(transcriptionMethod)) {
        case TranscriptionMethod::Family::onDeviceWhisper:
            // Method "local" with adapter "MLX" is compared as "mlx" and gives the MLX route,
            // whatever variant is stored. Without an adapter the test fails and the on-device
            // route follows.
            if (localAdapter && localEngineAdapterFromStoredValue(platform::unicode::lowercased(*localAdapter)) ==
                                    LocalEngineAdapter::mlxWhisper)
                return TranscriptionRoute::mlxWhisper();
            return TranscriptionRoute::onDeviceWhisper(OnDeviceWhisperModelVariant::resolve(onDeviceWhisperVariant));
        case TranscriptionMethod::Family::mlxWhisper: return TranscriptionRoute::mlxWhisper();
        case TranscriptionMethod::Family::groq: return TranscriptionRoute::groq();
        case TranscriptionMethod::Family::cloud: break;
    }
    // The cloud words and every other text alike.
    return TranscriptionRoute::relvane();
}

}  // namespace sayloom
