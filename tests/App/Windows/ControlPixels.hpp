#pragma once

// What the screenshot test measures of controls in a window's image: how far
// a check box's edge stands out, a button's fill, and where a button's label
// lies inside it. Header-only, for the window tests.

#include <QCheckBox>
#include <QImage>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>
#include <vector>

#include "ScreenPixels.hpp"

namespace sayloom {

// The strongest contrast between a pixel of the edge (one logical pixel
// wide) of `box`'s indicator and the colour around the box: an unchecked
// box's outline, a checked box's fill.
inline double controlBoxEdgeContrast(const QCheckBox* box, const QWidget* window, const QImage& image,
                                     QColor* around = nullptr) {
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    const QRect whole = screenArea(box, window, image);
    const qreal scale = image.devicePixelRatio();
    const QRect area(whole.topLeft() + QPoint(qRound(indicator.x() * scale), qRound(indicator.y() * scale)),
                     QSize(qRound(indicator.width() * scale), qRound(indicator.height() * scale)));
    const QColor background = screenBackground(image, whole);
    if (around) *around = background;
    double best = 1.0;
    const int ring = qRound(scale);
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const bool onRing =
                x < area.left() + ring || x > area.right() - ring || y < area.top() + ring || y > area.bottom() - ring;
            if (onRing) best = std::max(best, screenContrast(image.pixelColor(x, y), background));
        }
    }
    return best;
}

// A button's fill: four logical pixels inside its left edge, half way down,
// clear of its bezel and its label.
inline QColor controlFill(const QWidget* button, const QWidget* window, const QImage& image) {
    const QRect area = screenArea(button, window, image);
    return image.pixelColor(area.left() + qRound(4 * image.devicePixelRatio()), area.center().y());
}

// Where a button's label (icon and title) was drawn, in device pixels: its
// distance from the button's left and right edges, and the first gap after
// its first run of inked columns (an icon's gap to its title).
struct ControlLabelSpan {
    bool drawn = false;
    int fromLeft = 0;
    int fromRight = 0;
    int firstGap = 0;
};

inline ControlLabelSpan controlLabelSpan(const QWidget* button, const QWidget* window, const QImage& image) {
    const int scale = qRound(image.devicePixelRatio());
    const QRect area = screenArea(button, window, image);
    // Inside the bezel's outline, which may itself stand out a little.
    const QRect inner = area.adjusted(2 * scale, 3 * scale, -2 * scale, -3 * scale);
    const QColor fill = screenBackground(image, inner);
    std::vector<bool> ink(static_cast<std::size_t>(std::max(area.width(), 0)), false);
    for (int x = inner.left(); x <= inner.right(); ++x) {
        for (int y = inner.top(); y <= inner.bottom(); ++y) {
            if (screenContrast(image.pixelColor(x, y), fill) < 2.5) continue;
            ink[static_cast<std::size_t>(x - area.left())] = true;
            break;
        }
    }
    ControlLabelSpan span;
    const auto first = std::find(ink.begin(), ink.end(), true);
    if (first == ink.end()) return span;
    span.drawn = true;
    span.fromLeft = static_cast<int>(first - ink.begin());
    span.fromRight = static_cast<int>(std::find(ink.rbegin(), ink.rend(), true) - ink.rbegin());
    const auto gapStart = std::find(first, ink.end(), false);
    span.firstGap = static_cast<int>(std::find(gapStart, ink.end(), true) - gapStart);
    return span;
}

}  // namespace sayloom
