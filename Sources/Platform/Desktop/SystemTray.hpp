#pragma once

#include <functional>
#include <memory>

namespace sayloom::platform {

/// The X11 system tray of the toolkit's display: the owner of the screen's
/// `_NET_SYSTEM_TRAY_S<n>` selection, which docks icons by the XEmbed
/// protocol (i3bar, polybar, stalonetray, older panels). A tray that starts
/// announces itself with a MANAGER message on the root window.
///
/// Made and used on the main thread, after the application object exists.
/// Off X11 there is never a tray and nothing is announced.
class XEmbedTrayWatch {
public:
    /// `announced` runs on the main thread each time a tray takes the
    /// selection, for as long as this lives.
    explicit XEmbedTrayWatch(std::function<void()> announced);
    ~XEmbedTrayWatch();
    XEmbedTrayWatch(const XEmbedTrayWatch&) = delete;
    XEmbedTrayWatch& operator=(const XEmbedTrayWatch&) = delete;

    /// Whether a tray owns the selection now (a round trip to the server).
    bool trayIsPresent() const;

    class Listener;

private:
    std::unique_ptr<Listener> listener_;
};

}  // namespace sayloom::platform
