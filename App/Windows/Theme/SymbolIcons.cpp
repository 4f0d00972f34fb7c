#include "Windows/Theme/SymbolIcons.hpp"

#include <QAction>
#include <QIconEngine>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <array>

#include "Logging/Logger.hpp"
#include "Windows/Theme/SLTheme.hpp"

// The resource file's registration, kept at global scope as Qt requires; a
// static library's resources are not registered unless asked.
static void registerSayloomSymbols() { Q_INIT_RESOURCE(symbols); }

namespace sayloom {
namespace {

constexpr std::array<std::string_view, 31> shippedSymbols{
    "arrow.clockwise",
    "arrow.trianglehead.2.circlepath",
    "checkmark",
    "checkmark.circle.fill",
    "chevron.down",
    "chevron.right",
    "chevron.up",
    "circle",
    "clock.fill",
    "cloud",
    "cpu",
    "doc.on.doc",
    "exclamationmark.triangle.fill",
    "gearshape.2",
    "info.circle.fill",
    "largecircle.fill.circle",
    "lock.fill",
    "magnifyingglass",
    "plus",
    "slider.horizontal.3",
    "terminal",
    "text.append",
    "text.badge.plus",
    "text.book.closed",
    "text.bubble",
    "trash",
    "waveform",
    "wifi.slash",
    "xmark",
    "xmark.circle.fill",
    "xmark.octagon.fill",
};

QString symbolPath(std::string_view symbol) {
    return QStringLiteral(":/symbols/%1.svg")
        .arg(QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size())));
}

// A shipped symbol, drawn from its vector file at the size asked for and
// tinted in its colour of the moment: a role of the palette or a fixed one.
class SymbolIconEngine : public QIconEngine {
public:
    SymbolIconEngine(QString path, const ThemeColor* role, QColor fixed)
        : path_(std::move(path)), source_(path_), role_(role), fixed_(std::move(fixed)) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        // A symbol is square: asked for a wider box, it is drawn centred in
        // it, so that the box keeps a gap around it (a tab's title).
        const int side = std::min(size.width(), size.height());
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        const QPixmap square = source_.pixmap(QSize(side, side), mode == QIcon::Disabled ? QIcon::Normal : mode, state);
        if (square.isNull()) return square;
        {
            QPainter placing(&pixmap);
            placing.drawPixmap(QRect(QPoint((size.width() - side) / 2, (size.height() - side) / 2), QSize(side, side)),
                               square);
        }
        QColor color = role_ ? role_->current() : fixed_;
        if (mode == QIcon::Disabled) color.setAlphaF(color.alphaF() * 0.4f);
        // A symbolic icon is one colour with alpha: only its coverage is kept.
        QPainter painter(&pixmap);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), color);
        painter.end();
        return pixmap;
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        QPixmap scaled = pixmap(size * scale, mode, state);
        scaled.setDevicePixelRatio(scale);
        return scaled;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, scale));
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
    QIconEngine* clone() const override { return new SymbolIconEngine(path_, role_, fixed_); }
    QString key() const override { return QStringLiteral("SayloomSymbol"); }
    bool isNull() override { return source_.isNull(); }

private:
    QString path_;
    QIcon source_;
    const ThemeColor* role_;
    QColor fixed_;
};

QIcon makeSymbolIcon(std::string_view symbol, const ThemeColor* role, const QColor& fixed) {
    static const bool registered = [] {
        registerSayloomSymbols();
        return true;
    }();
    (void)registered;
    if (std::find(shippedSymbols.begin(), shippedSymbols.end(), symbol) == shippedSymbols.end()) {
        Logger::log("No symbol named " + std::string(symbol), Logger::Level::warn);
        return {};
    }
    return QIcon(new SymbolIconEngine(symbolPath(symbol), role, fixed));
}

void drawSymbolInto(QLabel* label, const QIcon& icon, int size) {
    label->setPixmap(icon.pixmap(QSize(size, size), label->devicePixelRatioF()));
}

}  // namespace

QIcon symbolIcon(std::string_view symbol, const ThemeColor& color) { return makeSymbolIcon(symbol, &color, {}); }

QIcon symbolIcon(std::string_view symbol, const QColor& color) { return makeSymbolIcon(symbol, nullptr, color); }

void showClearButton(QLineEdit* field) {
    field->setClearButtonEnabled(true);
    for (QAction* action : field->findChildren<QAction*>()) {
        if (action->objectName() == QLatin1String("_q_qlineeditclearaction")) {
            action->setIcon(symbolIcon("xmark.circle.fill", SLTheme::fgMuted()));
        }
    }
}

std::vector<std::string_view> symbolNames() { return {shippedSymbols.begin(), shippedSymbols.end()}; }

void showSymbol(QLabel* label, std::string_view symbol, const QColor& color, int size) {
    const QIcon icon = symbolIcon(symbol, color);
    drawSymbolInto(label, icon, size);
    label->setFixedSize(size, size);
    label->setProperty("symbolName", QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size())));
    label->setProperty("symbolIcon", QVariant::fromValue(icon));
}

void showSymbol(QLabel* label, std::string_view symbol, const ThemeColor& color, int size) {
    const QIcon icon = symbolIcon(symbol, color);
    drawSymbolInto(label, icon, size);
    label->setFixedSize(size, size);
    label->setProperty("symbolName", QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size())));
    label->setProperty("symbolIcon", QVariant::fromValue(icon));
    // A label's picture is fixed once drawn: it is drawn again on each
    // switch from whatever symbol it shows by then.
    if (label->property("followsAppearance").toBool()) return;
    label->setProperty("followsAppearance", true);
    SLTheme::followAppearance(
        label, [label] { drawSymbolInto(label, label->property("symbolIcon").value<QIcon>(), label->width()); });
}

}  // namespace sayloom
