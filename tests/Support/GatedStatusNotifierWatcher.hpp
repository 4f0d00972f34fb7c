#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QString>

#include <optional>
#include <vector>

#include "StatusNotifierWatcher.hpp"

namespace sayloom::test {

/// A StatusNotifier watcher (a panel) whose answers wait until the test lets
/// them go, as a panel still busy with its start does. It answers the two
/// questions a tray client asks before it takes the StatusNotifier protocol:
/// the introspection of /StatusNotifierWatcher, which lists
/// `IsStatusNotifierHostRegistered`, and that property's value. The calls of
/// the question chosen as `held` stay unanswered until `answerHeld`; any
/// other call gets an error.
///
/// It can lose its name (given back, or taken by a watcher started to
/// replace it) and still answer what it holds, as a panel on its way out
/// does: an answer that says nothing of the name's new owner.
///
/// Lives on the thread of its connection (the Qt main thread of a test),
/// where its calls arrive.
class GatedStatusNotifierWatcher : public QDBusVirtualObject {
public:
    enum class Question { introspection, hostProperty };

    struct Options {
        /// The value of `IsStatusNotifierHostRegistered`.
        bool hostRegistered = true;
        /// The question whose calls wait for `answerHeld`; none: every call
        /// is answered at once.
        std::optional<Question> held;
    };

    using ServeOptions = WatcherServeOptions;

    explicit GatedStatusNotifierWatcher(Options options) : options_(options) {}
    ~GatedStatusNotifierWatcher() override;
    GatedStatusNotifierWatcher(const GatedStatusNotifierWatcher&) = delete;
    GatedStatusNotifierWatcher& operator=(const GatedStatusNotifierWatcher&) = delete;

    /// Exports the watcher's object on `connection` and takes the name
    /// org.kde.StatusNotifierWatcher; false when either failed.
    bool serve(QDBusConnection connection, ServeOptions serveOptions);
    bool serve(QDBusConnection connection) { return serve(std::move(connection), {}); }
    /// Gives the name back and keeps the object, so that what is held can
    /// still be answered.
    void releaseName();
    /// Answers every call held so far, in order.
    void answerHeld();

    /// How many calls wait for `answerHeld`.
    int heldCalls() const { return static_cast<int>(held_.size()); }
    /// How many calls of either question came, held or answered.
    int questionsAsked() const { return questionsAsked_; }

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    QDBusMessage answer(const QDBusMessage& call, Question question) const;

    Options options_;
    std::optional<QDBusConnection> connection_;
    std::vector<std::pair<QDBusMessage, Question>> held_;
    int questionsAsked_ = 0;
};

}  // namespace sayloom::test
