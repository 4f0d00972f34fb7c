/*
 * Gives native windows of the root visual the screen's default colormap. An event filter on the
 * application sees every window's surface creation, asks the server for the window's visual and
 * colormap, and changes the colormap only where the visual matches and the colormap differs.
 * Windows whose surface already exists when the filter is installed are left as they are.
 */
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPlatformSurfaceEvent>
#include <QWindow>

#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>

#include "Desktop/WindowColormap.hpp"

namespace sayloom::platform {
namespace {

// Swaps the colormap of each new native window, before it is mapped.
class ScreenColormapFilter : public QObject {
public:
    // The application owns the filter as its child, so nobody else has to delete it.
    explicit ScreenColormapFilter(xcb_connection_t* connection) : QObject(qApp), connection_(connection) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::PlatformSurface &&
            static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() == QPlatformSurfaceEvent::SurfaceCreated) {
            // The filter sits on the application and so receives events for all kinds of objects.
            // winId() is asked only once the surface exists; asking earlier would itself create
            // the native window.
            if (auto* window = qobject_cast<QWindow*>(watched))
                useScreenColormap(static_cast<xcb_window_t>(window->winId()));
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void useScreenColormap(xcb_window_t window) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        if (!screen || window == 0) return;
        std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr),
            &std::free);
        // A window of another visual (a translucent one) needs a colormap of
        // that visual: it keeps its own.
        if (!attributes || attributes->visual != screen->root_visual ||
            attributes->colormap == screen->default_colormap)
            return;
        const std::uint32_t colormap = screen->default_colormap;
        // Sent without waiting for a reply, so an error is not noticed here.
        xcb_change_window_attributes(connection_, window, XCB_CW_COLORMAP, &colormap);
    }

    xcb_connection_t* connection_;
};

}  // namespace

void useScreenColormapForWindows() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    qApp->installEventFilter(new ScreenColormapFilter(x11->connection()));
}

}  // namespace sayloom::platform
