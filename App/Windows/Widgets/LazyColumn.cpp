/*
 * Shows a long list while creating widgets only for rows near the visible area. Keys give the
 * order, measured heights are kept by key, and unmeasured rows count at the average height, from
 * which the row tops and the scroll range follow. Each change takes an anchor first, then alters
 * keys or heights, then calls relayout, which builds, drops and places rows so that the anchored
 * spot stays still. Heights and tops are caches: changing a height marks the tops stale, and
 * changing the row width discards the heights.
 */
#include "Windows/Widgets/LazyColumn.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QScrollBar>

#include <algorithm>

namespace sayloom {

namespace {

// Rows exist a screen above and below the visible area, and at least this
// far, for a view only a few rows high.
constexpr int minimumLookahead = 200;
// The height of a row before any row has been measured.
constexpr int firstEstimate = 40;
// Rows narrower than this are measured as this wide.
constexpr int narrowestRow = 100;

// The row, or a popup of the row, holds the keyboard focus.
bool holdsFocus(const QWidget* row) {
    // Walking up by parentWidget also crosses from a popup window to the row that is its parent.
    for (const QWidget* widget = QApplication::focusWidget(); widget; widget = widget->parentWidget())
        if (widget == row) return true;
    return false;
}

}  // namespace

LazyColumn::LazyColumn(Options options, QWidget* parent) : QAbstractScrollArea(parent), options_(std::move(options)) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The window's background shows through, as in any scroll area of the windows.
    viewport()->setBackgroundRole(QPalette::NoRole);
    viewport()->setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(20);
}

LazyColumn::~LazyColumn() = default;

// Null for a key that is not listed and also for a listed row that is not built at the moment.
QWidget* LazyColumn::rowFor(const std::string& key) const {
    auto found = rows_.find(key);
    return found == rows_.end() ? nullptr : found->second;
}

// MARK: Keys

void LazyColumn::setKeys(std::vector<std::string> keys) {
    // The same keys in the same order may still stand for changed content, so the built rows are
    // refreshed in place.
    if (keys == keys_) return updateRows();
    // Taken before the keys change, because the anchor is found through the old order and the old
    // tops.
    const Anchor anchor = currentAnchor();
    keys_ = std::move(keys);
    positions_.clear();
    positions_.reserve(keys_.size());
    // Keys should be distinct: rows, heights and positions are all looked up by key, and emplace
    // keeps only the first position of a repeated one.
    for (std::size_t i = 0; i < keys_.size(); ++i) positions_.emplace(keys_[i], i);
    // Heights stay recorded for the keys still listed.
    measured_.assign(keys_.size(), -1);
    measuredSum_ = 0;
    measuredCount_ = 0;
    // One pass drops the heights of vanished keys and rebuilds the per-index heights, their sum
    // and their count from those that stay.
    std::erase_if(measuredByKey_, [&](const auto& entry) {
        auto at = positions_.find(entry.first);
        if (at == positions_.end()) return true;
        measured_[at->second] = entry.second;
        measuredSum_ += entry.second;
        ++measuredCount_;
        return false;
    });
    topsValid_ = false;
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (positions_.contains(it->first)) {
            ++it;
            continue;
        }
        // Rows of vanished keys go before the update below, which looks up the position of each
        // remaining row and would throw for an unlisted key.
        delete it->second;
        it = rows_.erase(it);
    }
    if (options_.update)
        for (const auto& [key, row] : rows_) options_.update(row, positions_.at(key));
    remeasureRows();
    relayout(anchor);
}

void LazyColumn::updateRows() {
    const Anchor anchor = currentAnchor();
    if (options_.update)
        for (const auto& [key, row] : rows_) options_.update(row, positions_.at(key));
    remeasureRows();
    relayout(anchor);
}

// Gives a row a new key while keeping its widget, height and place, so nothing has to be laid out
// again. Does nothing if the old key is unknown or the new one is already listed. The index is
// copied out before the erase, which invalidates the iterator.
void LazyColumn::renameKey(const std::string& from, const std::string& to) {
    auto at = positions_.find(from);
    if (at == positions_.end() || positions_.contains(to)) return;
    const std::size_t index = at->second;
    positions_.erase(at);
    positions_.emplace(to, index);
    keys_[index] = to;
    if (auto row = rows_.extract(from)) {
        row.key() = to;
        rows_.insert(std::move(row));
    }
    if (auto height = measuredByKey_.extract(from)) {
        height.key() = to;
        measuredByKey_.insert(std::move(height));
    }
}

