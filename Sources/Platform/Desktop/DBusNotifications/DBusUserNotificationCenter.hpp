#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <map>
#include <optional>

#include "Desktop/UserNotificationCenter.hpp"

namespace sayloom::platform {

/// Notifications through org.freedesktop.Notifications on one bus connection.
/// The service answers a notification with a number and reports answers as
/// ActionInvoked(number, action key): this centre keeps the request
/// identifier and content of each notification it posted under that number,
/// and takes an answer only from the service's current owner and only for a
/// number it holds. An answer it ignores costs no bus round trip: the
/// service's owner is asked once and then followed by its owner-change
/// signal, so a flood of forged signals keeps the main thread free.
/// Main thread only.
class DBusUserNotificationCenter : public QObject, public UserNotificationCenter {
    Q_OBJECT
public:
    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* path = "/org/freedesktop/Notifications";

    explicit DBusUserNotificationCenter(QDBusConnection connection);

    void setNotificationCategories(std::vector<NotificationCategory> categories) override;
    void add(const std::string& requestIdentifier, const NotificationContent& content) override;
    void setResponseHandler(std::function<void(const NotificationResponse&)> handler) override;

private Q_SLOTS:
    void actionInvoked(const QDBusMessage& message);

private:
    struct Posted {
        std::string requestIdentifier;
        NotificationContent content;
    };

    QDBusConnection connection_;
    std::vector<NotificationCategory> categories_;
    std::map<quint32, Posted> posted_;
    std::function<void(const NotificationResponse&)> handler_;
    /// The service's unique bus name as last learnt (empty: nobody owns it);
    /// nothing until first needed.
    std::optional<QString> serviceOwner_;
};

}  // namespace sayloom::platform
