#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>
#include <vector>

namespace sayloom::test {

/// One notification the server was asked to show.
struct RecordedNotification {
    quint32 id = 0;
    QString appName;
    /// The number of the notification this one replaces (0: none).
    quint32 replacesID = 0;
    QString summary;
    QString body;
    /// Identifier and label, alternating, as sent.
    QStringList actions;
    QVariantMap hints;
    qint32 expireTimeout = -1;
};

/// The server side of org.freedesktop.Notifications on a test's bus, in
/// QtDBus: answers Notify with a new number and records the call; answers
/// GetCapabilities (body, actions), GetServerInformation and
/// CloseNotification (recorded, and announced with NotificationClosed, reason
/// 3). `invokeAction` and `close` emit the signals a real server emits when the
/// user clicks.
///
/// Lives on the thread of the connection it serves (the Qt main thread of a
/// test); its records are read there too.
class RecordingNotificationServer : public QDBusVirtualObject {
public:
    /// Registers the object and takes the well-known name on `connection`;
    /// false when either failed (another owner, no bus).
    bool serve(QDBusConnection connection);

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
    QString introspect(const QString& path) const override;

    /// Emits ActionInvoked(id, action) from the server's connection, as a real
    /// server does when the user picks an action (`serve` must have succeeded).
    void invokeAction(quint32 id, const QString& action);
    /// Emits NotificationClosed(id, reason) (2: dismissed by the user).
    void close(quint32 id, quint32 reason = 2);

    /// The number the next notification gets.
    quint32 nextID = 41;
    /// Every Notify call, in arrival order.
    std::vector<RecordedNotification> notifications;
    /// Every id named in a CloseNotification call, in arrival order.
    std::vector<quint32> closeRequests;

private:
    std::optional<QDBusConnection> connection_;
};

}  // namespace sayloom::test
