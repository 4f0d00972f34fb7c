/*
 * Supplies text and colour helpers and two widgets for the settings pages. The choice button is
 * made of three labels and paints nothing itself: marking it runs restyle, which swaps the symbol
 * and sets the text colours again. The eliding label keeps its full text apart from what it shows
 * and shortens it anew at each resize. Colours are turned into fixed values when applied, so
 * restyle must run again after a theme change.
 */
#include "Windows/SettingsWidgets.hpp"

#include <QHBoxLayout>
#include <QIcon>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "Localization/SLLocalization.hpp"
#include "Windows/SLTheme.hpp"
#include "Windows/SettingsView.hpp"

namespace sayloom {

QString settingsText(std::string_view key) { return QString::fromStdString(SLLocalization::text(key)); }
// The alpha comes first, as Qt style sheets expect: black with alpha 128 becomes #80000000.
QString settingsCss(const QColor& color) { return color.name(QColor::HexArgb); }
QString settingsTextStyle(const ThemeColor& color) {
    return QStringLiteral("color: %1;").arg(settingsCss(color.current()));
}

void showSymbol(QLabel* label, std::string_view symbol, const QColor& color, int size) {
    label->setPixmap(symbolIcon(symbol, color).pixmap(size, size));
    label->setFixedSize(size, size);
    // The length is passed because a string_view need not end in a null character.
    label->setProperty("symbolName", QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size())));
}

MarkedChoiceButton::MarkedChoiceButton(const QString& title, const QString& subtitle, Options options, QWidget* parent)
    : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(options.spacing);
    mark_ = new QLabel(this);
    auto* markColumn = new QVBoxLayout;
    markColumn->setContentsMargins(0, options.markOffset, 0, 0);
    markColumn->addWidget(mark_);
    markColumn->addStretch(1);
    row->addLayout(markColumn);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(options.textSpacing);
    title_ = new QLabel(title, this);
    title_->setFont(options.titleFont);
    subtitle_ = new QLabel(subtitle, this);
    subtitle_->setFont(options.subtitleFont);
    // Never cut short: the subtitle takes as many lines as it needs.
    subtitle_->setWordWrap(true);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    row->addLayout(texts, 1);
    // The labels let every click through to the button.
    for (QLabel* label : {mark_, title_, subtitle_}) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    restyle();
}

void MarkedChoiceButton::setMarked(bool marked) {
    marked_ = marked;
    restyle();
}

void MarkedChoiceButton::restyle() {
    showSymbol(mark_, marked_ ? "largecircle.fill.circle" : "circle",
               marked_ ? SLTheme::fgPrimary().current() : SLTheme::fgMuted().current());
    title_->setStyleSheet(settingsTextStyle(SLTheme::fgPrimary()));
    subtitle_->setStyleSheet(settingsTextStyle(SLTheme::fgSecondary()));
}

QSize MarkedChoiceButton::sizeHint() const { return layout()->sizeHint(); }
QSize MarkedChoiceButton::minimumSizeHint() const { return layout()->minimumSize(); }
// The wrapped subtitle needs more lines as the button narrows, so the height has to be asked for
// at the actual width.
int MarkedChoiceButton::heightForWidth(int width) const { return layout()->totalHeightForWidth(width); }
// QAbstractButton leaves this pure virtual, so it must be defined even though the labels do all
// the drawing.
void MarkedChoiceButton::paintEvent(QPaintEvent*) {}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Ignoring the width hint keeps a long text from widening the layout; the label takes the
    // width it is given and elides to fit.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    fullText_ = text;
    setToolTip(text);
    elide();
}

QSize ElidedLabel::minimumSizeHint() const {
    // Room for about eight characters: at an average of 7 pixels, the minimum width is 56.
    return {fontMetrics().averageCharWidth() * 8, QLabel::sizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

// Starts from fullText_, not from the text on show, so a label that grows wider gets its hidden
// characters back. Cutting the middle keeps both ends readable. A width of 0 counts as 1.
void ElidedLabel::elide() { setText(fontMetrics().elidedText(fullText_, Qt::ElideMiddle, std::max(width(), 1))); }

}  // namespace sayloom
