#pragma once

#include <string_view>

namespace sayloom {

/// The values of the setting "transcriptionMethod". Every component that
/// stores or compares a method uses these texts exactly.
struct TranscriptionMethod {
    TranscriptionMethod() = delete;

    /// The gateway or the makers' cloud API.
    static constexpr std::string_view relvane = "Relvane";
    /// The local MLX engine.
    static constexpr std::string_view mlxWhisper = "MLX Whisper (Local)";
    /// The local on-device Whisper engine.
    static constexpr std::string_view onDeviceWhisper = "On-Device Whisper (Local)";
    /// An older value, read as `relvane`.
    static constexpr std::string_view appleSpeech = "Apple Speech";

    /// The engine a stored method names, as the pipeline reads it: trimmed,
    /// in any case, with the shorter words the command-line tool stores as
    /// given ("local", "mlx") and the names of earlier versions; every other
    /// text is the cloud.
    enum class Family { cloud, groq, onDeviceWhisper, mlxWhisper };
    static Family family(std::string_view method);
    /// Whether `family(method)` is one of this computer's engines.
    static bool namesLocalEngine(std::string_view method);
};

/// The values of the setting "fallbackMode".
struct FallbackMode {
    FallbackMode() = delete;

    static constexpr std::string_view adaptiveDualMode = "Adaptive Dual Mode";
    static constexpr std::string_view cloudOnly = "Cloud Only";
    static constexpr std::string_view localOnly = "Local Only";
};

/// The hotkeys of a new installation, as stored hotkey strings: the record
/// hotkey (setting "hotkey") and the live hotkey (setting "liveHotkey").
struct DefaultHotkey {
    DefaultHotkey() = delete;

    static constexpr const char* record = "Option+V";
    static constexpr const char* live = "Option+L";
};

/// The application's keychain accounts, one item each under the application's
/// identifier (`Keychain::service`).
struct KeychainAccount {
    KeychainAccount() = delete;

    /// The hosted speech-to-text key, as text; its client reads it itself.
    static constexpr const char* groqAPIKey = "groqAPIKey";
    /// The provider-to-key map, as one JSON object of strings.
    static constexpr const char* apiKeys = "apiKeys";
    /// The gateway's access token, as text.
    static constexpr const char* relvaneAccessToken = "relvaneAccessToken";
    /// The second DeepInfra key, as text.
    static constexpr const char* deepinfraAPIKey = "deepinfraAPIKey";
};

}  // namespace sayloom
