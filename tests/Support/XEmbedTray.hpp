#pragma once

#include <memory>
#include <string>
#include <vector>

namespace sayloom::test {

/// A stand-in for an X11 system tray (trayer, stalonetray, i3bar) on a
/// display: it takes the screen's `_NET_SYSTEM_TRAY_S0` selection and
/// announces itself on the root window as a tray that starts does (MANAGER),
/// then records the dock requests icons send it. It docks nothing: a request
/// is all an icon's owner sends first. Its own connection to the display; the
/// selection goes back when this goes.
///
/// Made and used on one thread.
class XEmbedTray {
public:
    explicit XEmbedTray(const std::string& displayName);
    ~XEmbedTray();
    XEmbedTray(const XEmbedTray&) = delete;
    XEmbedTray& operator=(const XEmbedTray&) = delete;

    /// Empty when the tray owns the selection; otherwise why not.
    const std::string& failure() const { return failure_; }
    bool running() const { return failure_.empty(); }

    /// The windows that have asked to be docked so far, in order (reads what
    /// the server has sent since the last call, without waiting).
    const std::vector<unsigned long>& dockRequests();

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
    std::vector<unsigned long> requests_;
    std::string failure_;
};

}  // namespace sayloom::test
