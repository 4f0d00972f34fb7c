// The theme's text sizes, status text colours and shipped symbols as drawn:
// sizes in the platform's order, status text that reads on every light
// surface, and symbols whose pictures have the shapes their names promise.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QIcon>
#include <QImage>

#include <cmath>
#include <string>
#include <vector>

#include "ScreenPixels.hpp"
#include "Windows/Theme/AppearanceSource.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Theme/SymbolIcons.hpp"
#include "Windows/Theme/ThemeFonts.hpp"
#include "Windows/Widgets/SettingsWidgets.hpp"

namespace sayloom {
namespace {

int lookPixelSize(TextStyle style) { return themeFont(style).pixelSize(); }

// Smallest to largest, as the platform orders its text styles; a pair the
// platform draws at one size may share it.
TEST(ThemeLook, TextStylesKeepThePlatformsOrder) {
    struct Step {
        TextStyle smaller;
        TextStyle larger;
        bool mayBeEqual;
        const char* what;
    };
    const Step steps[] = {
        {TextStyle::caption2, TextStyle::caption, false, "caption2 < caption"},
        {TextStyle::caption, TextStyle::footnote, true, "caption <= footnote"},
        {TextStyle::footnote, TextStyle::subheadline, false, "footnote < subheadline"},
        {TextStyle::subheadline, TextStyle::callout, false, "subheadline < callout"},
        {TextStyle::callout, TextStyle::body, false, "callout < body"},
        {TextStyle::body, TextStyle::headline, true, "body <= headline"},
        {TextStyle::headline, TextStyle::title3, false, "headline < title3"},
        {TextStyle::title3, TextStyle::title2, false, "title3 < title2"},
        {TextStyle::title2, TextStyle::title, false, "title2 < title"},
        {TextStyle::title, TextStyle::largeTitle, false, "title < largeTitle"},
    };
    for (const auto& step : steps) {
        const int smaller = lookPixelSize(step.smaller);
        const int larger = lookPixelSize(step.larger);
        if (step.mayBeEqual) {
            EXPECT_LE(smaller, larger) << step.what;
        } else {
            EXPECT_LT(smaller, larger) << step.what;
        }
    }
    // The sizes the layouts were drawn with.
    EXPECT_EQ(lookPixelSize(TextStyle::body), 13);
    EXPECT_EQ(lookPixelSize(TextStyle::headline), 13);
    EXPECT_GT(themeFont(TextStyle::headline).weight(), themeFont(TextStyle::body).weight());
}

// Each status colour, as text on the light surfaces, reads at 4.5:1 and
// keeps its hue; in the dark appearance it is the colour itself.
TEST(ThemeLook, StatusTextReadsOnEveryLightSurface) {
    const QColor statuses[] = {
        SLTheme::signalReady().current(), SLTheme::signalWarning().current(),
        SLTheme::signalLive().current(),  QColor(0xFF, 0x3B, 0x30),  // failed
        QColor(0xFF, 0x95, 0x00),                                    // queued, offline
        QColor(0x00, 0x7A, 0xFF),                                    // processing
    };
    const ThemeColor* surfaces[] = {&SLTheme::bgVoid(), &SLTheme::bgStealth(), &SLTheme::bgMetal(),
                                    &SLTheme::bgMetalHover()};
    for (const QColor& status : statuses) {
        SCOPED_TRACE(status.name().toStdString());
        const ThemeColor text = SLTheme::statusText(status);
        EXPECT_EQ(text.resolved(Appearance::dark).rgb(), status.rgb());
        const QColor shade = text.resolved(Appearance::light);
        for (const ThemeColor* surface : surfaces) {
            EXPECT_GE(screenContrast(shade, surface->resolved(Appearance::light)), 4.5) << shade.name().toStdString();
        }
        // A shade, not black: the hue stays and no more darkening than needed.
        EXPECT_NEAR(shade.hslHueF(), status.hslHueF(), 0.01);
        EXPECT_LT(screenContrast(shade, SLTheme::bgMetal().resolved(Appearance::light)), 5.6);
    }
}

// A settings box the user cannot change says so: its title is drawn dimmed,
// well below the contrast of an enabled box's title, in both appearances.
TEST(ThemeLook, ADisabledSettingsBoxDrawsItsTitleDimmed) {
    const auto titleContrast = [](bool enabled) {
        QCheckBox box(QStringLiteral("Never type into password fields"));
        box.setEnabled(enabled);
        box.setStyleSheet(settingsCheckBoxStyle());
        const QImage image = box.grab().toImage();
        const QRect title = image.rect().adjusted(qRound(24 * image.devicePixelRatio()), 0, 0, 0);
        const QColor background = screenBackground(image, title);
        return screenContrast(screenFurthestFrom(image, title, background), background);
    };
    const QPalette before = QApplication::palette();
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        SLTheme::setAppearance(appearance);
        QApplication::setPalette(AppearanceSource::themePalette(appearance));
        const double fixed = titleContrast(false);
        const double live = titleContrast(true);
        EXPECT_LT(fixed, 0.7 * live) << "disabled " << fixed << ", enabled " << live;
    }
    QApplication::setPalette(before);
    SLTheme::setAppearance(Appearance::light);
}

// One symbol at 64 × 64 in black: only its coverage counts.
QImage lookSymbol(const char* name) {
    return symbolIcon(name, QColor(Qt::black))
        .pixmap(QSize(64, 64), 1.0)
        .toImage()
        .convertToFormat(QImage::Format_ARGB32);
}

bool lookCovered(const QImage& image, int x, int y) { return qAlpha(image.pixel(x, y)) >= 128; }

// The runs of covered pixels along a row (`alongRow`) or a column.
int lookRuns(const QImage& image, int at, bool alongRow) {
    int runs = 0;
    bool inside = false;
    const int length = alongRow ? image.width() : image.height();
    for (int i = 0; i < length; ++i) {
        const bool covered = alongRow ? lookCovered(image, i, at) : lookCovered(image, at, i);
        runs += covered && !inside;
        inside = covered;
    }
    return runs;
}

// The share of the picture's square that is covered.
double lookInk(const QImage& image) {
    int covered = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) covered += lookCovered(image, x, y);
    return static_cast<double>(covered) / (image.width() * image.height());
}

