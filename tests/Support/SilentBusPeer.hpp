#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>

#include <atomic>
#include <optional>

namespace sayloom::test {

/// A program that owns a name on a test's bus and never answers: a panel that
/// hangs, a Secret Service behind a password prompt nobody types. Every call to
/// any of its objects (introspection and properties too) is taken and left
/// without a reply, so a caller that waits for it waits out its own time-out.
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

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    std::optional<QDBusConnection> connection_;
    QString name_;
    std::atomic<int> callsTaken_{0};
};

}  // namespace sayloom::test
