#include <gtest/gtest.h>

#include <QAccessible>
#include <QImage>
#include <QPainter>

#include <cmath>

#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Theme/StudioMicMark.hpp"

namespace sayloom {
namespace {

// The mark at `size`, drawn four times larger so that widths can be counted
// in pixels.
constexpr int micMarkScale = 4;

QImage micMarkImage(double size, bool showPlate) {
    const int side = static_cast<int>(std::ceil(size)) * micMarkScale;
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.scale(micMarkScale, micMarkScale);
    StudioMicMark::paint(painter, QRectF(0, 0, size, size), showPlate);
    return image;
}

bool micMarkIsGlyph(QRgb pixel, QRgb glyph) {
    return qAlpha(pixel) > 200 && std::abs(qRed(pixel) - qRed(glyph)) < 40 &&
           std::abs(qBlue(pixel) - qBlue(glyph)) < 40;
}

// The run of glyph pixels across row `y` that contains column `x`.
int micMarkRunWidth(const QImage& image, int x, int y, QRgb glyph) {
    if (!micMarkIsGlyph(image.pixel(x, y), glyph)) return 0;
    int left = x;
    int right = x;
    while (left > 0 && micMarkIsGlyph(image.pixel(left - 1, y), glyph)) --left;
    while (right + 1 < image.width() && micMarkIsGlyph(image.pixel(right + 1, y), glyph)) ++right;
    return right - left + 1;
}

TEST(StudioMicMark, GeometryOfTheTwoUses) {
    EXPECT_DOUBLE_EQ(StudioMicMark::lineWidth(StudioMicMark::glyphArea({0, 0, 18, 18}, false).width()), 0.095 * 18);
    const QRectF plated = StudioMicMark::glyphArea({0, 0, 72, 72}, true);
    EXPECT_NEAR(plated.width(), 46.08, 1e-9);
    EXPECT_NEAR(plated.left(), 12.96, 1e-9);
    EXPECT_NEAR(StudioMicMark::lineWidth(plated.width()), 4.3776, 1e-9);
    EXPECT_DOUBLE_EQ(StudioMicMark::lineWidth(15), 1.5);
}

TEST(StudioMicMark, PlatedMarkIsWhiteInsideAGradientPlate) {
    const QImage image = micMarkImage(72, true);
    const QRgb white = qRgb(255, 255, 255);
    // Rounded corners: the very corner stays clear.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    // The plate runs from grey 0.04 at the top to 0.09 at the bottom.
    const QRgb top = image.pixel(60, 12);
    const QRgb bottom = image.pixel(60, image.height() - 12);
    EXPECT_EQ(qAlpha(top), 255);
    EXPECT_NEAR(qRed(top), 10, 3);
    EXPECT_NEAR(qRed(bottom), 23, 3);
    // The capsule's centre is glyph-coloured.
    const double left = 12.96;
    const double w = 46.08;
    EXPECT_TRUE(micMarkIsGlyph(image.pixel(int((left + 0.5 * w) * 4), int((left + 0.34 * w) * 4)), white));
    // The stand's line is 4.3776 points wide.
    const int stand = micMarkRunWidth(image, int((left + 0.5 * w) * 4), int((left + 0.76 * w) * 4), white);
    EXPECT_NEAR(stand, 4.3776 * 4, 2.0);  // antialiased edges count partly
    // Nothing of the glyph lies in the 18 % inset.
    const int inset = int(left * 4) - 1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x : {inset - 4, inset, image.width() - inset, image.width() - inset + 4}) {
            ASSERT_FALSE(micMarkIsGlyph(image.pixel(x, y), white)) << x << "," << y;
        }
    }
}

TEST(StudioMicMark, BareMarkFillsTheSquareInThePrimaryColour) {
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        SLTheme::setAppearance(appearance);
        const QImage image = micMarkImage(18, false);
        const QRgb glyph = SLTheme::fgPrimary().resolved(appearance).rgb();
        // No plate: outside the glyph stays clear.
        EXPECT_EQ(qAlpha(image.pixel(2, 2)), 0);
        EXPECT_EQ(qAlpha(image.pixel(2, image.height() - 2)), 0);
        EXPECT_TRUE(micMarkIsGlyph(image.pixel(int(0.5 * 18 * 4), int(0.34 * 18 * 4)), glyph));
        const int stand = micMarkRunWidth(image, int(0.5 * 18 * 4), int(0.76 * 18 * 4), glyph);
        EXPECT_NEAR(stand, 1.71 * 4, 1.5);
        // The base line reaches across from 0.32 to 0.68 of the square.
        const int base = micMarkRunWidth(image, int(0.5 * 18 * 4), int(0.84 * 18 * 4), glyph);
        EXPECT_NEAR(base, (0.36 * 18 + 1.71) * 4, 3);
    }
    SLTheme::setAppearance(Appearance::light);
}

TEST(StudioMicMark, TheWidgetIsASquareThatAssistiveToolsSkip) {
    StudioMicMark mark({.size = 72, .showPlate = true});
    EXPECT_EQ(mark.size(), QSize(72, 72));
    EXPECT_EQ(mark.minimumSize(), mark.maximumSize());
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&mark);
    ASSERT_NE(accessible, nullptr);
    EXPECT_TRUE(accessible->state().invisible);
    EXPECT_EQ(accessible->role(), QAccessible::NoRole);
    EXPECT_TRUE(accessible->text(QAccessible::Name).isEmpty());
}

}  // namespace
}  // namespace sayloom
