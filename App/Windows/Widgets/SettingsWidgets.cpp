/*
 * Supplies style-sheet helpers and the label and button widgets that fit their text to the width
 * they are given. Colours are read when a style string is built, so the strings must be built
 * again after the palette changes. The wrapping button and the line-limited label measure text
 * with the same wrapping they paint with, which keeps height and drawing in step. The eliding
 * label keeps the whole text apart from the shown one and derives the latter anew on each change
 * of text, mode or width.
 */
#include "Windows/Widgets/SettingsWidgets.hpp"

#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QResizeEvent>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "Localization/SLLocalization.hpp"
#include "Windows/Settings/SettingsView.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Theme/ThemeStyle.hpp"

namespace sayloom {

QString settingsText(std::string_view key) { return QString::fromStdString(SLLocalization::text(key)); }
// Keeps the alpha channel, which `name()` without a format would drop.
QString settingsCss(const QColor& color) { return color.name(QColor::HexArgb); }
QString settingsTextStyle(const ThemeColor& color) {
    return QStringLiteral("color: %1;").arg(settingsCss(color.current()));
}
QString settingsCheckBoxStyle() {
    // A colour set in a style sheet holds in every state: the disabled one
    // is named, or a disabled box reads as an enabled one.
    return QStringLiteral("QCheckBox { color: %1; } QCheckBox:disabled { color: %2; }")
        .arg(settingsCss(SLTheme::fgPrimary().current()), settingsCss(SLTheme::fgMuted().current()));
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
    // The stretch takes the spare height, so the mark stays level with the title when the subtitle
    // wraps over more lines.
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
               marked_ ? SLTheme::fgPrimary() : SLTheme::fgMuted());
    title_->setStyleSheet(settingsTextStyle(SLTheme::fgPrimary()));
    subtitle_->setStyleSheet(settingsTextStyle(SLTheme::fgSecondary()));
}

QSize MarkedChoiceButton::sizeHint() const { return layout()->sizeHint(); }
QSize MarkedChoiceButton::minimumSizeHint() const { return layout()->minimumSize(); }
// The wrapped subtitle makes the height depend on the width; the layout on the button knows both
// labels and the margins, so it gives the answer.
int MarkedChoiceButton::heightForWidth(int width) const { return layout()->totalHeightForWidth(width); }
// The child labels draw the whole face. The override must exist all the same, since
// QAbstractButton leaves painting pure virtual.
void MarkedChoiceButton::paintEvent(QPaintEvent*) {}

// Lets the style add its own frame and padding around a text size, so the size hints follow
// whichever style is in use.
QSize WrappingPushButton::sizeAround(QSize text) const {
    QStyleOptionButton option;
    initStyleOption(&option);
    return style()->sizeFromContents(QStyle::CT_PushButton, &option, text, this);
}

QSize WrappingPushButton::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    return sizeAround(QSize(metrics.horizontalAdvance(text()), metrics.height()));
}

// Lines break between words, so the widest word sets the narrowest width; the height is then the
// one the title needs when wrapped at that width.
QSize WrappingPushButton::minimumSizeHint() const {
    int widest = 0;
    const QFontMetrics metrics = fontMetrics();
    for (const QString& word : text().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        widest = std::max(widest, metrics.horizontalAdvance(word));
    }
    const int width = sizeAround(QSize(widest, metrics.height())).width();
    return {width, heightForWidth(width)};
}

int WrappingPushButton::heightForWidth(int width) const {
    // Asking for an empty text yields the width the style adds. If that is 24, a button 200 wide
    // wraps its title in 176; the large height of the rectangle leaves the number of lines free.
    const int frame = sizeAround(QSize(0, 0)).width();
    const QRect lines = fontMetrics().boundingRect(QRect(0, 0, std::max(width - frame, 1), 100000),
                                                   Qt::AlignCenter | Qt::TextWordWrap, text());
    return sizeAround(QSize(width - frame, lines.height())).height();
}

void WrappingPushButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QString title = option.text;
    // The style would draw the title on one line, so it gets an option without text and paints
    // only the button; the title is drawn wrapped on top.
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);
    const QRect contents = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    painter.setPen(buttonTitleColor(this));
    painter.drawText(contents, Qt::AlignCenter | Qt::TextWordWrap, title);
}

namespace {

// The lines `text` wraps into at `width`, as QLabel wraps plain text.
std::vector<QString> wrappedLines(const QString& text, const QFont& font, int width) {
    QString prepared = text;
    // QTextLayout breaks a line at the separator character, not at a newline.
    prepared.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(prepared, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    std::vector<QString> lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width must be set before the line's start and length are read, because it decides
        // how much text the line takes.
        line.setLineWidth(width);
        QString piece = prepared.mid(line.textStart(), line.textLength());
        piece.remove(QChar::LineSeparator);
        lines.push_back(piece.trimmed());
    }
    layout.endLayout();
    return lines;
}

}  // namespace

LineLimitedLabel::LineLimitedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
}

void LineLimitedLabel::setLineLimit(int lines) {
    // A negative limit counts as 0, which means no limit.
    lineLimit_ = std::max(lines, 0);
    updateElided();
    update();
}

// Holds for the label's current width only. With a limit of 3, a text of 2 lines and a line
// spacing of 16, the result is 32 plus the margins; an empty text still gets one line.
int LineLimitedLabel::limitedHeight() const {
    if (lineLimit_ == 0) return heightForWidth(width());
    const int lines = std::min<int>(
        lineLimit_, static_cast<int>(wrappedLines(text(), font(), std::max(contentsRect().width(), 1)).size()));
    const QMargins margins = contentsMargins();
    return fontMetrics().lineSpacing() * std::max(lines, 1) + margins.top() + margins.bottom();
}

void LineLimitedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    updateElided();
}

void LineLimitedLabel::updateElided() {
    const bool elided =
        lineLimit_ > 0 &&
        static_cast<int>(wrappedLines(text(), font(), std::max(contentsRect().width(), 1)).size()) > lineLimit_;
    setProperty("elided", elided);
}

void LineLimitedLabel::paintEvent(QPaintEvent* event) {
    const QRect area = contentsRect();
    const auto lines =
        lineLimit_ > 0 ? wrappedLines(text(), font(), std::max(area.width(), 1)) : std::vector<QString>();
    // A text within its limit is left to QLabel, so only a shortened one is drawn by hand.
    if (static_cast<int>(lines.size()) <= lineLimit_ || lineLimit_ == 0) return QLabel::paintEvent(event);
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(foregroundRole()));
    const QFontMetrics metrics = fontMetrics();
    for (int index = 0; index < lineLimit_; ++index) {
        QString line = lines[static_cast<std::size_t>(index)];
        // The last line shown carries the rest of the text, shortened.
        if (index == lineLimit_ - 1) {
            for (std::size_t rest = static_cast<std::size_t>(lineLimit_); rest < lines.size(); ++rest)
                line += QLatin1Char(' ') + lines[rest];
            line = metrics.elidedText(line, Qt::ElideRight, area.width());
        }
        // The point given is the baseline, hence the ascent: with a spacing of 16 and an ascent of
        // 12, the first two baselines lie 12 and 28 below the top.
        painter.drawText(QPoint(area.left(), area.top() + index * metrics.lineSpacing() + metrics.ascent()), line);
    }
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // QLabel's size hint comes from the text already shortened; ignoring it horizontally keeps
    // that from steering the width the text is shortened to.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    fullText_ = text;
    setToolTip(text);
    elide();
}

QSize ElidedLabel::minimumSizeHint() const {
    // QLabel's own minimum would hold the label as wide as its shown text; room for about eight
    // characters lets a layout shrink it further.
    return {fontMetrics().averageCharWidth() * 8, QLabel::sizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode) {
    mode_ = mode;
    elide();
}

// Always starts from the whole text, so widening the label brings back what an earlier, narrower
// width cut. Text set directly with `setText` is replaced here.
void ElidedLabel::elide() { setText(fontMetrics().elidedText(fullText_, mode_, std::max(width(), 1))); }

}  // namespace sayloom
