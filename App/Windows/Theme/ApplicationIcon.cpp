/*
 * Draws the microphone mark afresh for each listed size, so small icons are not scaled down from a
 * large one.
 */
#include "Windows/Theme/ApplicationIcon.hpp"

#include <QPainter>
#include <QPixmap>

#include "Windows/Theme/StudioMicMark.hpp"

namespace sayloom {

QImage ApplicationIcon::image(int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so it is cleared before painting.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    StudioMicMark::paint(painter, QRectF(0, 0, side, side), true);
    return image;
}

QIcon ApplicationIcon::icon() {
    QIcon icon;
    for (int side : sizes) icon.addPixmap(QPixmap::fromImage(image(side)));
    return icon;
}

}  // namespace sayloom
