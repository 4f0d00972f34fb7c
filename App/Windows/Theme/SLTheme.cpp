#include "Windows/Theme/SLTheme.hpp"

#include <QObject>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace sayloom {
namespace {

// Opaque sRGB from "#RRGGBB".
constexpr QRgb opaque(unsigned hex) { return 0xFF000000u | hex; }
// A colour with an alpha given as a fraction, rounded as a byte.
constexpr QRgb withAlpha(unsigned hex, double alpha) {
    return (static_cast<unsigned>(alpha * 255.0 + 0.5) << 24) | hex;
}
constexpr unsigned white = 0xFFFFFF;
constexpr unsigned ink = 0x090A0E;

Appearance appearanceInEffect = Appearance::light;

struct AppearanceFollower {
    QPointer<QObject> context;
    std::function<void()> restyle;
};

std::vector<AppearanceFollower>& appearanceFollowers() {
    static std::vector<AppearanceFollower> followers;
    return followers;
}

void dropGoneFollowers() {
    auto& followers = appearanceFollowers();
    followers.erase(std::remove_if(followers.begin(), followers.end(),
                                   [](const AppearanceFollower& follower) { return follower.context.isNull(); }),
                    followers.end());
}

// WCAG's relative luminance and contrast ratio of opaque colours.
double themeLuminance(const QColor& color) {
    const auto linear = [](float channel) {
        const double value = channel;
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) + 0.0722 * linear(color.blueF());
}

double themeContrast(const QColor& a, const QColor& b) {
    const double la = themeLuminance(a);
    const double lb = themeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

QColor ThemeColor::current() const { return resolved(SLTheme::appearance()); }

#define SAYLOOM_THEME_COLOR(name, dark, light)      \
    const ThemeColor& SLTheme::name() {             \
        static const ThemeColor color(dark, light); \
        return color;                               \
    }

SAYLOOM_THEME_COLOR(bgVoid, opaque(0x050507), opaque(0xF8F8FA))
SAYLOOM_THEME_COLOR(bgStealth, opaque(0x0A0B0F), opaque(0xF0F1F5))
SAYLOOM_THEME_COLOR(bgMetal, opaque(0x12141B), opaque(0xFFFFFF))
SAYLOOM_THEME_COLOR(bgMetalHover, opaque(0x191C26), opaque(0xF4F5F8))
SAYLOOM_THEME_COLOR(borderHairline, withAlpha(white, 0.09), withAlpha(ink, 0.09))
SAYLOOM_THEME_COLOR(borderHorizon, withAlpha(white, 0.28), withAlpha(ink, 0.22))
SAYLOOM_THEME_COLOR(fgPrimary, opaque(0xF8FAFC), opaque(ink))
SAYLOOM_THEME_COLOR(fgSecondary, opaque(0x9CA3B2), opaque(0x4B5262))
SAYLOOM_THEME_COLOR(fgMuted, opaque(0x666D7E), opaque(0x6B7280))
SAYLOOM_THEME_COLOR(actionBg, opaque(white), opaque(ink))
SAYLOOM_THEME_COLOR(actionFg, opaque(0x050507), opaque(white))
SAYLOOM_THEME_COLOR(signalLive, opaque(0xEF4444), opaque(0xEF4444))
SAYLOOM_THEME_COLOR(signalReady, opaque(0x22C55E), opaque(0x22C55E))
SAYLOOM_THEME_COLOR(signalWarning, opaque(0xF59E0B), opaque(0xF59E0B))

#undef SAYLOOM_THEME_COLOR

ThemeColor SLTheme::statusText(const QColor& signal) {
    // The darkest light surface is the bars' (bgStealth): a shade that reads
    // there reads on the window, the cards and white as well.
    const QColor surface = bgStealth().resolved(Appearance::light);
    constexpr double readable = 4.5;
    // Only the lightness goes down, so the hue and the saturation stay.
    float hue = 0, saturation = 0, lightness = 0, alpha = 0;
    signal.toRgb().getHslF(&hue, &saturation, &lightness, &alpha);
    QColor shade = signal.toRgb();
    for (int step = 0; step < 200 && themeContrast(shade, surface) < readable; ++step) {
        lightness = std::max(0.0f, lightness - 0.005f);
        shade = QColor::fromHslF(hue, saturation, lightness).toRgb();
    }
    return ThemeColor(signal.rgb(), shade.rgb());
}

Appearance SLTheme::appearance() { return appearanceInEffect; }

void SLTheme::setAppearance(Appearance appearance) {
    if (appearance == appearanceInEffect) return;
    appearanceInEffect = appearance;
    dropGoneFollowers();
    // A restyle may build widgets that follow in turn (a settings page):
    // they are made in the new appearance already, so a copy is walked.
    const auto followers = appearanceFollowers();
    for (const auto& follower : followers) {
        if (follower.context) follower.restyle();
    }
}

void SLTheme::followAppearance(QObject* context, std::function<void()> restyle) {
    if (!context || !restyle) return;
    auto& followers = appearanceFollowers();
    // Pages and rows come and go: forget the gone ones now and then.
    if (followers.size() >= 64 && (followers.size() & (followers.size() - 1)) == 0) dropGoneFollowers();
    followers.push_back({context, std::move(restyle)});
}

}  // namespace sayloom