// Scrolls as little as needed to show the row with its margins and makes sure its widget exists.
// With a viewport of 400 at scroll 0, margins of 10 and a row 100 high at 900, the target is 1010
// - 400 = 610. The number of attempts is bounded, as a hidden column builds no row and would never
// meet the exit condition.
void LazyColumn::ensureBuilt(std::size_t index) {
    if (index >= keys_.size()) return;
    // Building the rows around it measures them, which can move it a little:
    // a second look scrolls by what is left.
    for (int attempt = 0; attempt < 4; ++attempt) {
        computeTops();
        const int value = verticalScrollBar()->value();
        const int height = viewport()->height();
        const int top = tops_[index] - options_.margins.top();
        const int bottom = tops_[index] + heightAt(index) + options_.margins.bottom();
        int target = value;
        // A row taller than the viewport is aligned by its top, so that its beginning is what
        // shows.
        if (top < value || bottom - top > height)
            target = top;
        else if (bottom > value + height)
            target = bottom - height;
        if (target == value && rows_.contains(keys_[index])) return;
        // The offset places the row where the target scroll would put it, 290 below the viewport's
        // top in the example, and relayout holds it there while its neighbours are measured.
        relayout(Anchor{.kind = Anchor::Kind::row, .key = keys_[index], .offset = tops_[index] - target});
    }
}

// MARK: Heights

int LazyColumn::rowWidth() const {
    return std::max(viewport()->width() - options_.margins.left() - options_.margins.right(), narrowestRow);
}

int LazyColumn::measure(QWidget* row) const {
    const int width = rowWidth();
    const int hint = row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height();
    // The upper bound is raised to at least the minimum height, since std::clamp requires its
    // bounds in order.
    return std::clamp(hint, row->minimumHeight(), std::max(row->minimumHeight(), row->maximumHeight()));
}

// The one place where a measured height enters the caches, keeping list, sum, count and key map in
// step. A slot of -1 means not measured: such a row adds to the count, while a measured one has
// its old height taken out of the sum first.
void LazyColumn::record(std::size_t index, int height) {
    // The first measurement fixes the width that all heights belong to; resizeEvent compares
    // against it.
    if (measuredCount_ == 0) measuredWidth_ = rowWidth();
    int& slot = measured_[index];
    if (slot == height) return;
    if (slot >= 0)
        measuredSum_ -= slot;
    else
        ++measuredCount_;
    slot = height;
    measuredSum_ += height;
    measuredByKey_[keys_[index]] = height;
    topsValid_ = false;
}

void LazyColumn::forgetMeasurements() {
    measuredByKey_.clear();
    measured_.assign(keys_.size(), -1);
    measuredSum_ = 0;
    measuredCount_ = 0;
    measuredWidth_ = rowWidth();
    topsValid_ = false;
}

// Measures only the rows that are built, and returns whether any height differed, so that callers
// can skip the layout.
bool LazyColumn::remeasureRows() {
    bool changed = false;
    for (const auto& [key, row] : rows_) {
        const std::size_t index = positions_.at(key);
        const int height = measure(row);
        if (height == measured_[index]) continue;
        record(index, height);
        changed = true;
    }
    return changed;
}

void LazyColumn::remeasureKeepingPlace() {
    // The anchor comes first: once a height is recorded the tops are stale and would no longer
    // describe what is on screen.
    const Anchor anchor = currentAnchor();
    if (remeasureRows()) relayout(anchor);
}

// The average of the known heights: 60, 80 and 100 give 80. It shifts as rows are measured, so the
// tops of unmeasured rows move too.
int LazyColumn::estimate() const {
    return measuredCount_ == 0 ? firstEstimate
                               : static_cast<int>(measuredSum_ / static_cast<long long>(measuredCount_));
}

