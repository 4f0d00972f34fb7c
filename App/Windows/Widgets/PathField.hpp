#pragma once

#include <QLineEdit>

namespace sayloom {

/// A one-line field for a file system path. While the user is not editing it,
/// a path wider than the field shows its beginning and its end with "…" in
/// the middle, where a plain field would show its end cut at the left; the
/// whole path is the field's tooltip. Editing (the field has the focus) shows
/// the whole text as any field does; `text()` is always the whole path.
///
/// Main thread only.
class PathField : public QLineEdit {
    Q_OBJECT
    Q_PROPERTY(QString displayedText READ displayedText)

public:
    explicit PathField(QWidget* parent = nullptr);

    /// What the field draws now: the whole text while it is edited or fits,
    /// else the text shortened in the middle to the field's width.
    QString displayedText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    /// The part of the field the text is drawn in.
    QRect textArea() const;
};

}  // namespace sayloom
