/*
 * Works out window places from plain rectangles, then applies them to the widget. fitted picks a
 * screen by overlap and hands over to placedInto, or to centred where nothing overlaps; both cut
 * the client size with clientRoom before they position the outer frame. Two helper objects, owned
 * by the window as its children, hold what must outlast a call: ShownWindowFit repeats the fit
 * after a show, and FittedContent keeps the minimum size that apply lowers or gives back.
 */
#include "Windows/Widgets/WindowPlacement.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

namespace sayloom {
namespace {

QSize withDecoration(QSize client, QMargins decoration) {
    return {client.width() + decoration.left() + decoration.right(),
            client.height() + decoration.top() + decoration.bottom()};
}

// The largest client area whose frame fits `area`; never empty.
QSize clientRoom(const QRect& area, QMargins decoration) {
    return QSize(std::max(1, area.width() - decoration.left() - decoration.right()),
                 std::max(1, area.height() - decoration.top() - decoration.bottom()));
}

// Keeps [start, start + length) inside [low, low + room); a span longer than
// the room starts at its beginning.
int clampedStart(int start, int length, int low, int room) {
    // With low 0 and room 1920, a span of 800 at 1500 moves back to 1120. A span of 2000 would
    // have to start at -80, and the outer max puts it at 0, so its far end is what sticks out.
    return std::max(low, std::min(start, low + room - length));
}

WindowPlacement::Place placedInto(const WindowPlacement::Place& wanted, QMargins decoration, const QRect& area) {
    // The size is cut before the position is worked out, because the clamping below needs the
    // final outer size. expandedTo turns an empty wanted size into at least one pixel each way.
    const QSize client = wanted.clientSize.boundedTo(clientRoom(area, decoration)).expandedTo(QSize(1, 1));
    const QSize outer = withDecoration(client, decoration);
    return {QPoint(clampedStart(wanted.outerTopLeft.x(), outer.width(), area.left(), area.width()),
                   clampedStart(wanted.outerTopLeft.y(), outer.height(), area.top(), area.height())),
            client};
}

// Gives an empty rectangle when no screen has any area, which callers have to check for.
QRect primaryOrFirst(const WindowPlacement::Screens& screens) {
    if (!screens.primaryArea.isEmpty()) return screens.primaryArea;
    for (const auto& area : screens.availableAreas) {
        if (!area.isEmpty()) return area;
    }
    return {};
}

// Fits its window to the screen after a show, once the decoration is known.
class ShownWindowFit : public QObject {
public:
    explicit ShownWindowFit(QWidget& window) : QObject(&window), window_(window) { window.installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window_) {
            if (event->type() == QEvent::Show) {
                // Counts down the checks for one show: queueCheck lowers 2 to 1 here, the first
                // Move after that lowers it to 0, and later moves no longer match until the next
                // show.
                checksLeft_ = 2;
                queueCheck();
            } else if (event->type() == QEvent::Move && checksLeft_ == 1) {
                queueCheck();
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void queueCheck() {
        --checksLeft_;
        // An event filter runs before the window handles the event itself, so the geometry is read
        // only once control is back in the event loop.
        QTimer::singleShot(0, this, [this] { fit(); });
    }
    void fit() {
        // The window may have been hidden or maximised between the queueing and this call.
        if (!window_.isVisible() || window_.windowState() != Qt::WindowNoState) return;
        const WindowPlacement::Place now{window_.pos(), window_.size()};
        const auto screens = WindowPlacement::currentScreens();
        const auto place = WindowPlacement::fitted(now, WindowPlacement::decorationOf(window_), screens);
        if (place == now) return;
        // apply lowers only the minimum size. Without this line a fixed-size window would keep its
        // old maximum and become resizable.
        if (window_.minimumSize() == window_.maximumSize()) window_.setFixedSize(place.clientSize);
        WindowPlacement::apply(window_, place, screens);
    }

    QWidget& window_;
    int checksLeft_ = 0;
};

// The content a window hosts, with the minimum size it asks for where the
// screen has room.
class FittedContent : public QObject {
public:
    // Found by this name (the class has no meta-object of its own to cast by).
    static constexpr const char* name = "WindowFittedContent";

    // The minimum is read once, here, before any fitInto can lower it.
    FittedContent(QWidget& window, QWidget* content)
        : QObject(&window), content_(content), wanted_(content->minimumSize()) {
        setObjectName(QString::fromLatin1(name));
    }
    // The cast relies on the name alone, so no other direct child of the window may carry it.
    // Gives null for a window that hosts no content this way.
    static FittedContent* of(const QWidget& window) {
        return static_cast<FittedContent*>(
            window.findChild<QObject*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly));
    }

    void fitInto(QSize room) {
        // Starts from wanted_ each time, so the minimum can grow back: a wanted 900x700 becomes
        // 900x650 in a room of 1000x650, and 900x700 again in 1200x900.
        if (content_) content_->setMinimumSize(wanted_.boundedTo(room));
    }

private:
    QPointer<QWidget> content_;
    QSize wanted_;
};

}  // namespace

void WindowPlacement::keepOnScreenWhenShown(QWidget& window) { new ShownWindowFit(window); }

WindowPlacement::Place WindowPlacement::centred(QSize clientSize, QMargins decoration, const Screens& screens) {
    const QRect area = primaryOrFirst(screens);
    // With no usable screen the size stays uncut and the window goes to the origin.
    if (area.isEmpty()) return {QPoint(0, 0), clientSize};
    const QSize client = clientSize.boundedTo(clientRoom(area, decoration)).expandedTo(QSize(1, 1));
    const QSize outer = withDecoration(client, decoration);
    // An undecorated 800x600 window in a 1920x1040 area at the origin lands at (560, 220).
    return {QPoint(area.left() + (area.width() - outer.width()) / 2, area.top() + (area.height() - outer.height()) / 2),
            client};
}

WindowPlacement::Place WindowPlacement::fitted(const Place& wanted, QMargins decoration, const Screens& screens) {
    const QRect outer(wanted.outerTopLeft, withDecoration(wanted.clientSize, decoration));
    const QRect* best = nullptr;
    long long bestOverlap = 0;
    for (const auto& area : screens.availableAreas) {
        const QRect overlap = area.intersected(outer);
        const long long size = overlap.isEmpty() ? 0 : static_cast<long long>(overlap.width()) * overlap.height();
        // Strictly greater, so a tie keeps the earlier screen and a zero overlap selects none. On
        // two 1920-wide screens side by side, an 800-wide window at x = 1700 shows 220 columns on
        // the first and 580 on the second; the second wins and the window moves to x = 1920.
        if (size > bestOverlap) {
            bestOverlap = size;
            best = &area;
        }
    }
    if (!best) return centred(wanted.clientSize, decoration, screens);
    return placedInto(wanted, decoration, *best);
}

WindowPlacement::Screens WindowPlacement::currentScreens() {
    Screens screens;
    for (const QScreen* screen : QGuiApplication::screens())
        screens.availableAreas.push_back(screen->availableGeometry());
    if (const QScreen* primary = QGuiApplication::primaryScreen()) screens.primaryArea = primary->availableGeometry();
    return screens;
}

QMargins WindowPlacement::decorationOf(const QWidget& window) {
    const QRect outer = window.frameGeometry();
    const QRect client = window.geometry();
    // QRect's right and bottom lie one pixel inside the true edge, but in both rectangles alike,
    // so the differences are exact.
    return {client.left() - outer.left(), client.top() - outer.top(), outer.right() - client.right(),
            outer.bottom() - client.bottom()};
}

QSize WindowPlacement::availableClientSize(QPoint outerTopLeft, QMargins decoration, const Screens& screens) {
    for (const auto& area : screens.availableAreas) {
        if (area.contains(outerTopLeft)) return clientRoom(area, decoration);
    }
    const QRect area = primaryOrFirst(screens);
    // Without a screen the room is Qt's largest widget size, so apply lowers no minimum.
    return area.isEmpty() ? QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX) : clientRoom(area, decoration);
}

void WindowPlacement::apply(QWidget& window, const Place& place, const Screens& screens) {
    const QSize room = availableClientSize(place.outerTopLeft, decorationOf(window), screens);
    // Both minimums have to come down before the resize, which would otherwise stop at them. The
    // content's goes first, as the window's layout takes its own minimum from it.
    if (auto* hosted = FittedContent::of(window)) hosted->fitInto(room);
    // Unlike the hosted content's, the window's own minimum only ever goes down here.
    window.setMinimumSize(window.minimumSize().boundedTo(room));
    window.resize(place.clientSize);
    window.move(place.outerTopLeft);
}

void WindowPlacement::hostFitting(QWidget& window, QWidget* content) {
    // Reads the content's minimum size now, so the caller sets that first. The window must not
    // have a layout yet; addWidget makes the content its child.
    new FittedContent(window, content);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
}

}  // namespace sayloom
