// The lazy column on its own, with a thousand rows of varied heights: which
// rows exist after a jump, that rows on screen stay put while unknown
// heights are measured, and that keyed rows (a focused one above all)
// survive scrolling, new keys and renames.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Windows/Widgets/LazyColumn.hpp"

namespace sayloom {
namespace {

constexpr int lazyColumnWidth = 420;
constexpr int lazyColumnHeight = 300;
constexpr QMargins lazyColumnMargins = {18, 12, 18, 12};

std::vector<std::string> lazyColumnKeys(std::size_t count) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < count; ++i) keys.push_back("k" + std::to_string(i));
    return keys;
}

// Row heights between 20 and 80 points, no two neighbours alike.
int lazyColumnRowHeight(const std::string& key) { return 20 + static_cast<int>(std::stoul(key.substr(1)) * 37 % 61); }

// A row of the key's height, holding a field to type in.
QWidget* lazyColumnRow(const std::string& key) {
    auto* row = new QFrame;
    row->setObjectName(QString::fromStdString(key));
    row->setFixedHeight(lazyColumnRowHeight(key));
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new QLineEdit);
    return row;
}

class LazyColumnTest : public ::testing::Test {
protected:
    void SetUp() override {
        column = std::make_unique<LazyColumn>(
            LazyColumn::Options{.spacing = 8,
                                .margins = lazyColumnMargins,
                                .make = [this](std::size_t index) { return lazyColumnRow(column->keys()[index]); },
                                .update = [this](QWidget*, std::size_t) { ++updates; }});
        column->resize(lazyColumnWidth, lazyColumnHeight);
        column->setKeys(lazyColumnKeys(1000));
        column->show();
        column->activateWindow();
        QApplication::setActiveWindow(column.get());
        // Activation gives the first row's field the focus, which would keep
        // that row; the tests that need a focused row choose it.
        column->setFocus();
        QApplication::processEvents();
    }

    QScrollBar* bar() const { return column->verticalScrollBar(); }
    QWidget* viewport() const { return column->viewport(); }
    QWidget* row(std::size_t index) const { return column->rowFor(column->keys()[index]); }

    /// Every existing row lies within a screen above or below the visible
    /// area, at the place and height the column gives it.
    void expectOnlyRowsNearTheVisibleArea() const {
        const int ahead = std::max(viewport()->height(), 200);
        const QRect band(0, -ahead, viewport()->width(), viewport()->height() + 2 * ahead);
        std::size_t seen = 0;
        for (std::size_t i = 0; i < column->keys().size(); ++i) {
            QWidget* r = row(i);
            if (!r) continue;
            ++seen;
            EXPECT_TRUE(r->geometry().intersects(band)) << column->keys()[i] << " at " << r->y();
            EXPECT_EQ(r->height(), lazyColumnRowHeight(column->keys()[i]));
            EXPECT_EQ(r->y(), column->rowTop(i) - bar()->value()) << column->keys()[i];
        }
        EXPECT_EQ(seen, column->builtCount());
        EXPECT_LT(column->builtCount(), 80u);
    }

    std::unique_ptr<LazyColumn> column;
    int updates = 0;
};

