/*
 * Posts desktop notifications over D-Bus and turns the service's action signals back into
 * responses for the application. add sends the request without waiting; when the reply brings the
 * notification's number, the request is stored in posted_ under it. actionInvoked later looks that
 * number up, checks that the sender is the service's owner and calls the handler. Categories must
 * be set before the add that uses them, because buttons are built at that moment.
 */
#include "DBusUserNotificationCenter.hpp"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QStringList>
#include <QVariantMap>
#include <algorithm>

#include "Base/Log.hpp"
#include "Base/ThreadChecks.hpp"

namespace sayloom::platform {

namespace {

constexpr const char* notificationsInterface = "org.freedesktop.Notifications";
constexpr const char* applicationName = "Sayloom";
constexpr const char* desktopEntry = "com.tollivar.Sayloom";

QString qText(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

std::shared_ptr<UserNotificationCenter> UserNotificationCenter::make() {
    return std::make_shared<DBusUserNotificationCenter>(QDBusConnection::sessionBus());
}

std::shared_ptr<UserNotificationCenter> UserNotificationCenter::make(const std::string& busAddress) {
    const auto address = qText(busAddress);
    // Qt keeps connections by name, so including the address gives each bus its own connection
    // instead of handing back one opened for another bus.
    return std::make_shared<DBusUserNotificationCenter>(
        QDBusConnection::connectToBus(address, "sayloom-notifications-" + address));
}

DBusUserNotificationCenter::DBusUserNotificationCenter(QDBusConnection connection) : connection_(connection) {
    // Any client may emit the signal; `actionInvoked` checks who did. The
    // numbers are kept after a notification closes: some services close it
    // before they report the action.
    connection_.connect(QString(), path, notificationsInterface, "ActionInvoked", this,
                        SLOT(actionInvoked(QDBusMessage)));
    // The owner is followed, not asked again for every signal.
    auto* watcher = new QDBusServiceWatcher(service, connection_, QDBusServiceWatcher::WatchForOwnerChange, this);
    // newOwner is empty when the service leaves the bus. Storing that empty name makes
    // actionInvoked refuse signals until another owner appears.
    QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                     [this](const QString&, const QString&, const QString& newOwner) { serviceOwner_ = newOwner; });
}

void DBusUserNotificationCenter::setNotificationCategories(std::vector<NotificationCategory> categories) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    categories_ = std::move(categories);
}

void DBusUserNotificationCenter::setResponseHandler(std::function<void(const NotificationResponse&)> handler) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    handler_ = std::move(handler);
}

void DBusUserNotificationCenter::add(const std::string& requestIdentifier, const NotificationContent& content) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    QStringList actions;
    // A content whose category was not registered is still shown, just without buttons.
    auto category = std::find_if(categories_.begin(), categories_.end(),
                                 [&](const auto& c) { return c.identifier == content.categoryIdentifier; });
    if (category != categories_.end())
        for (const auto& action : category->actions) actions << qText(action.identifier) << qText(action.title);
    // Names the application's desktop file, from which the service can take its icon and settings.
    QVariantMap hints{{"desktop-entry", QString(desktopEntry)}};
    auto call = QDBusMessage::createMethodCall(service, path, notificationsInterface, "Notify");
    // The argument types must match the Notify signature exactly, hence the explicit quint32 and
    // qint32. Zero replaces no earlier notification, the empty string names no icon, and -1 leaves
    // the display time to the service. The action list alternates key and title, so two actions
    // give four strings.
    call << QString(applicationName) << quint32(0) << QString() << qText(content.title) << qText(content.body)
         << actions << hints << qint32(-1);
    auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(call), this);
    Posted posted{requestIdentifier, content};
    // Having this object as context and as the watcher's parent ends the callback with it, so a
    // late reply cannot reach a destroyed centre.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                     [this, posted = std::move(posted)](QDBusPendingCallWatcher* finished) mutable {
                         // The watcher is still emitting its signal here, so it is deleted from
                         // the event loop later.
                         finished->deleteLater();
                         QDBusPendingReply<quint32> reply = *finished;
                         if (reply.isError()) {
                             log(LogLevel::warning,
                                 "Notification could not be shown: " + reply.error().message().toStdString());
                             return;
                         }
                         // The number exists only once the service has replied, so an action can
                         // be matched only from here on. The lambda is mutable so that the
                         // captured request can be moved out.
                         posted_[reply.value()] = std::move(posted);
                     });
}

void DBusUserNotificationCenter::actionInvoked(const QDBusMessage& message) {
    const auto arguments = message.arguments();
    if (arguments.size() != 2) return;
    auto found = posted_.find(arguments.at(0).toUInt());
    if (found == posted_.end()) return;
    // Only the service itself speaks for the user; any other client could
    // send the same signal. Its owner is asked once, then followed.
    if (!serviceOwner_) {
        // This call blocks on the bus, so it comes after the local checks on argument count and
        // number.
        auto owner = connection_.interface()->serviceOwner(service);
        if (!owner.isValid()) return;
        serviceOwner_ = owner.value();
    }
    // A received signal carries its sender's unique name, such as ":1.42", so it is compared with
    // the owner's unique name and not with the well-known service name.
    if (serviceOwner_->isEmpty() || *serviceOwner_ != message.service()) return;
    NotificationResponse response{found->second.requestIdentifier, arguments.at(1).toString().toStdString(),
                                  found->second.content};
    if (handler_) handler_(response);
}

}  // namespace sayloom::platform
