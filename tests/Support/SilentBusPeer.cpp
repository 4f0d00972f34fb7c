#include "SilentBusPeer.hpp"

#include <QDBusMessage>

namespace sayloom::test {

SilentBusPeer::~SilentBusPeer() { stop(); }

bool SilentBusPeer::serve(QDBusConnection connection, const QString& name) {
    if (!connection.isConnected()) return false;
    if (!connection.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath)) return false;
    if (!connection.registerService(name)) {
        connection.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
        return false;
    }
    connection_ = connection;
    name_ = name;
    return true;
}

void SilentBusPeer::stop() {
    if (!connection_) return;
    connection_->unregisterService(name_);
    connection_->unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
    connection_.reset();
}

QString SilentBusPeer::introspect(const QString&) const { return {}; }

bool SilentBusPeer::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    // Taken, never answered: the caller's own time-out is all it gets.
    message.setDelayedReply(true);
    ++callsTaken_;
    return true;
}

}  // namespace sayloom::test