int LazyColumn::heightAt(std::size_t index) const { return measured_[index] >= 0 ? measured_[index] : estimate(); }

// Fills one entry more than there are rows, the last being where a further row would start. With a
// top margin of 10, spacing 5 and heights 40 and 60, the tops are 10, 55 and 120.
void LazyColumn::computeTops() const {
    if (topsValid_) return;
    tops_.resize(keys_.size() + 1);
    const int guess = estimate();
    int top = options_.margins.top();
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        tops_[i] = top;
        top += (measured_[i] >= 0 ? measured_[i] : guess) + options_.spacing;
    }
    tops_[keys_.size()] = top;
    topsValid_ = true;
}

int LazyColumn::contentHeight() const {
    if (keys_.empty()) return 0;
    computeTops();
    // The last entry includes spacing after the final row, which is taken off again: 120 - 5 plus
    // a bottom margin of 10 makes 125.
    return tops_.back() - options_.spacing + options_.margins.bottom();
}

int LazyColumn::rowTop(std::size_t index) const {
    computeTops();
    return tops_.at(index);
}

// The row at a content position, or the number of rows when it lies past the last one. With tops
// 10, 55 and 120 and spacing 5, y = 49 is still row 0, while y = 50, in the gap, already counts as
// row 1. Positions above the first row give 0.
std::size_t LazyColumn::rowAt(int y) const {
    computeTops();
    // A row ends where the spacing before the next one begins.
    auto after = std::upper_bound(tops_.begin() + 1, tops_.end(), y + options_.spacing);
    return static_cast<std::size_t>(after - tops_.begin()) - 1;
}

// MARK: Placing rows

LazyColumn::Anchor LazyColumn::currentAnchor() {
    const int value = verticalScrollBar()->value();
    if (keys_.empty() || value <= 0) return {.kind = Anchor::Kind::top, .key = {}, .offset = 0};
    if (value >= verticalScrollBar()->maximum()) return {.kind = Anchor::Kind::end, .key = {}, .offset = 0};
    const std::size_t index = rowAt(value);
    if (index >= keys_.size()) return {.kind = Anchor::Kind::end, .key = {}, .offset = 0};
    // The offset is negative for a row partly scrolled out: top 300 at scroll 320 gives -20. If
    // rows above grow by 50, applying it gives 350 + 20 = 370 and the picture does not move.
    return {.kind = Anchor::Kind::row, .key = keys_[index], .offset = tops_[index] - value};
}

void LazyColumn::applyAnchor(const Anchor& anchor) {
    auto* bar = verticalScrollBar();
    const int height = viewport()->height();
    const int maximum = std::max(0, contentHeight() - height);
    bar->setPageStep(height);
    // The range is set before the value, which the scroll bar would otherwise clamp to the old
    // range.
    bar->setRange(0, maximum);
    int value = bar->value();
    switch (anchor.kind) {
        case Anchor::Kind::top: value = 0; break;
        case Anchor::Kind::end: value = maximum; break;
        case Anchor::Kind::row:
            // If the anchored key is no longer listed, the current scroll value stays, limited to
            // the new range.
            if (auto at = positions_.find(anchor.key); at != positions_.end()) {
                computeTops();
                value = tops_[at->second] - anchor.offset;
            }
            break;
    }
    bar->setValue(std::clamp(value, 0, maximum));
}

