#pragma once

#include <QColor>

#include <functional>

class QObject;

namespace sayloom {

/// The two appearances the windows are drawn in.
enum class Appearance { light, dark };

/// One colour role of the palette: a value for each appearance (the same for
/// the three signal colours). Immutable; safe to read from any thread.
class ThemeColor {
public:
    constexpr ThemeColor(QRgb dark, QRgb light) : dark_(dark), light_(light) {}

    /// The value for `appearance`.
    QColor resolved(Appearance appearance) const {
        return QColor::fromRgba(appearance == Appearance::dark ? dark_ : light_);
    }
    /// The value for the appearance in effect (`SLTheme::appearance()`).
    QColor current() const;
    /// False for the signal colours, which look the same in both appearances.
    bool isAdaptive() const { return dark_ != light_; }

private:
    QRgb dark_;
    QRgb light_;
};

/// The one palette every window draws with. Each member is built once, on
/// first use (a thread-safe static), and shared; no view creates colours per
/// frame and no view reads the appearance itself: windows take
/// `ThemeColor::current()` when they draw and restyle when
/// `AppearanceSource` reports a change.
struct SLTheme {
    static const ThemeColor& bgVoid();
    static const ThemeColor& bgStealth();
    static const ThemeColor& bgMetal();
    static const ThemeColor& bgMetalHover();
    static const ThemeColor& borderHairline();
    static const ThemeColor& borderHorizon();
    static const ThemeColor& fgPrimary();
    static const ThemeColor& fgSecondary();
    static const ThemeColor& fgMuted();
    static const ThemeColor& actionBg();
    static const ThemeColor& actionFg();
    static const ThemeColor& signalLive();
    static const ThemeColor& signalReady();
    static const ThemeColor& signalWarning();

    /// `signal`, a colour that is the same in both appearances (the signal
    /// colours, the history's status colours), as the colour of text: itself
    /// in the dark appearance; in the light appearance the darkest shade of
    /// its hue that text needs to read at 4.5:1 on every light surface of
    /// the palette. Fills, dots and symbols keep `signal` itself.
    static ThemeColor statusText(const QColor& signal);

    /// The appearance in effect: light until an appearance source sets
    /// another. Read and set on the main thread. A change runs every
    /// follower's restyle, in the order they were added.
    static Appearance appearance();
    static void setAppearance(Appearance appearance);

    /// Runs `restyle` after every change of the appearance for as long as
    /// `context` lives (not now: the caller styles itself as it is built).
    /// This is how a styled widget keeps its colours right on a live switch
    /// wherever it was made. Main thread only.
    static void followAppearance(QObject* context, std::function<void()> restyle);
};

}  // namespace sayloom
