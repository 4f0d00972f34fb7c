#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QString>

#include <atomic>
#include <optional>
#include <vector>

namespace sayloom::test {

/// A program that owns a name on a test's bus and never answers: a panel that
/// hangs, a Secret Service behind a password prompt nobody types. Every call to
/// any of its objects (introspection and properties too) is taken and left
/// without a reply, so a caller that waits for it waits out its own time-out.
///
/// Told to, it answers every call it holds, and every later one at once, with
/// an error: a keyring whose prompt went away the moment a caller quits.
///
/// Lives on the thread of its connection (the Qt main thread of a test). The
/// name and the objects go when this goes, and the waiting callers then get
/// an error from the bus.
class SilentBusPeer : public QDBusVirtualObject {
public:
    SilentBusPeer() = default;
    ~SilentBusPeer() override;

    /// Takes `name` on `connection`; false when it could not.
    bool serve(QDBusConnection connection, const QString& name);
    /// Gives the name back.
    void stop();

    /// How many calls came and were left unanswered.
    int callsTaken() const { return callsTaken_; }
    /// Answers the calls held so far, and from now on each call as it comes,
    /// with the error `errorName`.
    void answerWithError(const QString& errorName);
    /// Holds calls unanswered again.
    void holdCalls() { errorName_.clear(); }

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    std::optional<QDBusConnection> connection_;
    QString name_;
    QString errorName_;
    std::vector<QDBusMessage> held_;
    std::atomic<int> callsTaken_{0};
};

}  // namespace sayloom::test
