/*
 * Tells whether a system tray is running on the X screen and calls back when one announces itself.
 * The listener interns two atoms, then installs itself as a native event filter; the presence test
 * asks the server who owns the tray selection, while the filter looks for the message a new owner
 * sends. A null connection_ means the watch is off: no filter is installed and no tray is
 * reported.
 */
#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QObject>

#include <cstdlib>
#include <memory>
#include <string>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include "Desktop/SystemTray.hpp"

namespace sayloom::platform {

namespace {

// The 0 asks the server to create an atom that does not exist yet, so the watch works even if no
// tray has run before. This waits for the reply; a failed request gives XCB_ATOM_NONE.
xcb_atom_t internAtom(xcb_connection_t* connection, const std::string& name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr),
        &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace

// Sees the toolkit's own events: the toolkit already listens to the root
// window's structure events, which carry a tray's MANAGER message.
class XEmbedTrayWatch::Listener : public QAbstractNativeEventFilter {
public:
    explicit Listener(std::function<void()> announced) : announced_(std::move(announced)) {
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (!x11 || !x11->connection()) return;
        connection_ = x11->connection();
        const int screen = x11->display() ? DefaultScreen(x11->display()) : 0;
        // Each screen has its own tray selection: screen 0 gives "_NET_SYSTEM_TRAY_S0".
        selection_ = internAtom(connection_, "_NET_SYSTEM_TRAY_S" + std::to_string(screen));
        manager_ = internAtom(connection_, "MANAGER");
        if (selection_ == XCB_ATOM_NONE || manager_ == XCB_ATOM_NONE) {
            // Clearing the connection also tells the destructor that no filter was installed.
            connection_ = nullptr;
            return;
        }
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~Listener() override {
        if (connection_ && QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool trayIsPresent() const {
        if (!connection_) return false;
        // Asks the server each time and waits for the answer, so a tray that has quit is noticed
        // although no message tells of it.
        std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> reply(
            xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection_), nullptr),
            &std::free);
        return reply && reply->owner != XCB_WINDOW_NONE;
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks an event sent by another client, as this message is; it must be masked
        // off. A sent client message has type 0xa1, and 0xa1 & 0x7f is 0x21, XCB_CLIENT_MESSAGE.
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
        const auto* client = static_cast<const xcb_client_message_event_t*>(message);
        // MANAGER: [time, selection, owner window, …].
        // Told after the dispatch, which must not make windows of its own;
        // a message still queued when this goes is dropped with `context_`.
        if (client->format == 32 && client->type == manager_ && client->data.data32[1] == selection_ && announced_)
            QMetaObject::invokeMethod(&context_, announced_, Qt::QueuedConnection);
        // False lets the toolkit handle the event as well, even when it was the announcement.
        return false;
    }

private:
    std::function<void()> announced_;
    QObject context_;
    xcb_connection_t* connection_ = nullptr;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
    xcb_atom_t manager_ = XCB_ATOM_NONE;
};

XEmbedTrayWatch::XEmbedTrayWatch(std::function<void()> announced)
    : listener_(std::make_unique<Listener>(std::move(announced))) {}

// Defined here because destroying the listener needs its complete type.
XEmbedTrayWatch::~XEmbedTrayWatch() = default;

bool XEmbedTrayWatch::trayIsPresent() const { return listener_->trayIsPresent(); }

}  // namespace sayloom::platform
