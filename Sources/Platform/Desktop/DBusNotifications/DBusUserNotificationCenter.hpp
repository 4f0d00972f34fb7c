#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <map>

#include "Desktop/UserNotificationCenter.hpp"

namespace sayloom::platform {

/// Notifications through org.freedesktop.Notifications on one bus connection.
/// The service answers a notification with a number and reports answers as
/// ActionInvoked(number, action key): this centre keeps the request
/// identifier and content of each notification it posted under that number,
/// and takes an answer only from the service's current owner and only for a
/// number it holds. Main thread only.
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
};

}  // namespace sayloom::platform
