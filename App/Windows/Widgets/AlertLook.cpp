/*
 * Gives a message box a themed symbol and a readable message width, and styles destructive
 * buttons. The kind picks a symbol name and a colour getter; the pair is kept by an appearance
 * follower, which draws the icon again on each switch. The message width is computed once, from
 * the label text present at the call.
 */
#include "Windows/Widgets/AlertLook.hpp"

#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <string_view>

#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Theme/SymbolIcons.hpp"

namespace sayloom {
namespace {

constexpr int alertSymbolSize = 36;
constexpr int narrowestMessage = 300;
constexpr int widestMessage = 460;

// The colour is kept as a getter, so each redraw asks for it again. The name is a view and
// outlives the call inside the follower, so it must point at a string literal.
struct AlertSymbol {
    std::string_view name;
    const ThemeColor& (*color)();
};

AlertSymbol alertSymbolOf(AlertKind kind) {
    switch (kind) {
        case AlertKind::warning: return {"exclamationmark.triangle.fill", &SLTheme::signalWarning};
        case AlertKind::critical: return {"xmark.octagon.fill", &SLTheme::signalLive};
        case AlertKind::information: return {"info.circle.fill", &SLTheme::fgSecondary};
    }
    // Reached only by a value outside the enumerators, which is shown as a warning.
    return {"exclamationmark.triangle.fill", &SLTheme::signalWarning};
}

void drawAlertSymbol(QMessageBox& box, const AlertSymbol& symbol) {
    box.setIconPixmap(symbolIcon(symbol.name, symbol.color())
                          .pixmap(QSize(alertSymbolSize, alertSymbolSize), box.devicePixelRatioF()));
}

// The width the message's longest paragraph takes on one line, kept between
// the narrowest and the widest message.
int messageWidth(const QLabel& label) {
    const QFontMetrics metrics(label.font());
    int longest = 0;
    for (const QString& paragraph : label.text().split(QLatin1Char('\n')))
        longest = std::max(longest, metrics.horizontalAdvance(paragraph));
    // A longest line of 200 gives 300, one of 380 gives 382, and one of 900 gives 460. An empty
    // text gets the narrowest width.
    return std::clamp(longest + 2, narrowestMessage, widestMessage);
}

}  // namespace

void applyAlertLook(QMessageBox& box, AlertKind kind) {
    const AlertSymbol symbol = alertSymbolOf(kind);
    drawAlertSymbol(box, symbol);
    // A string_view need not end in a null character, so the length is passed along.
    const QString name = QString::fromUtf8(symbol.name.data(), static_cast<qsizetype>(symbol.name.size()));
    box.setProperty("symbolName", name);
    if (auto* picture = box.findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label")))
        picture->setProperty("symbolName", name);
    // The follower holds a guarded pointer, so a call after the box is gone does nothing.
    QPointer<QMessageBox> alert(&box);
    SLTheme::followAppearance(&box, [alert, symbol] {
        if (alert) drawAlertSymbol(*alert, symbol);
    });
    // The informative label is preferred when it holds text; otherwise the main text label is
    // measured. Both are found by the object names Qt gives them, and if neither is there the
    // width is left alone.
    auto* message = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    if (!message || message->text().isEmpty()) message = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (message) message->setMinimumWidth(messageWidth(*message));
}

QColor destructiveFill() { return QColor(0xDC, 0x26, 0x26); }

void drawAsDestructive(QPushButton& button) {
    button.setProperty("destructive", true);
    // %2, the fill darkened by a factor of 1.2, serves both as the border and as the pressed
    // background.
    button.setStyleSheet(QStringLiteral("QPushButton { color: white; background: %1; border: 1px solid %2;"
                                        " border-radius: 4px; padding: 4px 12px; }"
                                        "QPushButton:pressed { background: %2; }")
                             .arg(destructiveFill().name(), destructiveFill().darker(120).name()));
}

}  // namespace sayloom
