#pragma once

// What the screenshot test reads from a window's image: colours, contrast and
// the areas of widgets. Header-only, for the window tests.

#include <QColor>
#include <QImage>
#include <QRect>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>

namespace sayloom {

// WCAG's relative luminance and contrast ratio; the channels' linear values
// come from a table, as every pixel of a button is measured.
inline double screenLuminance(const QColor& color) {
    static const std::array<double, 256> linear = [] {
        std::array<double, 256> table{};
        for (std::size_t byte = 0; byte < table.size(); ++byte) {
            const double value = static_cast<double>(byte) / 255.0;
            table[byte] = value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        }
        return table;
    }();
    const auto channel = [](int byte) { return linear[static_cast<std::size_t>(std::clamp(byte, 0, 255))]; };
    return 0.2126 * channel(color.red()) + 0.7152 * channel(color.green()) + 0.0722 * channel(color.blue());
}

inline double screenContrast(const QColor& a, const QColor& b) {
    const double la = screenLuminance(a);
    const double lb = screenLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

inline QColor screenOver(const QColor& top, const QColor& bottom) {
    const double alpha = top.alphaF();
    return QColor::fromRgbF(static_cast<float>(top.redF() * alpha + bottom.redF() * (1 - alpha)),
                            static_cast<float>(top.greenF() * alpha + bottom.greenF() * (1 - alpha)),
                            static_cast<float>(top.blueF() * alpha + bottom.blueF() * (1 - alpha)));
}

// The area of `widget` in the window's image, in device pixels.
inline QRect screenArea(const QWidget* widget, const QWidget* window, const QImage& image) {
    const qreal scale = image.devicePixelRatio();
    const QRect logical(widget->mapTo(window, QPoint(0, 0)), widget->size());
    return QRect(QPoint(qRound(logical.x() * scale), qRound(logical.y() * scale)),
                 QSize(qRound(logical.width() * scale), qRound(logical.height() * scale)))
        .intersected(image.rect());
}

// The colour most pixels on the edge of `area` have: a text's background
// (glyphs rarely reach a label's edge).
inline QColor screenBackground(const QImage& image, const QRect& area) {
    std::map<QRgb, int> counts;
    for (int x = area.left(); x <= area.right(); ++x) {
        ++counts[image.pixel(x, area.top()) | 0xFF000000u];
        ++counts[image.pixel(x, area.bottom()) | 0xFF000000u];
    }
    for (int y = area.top(); y <= area.bottom(); ++y) {
        ++counts[image.pixel(area.left(), y) | 0xFF000000u];
        ++counts[image.pixel(area.right(), y) | 0xFF000000u];
    }
    QRgb best = 0;
    int most = -1;
    for (const auto& [rgb, count] : counts) {
        if (count > most) best = rgb, most = count;
    }
    return QColor::fromRgb(best);
}

// Whether a symbol's picture is one colour (with alpha): a stock fallback
// (a red cross, a green tick, a box) has several.
inline bool screenIsOneColour(const QImage& picture, std::string& seen) {
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    std::optional<QColor> first;
    int covered = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() < 160) continue;
            ++covered;
            if (!first) first = pixel;
            const int distance = std::abs(pixel.red() - first->red()) + std::abs(pixel.green() - first->green()) +
                                 std::abs(pixel.blue() - first->blue());
            if (distance > 24) {
                seen = first->name().toStdString() + " and " + pixel.name().toStdString();
                return false;
            }
        }
    }
    if (covered == 0) seen = "nothing drawn";
    return covered > 0;
}

// The pixel of `area` that stands out most from `background`: the colour
// text was drawn in, where glyph stems are wholly covered.
inline QColor screenFurthestFrom(const QImage& image, const QRect& area, const QColor& background) {
    QRgb furthest = background.rgb();
    double best = 1.0;
    QRgb last = furthest;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = image.pixel(x, y) | 0xFF000000u;
            if (pixel == last) continue;
            last = pixel;
            const double contrast = screenContrast(QColor::fromRgb(pixel), background);
            if (contrast > best) best = contrast, furthest = pixel;
        }
    }
    return QColor::fromRgb(furthest);
}

}  // namespace sayloom
