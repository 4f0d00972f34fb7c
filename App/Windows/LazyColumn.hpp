#pragma once

#include <QScrollArea>

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

class QVBoxLayout;

namespace sayloom {

/// A vertical scrolling column of rows, each identified by a key, that builds
/// only the rows from the top down to a screen beyond the visible area and
/// builds more as the user scrolls down. A row, once built, is kept while its
/// key stays listed: `setKeys` updates it in place (through `update`), moves
/// it to its new place and deletes only the rows whose key is gone, so a
/// field inside a row keeps its focus, text and cursor across updates.
///
/// Main thread only.
class LazyColumn : public QScrollArea {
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

    /// The listed keys in order (unique); rows follow at once.
    void setKeys(std::vector<std::string> keys);
    const std::vector<std::string>& keys() const { return keys_; }
    /// The built row of `key`; nothing when it is not built (or not listed).
    QWidget* rowFor(const std::string& key) const;
    /// How many rows exist now.
    std::size_t builtCount() const { return built_; }
    /// Files the row of `from` under `to` (a rule that got a new id), in the
    /// same place; nothing when `from` has no row or `to` already has one.
    void renameKey(const std::string& from, const std::string& to);
    /// Builds rows until the one at `index` exists and scrolls to it.
    void ensureBuilt(std::size_t index);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void fill();
    void placeRows();
    /// Measures the built rows again.
    void measure();
    int rowHeight(const QWidget* row) const;

    Options options_;
    QWidget* content_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
    std::vector<std::string> keys_;
    std::unordered_map<std::string, QWidget*> rows_;
    std::size_t built_ = 0;
    bool filling_ = false;
    int estimatedHeight_ = 0;
};

}  // namespace sayloom
