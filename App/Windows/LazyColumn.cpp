/*
 * Keeps a scroll area filled with row widgets built on demand through the make callback. The built
 * rows match the first built_ entries of keys_: rows_ holds one widget for each of them, and
 * layout_ holds them in key order with a stretch item after the last. setKeys reconciles the rows
 * with a new list, then places and measures them and calls fill, which appends rows until the
 * estimated height passes what the scroll position needs. Scrolling, range changes, resizing and
 * showing lead to fill as well, so building goes on in small steps.
 */
#include "Windows/LazyColumn.hpp"

#include <QApplication>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace sayloom {

namespace {

// Rows are built down to this far below the visible area at least, so that a
// window not yet laid out still shows a full first screen.
constexpr int minimumLookahead = 600;

bool holdsFocus(const QWidget* row) {
    const QWidget* focused = QApplication::focusWidget();
    return focused && (focused == row || row->isAncestorOf(focused));
}

}  // namespace

LazyColumn::LazyColumn(Options options, QWidget* parent) : QScrollArea(parent), options_(std::move(options)) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("LazyColumnContent"));
    layout_ = new QVBoxLayout(content_);
    layout_->setSpacing(options_.spacing);
    layout_->setContentsMargins(options_.margins);
    // The stretch stays the last item and takes up spare height, so a short list sits at the top
    // instead of spreading over the viewport.
    layout_->addStretch(1);
    setWidget(content_);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { fill(); });
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { fill(); });
}

QWidget* LazyColumn::rowFor(const std::string& key) const {
    auto found = rows_.find(key);
    return found == rows_.end() ? nullptr : found->second;
}

void LazyColumn::setKeys(std::vector<std::string> keys) {
    keys_ = std::move(keys);
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < keys_.size(); ++i) position.emplace(keys_[i], i);
    // As many rows as before, and one that holds the focus wherever it moved;
    // scrolling builds the rest again.
    std::size_t wanted = std::min(built_, keys_.size());
    // With 10 rows built and the focused row now at index 14, wanted becomes 15, so the rows
    // before it are built too and the built rows stay an unbroken run from the top.
    for (const auto& [key, row] : rows_) {
        auto at = position.find(key);
        if (at != position.end() && holdsFocus(row)) wanted = std::max(wanted, at->second + 1);
    }
    for (auto it = rows_.begin(); it != rows_.end();) {
        auto at = position.find(it->first);
        // A row whose key is still listed goes too when it now lies past the wanted run; it is
        // made afresh when scrolling reaches it.
        if (at == position.end() || at->second >= wanted) {
            layout_->removeWidget(it->second);
            delete it->second;
            it = rows_.erase(it);
        } else {
            ++it;
        }
    }
    built_ = wanted;
    for (std::size_t i = 0; i < built_; ++i) {
        auto found = rows_.find(keys_[i]);
        if (found != rows_.end()) {
            if (options_.update) options_.update(found->second, i);
        } else {
            // A new row is only filed here; placeRows puts it into the layout, because its absence
            // there makes the order check fail.
            rows_.emplace(keys_[i], options_.make(i));
        }
    }
    placeRows();
    measure();
    fill();
}

void LazyColumn::placeRows() {
    // Only a changed order touches the layout; a row that stays in place is
    // left alone.
    bool inOrder = layout_->count() == static_cast<int>(built_) + 1;
    for (std::size_t i = 0; inOrder && i < built_; ++i)
        inOrder = layout_->itemAt(static_cast<int>(i))->widget() == rows_.at(keys_[i]);
    if (inOrder) return;
    for (std::size_t i = 0; i < built_; ++i) layout_->removeWidget(rows_.at(keys_[i]));
    for (std::size_t i = 0; i < built_; ++i) {
        QWidget* row = rows_.at(keys_[i]);
        layout_->insertWidget(static_cast<int>(i), row);
        row->show();
    }
}

void LazyColumn::measure() {
    estimatedHeight_ = options_.margins.top();
    for (std::size_t i = 0; i < built_; ++i) estimatedHeight_ += rowHeight(rows_.at(keys_[i]));
}

int LazyColumn::rowHeight(const QWidget* row) const {
    // The floor of 100 keeps wrapped text from being measured at a tiny or negative width before
    // the viewport has its real size.
    const int width = std::max(viewport()->width() - options_.margins.left() - options_.margins.right(), 100);
    return (row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height()) + options_.spacing;
}

void LazyColumn::fill() {
    // Inserting rows can move the scroll bar, whose signals call fill again; the flag makes such a
    // nested call return at once.
    if (filling_ || built_ >= keys_.size()) return;
    filling_ = true;
    const int visibleBottom = verticalScrollBar()->value() + viewport()->height();
    // With a viewport 400 high at scroll position 0, needed is 400 + 600 = 1000. Rows 40 high with
    // spacing 8 and a top margin of 12 then stop at 21 rows, an estimate of 1020.
    const int needed = visibleBottom + std::max(viewport()->height(), minimumLookahead);
    // An estimate kept as rows are added (measuring every row at each scroll
    // step would make scrolling through a long list quadratic), corrected by
    // where the last row really ends once the column has been laid out.
    if (built_ > 0 && content_->isVisible()) {
        const QWidget* last = rows_.at(keys_[built_ - 1]);
        // A row not yet laid out has no real position. The correction only lowers the estimate,
        // which errs towards building more rows.
        if (last->isVisible() && last->height() > 0)
            estimatedHeight_ = std::min(estimatedHeight_, last->geometry().bottom() + options_.spacing);
    }
    while (built_ < keys_.size() && estimatedHeight_ < needed) {
        QWidget* row = options_.make(built_);
        rows_.emplace(keys_[built_], row);
        layout_->insertWidget(static_cast<int>(built_), row);
        estimatedHeight_ += rowHeight(row);
        ++built_;
    }
    filling_ = false;
}

void LazyColumn::renameKey(const std::string& from, const std::string& to) {
    auto found = rows_.find(from);
    if (found == rows_.end() || rows_.contains(to)) return;
    QWidget* row = found->second;
    rows_.erase(found);
    rows_.emplace(to, row);
    // Both containers must change together, since rows are looked up by the keys in keys_. The
    // next setKeys then finds the widget under its new key and updates it.
    std::replace(keys_.begin(), keys_.end(), from, to);
}

void LazyColumn::ensureBuilt(std::size_t index) {
    if (index >= keys_.size()) return;
    while (built_ <= index) {
        QWidget* row = options_.make(built_);
        rows_.emplace(keys_[built_], row);
        layout_->insertWidget(static_cast<int>(built_), row);
        estimatedHeight_ += rowHeight(row);
        ++built_;
    }
    // Scrolling goes by the row's geometry, so the content is resized to include the new rows
    // first.
    content_->adjustSize();
    ensureWidgetVisible(rows_.at(keys_[index]));
}

void LazyColumn::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // A new width changes how text wraps, so the old heights no longer hold.
    measure();
    fill();
}

void LazyColumn::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    fill();
}

}  // namespace sayloom
