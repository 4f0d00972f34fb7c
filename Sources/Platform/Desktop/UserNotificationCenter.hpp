#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Base/JsonWriter.hpp"

namespace sayloom::platform {

/// One button of a notification: the identifier its answer carries and the
/// text shown.
struct NotificationAction {
    std::string identifier;
    std::string title;

    friend bool operator==(const NotificationAction&, const NotificationAction&) = default;
};

/// A named set of actions that a notification names by its category.
struct NotificationCategory {
    std::string identifier;
    std::vector<NotificationAction> actions;

    friend bool operator==(const NotificationCategory&, const NotificationCategory&) = default;
};

/// What one notification shows and carries back with its answer.
struct NotificationContent {
    std::string title;
    std::string body;
    std::string categoryIdentifier;
    /// Kept by this process with the notification; handed back with its answer.
    Json userInfo = Json::object();

    friend bool operator==(const NotificationContent&, const NotificationContent&) = default;
};

/// The user's answer to a notification this process posted.
struct NotificationResponse {
    /// The identifier the notification was added under.
    std::string requestIdentifier;
    /// The chosen action's identifier, or `defaultActionIdentifier` for a click
    /// on the notification itself.
    std::string actionIdentifier;
    NotificationContent content;
};

/// The desktop's user notifications with actions. Interface only: the
/// implementation is the desktop notification service over D-Bus.
///
/// The desktop service carries neither identifiers nor user-info: the centre
/// keeps them per notification it posted, and hands an answer on only when it
/// comes from the service itself (the current owner of its bus name) for a
/// notification of this process. Actions that need an unlocked session or are
/// marked destructive have no equivalent there and show as plain actions.
///
/// Threads: every call and every response on the main queue.
class UserNotificationCenter {
public:
    static constexpr const char* defaultActionIdentifier = "default";

    virtual ~UserNotificationCenter() = default;

    /// The categories later notifications may name; replaces the earlier set.
    virtual void setNotificationCategories(std::vector<NotificationCategory> categories) = 0;
    /// Shows a notification at once with the actions of its category. A
    /// failure is logged, never reported.
    virtual void add(const std::string& requestIdentifier, const NotificationContent& content) = 0;
    /// Called with each answer, on the main queue.
    virtual void setResponseHandler(std::function<void(const NotificationResponse&)> handler) = 0;

    /// The desktop notification service on the session bus. Answers arrive
    /// only while Qt's event loop runs on the main thread.
    static std::shared_ptr<UserNotificationCenter> make();
    /// The same on the bus at `busAddress` ("unix:path=..."); for a private bus.
    static std::shared_ptr<UserNotificationCenter> make(const std::string& busAddress);
};

}  // namespace sayloom::platform
