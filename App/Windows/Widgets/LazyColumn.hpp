#pragma once

#include <QAbstractScrollArea>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sayloom {

/// A vertical scrolling column of rows, each identified by a key, of which
/// only the rows near the visible area exist: those that intersect it or lie
/// within about a screen above or below it. The column places its rows
/// itself; no layout holds them. Scrolling builds the rows that come into
/// that band and deletes those that leave it, so opening a long list, or
/// jumping to its end (the scroll bar to its maximum, the End key), costs
/// about a screen of rows whatever the length of the list.
///
/// Heights: a row is measured when it is built (its height for the column's
/// width) and again whenever its size hint changes while it exists (a card
/// that expands, rows updated in place); the height stays recorded for its
/// key after the row is deleted, until the row is measured again or the
/// column's width changes. Rows never measured count with the average
/// measured height. When heights change, the rows on screen stay where they
/// are: the scroll value follows the first visible row, or stays at the top
/// or at the end when it was there.
///
/// A row holding the keyboard focus (or whose popup holds it) is never
/// deleted while its key stays listed, wherever it is scrolled to, so a
/// field keeps its text and cursor. `setKeys` keeps every existing row whose
/// key stays listed, updates it in place through `update` and deletes the
/// rows whose key is gone.
///
/// A hidden column builds no rows (its size is not yet the one it will be
/// shown at); they come when it is shown.
///
/// Main thread only. Rows are children of the viewport; `make` and `update`
/// run inside the calls of this class (setKeys, ensureBuilt, scrolling,
/// resizing) and must not change the keys.
class LazyColumn : public QAbstractScrollArea {
    Q_OBJECT

public:
    struct Options {
        int spacing = 8;
        QMargins margins = {18, 12, 18, 12};
        /// Builds the row for the key at this position.
        std::function<QWidget*(std::size_t index)> make;
        /// Brings an existing row up to date with the key at this position.
        std::function<void(QWidget* row, std::size_t index)> update;
    };

    explicit LazyColumn(Options options, QWidget* parent = nullptr);
    ~LazyColumn() override;

    /// The listed keys in order (unique). Costs one hash per key and the
    /// `update` of each existing row; rows for the new band follow at once.
    void setKeys(std::vector<std::string> keys);
    const std::vector<std::string>& keys() const { return keys_; }
    /// Brings every existing row up to date through `update`, the keys
    /// unchanged (what `setKeys` does with the same keys).
    void updateRows();
    /// The existing row of `key`; nothing when it is not built (or not listed).
    QWidget* rowFor(const std::string& key) const;
    /// How many rows exist now.
    std::size_t builtCount() const { return rows_.size(); }
    /// Files the row (and the measured height) of `from` under `to` (a rule
    /// that got a new id), in the same place; nothing when `from` is not
    /// listed or `to` already is.
    void renameKey(const std::string& from, const std::string& to);
    /// Scrolls as little as needed to show the row at `index` whole (as much
    /// of it as fits), building it and the rows around it.
    void ensureBuilt(std::size_t index);

    /// The height of the whole column as now known: measured rows, the
    /// estimate for the others, spacing and margins.
    int contentHeight() const;
    /// Where the row at `index` begins in the column (0 is the column's top).
    int rowTop(std::size_t index) const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    /// What stays in place on screen while heights change.
    struct Anchor {
        enum class Kind { top, end, row } kind = Kind::top;
        std::string key;
        int offset = 0;  // the row's top minus the scroll value
    };

    Anchor currentAnchor();
    void applyAnchor(const Anchor& anchor);
    /// Builds the rows of the band around the scroll value, keeping `anchor`
    /// in place, deletes the rows outside it and places the rest.
    void relayout(std::optional<Anchor> anchor = std::nullopt);
    /// Measures the existing rows again; true when a height changed.
    bool remeasureRows();
    void remeasureKeepingPlace();
    QWidget* buildRow(std::size_t index);
    int measure(QWidget* row) const;
    void record(std::size_t index, int height);
    void forgetMeasurements();
    int rowWidth() const;
    int estimate() const;
    int heightAt(std::size_t index) const;
    void computeTops() const;
    /// The first row whose bottom is below `y`.
    std::size_t rowAt(int y) const;
    void placeRow(QWidget* row, std::size_t index, int scroll);

    Options options_;
    std::vector<std::string> keys_;
    std::unordered_map<std::string, std::size_t> positions_;
    std::unordered_map<std::string, QWidget*> rows_;
    /// Measured heights by key, and the same aligned with `keys_` (-1: none).
    std::unordered_map<std::string, int> measuredByKey_;
    std::vector<int> measured_;
    long long measuredSum_ = 0;
    std::size_t measuredCount_ = 0;
    int measuredWidth_ = -1;
    /// Where each row begins, and the column's height at the end.
    mutable std::vector<int> tops_;
    mutable bool topsValid_ = false;
    bool laying_ = false;
};

}  // namespace sayloom
