#pragma once

class QFrame;
class QPoint;
class QRect;
class QWidget;

namespace sayloom {

/// Draws `popover` (a popup window of its own, laid over the window it
/// belongs to) as a card with a visible edge: the card's fill and a 1-pixel
/// outline in `SLTheme::borderHorizon`, so that it stands apart from what lies
/// behind it in either appearance; it follows a switch of the appearance. Its
/// object name must be set first. Main thread only.
void framePopover(QFrame& popover);

/// Moves `popover` (sized already) to `below`, its top-left corner under
/// `anchor` (both in global coordinates), or above `anchor` where the screen
/// has no room below it; inside the screen's available area either way, so
/// that a small screen (a high scale factor) does not cut it.
void placePopover(QWidget& popover, QPoint below, const QRect& anchor);

}  // namespace sayloom