void LazyColumn::relayout(std::optional<Anchor> given) {
    // Moving the scroll bar and building rows can call back into this function; the flag makes
    // those inner calls return at once.
    if (laying_) return;
    laying_ = true;
    const Anchor anchor = given ? std::move(*given) : currentAnchor();
    auto* bar = verticalScrollBar();
    applyAnchor(anchor);
    std::size_t first = 0;
    std::size_t last = keys_.size();
    // Each row built is measured and can move the band: build one, look
    // again, until every row of the band exists. A hidden column builds
    // nothing: its size is not yet the one it will be shown at.
    for (std::size_t built = 0; isVisible(); ++built) {
        // Applied again on each pass, since the row just measured may have changed the tops and
        // the content height.
        applyAnchor(anchor);
        const int value = bar->value();
        const int height = viewport()->height();
        // A viewport 600 high looks 600 ahead on both sides, one 150 high looks 200 ahead.
        const int ahead = std::max(height, minimumLookahead);
        computeTops();
        first = rowAt(value - ahead);
        // Finds the first row starting at or below the band's lower edge. The search stops before
        // the extra last entry, so the result is at most the number of rows.
        last = static_cast<std::size_t>(
            std::lower_bound(tops_.begin() + static_cast<long>(first), tops_.end() - 1, value + height + ahead) -
            tops_.begin());
        std::size_t missing = first;
        while (missing < last && rows_.contains(keys_[missing])) ++missing;
        // Ends once the band is complete; the second test bounds the passes should the band keep
        // moving.
        if (missing == last || built > keys_.size()) break;
        QWidget* row = options_.make(missing);
        // The viewport becomes the parent and so owns the row; the column deletes it earlier once
        // it leaves the band or its key goes.
        row->setParent(viewport());
        // Polishing applies the style's fonts and padding now, so the measurement below counts
        // them.
        row->ensurePolished();
        rows_.emplace(keys_[missing], row);
        record(missing, measure(row));
    }
    for (auto it = rows_.begin(); it != rows_.end();) {
        const std::size_t index = positions_.at(it->first);
        // A focused row survives outside the band, as deleting it would drop the focus and
        // whatever is being typed. In a hidden column the band is still the whole list, so no row
        // is dropped.
        if ((index >= first && index < last) || holdsFocus(it->second)) {
            ++it;
            continue;
        }
        delete it->second;
        it = rows_.erase(it);
    }
    const int value = bar->value();
    // Placing waits until all heights are known, so each row is positioned once against the final
    // scroll value.
    for (const auto& [key, row] : rows_) placeRow(row, positions_.at(key), value);
    laying_ = false;
}

void LazyColumn::placeRow(QWidget* row, std::size_t index, int scroll) {
    computeTops();
    row->setGeometry(options_.margins.left(), tops_[index] - scroll, rowWidth(), heightAt(index));
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    if (row->isHidden()) row->show();
}

// MARK: Events

void LazyColumn::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // Read before the heights are forgotten, while the tops still match what was on screen.
    const Anchor anchor = currentAnchor();
    if (measuredCount_ > 0 && rowWidth() != measuredWidth_) {
        // Heights measured at another width no longer hold.
        forgetMeasurements();
        remeasureRows();
    }
    relayout(anchor);
}

void LazyColumn::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    // Rows built while hidden may have been measured before the window's
    // style reached them.
    const Anchor anchor = currentAnchor();
    remeasureRows();
    relayout(anchor);
}

// Rows are not shifted by the scroll distance; a new layout places them from the scroll value and
// builds those coming near.
void LazyColumn::scrollContentsBy(int, int) { relayout(); }

bool LazyColumn::viewportEvent(QEvent* event) {
    // A row's size hint changed (a card expanding, a row updated in place).
    if (event->type() == QEvent::LayoutRequest && !laying_) remeasureKeepingPlace();
    return QAbstractScrollArea::viewportEvent(event);
}

void LazyColumn::keyPressEvent(QKeyEvent* event) {
    // Home and End work with or without Ctrl and from the keypad; with Shift, Alt or Meta held
    // they go to the base class.
    const bool plain = (event->modifiers() & ~(Qt::ControlModifier | Qt::KeypadModifier)) == Qt::NoModifier;
    if (plain && event->key() == Qt::Key_End) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
        return;
    }
    if (plain && event->key() == Qt::Key_Home) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

bool LazyColumn::focusNextPrevChild(bool next) {
    // The base class moves the focus first. It can reach a row just out of sight because rows are
    // built ahead of the visible area.
    const bool moved = QAbstractScrollArea::focusNextPrevChild(next);
    // The focus moved into a row near the visible area: bring it into view.
    if (!moved) return false;
    std::optional<std::size_t> focused;
    for (const auto& [key, row] : rows_)
        if (holdsFocus(row)) focused = positions_.at(key);
    // Called after the loop because it can build and delete rows, which would invalidate the
    // iteration.
    if (focused) ensureBuilt(*focused);
    return true;
}

}  // namespace sayloom
