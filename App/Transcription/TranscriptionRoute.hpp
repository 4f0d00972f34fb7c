#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sayloom {

/// The one engine a dictation is sent to. A plain value, copied freely. It has
/// no equality and no text of its own on purpose: code tells routes apart by
/// `kind()` (and reads the on-device variant from its case), and names them in
/// logs, errors and history through `routeServiceName`.
class TranscriptionRoute {
public:
    enum class Kind { onDeviceWhisper, mlxWhisper, relvane, groq };

    /// The on-device engine with a model variant already resolved
    /// (`OnDeviceWhisperModelVariant::resolve`).
    struct OnDeviceWhisper {
        std::string variant;
    };
    /// The MLX engine: the whole-file transcriber and the progressive one.
    struct MLXWhisper {};
    /// The makers' cloud API or the gateway, as the cloud dispatch decides.
    struct Relvane {};
    /// The hosted speech-to-text API.
    struct Groq {};

    static TranscriptionRoute onDeviceWhisper(std::string variant) {
        return TranscriptionRoute(OnDeviceWhisper{std::move(variant)});
    }
    static TranscriptionRoute mlxWhisper() { return TranscriptionRoute(MLXWhisper{}); }
    static TranscriptionRoute relvane() { return TranscriptionRoute(Relvane{}); }
    static TranscriptionRoute groq() { return TranscriptionRoute(Groq{}); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    /// Neither of the two cloud routes.
    bool isLocal() const { return kind() == Kind::onDeviceWhisper || kind() == Kind::mlxWhisper; }
    /// The variant of the on-device case; nothing for the other cases.
    std::optional<std::string> onDeviceVariant() const {
        if (const auto* onDevice = std::get_if<OnDeviceWhisper>(&value_)) return onDevice->variant;
        return std::nullopt;
    }

private:
    // The alternatives are in the order of `Kind`.
    using Value = std::variant<OnDeviceWhisper, MLXWhisper, Relvane, Groq>;
    explicit TranscriptionRoute(Value value) : value_(std::move(value)) {}

    Value value_;
};

/// The fixed name of a route's engine in log lines, timeout errors and history
/// entries: "Local MLX", "Relvane", "Groq", and for the on-device route the
/// settings' on-device method text. Pure.
std::string routeServiceName(const TranscriptionRoute& route);

/// The route of a transcription-method text, with the stored local-engine
/// adapter and on-device variant (each nothing when not stored). The method is
/// trimmed of white space and line breaks and lower-cased, then matched
/// exactly against alias groups in this order: the on-device words (the
/// on-device method, with and without " (local)", "this mac …", "local"),
/// which the adapter "mlx"/"mlx-whisper" turns to the MLX route and otherwise
/// give the on-device route with the resolved variant; the MLX words; "groq";
/// the cloud words. Anything else, "" included, is `relvane`. Pure, any thread,
/// never fails.
TranscriptionRoute resolvePrimaryRoute(std::string_view transcriptionMethod,
                                       std::optional<std::string_view> localAdapter,
                                       std::optional<std::string_view> onDeviceWhisperVariant);

}  // namespace sayloom
