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

constexpr TextStyleFont textStyleFonts[] = {
    {TextStyle::body, 13, QFont::Normal},        {TextStyle::headline, 13, QFont::DemiBold},
    {TextStyle::subheadline, 11, QFont::Normal}, {TextStyle::caption, 10, QFont::Normal},
    {TextStyle::caption2, 11, QFont::Normal},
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
