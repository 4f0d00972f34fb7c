/*
 * Paints push buttons and check boxes from the theme's current colours, pads push buttons, and
 * passes everything else on to the base style. A filled button is drawn in separate bevel and
 * label calls, which both ask styleIsFilled so that fill and text colour change together;
 * buttonTitleColor repeats that test from the widget's own state. Sizing and the label rectangle
 * use the same inset, so the room reserved by one is the room kept by the other. Prominence
 * travels as a dynamic property on the button, which the style reads back at each draw.
 */
#include "Windows/Theme/ThemeStyle.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyleOption>

#include <algorithm>

#include "Windows/Theme/SLTheme.hpp"

namespace sayloom {
namespace {

// Fusion's bevel is drawn one pixel inside the button's rectangle, and its
// sizes keep five pixels each side around the label, its label code four
// between icon and title.
constexpr int styleBevel = 1;
constexpr int styleIconSpacing = 4;

// Linear mix per channel: 0 gives a, 1 gives b, and 0.12 moves each channel 12% of the way. Alpha
// is not carried over, so the result is opaque.
QColor styleMix(const QColor& a, const QColor& b, double towardsB) {
    return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * towardsB),
                            static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * towardsB),
                            static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * towardsB));
}

// A push button drawn filled: prominent, or the checked one of a segmented
// row. Disabled, it is drawn as any disabled button.
bool styleIsFilled(const QStyleOption* option, const QWidget* widget) {
    // The disabled test comes first, so a prominent or checked button loses its fill while it is
    // disabled. The cast keeps check boxes and other widgets that also report State_On out of the
    // filled look.
    if (!(option->state & QStyle::State_Enabled) || !qobject_cast<const QPushButton*>(widget)) return false;
    return isProminent(widget) || (option->state & QStyle::State_On);
}

