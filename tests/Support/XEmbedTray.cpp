/*
 * Poses as a system tray on an X display and collects the windows that ask it to dock them. The
 * constructor opens a connection, takes the selection with a 1x1 window that is never mapped, and
 * broadcasts its presence; dockRequests later drains the event queue of that same connection.
 * Closing the connection ends the window and its hold on the selection.
 */
#include "XEmbedTray.hpp"

#include <X11/Xlib.h>

namespace sayloom::test {

struct XEmbedTray::Connection {
    Display* display = nullptr;
    Window window = 0;
    Atom opcode = 0;
};

XEmbedTray::XEmbedTray(const std::string& displayName) : connection_(std::make_unique<Connection>()) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) {
        failure_ = "cannot open the display " + displayName;
        return;
    }
    connection_->display = display;
    const Window root = DefaultRootWindow(display);
    const Window window = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    connection_->window = window;
    connection_->opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
    XSetSelectionOwner(display, selection, window, CurrentTime);
    // Asking back is a round trip, so it shows whom the server holds as owner once the request
    // above has been handled.
    if (XGetSelectionOwner(display, selection) != window) {
        failure_ = "another client owns the tray selection";
        return;
    }
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(display, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(display, root, False, StructureNotifyMask, &manager);
    // Waits until the server has handled the broadcast, so icons started after the constructor
    // returns find the tray in place.
    XSync(display, False);
}

XEmbedTray::~XEmbedTray() {
    if (connection_->display) XCloseDisplay(connection_->display);
}

const std::vector<unsigned long>& XEmbedTray::dockRequests() {
    Display* display = connection_->display;
    if (!display) return requests_;
    // XPending counts only events that are already there to read, so XNextEvent does not block
    // here.
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        // SYSTEM_TRAY_REQUEST_DOCK: [time, 0, the icon's window, …].
        if (event.type == ClientMessage && event.xclient.window == connection_->window &&
            event.xclient.message_type == connection_->opcode && event.xclient.format == 32 &&
            event.xclient.data.l[1] == 0)
            requests_.push_back(static_cast<unsigned long>(event.xclient.data.l[2]));
    }
    return requests_;
}

}  // namespace sayloom::test
