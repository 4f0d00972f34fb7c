#pragma once

#include <exception>
#include <string>

#include "Media/MediaLibraries.hpp"

namespace sayloom {

/// The shell's permission checks and the alerts that tell the user of a
/// problem. Every call runs on the main thread; the alerts are
/// application-modal message boxes with fixed English texts, and the call
/// returns only once the user has answered (the first button is the
/// default, Escape takes the second). An alert whose title is already on
/// screen is never stacked: the shown one takes the new text and comes
/// forward, and the second call returns at once as if dismissed. A settings
/// program that cannot be started is logged and otherwise ignored; where no
/// sound settings program is installed, the alerts about the microphone say
/// so and offer no button to open one: their other button stands alone.
class AppDelegateHelpers {
public:
    AppDelegateHelpers() = delete;

    /// Checks that the program declares its microphone usage text: silent
    /// when it does, one WARN log line when it declares none (a bare program).
    /// Nothing goes to standard output but the log's own lines.
    static void checkMicrophoneUsageDescription();

    /// Whether this program may type into other windows: the run's display
    /// offers the XTEST extension. Linux has no prompt to grant it, so a
    /// refusal is only checked once more.
    static bool checkAccessibilityPermissions();

    /// "Microphone Access Denied": the default microphone could not be
    /// opened; its first button, where a program exists, opens the sound
    /// settings.
    static void showMicrophoneAccessDeniedAlert();
    /// "No speech detected" for the input `deviceName`; brought to the front;
    /// its first button, where a program exists, opens the sound settings.
    static void showLowMicSignalAlert(const std::string& deviceName);
    /// "Groq Transcription Failed" for a `GroqError`, else "Transcription
    /// Failed": the error's description, its recovery suggestion when it has
    /// one, and a note that the recording was kept. Brought to the front.
    /// True when the user chose "Open Settings".
    static bool showTranscriptionErrorAlert(const std::exception& error);
    /// "Audio Libraries Missing": names the FFmpeg library that could not be
    /// loaded, the loader's reason and the package that provides it; one OK
    /// button.
    static void showMediaLibrariesMissingAlert(const platform::MediaLibrariesFailure& failure);
    /// "Accessibility Permissions Required"; nothing on X11 grants the
    /// permission, so its first button only logs that.
    static void promptForAccessibilityPermissions();
};

}  // namespace sayloom