// The separate pieces of the picture (4-connected), ignoring specks.
int lookPieces(const QImage& image) {
    std::vector<int> seen(static_cast<std::size_t>(image.width() * image.height()), 0);
    int pieces = 0;
    for (int start = 0; start < static_cast<int>(seen.size()); ++start) {
        if (seen[start] || !lookCovered(image, start % image.width(), start / image.width())) continue;
        std::vector<int> stack{start};
        seen[start] = 1;
        int size = 0;
        while (!stack.empty()) {
            const int at = stack.back();
            stack.pop_back();
            ++size;
            const int x = at % image.width();
            const int y = at / image.width();
            const int next[4][2] = {{x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}};
            for (const auto& [nx, ny] : next) {
                if (nx < 0 || ny < 0 || nx >= image.width() || ny >= image.height()) continue;
                const int index = ny * image.width() + nx;
                if (seen[index] || !lookCovered(image, nx, ny)) continue;
                seen[index] = 1;
                stack.push_back(index);
            }
        }
        pieces += size >= 20;
    }
    return pieces;
}

// The symbols the windows name load from the application's own resources.
TEST(ThemeLook, NamedSymbolsComeFromTheApplication) {
    for (const char* name : {"wifi.slash", "checkmark.circle.fill", "xmark.circle.fill", "gearshape.2", "waveform",
                             "slider.horizontal.3"}) {
        EXPECT_FALSE(symbolIcon(name, QColor(Qt::black)).isNull()) << name;
        EXPECT_TRUE(QFile::exists(QStringLiteral(":/symbols/%1.svg").arg(QLatin1String(name)))) << name;
        EXPECT_GT(lookInk(lookSymbol(name)), 0.05) << name;
    }
}

// A "circle.fill" symbol is a disc with its mark cut out of it.
TEST(ThemeLook, CircledSymbolsAreDiscsWithTheirMarkCutOut) {
    for (const char* name : {"checkmark.circle.fill", "xmark.circle.fill"}) {
        SCOPED_TRACE(name);
        const QImage image = lookSymbol(name);
        const QPointF centre(image.width() / 2.0, image.height() / 2.0);
        int rim = 0;
        for (int step = 0; step < 24; ++step) {
            const double angle = step * 2 * M_PI / 24;
            const double radius = 0.86 * image.width() / 2;
            rim += lookCovered(image, static_cast<int>(centre.x() + radius * std::cos(angle)),
                               static_cast<int>(centre.y() + radius * std::sin(angle)));
        }
        EXPECT_EQ(rim, 24) << "the disc's rim is not drawn";
        int cutOut = 0;
        for (int y = image.height() / 4; y < image.height() * 3 / 4; ++y)
            for (int x = image.width() / 4; x < image.width() * 3 / 4; ++x) cutOut += !lookCovered(image, x, y);
        EXPECT_GT(cutOut, 60) << "the mark is not cut out of the disc";
        EXPECT_LT(cutOut, 32 * 32 / 2) << "the disc is not filled";
    }
}

// The tabs' symbols: two gears, a waveform of bars, three slider tracks,
// all outlined like the terminal beside them.
TEST(ThemeLook, TabSymbolsHaveTheirShapesAndAreOutlined) {
    EXPECT_GE(lookPieces(lookSymbol("gearshape.2")), 2) << "gearshape.2 is not two gears";
    EXPECT_GE(lookRuns(lookSymbol("waveform"), 32, true), 5) << "waveform is not a row of bars";
    EXPECT_EQ(lookRuns(lookSymbol("slider.horizontal.3"), 6, false), 3) << "slider.horizontal.3 has not three tracks";
    for (const char* name : {"slider.horizontal.3", "waveform", "terminal", "gearshape.2"}) {
        EXPECT_LT(lookInk(lookSymbol(name)), 0.36) << name << " is filled";
    }
}

}  // namespace
}  // namespace sayloom