TEST_F(LazyColumnTest, AJumpToTheEndBuildsOnlyTheLastScreensAndShowsTheLastRowAtTheBottom) {
    struct JumpCase {
        const char* how;
        std::function<void(LazyColumn&)> jump;
    };
    const std::vector<JumpCase> cases = {
        {"scroll bar to its maximum",
         [](LazyColumn& c) { c.verticalScrollBar()->setValue(c.verticalScrollBar()->maximum()); }},
        {"End key",
         [](LazyColumn& c) {
             QKeyEvent end(QEvent::KeyPress, Qt::Key_End, Qt::NoModifier);
             QApplication::sendEvent(&c, &end);
         }},
    };
    for (const auto& c : cases) {
        bar()->setValue(0);
        QApplication::processEvents();
        ASSERT_NE(row(0), nullptr) << c.how;
        EXPECT_EQ(row(0)->y(), lazyColumnMargins.top());
        expectOnlyRowsNearTheVisibleArea();

        c.jump(*column);
        QApplication::processEvents();
        QWidget* last = row(999);
        ASSERT_NE(last, nullptr) << c.how;
        EXPECT_EQ(bar()->value(), bar()->maximum()) << c.how;
        EXPECT_EQ(last->geometry().bottom() + 1, viewport()->height() - lazyColumnMargins.bottom()) << c.how;
        EXPECT_EQ(row(0), nullptr) << c.how;
        expectOnlyRowsNearTheVisibleArea();
    }
}

TEST_F(LazyColumnTest, ScrollingUpFromTheEndKeepsTheRowsOnScreenWhereTheScrollPutsThem) {
    bar()->setValue(bar()->maximum());
    QApplication::processEvents();
    // Rows above the end have never been measured: each step up measures
    // some, and the rows on screen must still move by exactly the step.
    constexpr int step = 250;
    int steps = 0;
    while (bar()->value() > 0 && steps < 1000) {
        std::size_t top = 0;
        while (!row(top) || row(top)->geometry().bottom() < 0) ++top;
        const QPointer<QWidget> watched = row(top);
        const int before = watched->y();
        const int from = bar()->value();
        bar()->setValue(from - step);
        QApplication::processEvents();
        ASSERT_FALSE(watched.isNull()) << "step " << steps;
        EXPECT_EQ(watched->y(), before + std::min(step, from)) << "step " << steps << " from " << from;
        ++steps;
    }
    EXPECT_EQ(bar()->value(), 0);
    ASSERT_NE(row(0), nullptr);
    EXPECT_EQ(row(0)->y(), lazyColumnMargins.top());
    expectOnlyRowsNearTheVisibleArea();
    // Every row has been measured on the way: the column is as tall as its rows.
    int total = lazyColumnMargins.top() + lazyColumnMargins.bottom() - 8;
    for (const auto& key : column->keys()) total += lazyColumnRowHeight(key) + 8;
    EXPECT_EQ(column->contentHeight(), total);
}

TEST_F(LazyColumnTest, AFocusedRowSurvivesScrollingAwayAndNewKeysUntilItsKeyGoes) {
    QPointer<QWidget> focused = row(2);
    ASSERT_FALSE(focused.isNull());
    auto* field = focused->findChild<QLineEdit*>();
    field->setFocus();
    field->setText("typing here");
    field->setCursorPosition(3);
    ASSERT_EQ(QApplication::focusWidget(), field);

    bar()->setValue(bar()->maximum());
    QApplication::processEvents();
    EXPECT_EQ(row(2), focused.data());
    EXPECT_EQ(row(3), nullptr);
    EXPECT_LT(column->builtCount(), 80u);

    // New keys: one on top, one removed from the middle; the row follows its key.
    auto keys = column->keys();
    keys.insert(keys.begin(), "new");
    keys.erase(keys.begin() + 500);
    column->setKeys(keys);
    QApplication::processEvents();
    EXPECT_EQ(column->rowFor("k2"), focused.data());
    EXPECT_EQ(field->text().toStdString(), "typing here");
    EXPECT_EQ(field->cursorPosition(), 3);
    EXPECT_EQ(QApplication::focusWidget(), field);

    std::erase(keys, "k2");
    column->setKeys(keys);
    EXPECT_TRUE(focused.isNull());
}

