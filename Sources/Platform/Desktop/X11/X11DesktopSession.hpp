#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "Desktop/DesktopSession.hpp"

struct _XDisplay;  // Xlib's Display; its header stays in the .cpp

namespace sayloom::platform {

/// The X11 session: one Xlib connection of its own, used under a mutex. The
/// keyboard probe is an active grab on the root window; keystrokes go through
/// the XTEST extension.
class X11DesktopSession final : public DesktopSession {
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

private:
    /// Only while `mutex_` is held.
    std::optional<std::string> classOfWindowOrAncestor(unsigned long window);
    std::optional<unsigned long> activeWindow();

    std::mutex mutex_;
    // Set by Xlib's handler of a broken connection, which then returns
    // instead of ending the process; no call goes to the server afterwards.
    std::atomic<bool> broken_{false};
    _XDisplay* display_;
    std::string displayName_;
};

}  // namespace sayloom::platform
