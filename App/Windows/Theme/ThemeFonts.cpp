#include "Windows/Theme/ThemeFonts.hpp"

#include <QApplication>
#include <QFontDatabase>

namespace sayloom {
namespace {

struct TextStyleFont {
    TextStyle style;
    int pixelSize;
    QFont::Weight weight;
};

// The design platform's sizes, except that its two captions share one size:
// here the second caption is one pixel smaller, as it is meant to be the
// smallest text.
constexpr TextStyleFont textStyleFonts[] = {
    {TextStyle::caption2, 9, QFont::Normal},    {TextStyle::caption, 10, QFont::Normal},
    {TextStyle::footnote, 10, QFont::Normal},   {TextStyle::subheadline, 11, QFont::Normal},
    {TextStyle::callout, 12, QFont::Normal},    {TextStyle::body, 13, QFont::Normal},
    {TextStyle::headline, 13, QFont::DemiBold}, {TextStyle::title3, 15, QFont::Normal},
    {TextStyle::title2, 17, QFont::Normal},     {TextStyle::title, 22, QFont::Normal},
    {TextStyle::largeTitle, 26, QFont::Normal},
};

}  // namespace

QFont themeFont(int pixelSize, QFont::Weight weight, bool monospaced) {
    QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QFont themeFont(TextStyle style) {
    for (const auto& entry : textStyleFonts) {
        if (entry.style == style) return themeFont(entry.pixelSize, entry.weight);
    }
    return QApplication::font();
}

QFont withWeight(QFont font, QFont::Weight weight) {
    font.setWeight(weight);
    return font;
}

}  // namespace sayloom
