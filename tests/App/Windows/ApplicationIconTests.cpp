#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QString>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Windows/Theme/ApplicationIcon.hpp"

// The application's icon as the desktop finds it: pictures in the icon
// theme's sizes, shipped under data/icons/hicolor, the same drawing as the
// mark the windows show, named by the desktop entry.

namespace sayloom {
namespace {

namespace fs = std::filesystem;

fs::path iconFile(const fs::path& themeFolder, int side) {
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    return themeFolder / size / "apps" / (std::string(ApplicationIcon::name) + ".png");
}

// The largest difference of one channel between two pictures of one size.
int largestDifference(const QImage& a, const QImage& b) {
    const QImage left = a.convertToFormat(QImage::Format_ARGB32);
    const QImage right = b.convertToFormat(QImage::Format_ARGB32);
    int largest = 0;
    for (int y = 0; y < left.height(); ++y) {
        for (int x = 0; x < left.width(); ++x) {
            const QRgb p = left.pixel(x, y), q = right.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        }
    }
    return largest;
}

TEST(ApplicationIconTest, EveryShippedSizeIsTheMarkOnItsPlate) {
    const fs::path shipped = fs::path(SAYLOOM_SOURCE_DIR) / "data" / "icons" / "hicolor";
    // Drawn again for people to look at, and to ship when the mark changes.
    const fs::path drawnFolder = fs::path(SAYLOOM_TEST_OUTPUT_DIR) / "application-icon" / "hicolor";
    for (int side : ApplicationIcon::sizes) {
        fs::create_directories(iconFile(drawnFolder, side).parent_path());
        ApplicationIcon::image(side).save(QString::fromStdString(iconFile(drawnFolder, side).string()));
    }
    for (int side : ApplicationIcon::sizes) {
        SCOPED_TRACE(side);
        const QImage drawn = ApplicationIcon::image(side);
        const QImage file(QString::fromStdString(iconFile(shipped, side).string()));
        ASSERT_FALSE(file.isNull()) << iconFile(shipped, side);
        ASSERT_EQ(file.size(), QSize(side, side));
        EXPECT_LE(largestDifference(file, drawn), 2);
        // A dark plate with a white glyph, its corners rounded off.
        EXPECT_EQ(qAlpha(file.pixel(0, 0)), 0);
        EXPECT_EQ(file.pixelColor(side / 2, side * 4 / 10).rgb(), QColor(Qt::white).rgb());
        EXPECT_LT(file.pixelColor(side / 2, side * 9 / 10).lightness(), 40);
    }
}

TEST(ApplicationIconTest, TheDesktopEntryNamesTheShippedIcon) {
    std::ifstream entry(fs::path(SAYLOOM_SOURCE_DIR) / "data" / "com.tollivar.Sayloom.desktop");
    std::stringstream text;
    text << entry.rdbuf();
    EXPECT_NE(text.str().find("\nIcon=" + std::string(ApplicationIcon::name) + "\n"), std::string::npos) << text.str();
    const QIcon icon = ApplicationIcon::icon();
    for (int side : ApplicationIcon::sizes) EXPECT_EQ(icon.pixmap(side).size(), QSize(side, side)) << side;
}

}  // namespace
}  // namespace sayloom
