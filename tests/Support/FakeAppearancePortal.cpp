/*
 * Serves a single object path and bus name, answering raw messages by hand. The stored scheme
 * links both directions: reads return it, and a change replaces it before announcing it.
 */
#include "FakeAppearancePortal.hpp"

#include <QDBusMessage>
#include <QDBusVariant>

namespace sayloom::test {
namespace {

const QString appearancePortalPath = QStringLiteral("/org/freedesktop/portal/desktop");

}  // namespace

FakeAppearancePortal::FakeAppearancePortal(QDBusConnection bus, unsigned scheme)
    : bus_(std::move(bus)), scheme_(scheme) {
    // The path comes first, so whoever sees the name finds the object; if the path is taken, the
    // name is never requested.
    registered_ = bus_.registerVirtualObject(appearancePortalPath, this) &&
                  bus_.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
}

FakeAppearancePortal::~FakeAppearancePortal() {
    bus_.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    bus_.unregisterObject(appearancePortalPath);
}

bool FakeAppearancePortal::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    // False leaves the message to QtDBus, which answers with its own error.
    if (message.member() != QLatin1String("Read")) return false;
    const auto arguments = message.arguments();
    // A missing argument reads as an empty string, so short calls end in NotFound.
    if (arguments.value(0).toString() == "org.freedesktop.appearance" &&
        arguments.value(1).toString() == "color-scheme") {
        // Scheme 1 leaves as variant(variant(uint32 1)).
        const QDBusVariant inner(QVariant::fromValue(scheme_));
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(inner)))));
    } else {
        connection.send(message.createErrorReply("org.freedesktop.portal.Error.NotFound", "no such setting"));
    }
    return true;
}

void FakeAppearancePortal::change(unsigned scheme) {
    scheme_ = scheme;
    auto signal = QDBusMessage::createSignal(appearancePortalPath, "org.freedesktop.portal.Settings", "SettingChanged");
    // Wrapped once here, unlike the reply to Read.
    signal << QString("org.freedesktop.appearance") << QString("color-scheme")
           << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
    bus_.send(signal);
}

}  // namespace sayloom::test
