/*
 * Paints the microphone mark from fractions of its square, so one set of proportions serves any
 * size. The widget's paintEvent and outside callers share the static paint(), which draws the
 * optional plate, narrows the square to the glyph area and then adds capsule, cradle and stand.
 * The constructor also registers an accessibility factory that hides these widgets from screen
 * readers.
 */
#include "Windows/Theme/StudioMicMark.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "Windows/Theme/SLTheme.hpp"

namespace sayloom {
namespace {

// Decoration: an accessible object that reports itself invisible and without
// a role, so screen readers pass over it.
class HiddenMarkAccessible : public QAccessibleWidget {
public:
    explicit HiddenMarkAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::NoRole) {}
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.invisible = true;
        return state;
    }
    QString text(QAccessible::Text) const override { return {}; }
};

// The name must match the class's meta-object name, namespace included; after a rename the mark
// would no longer be hidden. A null result leaves other objects to Qt's remaining factories.
QAccessibleInterface* hiddenMarkFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("sayloom::StudioMicMark") && object && object->isWidgetType()) {
        return new HiddenMarkAccessible(static_cast<QWidget*>(object));
    }
    return nullptr;
}

QPen strokePen(const QColor& color, double width) {
    QPen pen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    return pen;
}

}  // namespace

StudioMicMark::StudioMicMark(Options options, QWidget* parent) : QWidget(parent), options_(options) {
    // The static's initialiser runs once, so many marks still install a single factory.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(hiddenMarkFactory);
        return true;
    }();
    (void)factoryInstalled;
    // Rounded up so that a fractional size is not cut off: 18.5 gives a 19 pixel widget.
    const int side = static_cast<int>(std::ceil(options_.size));
    setFixedSize(side, side);
    setAttribute(Qt::WA_TranslucentBackground);
}

QRectF StudioMicMark::glyphArea(const QRectF& square, bool showPlate) {
    if (!showPlate) return square;
    // A 100 pixel square loses 18 on each side, leaving 64 for the glyph.
    const double inset = 0.18 * square.width();
    return square.adjusted(inset, inset, -inset, -inset);
}

// The minimum takes over below a width of about 15.8: an 18 pixel mark on a plate has a glyph
// 11.52 wide, where 9.5 % would be only 1.09.
double StudioMicMark::lineWidth(double glyphWidth) { return std::max(0.095 * glyphWidth, 1.5); }

void StudioMicMark::paint(QPainter& painter, const QRectF& square, bool showPlate) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double size = square.width();
    if (showPlate) {
        QLinearGradient gradient(square.topLeft(), square.bottomLeft());
        gradient.setColorAt(0, QColor::fromRgbF(0.04f, 0.04f, 0.04f));
        gradient.setColorAt(1, QColor::fromRgbF(0.09f, 0.09f, 0.09f));
        QPainterPath plate;
        // The stroke is centred on the edge: half a pixel in keeps it whole.
        plate.addRoundedRect(square.adjusted(0.5, 0.5, -0.5, -0.5), 0.24 * size, 0.24 * size);
        painter.fillPath(plate, gradient);
        painter.strokePath(plate, QPen(QColor::fromRgbF(1, 1, 1, 0.18f), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    }
    const QRectF area = glyphArea(square, showPlate);
    const double w = area.width();
    const double h = area.height();
    const auto at = [&](double x, double y) { return QPointF(area.left() + x * w, area.top() + y * h); };
    // The plate is equally dark in both appearances, so its glyph stays white; without a plate the
    // glyph must follow the appearance.
    const QColor glyph = showPlate ? QColor(Qt::white) : SLTheme::fgPrimary().current();
    const QPen pen = strokePen(glyph, lineWidth(w));

    QPainterPath capsule;
    // In a 100 pixel area the capsule is 30 by 44 with its corner at (35, 12); the radius of 15
    // makes its ends half circles.
    const QRectF head(at(0.5, 0.34) - QPointF(0.15 * w, 0.22 * h), QSizeF(0.3 * w, 0.44 * h));
    const double radius = std::min(head.width(), head.height()) / 2;
    capsule.addRoundedRect(head, radius, radius);
    painter.fillPath(capsule, glyph);

    // Angles grow towards +y on screen, which is clockwise for Qt: the arc
    // from 10° to 170° through 90° is the lower half, a U under the capsule.
    QPainterPath cradle;
    const QRectF circle(at(0.5, 0.42) - QPointF(0.25 * w, 0.25 * w), QSizeF(0.5 * w, 0.5 * w));
    // Qt counts positive angles anticlockwise, so starting at -10 and sweeping -160 runs clockwise
    // through the bottom to -170.
    cradle.arcMoveTo(circle, -10);
    cradle.arcTo(circle, -10, -160);
    painter.strokePath(cradle, pen);

    QPainterPath stand;
    // 0.67 is the cradle's lowest point, its centre at 0.42 plus the radius 0.25, so the stem
    // meets the arc.
    stand.moveTo(at(0.5, 0.67));
    stand.lineTo(at(0.5, 0.84));
    stand.moveTo(at(0.32, 0.84));
    stand.lineTo(at(0.68, 0.84));
    painter.strokePath(stand, pen);
    painter.restore();
}

void StudioMicMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(0, 0, options_.size, options_.size), options_.showPlate);
}

}  // namespace sayloom
