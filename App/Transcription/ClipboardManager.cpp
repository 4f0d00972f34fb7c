#include "Transcription/ClipboardManager.hpp"

#include "Base/ControlCharacters.hpp"
#include "Base/ThreadChecks.hpp"
#include "Desktop/Pasteboard.hpp"
#include "Logging/Logger.hpp"
#include "Security/InputContextGuard.hpp"
#include "Support/DesktopConnection.hpp"

namespace sayloom {

ClipboardManager::ClipboardManager(std::function<bool()> secureInputProvider,
                                   std::function<void(const std::string&)> copyHandler,
                                   std::function<void()> pasteHandler)
    : secureInputProvider_(std::move(secureInputProvider)),
      copyHandler_(std::move(copyHandler)),
      pasteHandler_(std::move(pasteHandler)) {}

ClipboardManager& ClipboardManager::shared() {
    static ClipboardManager manager([] { return InputContextGuard::isSecureInputActive(); },
                                    [](const std::string& text) {
                                        auto& pasteboard = platform::Pasteboard::general();
                                        pasteboard.clearContents();
                                        pasteboard.setString(text);
                                    },
                                    [] { postPasteKeystroke(); });
    return manager;
}

void ClipboardManager::copyToClipboard(const std::string& text) const {
    SAYLOOM_ASSERT_MAIN_THREAD();
    copyHandler_(text);
}

ClipboardManager::InsertionOutcome ClipboardManager::insertTextSafely(const std::string& text,
                                                                      InsertionOptions options) const {
    SAYLOOM_ASSERT_MAIN_THREAD();
    Logger::log("Copying transcription to clipboard");
    // A transcript comes from a server: an escape sequence, a bell or a
    // carriage return in it would act on the window it is pasted into.
    copyHandler_(platform::removingC0ControlsButTabAndLineFeed(text));
    if (secureInputProvider_()) {
        Logger::log("Secure Input is active \u2014 skipping Command+V auto-paste (clipboard only)",
                    Logger::Level::warn);
        return InsertionOutcome::secureInputCopiedOnly;
    }
    if (options.allowPaste) {
        Logger::log("Simulating Command+V paste");
        pasteHandler_();
        Logger::log("Done with paste");
        return InsertionOutcome::pasted;
    }
    Logger::log("Auto-paste disabled \u2014 copied to clipboard only");
    return InsertionOutcome::pasteDisabledCopiedOnly;
}

void ClipboardManager::postPasteKeystroke() {
    const auto session = currentDesktopSession();
    if (!session) return;  // logged when the session could not be had
    const auto focused = session->focusedWindowClass();
    // xterm pastes with neither chord, and Control+V would reach its shell as
    // the start of a quoted insert: the text stays on the clipboard.
    if (focused && (*focused == "XTerm" || *focused == "UXTerm")) {
        Logger::log("xterm takes no paste keystroke; the text stays on the clipboard");
        return;
    }
    // Terminals take Control+V for themselves and paste on Control+Shift+V.
    const bool terminal =
        InputContextGuard::isTerminalBundleIdentifier(focused, InputContextGuard::defaultTerminalBundleIDs());
    platform::Keystroke keystroke{.key = "v", .modifiers = {platform::KeyModifier::control}};
    if (terminal) keystroke.modifiers.push_back(platform::KeyModifier::shift);
    session->postKeystroke(keystroke);
}

}  // namespace sayloom
