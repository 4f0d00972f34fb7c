/*
 * Turns the portal's color-scheme value into the appearance the application draws with. The
 * constructor first settles on an answer from the desktop palette, so there are colours before any
 * D-Bus reply arrives. Later values come in by two routes, the single Read reply and the
 * SettingChanged signal; both are unwrapped by the same helper and end in apply(). There the
 * number becomes an appearance, and the palette, SLTheme, the widgets and the listeners are
 * brought up to date in that order.
 */
#include "Windows/Theme/AppearanceSource.hpp"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPalette>
#include <QWidget>

#include "Logging/Logger.hpp"
#include "Windows/Theme/ThemeStyle.hpp"

namespace sayloom {
namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// The portal wraps the value in one variant ("Read" of older portals in two).
std::optional<unsigned> colorSchemeFrom(QVariant value) {
    // Each pass peels one wrapper, so variant(variant(1)) and variant(1) both end as 1. Whatever
    // is left that does not convert to a number counts as no value.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    bool ok = false;
    const unsigned scheme = value.toUInt(&ok);
    if (!ok) return std::nullopt;
    return scheme;
}

}  // namespace

// The desktop palette is copied before apply() replaces the application's; measured later, the
// lightness would be that of our own colours.
AppearanceSource::AppearanceSource(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), desktopPalette_(std::make_unique<QPalette>(QApplication::palette())) {
    ThemeStyle::install();
    apply(std::nullopt);
    if (!bus_.isConnected()) return;
    // The empty service name accepts the signal from any sender. The slot is looked up by its text
    // at run time, so renaming settingChanged or changing its parameter still compiles but stops
    // the updates.
    if (!bus_.connect(QString(), portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                      SLOT(settingChanged(QDBusMessage)))) {
        Logger::log("Appearance changes cannot be followed: " + bus_.lastError().message().toStdString(),
                    Logger::Level::warn);
    }
    auto read = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    read << appearanceNamespace << colorSchemeKey;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(read), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &AppearanceSource::readFinished);
}

AppearanceSource& AppearanceSource::shared() {
    static auto* source = new AppearanceSource(QDBusConnection::sessionBus(), qApp);
    return *source;
}

Appearance AppearanceSource::appearanceFor(std::optional<unsigned> colorScheme, const QPalette& palette) {
    if (!colorScheme || *colorScheme == 0) {
        // Lightness runs from 0 to 255: a #202020 window gives 32 and is dark, #F0F0F0 gives 240
        // and is light.
        return palette.color(QPalette::Window).lightness() < 128 ? Appearance::dark : Appearance::light;
    }
    return *colorScheme == 1 ? Appearance::dark : Appearance::light;
}

void AppearanceSource::readFinished(QDBusPendingCallWatcher* call) {
    // The watcher is still emitting finished here, so it is only scheduled for deletion.
    call->deleteLater();
    QDBusPendingReply<QDBusVariant> reply = *call;
    if (reply.isError()) {
        Logger::log("Appearance portal unavailable (" + reply.error().message().toStdString() +
                    "); following the palette");
        return;
    }
    apply(colorSchemeFrom(QVariant::fromValue(reply.value())));
}

void AppearanceSource::settingChanged(const QDBusMessage& message) {
    const auto arguments = message.arguments();
    // Other portal settings arrive through the same signal, so namespace and key are checked
    // before the value is used.
    if (arguments.size() != 3 || arguments[0].toString() != appearanceNamespace ||
        arguments[1].toString() != colorSchemeKey) {
        return;
    }
    apply(colorSchemeFrom(arguments[2]));
}

QPalette AppearanceSource::themePalette(Appearance appearance) {
    const auto color = [appearance](const ThemeColor& role) { return role.resolved(appearance); };
    // Controls stand on the raised surface; Qt derives their bevels from it.
    QPalette palette(color(SLTheme::bgMetalHover()), color(SLTheme::bgVoid()));
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::WindowText, color(SLTheme::fgPrimary()));
        palette.setColor(group, QPalette::Text, color(SLTheme::fgPrimary()));
        palette.setColor(group, QPalette::ButtonText, color(SLTheme::fgPrimary()));
        palette.setColor(group, QPalette::Base, color(SLTheme::bgMetal()));
        palette.setColor(group, QPalette::AlternateBase, color(SLTheme::bgMetalHover()));
        palette.setColor(group, QPalette::ToolTipBase, color(SLTheme::bgMetal()));
        palette.setColor(group, QPalette::ToolTipText, color(SLTheme::fgPrimary()));
        palette.setColor(group, QPalette::Highlight, color(SLTheme::actionBg()));
        palette.setColor(group, QPalette::HighlightedText, color(SLTheme::actionFg()));
        palette.setColor(group, QPalette::PlaceholderText, color(SLTheme::fgMuted()));
        palette.setColor(group, QPalette::Link, color(SLTheme::fgPrimary()));
    }
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText}) {
        palette.setColor(QPalette::Disabled, role, color(SLTheme::fgMuted()));
    }
    palette.setColor(QPalette::Disabled, QPalette::Base, color(SLTheme::bgStealth()));
    return palette;
}

void AppearanceSource::apply(std::optional<unsigned> colorScheme) {
    const Appearance next = appearanceFor(colorScheme, *desktopPalette_);
    const bool changed = next != appearance_ || next != SLTheme::appearance();
    if (changed || !paletteApplied_) {
        paletteApplied_ = true;
        QApplication::setPalette(themePalette(next));
    }
    // When the first answer is light and SLTheme is light too, the call stops here: the palette
    // has been set, but no signal goes out.
    if (!changed) return;
    appearance_ = next;
    // Set before the repaint and the signal, because ThemeColor::current() reads it.
    SLTheme::setAppearance(next);
    for (QWidget* widget : QApplication::allWidgets()) widget->update();
    Q_EMIT appearanceChanged(next);
}

}  // namespace sayloom
