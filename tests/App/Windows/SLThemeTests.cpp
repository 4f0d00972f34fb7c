/*
 * These tests cover the colour table, the rule that picks light or dark, and the path from a
 * desktop setting to painted pixels. In the bus tests an AppearanceSource takes the setting from a
 * private session bus, or falls back to the palette, and updates the theme's appearance. Widgets
 * then read the current colours when they paint. The appearance and the application palette are
 * shared by the whole process, so both bus tests put them back at the end.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "Base/FileIO.hpp"
#include "FakeAppearancePortal.hpp"
#include "PeerRequirement.hpp"
#include "PrivateSessionBus.hpp"
#include "TempHome.hpp"
#include "Windows/Theme/AppearanceSource.hpp"
#include "Windows/Theme/SLTheme.hpp"
#include "Windows/Theme/StudioMicMark.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

struct ThemePaletteRow {
    const char* name;
    const ThemeColor& color;
    // Packed as 0xAARRGGBB. For example, 0x17FFFFFF is white with alpha 23, from 0.09 × 255 =
    // 22.95.
    QRgb dark;
    QRgb light;
};

TEST(SLTheme, FourteenColoursInBothAppearances) {
    const ThemePaletteRow rows[] = {
        {"bgVoid", SLTheme::bgVoid(), 0xFF050507, 0xFFF8F8FA},
        {"bgStealth", SLTheme::bgStealth(), 0xFF0A0B0F, 0xFFF0F1F5},
        {"bgMetal", SLTheme::bgMetal(), 0xFF12141B, 0xFFFFFFFF},
        {"bgMetalHover", SLTheme::bgMetalHover(), 0xFF191C26, 0xFFF4F5F8},
        // 0.09, 0.28 and 0.22 of 255, rounded.
        {"borderHairline", SLTheme::borderHairline(), 0x17FFFFFF, 0x17090A0E},
        {"borderHorizon", SLTheme::borderHorizon(), 0x47FFFFFF, 0x38090A0E},
        {"fgPrimary", SLTheme::fgPrimary(), 0xFFF8FAFC, 0xFF090A0E},
        {"fgSecondary", SLTheme::fgSecondary(), 0xFF9CA3B2, 0xFF4B5262},
        {"fgMuted", SLTheme::fgMuted(), 0xFF666D7E, 0xFF6B7280},
        {"actionBg", SLTheme::actionBg(), 0xFFFFFFFF, 0xFF090A0E},
        {"actionFg", SLTheme::actionFg(), 0xFF050507, 0xFFFFFFFF},
        {"signalLive", SLTheme::signalLive(), 0xFFEF4444, 0xFFEF4444},
        {"signalReady", SLTheme::signalReady(), 0xFF22C55E, 0xFF22C55E},
        {"signalWarning", SLTheme::signalWarning(), 0xFFF59E0B, 0xFFF59E0B},
    };
    int adaptive = 0;
    for (const auto& row : rows) {
        EXPECT_EQ(row.color.resolved(Appearance::dark).rgba(), row.dark) << row.name;
        EXPECT_EQ(row.color.resolved(Appearance::light).rgba(), row.light) << row.name;
        // Adds one for each colour that differs between appearances. The three signal colours are
        // the same in both, which leaves 11 of the 14 rows.
        adaptive += row.color.isAdaptive();
    }
    EXPECT_EQ(adaptive, 11);
    // Built once: every read hands out the same object.
    EXPECT_EQ(&SLTheme::borderHorizon(), &SLTheme::borderHorizon());
}

TEST(SLTheme, PortalValuesAndThePaletteFallback) {
    // The two palettes are given different Window colours and nothing else, so that role alone has
    // to decide the fallback.
    QPalette darkPalette;
    darkPalette.setColor(QPalette::Window, QColor(30, 30, 30));
    QPalette lightPalette;
    lightPalette.setColor(QPalette::Window, QColor(240, 240, 240));
    // Each portal value is paired with the opposite palette, which proves that an explicit
    // preference wins: 1 gives dark over a light palette, 2 gives light over a dark one.
    EXPECT_EQ(AppearanceSource::appearanceFor(1u, lightPalette), Appearance::dark);
    EXPECT_EQ(AppearanceSource::appearanceFor(2u, darkPalette), Appearance::light);
    // Zero means no preference, so the palette decides, just as it does when there is no reading
    // at all.
    EXPECT_EQ(AppearanceSource::appearanceFor(0u, darkPalette), Appearance::dark);
    EXPECT_EQ(AppearanceSource::appearanceFor(0u, lightPalette), Appearance::light);
    EXPECT_EQ(AppearanceSource::appearanceFor(std::nullopt, darkPalette), Appearance::dark);
    // A value the portal does not define names neither appearance: light.
    EXPECT_EQ(AppearanceSource::appearanceFor(7u, darkPalette), Appearance::light);
}

// D-Bus traffic reaches the source through Qt's event loop, so waiting has to process events
// rather than sleep. Returns false once about 20 seconds pass without the condition holding.
bool themeWaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A private session bus for one test, with the connections the test names.
class ThemePrivateBus : public test::PrivateSessionBus {
public:
    using test::PrivateSessionBus::PrivateSessionBus;
    // Qt keeps connections by name, and a name already in use returns the existing one. Portal and
    // client therefore need different names, and each test disconnects its own at the end.
    QDBusConnection connect(const QString& name) const {
        return QDBusConnection::connectToBus(QString::fromStdString(address()), name);
    }
};

// A window painted from the palette: left half an adaptive colour, right half
// a signal colour.
class ThemeSwatchWindow : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The colour is looked up on every paint and not stored, so a repaint after a change shows
        // the new appearance.
        painter.fillRect(0, 0, width() / 2, height(), SLTheme::bgVoid().current());
        // The right part takes the remaining width, so an odd width leaves no gap: 41 splits into
        // 20 and 21.
        painter.fillRect(width() / 2, 0, width() - width() / 2, height(), SLTheme::signalLive().current());
    }
};

TEST(SLTheme, AnOpenWindowFollowsThePortalsColourScheme) {
    test::TempHome home;
    ThemePrivateBus bus(home.path());
    if (!bus.running()) SAYLOOM_PEER_MISSING() << "dbus-daemon is not available";
    auto portalBus = bus.connect("theme-fake-portal");
    ASSERT_TRUE(portalBus.isConnected());
    // Starts at 1, dark, and is registered before the source exists, so the source's first read
    // can find it.
    test::FakeAppearancePortal portal(portalBus, 1);
    ASSERT_TRUE(portal.registered());

    // Saved before the source is created, because the source replaces the application palette.
    const QPalette paletteBefore = QApplication::palette();
    ThemeSwatchWindow window;
    window.resize(40, 20);
    window.show();
    // Declared outside the block because the lambda holds a reference to it, so it must outlive
    // the source.
    int changes = 0;
    {
        // The block destroys the source before the cleanup below, so it cannot change the
        // appearance or palette again after they are restored.
        AppearanceSource source(bus.connect("theme-client"));
        QObject::connect(&source, &AppearanceSource::appearanceChanged, [&](Appearance) { ++changes; });
        ASSERT_TRUE(themeWaitFor([&] { return source.appearance() == Appearance::dark; }));
        EXPECT_EQ(SLTheme::appearance(), Appearance::dark);
        QImage shot = window.grab().toImage();
        // The window is 40 pixels wide and the halves meet at x = 20, so x = 5 samples the
        // adaptive colour and x = 35 the signal colour.
        EXPECT_EQ(shot.pixel(5, 10), 0xFF050507u);
        EXPECT_EQ(shot.pixel(35, 10), 0xFFEF4444u);
        // Controls no window styles (buttons, fields) follow through the
        // application palette.
        EXPECT_EQ(QApplication::palette().color(QPalette::Button).rgb(), 0xFF191C26u);
        // Fields use bgMetal as their background, while buttons use bgMetalHover with fgPrimary
        // text.
        EXPECT_EQ(QApplication::palette().color(QPalette::Base).rgb(), 0xFF12141Bu);
        EXPECT_EQ(QApplication::palette().color(QPalette::ButtonText).rgb(), 0xFFF8FAFCu);

        portal.change(2);
        ASSERT_TRUE(themeWaitFor([&] { return source.appearance() == Appearance::light; }));
        shot = window.grab().toImage();
        EXPECT_EQ(shot.pixel(5, 10), 0xFFF8F8FAu);
        // The signal colour has to stay the same across the switch.
        EXPECT_EQ(shot.pixel(35, 10), 0xFFEF4444u);
        EXPECT_EQ(QApplication::palette().color(QPalette::Button).rgb(), 0xFFF4F5F8u);
        EXPECT_EQ(QApplication::palette().color(QPalette::ButtonText).rgb(), 0xFF090A0Eu);

        // Another setting of the same namespace changes nothing.
        const int before = changes;
        auto other = QDBusMessage::createSignal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                                "SettingChanged");
        // The value is wrapped in QDBusVariant so that it travels as a D-Bus variant, the third
        // argument of this signal after namespace and key.
        other << QString("org.freedesktop.appearance") << QString("accent-color")
              << QVariant::fromValue(QDBusVariant(QVariant::fromValue(1u)));
        // Sent ahead of the real change. D-Bus keeps the order of messages from one sender, so
        // once dark is seen this signal has already been delivered, and no extra delay is needed
        // before counting.
        portalBus.send(other);
        portal.change(1);
        ASSERT_TRUE(themeWaitFor([&] { return source.appearance() == Appearance::dark; }));
        EXPECT_EQ(changes, before + 1);
    }
    // Later tests in this process would otherwise inherit the dark appearance.
    SLTheme::setAppearance(Appearance::light);
    QApplication::setPalette(paletteBefore);
    QDBusConnection::disconnectFromBus("theme-fake-portal");
    QDBusConnection::disconnectFromBus("theme-client");
}

TEST(SLTheme, WithoutAPortalThePaletteDecides) {
    test::TempHome home;
    ThemePrivateBus bus(home.path());
    if (!bus.running()) SAYLOOM_PEER_MISSING() << "dbus-daemon is not available";
    const QPalette saved = QApplication::palette();
    QPalette dark = saved;
    dark.setColor(QPalette::Window, QColor(20, 20, 24));
    // Set before the source is created, since its fallback reads the palette during construction.
    QApplication::setPalette(dark);
    {
        AppearanceSource source(bus.connect("theme-no-portal"));
        // No events are processed in this test, so the fallback must already be in effect when the
        // constructor returns.
        EXPECT_EQ(source.appearance(), Appearance::dark);
        EXPECT_EQ(SLTheme::appearance(), Appearance::dark);
    }
    // Restored only after the source is gone, so it cannot react to this palette change.
    QApplication::setPalette(saved);
    SLTheme::setAppearance(Appearance::light);
    QDBusConnection::disconnectFromBus("theme-no-portal");
}

}  // namespace
}  // namespace sayloom
