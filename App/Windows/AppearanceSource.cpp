/*
 * Follows the desktop's light or dark preference over D-Bus and hands it to the theme. The
 * constructor settles on the palette first, then subscribes to changes and asks for the current
 * value without blocking. The reply and later signals both end in apply, which updates the theme,
 * repaints the widgets and tells listeners.
 */
#include "Windows/AppearanceSource.hpp"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPalette>
#include <QWidget>

#include "Logging/Logger.hpp"

namespace sayloom {
namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// The portal wraps the value in one variant ("Read" of older portals in two).
std::optional<unsigned> colorSchemeFrom(QVariant value) {
    // Each turn removes one wrapper, so a value wrapped twice takes two turns.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    bool ok = false;
    const unsigned scheme = value.toUInt(&ok);
    if (!ok) return std::nullopt;
    return scheme;
}

}  // namespace

AppearanceSource::AppearanceSource(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
    apply(std::nullopt);
    if (!bus_.isConnected()) return;
    // Subscribing before the read means a change made while the read is under way is still heard.
    // The empty service name accepts the signal from any sender.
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
    // The application object owns the source, so it must exist before the first call, and the
    // reference is good only while it lives.
    static auto* source = new AppearanceSource(QDBusConnection::sessionBus(), qApp);
    return *source;
}

// No value or 0 leaves the choice to the palette, where a window lightness of 127 is dark and 128
// is light. Otherwise 1 is dark and any other number, such as 2, is light.
Appearance AppearanceSource::appearanceFor(std::optional<unsigned> colorScheme, const QPalette& palette) {
    if (!colorScheme || *colorScheme == 0) {
        return palette.color(QPalette::Window).lightness() < 128 ? Appearance::dark : Appearance::light;
    }
    return *colorScheme == 1 ? Appearance::dark : Appearance::light;
}

void AppearanceSource::readFinished(QDBusPendingCallWatcher* call) {
    // Deleted later, not now, because the watcher is still emitting the signal and is read below.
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
    // The signal reports other settings too. The count is tested first, so the indexing stays in
    // range.
    if (arguments.size() != 3 || arguments[0].toString() != appearanceNamespace ||
        arguments[1].toString() != colorSchemeKey) {
        return;
    }
    apply(colorSchemeFrom(arguments[2]));
}

void AppearanceSource::apply(std::optional<unsigned> colorScheme) {
    const Appearance next = appearanceFor(colorScheme, QApplication::palette());
    // The theme is compared as well, so that it is set even when only this object already holds
    // the new value.
    if (next == appearance_ && next == SLTheme::appearance()) return;
    appearance_ = next;
    // Set before the repaints and the signal, so that both find the new appearance.
    SLTheme::setAppearance(next);
    for (QWidget* widget : QApplication::allWidgets()) widget->update();
    Q_EMIT appearanceChanged(next);
}

}  // namespace sayloom
