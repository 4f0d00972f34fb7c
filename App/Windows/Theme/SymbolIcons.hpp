#pragma once

#include <QColor>
#include <QIcon>

#include <string_view>
#include <vector>

class QLabel;
class QLineEdit;

namespace sayloom {

class ThemeColor;

/// The symbol of the layouts named `symbol` ("waveform", "cpu" …) as a
/// one-colour icon in `color` as the appearance in effect gives it whenever
/// the icon is drawn, so a button or an action follows a switch by itself.
/// The symbols are shipped inside the application (Qt resources): the
/// desktop's icon theme never changes them and nothing falls back to the
/// style's stock pixmaps. An unknown name gives a null icon. Main thread.
QIcon symbolIcon(std::string_view symbol, const ThemeColor& color);
/// The same in one fixed colour.
QIcon symbolIcon(std::string_view symbol, const QColor& color);

/// Turns on `field`'s clear button, drawn with the shipped "xmark.circle.fill"
/// in `SLTheme.fgMuted` instead of the style's stock picture.
void showClearButton(QLineEdit* field);

/// Every symbol name the application ships.
std::vector<std::string_view> symbolNames();

/// Shows `symbol` in `label` as a `size` × `size` picture in `color`, sharp
/// at the label's scale, and keeps it in the colour of the appearance in
/// effect; the name is kept in the label's "symbolName" property. Main thread.
void showSymbol(QLabel* label, std::string_view symbol, const ThemeColor& color, int size = 16);
/// The same in one fixed colour, which no switch changes.
void showSymbol(QLabel* label, std::string_view symbol, const QColor& color, int size = 16);

}  // namespace sayloom
