#pragma once

#include <functional>
#include <string>

namespace sayloom {

/// Delivers finished text: puts it on the clipboard and then, unless another
/// program holds the keyboard or the caller forbids it, types the paste
/// keystroke into the focused window. It never checks whether keystrokes may
/// be synthesised (callers decide whether a paste is allowed) and never saves
/// or restores what the clipboard held: afterwards it holds the text, and
/// this program keeps offering it.
///
/// The behaviours are fixed at construction; the shared instance uses the
/// desktop's. Calls run on the main queue (the clipboard lives there) and take
/// no lock of their own.
class ClipboardManager {
public:
    enum class InsertionOutcome {
        pasted,                   // copied, and the paste keystroke was sent
        secureInputCopiedOnly,    // another program holds the keyboard: copied only
        pasteDisabledCopiedOnly,  // the caller did not allow a paste: copied only
    };

    struct InsertionOptions {
        bool allowPaste = false;
    };

    /// `secureInputProvider` answers whether another program holds the
    /// keyboard now; `copyHandler` puts text on the clipboard; `pasteHandler`
    /// types the paste keystroke.
    ClipboardManager(std::function<bool()> secureInputProvider, std::function<void(const std::string&)> copyHandler,
                     std::function<void()> pasteHandler);

    /// The process's instance: the keyboard probe of the run's display, the
    /// CLIPBOARD selection (`platform::Pasteboard`, cleared, then the text),
    /// and the paste keystroke of `postPasteKeystroke`.
    static ClipboardManager& shared();

    bool isSecureInputActive() const { return secureInputProvider_(); }

    /// Puts the text on the clipboard; nothing else (no log line, no paste).
    void copyToClipboard(const std::string& text) const;

    /// Copies, then asks once whether another program holds the keyboard
    /// (copy only then, even when no paste was allowed), then pastes when the
    /// options allow it. Whatever the outcome, the clipboard holds the text,
    /// less its C0 control characters but tab and line feed (a server's
    /// transcript may carry escape sequences, bells, carriage returns);
    /// the keystroke was sent exactly when the outcome is `pasted`. Each step
    /// is logged.
    InsertionOutcome insertTextSafely(const std::string& text, InsertionOptions options) const;

    /// Types Control+V into the focused window of the run's display, or
    /// Control+Shift+V when that window is one of the terminals of
    /// `InputContextGuard::defaultTerminalBundleIDs`; nothing at all to xterm
    /// (class XTerm or UXTerm), which pastes with neither chord. Modifiers the
    /// user still holds (a hotkey's Alt) are lifted for the keystroke.
    /// Failures are logged and otherwise go unnoticed.
    static void postPasteKeystroke();

private:
    std::function<bool()> secureInputProvider_;
    std::function<void(const std::string&)> copyHandler_;
    std::function<void()> pasteHandler_;
};

}  // namespace sayloom
