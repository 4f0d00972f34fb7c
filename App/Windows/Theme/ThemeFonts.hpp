#pragma once

#include <QFont>

namespace sayloom {

/// The text styles the windows name, each with the size and weight of the
/// platform they were designed on, smallest to largest: caption2, caption and
/// footnote, subheadline, callout, body and headline, title3, title2, title,
/// largeTitle. A point of a layout is one device-independent pixel, so sizes
/// are set in pixels.
enum class TextStyle {
    body,
    headline,
    subheadline,
    caption,
    caption2,
    footnote,
    callout,
    title3,
    title2,
    title,
    largeTitle,
};

/// The one table from text styles to fonts: the application's font family at
/// the style's pixel size and weight.
QFont themeFont(TextStyle style);
/// The system font at `pixelSize` and `weight`; `monospaced` picks the fixed
/// family (the recorder's glyphs).
QFont themeFont(int pixelSize, QFont::Weight weight, bool monospaced = false);
/// `font` with `weight`.
QFont withWeight(QFont font, QFont::Weight weight);

}  // namespace sayloom
