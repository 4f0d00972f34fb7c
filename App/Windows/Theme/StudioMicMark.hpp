#pragma once

#include <QRectF>
#include <QWidget>

class QPainter;

namespace sayloom {

/// The application's drawn microphone mark: a capsule, a cradle and a stand,
/// optionally white on a dark rounded plate. It always occupies a square of
/// `size` × `size` pixels, keeps no state and is decoration only: assistive
/// tools are not told about it (the text beside it carries the meaning).
/// Main thread only.
class StudioMicMark : public QWidget {
    Q_OBJECT

public:
    struct Options {
        double size = 18;
        /// True draws the glyph white on the plate, inset by 18 % of the size;
        /// false draws it alone in the palette's primary text colour.
        bool showPlate = false;
    };

    explicit StudioMicMark(Options options, QWidget* parent = nullptr);

    /// Draws the mark into `square` (its width is the size), as the widget
    /// does; for images and tests.
    static void paint(QPainter& painter, const QRectF& square, bool showPlate);

    /// The area the glyph is drawn in for a mark in `square`.
    static QRectF glyphArea(const QRectF& square, bool showPlate);
    /// The stroke width of the cradle and the stand for a glyph area that is
    /// `glyphWidth` wide: 9.5 % of it, at least 1.5.
    static double lineWidth(double glyphWidth);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Options options_;
};

}  // namespace sayloom
