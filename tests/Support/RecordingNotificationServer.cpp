/*
 * Plays the desktop's notification service on a D-Bus connection and records what clients ask of
 * it. After serve() has claimed the object path and the service name, handleMessage picks the
 * answer by the method's name and keeps Notify and CloseNotification calls for the test to
 * inspect. invokeAction and close send the signals a user's click or dismissal would cause, and do
 * nothing until serve() has succeeded.
 */
#include "RecordingNotificationServer.hpp"

#include <QDBusArgument>
#include <QDBusMessage>

namespace sayloom::test {

namespace {

const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString notificationsInterface = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

bool RecordingNotificationServer::serve(QDBusConnection connection) {
    if (!connection.isConnected()) return false;
    // The object comes before the name, so a client that sees the name appear already finds the
    // path answered. When the name cannot be had, the path is given up again and a later call can
    // start afresh.
    if (!connection.registerVirtualObject(notificationsPath, this)) return false;
    if (!connection.registerService(notificationsInterface)) {
        connection.unregisterObject(notificationsPath);
        return false;
    }
    connection_ = connection;
    return true;
}

bool RecordingNotificationServer::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    const auto args = message.arguments();
    const auto member = message.member();
    if (member == QLatin1String("Notify")) {
        RecordedNotification recorded{
            .id = nextID++,
            .appName = args.value(0).toString(),
            .replacesID = args.value(1).toUInt(),
            .summary = args.value(3).toString(),
            .body = args.value(4).toString(),
            .actions = args.value(5).toStringList(),
            .hints = {},
            .expireTimeout = args.value(7).toInt(),
        };
        // a{sv} arrives as a QDBusArgument unless Qt knew the type up front.
        const auto hints = args.value(6);
        if (hints.canConvert<QDBusArgument>())
            qvariant_cast<QDBusArgument>(hints) >> recorded.hints;
        else
            recorded.hints = hints.toMap();
        // Stored before the reply goes out, so whoever has received the id can find the record.
        notifications.push_back(recorded);
        connection.send(message.createReply(QVariant::fromValue(recorded.id)));
        return true;
    }
    if (member == QLatin1String("GetCapabilities")) {
        connection.send(message.createReply(QStringList{QStringLiteral("body"), QStringLiteral("actions")}));
        return true;
    }
    if (member == QLatin1String("GetServerInformation")) {
        connection.send(
            message.createReply(QList<QVariant>{QStringLiteral("sayloom-test-notifications"), QStringLiteral("Sayloom"),
                                                QStringLiteral("1.0"), QStringLiteral("1.2")}));
        return true;
    }
    if (member == QLatin1String("CloseNotification")) {
        const auto id = args.value(0).toUInt();
        closeRequests.push_back(id);
        connection.send(message.createReply());
        auto closed =
            QDBusMessage::createSignal(notificationsPath, notificationsInterface, QStringLiteral("NotificationClosed"));
        // 3 is the standard's reason for a notification closed by a CloseNotification call. The
        // suffix matters: a plain 3 would go out as a signed integer and change the signal's
        // signature from "uu" to "ui".
        closed << id << 3u;
        connection.send(closed);
        return true;
    }
    // Leaves a method not listed above to Qt as unhandled.
    return false;
}

QString RecordingNotificationServer::introspect(const QString&) const { return {}; }

void RecordingNotificationServer::invokeAction(quint32 id, const QString& action) {
    if (!connection_) return;
    auto signal =
        QDBusMessage::createSignal(notificationsPath, notificationsInterface, QStringLiteral("ActionInvoked"));
    // The order and types give the signature "us" that clients expect: the id, then the action's
    // key.
    signal << id << action;
    connection_->send(signal);
}

void RecordingNotificationServer::close(quint32 id, quint32 reason) {
    if (!connection_) return;
    auto signal =
        QDBusMessage::createSignal(notificationsPath, notificationsInterface, QStringLiteral("NotificationClosed"));
    signal << id << reason;
    connection_->send(signal);
}

}  // namespace sayloom::test
