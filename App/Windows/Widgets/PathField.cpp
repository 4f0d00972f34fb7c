#include "Windows/Widgets/PathField.hpp"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>

namespace sayloom {
namespace {

// The room QLineEdit keeps between its contents rectangle and its text.
constexpr int pathFieldHorizontalMargin = 2;
constexpr int pathFieldVerticalMargin = 1;

}  // namespace

PathField::PathField(QWidget* parent) : QLineEdit(parent) {
    connect(this, &QLineEdit::textChanged, this, [this](const QString& text) { setToolTip(text); });
}

QRect PathField::textArea() const {
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
    return contents.marginsRemoved(textMargins())
        .adjusted(pathFieldHorizontalMargin, pathFieldVerticalMargin, -pathFieldHorizontalMargin,
                  -pathFieldVerticalMargin);
}

QString PathField::displayedText() const {
    if (hasFocus()) return text();
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, std::max(textArea().width(), 1));
}

void PathField::paintEvent(QPaintEvent* event) {
    const QString shown = displayedText();
    if (shown == text()) return QLineEdit::paintEvent(event);
    // The field's own frame and background, then the shortened text where
    // the field would draw its text.
    QPainter painter(this);
    QStyleOptionFrame option;
    initStyleOption(&option);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    painter.drawText(textArea(), static_cast<int>(Qt::AlignLeft | Qt::AlignVCenter), shown);
}

}  // namespace sayloom
