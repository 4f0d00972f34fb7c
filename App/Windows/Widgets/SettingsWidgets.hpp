#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <string_view>

#include "Windows/Theme/SymbolIcons.hpp"
#include "Windows/Theme/ThemeFonts.hpp"

class QHBoxLayout;

namespace sayloom {

class ThemeColor;

/// A page of the settings window. The view rebuilds a page at each tab switch
/// and asks the page on show to draw the store, the view's state and the
/// palette in effect again through `refresh()`. Main thread only.
class SettingsPage : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;
    virtual void refresh() = 0;
};

/// The text of a localisation key, as Qt wants it.
QString settingsText(std::string_view key);
/// A colour as a style-sheet value ("#aarrggbb").
QString settingsCss(const QColor& color);
/// A label's style sheet that colours its text in `color` as it is now.
QString settingsTextStyle(const ThemeColor& color);
/// A check box's style sheet: its title in the primary colour, muted while
/// the box is disabled, as the palette has it now.
QString settingsCheckBoxStyle();

/// A plain button whose face is a selection mark (the filled or empty circle)
/// beside a title over a wrapping subtitle, with flexible space after: the
/// header of an engine card and a proposal-policy choice. A click anywhere on
/// its rectangle, the empty space included, counts. The mark's symbol name is
/// kept in the mark label's "symbolName" property.
class MarkedChoiceButton : public QAbstractButton {
    Q_OBJECT

public:
    struct Options {
        QFont titleFont;
        QFont subtitleFont;
        /// Between the mark and the text column.
        int spacing = 12;
        /// Between the title and the subtitle.
        int textSpacing = 3;
        /// How far the mark sits below the top.
        int markOffset = 2;
    };

    MarkedChoiceButton(const QString& title, const QString& subtitle, Options options, QWidget* parent = nullptr);

    bool isMarked() const { return marked_; }
    /// Shows the filled mark in the primary colour, or the empty one muted.
    void setMarked(bool marked);
    /// Draws the palette in effect again.
    void restyle();

    QLabel* markLabel() const { return mark_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* subtitleLabel() const { return subtitle_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool marked_ = false;
    QLabel* mark_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
};

/// A push button whose title wraps over as many lines as the width it is
/// given needs, instead of being cut: `text()` stays the whole title.
class WrappingPushButton : public QPushButton {
    Q_OBJECT

public:
    using QPushButton::QPushButton;

    /// The title on one line.
    QSize sizeHint() const override;
    /// As narrow as the longest word.
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSize sizeAround(QSize text) const;
};

/// A wrapping plain-text label that can be limited to its first lines: then
/// it draws those lines, the last one ending in an ellipsis when text is
/// left over, and its "elided" property says so. Its size hints stay those of
/// the whole text; `limitedHeight()` is the height the limited lines take.
class LineLimitedLabel : public QLabel {
    Q_OBJECT

public:
    explicit LineLimitedLabel(QWidget* parent = nullptr);
    /// 0 for no limit.
    void setLineLimit(int lines);
    int lineLimit() const { return lineLimit_; }
    int limitedHeight() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateElided();
    int lineLimit_ = 0;
};

/// One line of text, shortened in the middle (or where `setElideMode` says)
/// when it does not fit; the whole text is its tooltip and stays selectable
/// and copyable through `fullText()`.
class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return fullText_; }
    void setElideMode(Qt::TextElideMode mode);
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString fullText_;
    Qt::TextElideMode mode_ = Qt::ElideMiddle;
};

}  // namespace sayloom
