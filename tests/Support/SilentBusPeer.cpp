/*
 * Holds a bus name and takes method calls to every path below the root, keeping the messages so
 * that they can still be answered later. While an error name is set, new calls are refused at once
 * instead of being held. Setting one also releases the calls already held, and clearing it returns
 * to holding.
 */
#include "SilentBusPeer.hpp"

#include <QDBusMessage>

namespace sayloom::test {

SilentBusPeer::~SilentBusPeer() { stop(); }

bool SilentBusPeer::serve(QDBusConnection connection, const QString& name) {
    if (!connection.isConnected()) return false;
    // Registered before the name, so that a caller who sees the name appear already finds the
    // objects; undone if the name is taken.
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
    // Makes a second stop harmless, such as the destructor's after an explicit one.
    if (!connection_) return;
    connection_->unregisterService(name_);
    connection_->unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
    connection_.reset();
}

QString SilentBusPeer::introspect(const QString&) const { return {}; }

bool SilentBusPeer::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    message.setDelayedReply(true);
    if (!errorName_.isEmpty()) {
        connection.send(message.createErrorReply(errorName_, QStringLiteral("The call was refused")));
        return true;
    }
    // Taken, not answered: the caller's own time-out is all it gets, unless
    // the test has the call answered later.
    held_.push_back(message);
    ++callsTaken_;
    return true;
}

void SilentBusPeer::answerWithError(const QString& errorName) {
    // Set even while not serving, so it applies to calls after a later `serve`.
    errorName_ = errorName;
    if (!connection_) return;
    for (const auto& message : held_)
        connection_->send(message.createErrorReply(errorName_, QStringLiteral("The call was refused")));
    held_.clear();
}

}  // namespace sayloom::test