TEST_F(LazyColumnTest, NewKeysUpdateOnlyExistingRowsDeleteTheUnlistedAndARenameKeepsTheRow) {
    const std::size_t built = column->builtCount();
    const QPointer<QWidget> removed = row(5);
    QWidget* kept = row(6);
    ASSERT_FALSE(removed.isNull());
    auto keys = column->keys();
    keys.erase(keys.begin() + 5);
    updates = 0;
    column->setKeys(keys);
    EXPECT_TRUE(removed.isNull());
    EXPECT_EQ(updates, static_cast<int>(built) - 1);
    EXPECT_EQ(row(5), kept);
    EXPECT_EQ(kept->y(), column->rowTop(5));

    column->renameKey("k6", "k6-renamed");
    EXPECT_EQ(column->rowFor("k6-renamed"), kept);
    EXPECT_EQ(column->rowFor("k6"), nullptr);
    EXPECT_EQ(column->keys()[5], "k6-renamed");
    // Renaming onto a listed key, or from an unlisted one, changes nothing.
    column->renameKey("k7", "k8");
    column->renameKey("gone", "k9");
    EXPECT_NE(column->rowFor("k7"), nullptr);
    EXPECT_EQ(column->keys()[6], "k7");
}

TEST_F(LazyColumnTest, EnsureBuiltScrollsToAFarRowAndBuildsIt) {
    for (std::size_t index : {700u, 999u, 3u}) {
        column->ensureBuilt(index);
        QWidget* r = row(index);
        ASSERT_NE(r, nullptr) << index;
        EXPECT_GE(r->y(), 0) << index;
        EXPECT_LE(r->geometry().bottom() + 1, viewport()->height()) << index;
        expectOnlyRowsNearTheVisibleArea();
    }
}

TEST_F(LazyColumnTest, ARowThatChangesHeightMovesTheRowsBelowAndLeavesTheScreenInPlaceWhenAbove) {
    // On screen: the rows below move with it.
    QWidget* changing = row(1);
    QWidget* below = row(2);
    const int belowBefore = below->y();
    changing->setFixedHeight(changing->height() + 50);
    QApplication::processEvents();
    EXPECT_EQ(changing->height(), lazyColumnRowHeight("k1") + 50);
    EXPECT_EQ(below->y(), belowBefore + 50);

    // Above the visible top: what is on screen stays where it is.
    bar()->setValue(2000);
    QApplication::processEvents();
    std::size_t above = 0;
    while (!row(above)) ++above;
    ASSERT_LT(row(above)->geometry().bottom(), 0);
    std::size_t visible = above;
    while (!row(visible) || row(visible)->geometry().bottom() < 0) ++visible;
    const int visibleBefore = row(visible)->y();
    const int aboveHeight = row(above)->height();
    row(above)->setFixedHeight(aboveHeight + 30);
    QApplication::processEvents();
    EXPECT_EQ(row(above)->height(), aboveHeight + 30);
    EXPECT_EQ(row(visible)->y(), visibleBefore);
}

TEST(LazyColumnWidth, ANarrowerColumnMeasuresItsWrappedRowsAgain) {
    const std::string text = "a line of words that wraps into more lines as the column gets narrower and narrower";
    std::unique_ptr<LazyColumn> column;
    column = std::make_unique<LazyColumn>(LazyColumn::Options{.make =
                                                                  [&](std::size_t) {
                                                                      auto* label =
                                                                          new QLabel(QString::fromStdString(text));
                                                                      label->setWordWrap(true);
                                                                      return label;
                                                                  },
                                                              .update = {}});
    column->resize(500, 300);
    column->setKeys(lazyColumnKeys(50));
    column->show();
    QApplication::processEvents();
    QWidget* first = column->rowFor("k0");
    ASSERT_NE(first, nullptr);
    const int wide = first->height();
    column->resize(200, 300);
    QApplication::processEvents();
    ASSERT_EQ(column->rowFor("k0"), first);
    EXPECT_GT(first->height(), wide);
    EXPECT_EQ(first->height(), first->heightForWidth(first->width()));
    QWidget* second = column->rowFor("k1");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->y(), first->geometry().bottom() + 1 + 8);
}

}  // namespace
}  // namespace sayloom
