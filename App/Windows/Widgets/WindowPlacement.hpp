#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

#include <optional>
#include <vector>

class QWidget;

namespace sayloom {

/// Where a top-level window goes on the screens there are now. A place is
/// the window's outer top-left corner (its frame, title bar included, as
/// `QWidget::pos()` and `QWidget::move()` have it) with the size of its
/// client area (as `QWidget::size()` and `resize()` have it): the two halves
/// each call pair reads and writes, so a place read back and applied again
/// lands where it was, with or without a window manager's decoration.
///
/// All coordinates are device-independent pixels, as Qt gives them at the
/// scale in effect. Pure functions; main thread only for those that touch a
/// widget.
struct WindowPlacement {
    struct Place {
        QPoint outerTopLeft;
        QSize clientSize;

        bool operator==(const Place&) const = default;
    };

    struct Screens {
        /// The available area (the screen without panels and docks) of every
        /// screen there is.
        std::vector<QRect> availableAreas;
        /// The area a window with no place of its own is centred in.
        QRect primaryArea;
    };

    /// Where `wanted` lands: on the screen whose available area it overlaps
    /// most, its client size cut to what fits there with `decoration`, and
    /// moved the least needed to lie wholly inside that area. A place that
    /// overlaps no available area (its screen is gone, or it came from a
    /// larger screen or another scale) is centred on the primary area with
    /// the size cut likewise. Nothing grows, nothing is ever placed outside.
    static Place fitted(const Place& wanted, QMargins decoration, const Screens& screens);

    /// `clientSize` centred on the primary area, cut to fit it.
    static Place centred(QSize clientSize, QMargins decoration, const Screens& screens);

    /// The screens of the running application.
    static Screens currentScreens();

    /// The decoration a top-level window has or, before the window manager
    /// has framed it, is likely to get: its frame margins once shown, else
    /// none.
    static QMargins decorationOf(const QWidget& window);

    /// The largest client area a window with `decoration` has in the
    /// available area that holds `outerTopLeft` (the primary one when none
    /// does).
    static QSize availableClientSize(QPoint outerTopLeft, QMargins decoration, const Screens& screens);

    /// Moves and sizes `window` to `place` and lowers its minimum size to
    /// what the place's screen offers, so that a window larger than the
    /// screen shrinks to it; so is the minimum of the content it hosts
    /// (`hostFitting`), whose own scrolling part then takes the difference.
    static void apply(QWidget& window, const Place& place, const Screens& screens);

    /// Fits `window` to its screen once more when it has been shown and the
    /// window manager's frame is known (a queued check after the show and
    /// after the first move that follows it): a frame that reaches past the
    /// available area is moved in, and shrunk, fixed size or not, when it is
    /// larger. Later moves by the user are left alone.
    static void keepOnScreenWhenShown(QWidget& window);

    /// Puts `content` into `window`, filling it. The content's minimum size
    /// as it is now is what it asks for where the screen has room; on a
    /// smaller screen `apply` lowers it to what the screen offers, so that
    /// the window shrinks as a whole to the screen: the content's header,
    /// tabs and footer stay where they are and only its own scrolling part
    /// (a page, a list) gets shorter. The window itself never scrolls.
    static void hostFitting(QWidget& window, QWidget* content);
};

}  // namespace sayloom