// The fill is shifted towards the label's colour for feedback, so it lightens or darkens according
// to the appearance without a colour of its own for each state.
void styleDrawFilledBevel(const QStyleOption* option, QPainter* painter) {
    QColor fill = SLTheme::actionBg().current();
    const QColor label = SLTheme::actionFg().current();
    // Pressed is tested before hovered because a button under the mouse usually carries both
    // states, and the stronger mix has to win.
    if (option->state & QStyle::State_Sunken) {
        fill = styleMix(fill, label, 0.22);
    } else if (option->state & QStyle::State_MouseOver) {
        fill = styleMix(fill, label, 0.12);
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(fill);
    painter->drawRoundedRect(QRectF(option->rect).adjusted(0.5, 1, -0.5, -1), 4, 4);
    painter->restore();
}

// Draws the box as a square at the top left of the option's rectangle. Checked and partly checked
// boxes share the filled look and differ only in the mark: a tick or a horizontal bar.
void styleDrawCheckBox(const QStyleOption* option, QPainter* painter) {
    const int side = std::min(option->rect.width(), option->rect.height());
    // The half-pixel inset centres the one-pixel outline on pixel rows and columns, so it stays
    // crisp under antialiasing.
    const QRectF box = QRectF(QRect(option->rect.topLeft(), QSize(side, side))).adjusted(0.5, 0.5, -0.5, -0.5);
    const bool on = option->state & (QStyle::State_On | QStyle::State_NoChange);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (!(option->state & QStyle::State_Enabled)) painter->setOpacity(0.45);
    if (on) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(SLTheme::actionBg().current());
        // No outline is drawn here, so the half pixel is given back and the filled box covers the
        // same square as the outlined one.
        painter->drawRoundedRect(box.adjusted(-0.5, -0.5, 0.5, 0.5), 3, 3);
        // The stroke grows with the box but never gets thinner than 1.5: a side of 16 gives 2, a
        // side of 10 gives 1.5 instead of 1.25.
        QPen mark(SLTheme::actionFg().current(), std::max(1.5, side / 8.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter->setPen(mark);
        painter->setBrush(Qt::NoBrush);
        const QRectF inner = box.adjusted(side * 0.22, side * 0.22, -side * 0.22, -side * 0.22);
        if (option->state & QStyle::State_NoChange) {
            painter->drawLine(QPointF(inner.left(), inner.center().y()), QPointF(inner.right(), inner.center().y()));
        } else {
            // The tick runs from just below the middle of the left edge, down to the bottom at 38%
            // of the width, then up to near the top right corner.
            const QPointF tick[] = {{inner.left(), inner.top() + inner.height() * 0.55},
                                    {inner.left() + inner.width() * 0.38, inner.bottom()},
                                    {inner.right(), inner.top() + inner.height() * 0.05}};
            painter->drawPolyline(tick, 3);
        }
    } else {
        const bool hovered = (option->state & QStyle::State_MouseOver) && (option->state & QStyle::State_Enabled);
        painter->setPen(QPen(hovered ? SLTheme::fgSecondary().current() : SLTheme::fgMuted().current(), 1));
        painter->setBrush(SLTheme::bgMetal().current());
        painter->drawRoundedRect(box, 3, 3);
    }
    painter->restore();
}

// The label of a push button with both an icon and a title, the two
// `buttonIconSpacing` apart and centred together.
void styleDrawIconAndTitle(const QStyle* style, const QStyleOptionButton& button, QPainter* painter) {
    const QSize iconSize = button.iconSize;
    // Measured with the mnemonic flag, so the ampersand marking a shortcut key adds no width,
    // matching how the title is drawn below.
    const int titleWidth = button.fontMetrics.size(Qt::TextShowMnemonic, button.text).width();
    const int total = iconSize.width() + ThemeStyle::buttonIconSpacing + titleWidth;
    const QRect area = button.rect;
    // In an area 100 wide, an icon of 16 and a title of 50 total 72 with the gap, so the icon
    // starts 14 in. A label wider than the area starts at its left edge instead of before it.
    const int left = area.x() + std::max(0, (area.width() - total) / 2);
    const QIcon::Mode mode = !(button.state & QStyle::State_Enabled)   ? QIcon::Disabled
                             : (button.state & QStyle::State_HasFocus) ? QIcon::Active
                                                                       : QIcon::Normal;
    const QIcon::State state = (button.state & QStyle::State_On) ? QIcon::On : QIcon::Off;
    // The pixmap is requested at the device's pixel ratio, so the icon is sharp on scaled screens
    // while its rectangle stays in logical pixels.
    const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QPixmap pixmap = button.icon.pixmap(iconSize, scale, mode, state);
    const QRect iconRect(QPoint(left, area.y() + (area.height() - iconSize.height()) / 2), iconSize);
    painter->drawPixmap(iconRect, pixmap);
    QStyleOptionButton title(button);
    title.icon = QIcon();
    // QRect::right() is the last column inside the rectangle, hence the + 1 wherever an edge is
    // needed. The title gets what is left of the area, and zero when the icon has used it up.
    title.rect =
        QRect(iconRect.right() + 1 + ThemeStyle::buttonIconSpacing, area.y(),
              std::max(0, area.right() + 1 - (iconRect.right() + 1 + ThemeStyle::buttonIconSpacing)), area.height());
    // Capping the width at the title's own keeps AlignCenter from shifting the title away from the
    // icon when the area has room to spare.
    title.rect.setWidth(std::min(title.rect.width(), titleWidth));
    style->drawItemText(painter, title.rect, Qt::AlignCenter | Qt::TextShowMnemonic, title.palette,
                        title.state & QStyle::State_Enabled, title.text, QPalette::ButtonText);
}

}  // namespace

ThemeStyle::ThemeStyle() = default;

// A second call finds this style in place and returns, so controls are not restyled again.
// QApplication takes ownership of the style it is given.
void ThemeStyle::install() {
    if (qobject_cast<ThemeStyle*>(QApplication::style())) return;
    QApplication::setStyle(new ThemeStyle);
}

void ThemeStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const {
    if (element == PE_IndicatorCheckBox) {
        styleDrawCheckBox(option, painter);
        return;
    }
    // For a filled button the default-button frame is swallowed as well, since the base style
    // would otherwise draw its own frame over the fill.
    if ((element == PE_PanelButtonCommand || element == PE_FrameDefaultButton) && styleIsFilled(option, widget)) {
        if (element == PE_PanelButtonCommand) styleDrawFilledBevel(option, painter);
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void ThemeStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (element != CE_PushButtonLabel || !button) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    // The option is const and belongs to the caller, so the text colour is changed on a copy.
    QStyleOptionButton label(*button);
    if (styleIsFilled(option, widget)) {
        label.palette.setColor(QPalette::ButtonText, SLTheme::actionFg().current());
    }
    // With only an icon or only a title there is no gap to widen, so the base style draws the
    // label, using the copy that carries the filled text colour.
    if (label.icon.isNull() || label.text.isEmpty()) {
        QProxyStyle::drawControl(element, &label, painter, widget);
        return;
    }
    styleDrawIconAndTitle(this, label, painter);
}

// Takes the larger of the base style's width and the width the inset needs. With contents 60 wide
// holding icon and title, the gap adds 2 and the insets 2 * (12 + 1), so the button is at least 88
// wide. Flat buttons and other content types keep the base size, and the height is never changed.
QSize ThemeStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                                   const QWidget* widget) const {
    QSize size = QProxyStyle::sizeFromContents(type, option, contents, widget);
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (type != CT_PushButton || !button || (button->features & QStyleOptionButton::Flat)) return size;
    // The contents hold the label (icon, four pixels, title): the title
    // moves two pixels further from the icon, and both edges keep their inset.
    const bool iconAndTitle = !button->icon.isNull() && !button->text.isEmpty();
    const int wider = iconAndTitle ? buttonIconSpacing - styleIconSpacing : 0;
    const int needed = contents.width() + wider + 2 * (buttonLabelInset + styleBevel);
    size.setWidth(std::max(size.width() + wider, needed));
    return size;
}

QRect ThemeStyle::subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const {
    QRect rect = QProxyStyle::subElementRect(element, option, widget);
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (element != SE_PushButtonContents || !button || (button->features & QStyleOptionButton::Flat)) return rect;
    // The label's area keeps the inset, so that a title too long for its
    // button is cut inside it rather than against the bezel.
    const int inset = buttonLabelInset + styleBevel;
    // A button 100 wide leaves 74 for its label. At 26 or less nothing would be left, so the base
    // rectangle is kept.
    const QRect inside = option->rect.adjusted(inset, 0, -inset, 0);
    if (inside.width() <= 0) return rect;
    // The rectangle is only ever narrowed: each edge moves inwards to the inset, or stays where
    // the base style had already put it further in.
    rect.setLeft(std::max(rect.left(), inside.left()));
    rect.setRight(std::min(rect.right(), inside.right()));
    return rect;
}

void setProminent(QPushButton* button, bool prominent) {
    // Setting a dynamic property does not repaint the widget by itself, so the update below is
    // what makes the change visible.
    button->setProperty("prominent", prominent);
    button->update();
}

bool isProminent(const QWidget* widget) {
    return qobject_cast<const QPushButton*>(widget) && widget->property("prominent").toBool();
}

// Must stay in step with styleIsFilled: here enabled and checked come from the button, there from
// the style option. Otherwise a title drawn by the button itself could get the wrong colour for
// its fill.
QColor buttonTitleColor(const QAbstractButton* button) {
    const bool filled =
        button->isEnabled() && qobject_cast<const QPushButton*>(button) && (isProminent(button) || button->isChecked());
    if (filled) return SLTheme::actionFg().current();
    return button->palette().color(button->isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText);
}

}  // namespace sayloom
