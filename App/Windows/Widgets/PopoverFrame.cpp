/*
 * Gives a popover its card look and finds it a place on screen. The look is a style sheet built
 * from the current colours and rebuilt through the appearance hook; placement reads the popover's
 * present size, so sizing comes first.
 */
#include "Windows/Widgets/PopoverFrame.hpp"

#include <QFrame>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Widgets/WidgetText.hpp"

namespace sayloom {
namespace {

void stylePopoverFrame(QFrame& popover) {
    // Its own sheet, by name: the rule reaches the popover and none of its controls.
    popover.setStyleSheet(
        QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; }")
            .arg(popover.objectName(), css(SLTheme::bgMetal().current()), css(SLTheme::borderHorizon().current())));
}

}  // namespace

void framePopover(QFrame& popover) {
    stylePopoverFrame(popover);
    QFrame* framed = &popover;
    SLTheme::followAppearance(&popover, [framed] { stylePopoverFrame(*framed); });
}

void placePopover(QWidget& popover, QPoint below, const QRect& anchor) {
    const QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    QPoint at = below;
    if (screen) {
        const QRect area = screen->availableGeometry();
        const QSize size = popover.frameGeometry().size().expandedTo(popover.size());
        // `bottom()` is the last pixel inside, hence the + 1: with an area of rows 0 to 1079, a
        // popover 200 high fits at y 880 but not at 881.
        if (at.y() + size.height() > area.bottom() + 1 && anchor.top() - size.height() >= area.top())
            at.setY(anchor.top() - size.height());
        // The inner max keeps the clamp's bounds in order when the popover is wider than the area;
        // its left edge then wins.
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
        at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
    }
    popover.move(at);
}

}  // namespace sayloom
