#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Desktop/DesktopSession.hpp"

struct _XDisplay;  // Xlib's Display; its header stays in the .cpp

namespace sayloom::platform {

/// The X11 session: one Xlib connection of its own, used under a mutex. The
/// keyboard probe is an active grab on the root window; keystrokes go through
/// the XTEST extension.
class X11DesktopSession final : public DesktopSession, public std::enable_shared_from_this<X11DesktopSession> {
public:
    /// Takes over an open connection.
    X11DesktopSession(_XDisplay* display, std::string displayName);
    ~X11DesktopSession() override;
    X11DesktopSession(const X11DesktopSession&) = delete;
    X11DesktopSession& operator=(const X11DesktopSession&) = delete;

    const std::string& displayName() const override { return displayName_; }
    bool isConnected() override;
    bool isKeyboardGrabbedElsewhere() override;
    std::optional<std::string> focusedWindowClass() override;
    bool canSynthesizeKeystrokes() override;
    bool postKeystroke(const Keystroke& keystroke) override;

    /// How long a key code borrowed for a keystroke keeps its symbol: the
    /// focused program reads the map when the key event arrives, which may be
    /// a while after it was sent.
    static constexpr std::chrono::milliseconds borrowedKeyLifetime{2000};
    /// How long the keyboard probe waits, while keys are held, for a grab
    /// that a held key may have made to end, and how often it looks again.
    static constexpr std::chrono::milliseconds heldKeyWaitLimit{3000};
    static constexpr std::chrono::milliseconds heldKeyPollInterval{20};

private:
    enum class KeyboardProbe {
        free,
        grabbed,
        /// Grabbed by another client while some key is down.
        grabbedWhileKeysAreDown,
    };
    /// One probe grab, under the mutex.
    KeyboardProbe probeKeyboardGrab();
    /// Only while `mutex_` is held.
    std::optional<std::string> classOfWindowOrAncestor(unsigned long window);
    std::optional<unsigned long> activeWindow();
    /// The key code that types `symbol` at the first level of the layout in
    /// effect now; 0 when that layout has none.
    unsigned char keycodeInCurrentLayout(unsigned long symbol);
    /// Binds `symbol` to a key code that has no symbol at all and returns it
    /// (0 when there is none); the binding is taken back
    /// `borrowedKeyLifetime` later, or at once when this session goes.
    unsigned char borrowKeycode(unsigned long symbol);
    void returnBorrowedKeycode();

    std::mutex mutex_;
    // Set by Xlib's handler of a broken connection, which then returns
    // instead of ending the process; no call goes to the server afterwards.
    std::atomic<bool> broken_{false};
    _XDisplay* display_;
    std::string displayName_;
    // The key code bound to a symbol for keystrokes, if any, and which
    // borrowing the pending return belongs to.
    unsigned char borrowedKeycode_ = 0;
    unsigned long borrowedSymbol_ = 0;
    std::uint64_t borrowing_ = 0;
};

}  // namespace sayloom::platform
