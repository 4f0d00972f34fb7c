#pragma once

#include <QColor>
#include <QProxyStyle>

class QAbstractButton;
class QPushButton;
class QWidget;

namespace sayloom {

/// The application's style: Qt's Fusion drawn in `SLTheme`'s colours where
/// Fusion's own derivations fail the palette, and the one place that sets
/// how buttons are padded.
/// - Push buttons keep `buttonLabelInset` between their bezel and their
///   label on both sides, and `buttonIconSpacing` between an icon and its
///   title.
/// - A prominent push button (`setProminent`) is filled with the primary
///   action's colour and labelled in its text colour; so is the checked
///   segment of a row of checkable push buttons.
/// - A check box is outlined in `fgMuted`, which stands out at 3:1 from
///   every surface of both appearances, and filled with the action's colour
///   once checked.
/// Colours are read from the appearance in effect each time a control is
/// drawn, so a switch needs no new style. Main thread only.
class ThemeStyle : public QProxyStyle {
    Q_OBJECT

public:
    ThemeStyle();

    /// Between a push button's bezel and its label, left and right.
    static constexpr int buttonLabelInset = 12;
    /// Between a push button's icon and its title.
    static constexpr int buttonIconSpacing = 6;

    /// Makes the application's style this one (once; later calls keep it).
    static void install();

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                           const QWidget* widget = nullptr) const override;
    QRect subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const override;
};

/// Draws `button` in the prominent style: the primary action of its place.
void setProminent(QPushButton* button, bool prominent = true);
/// Whether `widget` is a button drawn in the prominent style.
bool isProminent(const QWidget* widget);
/// The colour the theme draws `button`'s title in as it is now (prominent,
/// checked, enabled or not): for buttons that draw their title themselves.
QColor buttonTitleColor(const QAbstractButton* button);

}  // namespace sayloom
