/*
 * Plays a StatusNotifier watcher on D-Bus. Once serve has exported the object and taken the name,
 * calls reach handleMessage, which sorts them with questionOf and either sends the result of
 * answer or parks the call in held_ until answerHeld. connection_ is set only by a successful
 * serve; without it releaseName, answerHeld and the destructor do nothing.
 */
#include "GatedStatusNotifierWatcher.hpp"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusVariant>

namespace sayloom::test {

namespace {

const QString gatedWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString gatedWatcherPath = QStringLiteral("/StatusNotifierWatcher");

// Only what a tray client reads before it settles on the protocol; Qt looks
// for the property's name in quotes.
const QString gatedWatcherInterfaceXml = QStringLiteral(
    "  <interface name=\"org.kde.StatusNotifierWatcher\">\n"
    "    <property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>\n"
    "  </interface>\n");

std::optional<GatedStatusNotifierWatcher::Question> questionOf(const QDBusMessage& call) {
    using Question = GatedStatusNotifierWatcher::Question;
    if (call.interface() == QLatin1String("org.freedesktop.DBus.Introspectable") &&
        call.member() == QLatin1String("Introspect"))
        return Question::introspection;
    const auto arguments = call.arguments();
    // Get carries the interface name and then the property name, so the property is argument 1;
    // the size is checked before it is read.
    if (call.interface() == QLatin1String("org.freedesktop.DBus.Properties") && call.member() == QLatin1String("Get") &&
        arguments.size() == 2 && arguments.at(1).toString() == QLatin1String("IsStatusNotifierHostRegistered"))
        return Question::hostProperty;
    return std::nullopt;
}

}  // namespace

GatedStatusNotifierWatcher::~GatedStatusNotifierWatcher() {
    if (!connection_) return;
    releaseName();
    connection_->unregisterObject(gatedWatcherPath);
}

bool GatedStatusNotifierWatcher::serve(QDBusConnection connection, ServeOptions serveOptions) {
    // The object is exported before the name is taken, so that a client that sees the name appear
    // finds an object behind it. When the name cannot be had, the export is undone.
    if (!connection.isConnected() || !connection.registerVirtualObject(gatedWatcherPath, this)) return false;
    if (!takeWatcherName(connection, serveOptions)) {
        connection.unregisterObject(gatedWatcherPath);
        return false;
    }
    connection_ = connection;
    return true;
}

void GatedStatusNotifierWatcher::releaseName() {
    if (connection_) connection_->interface()->unregisterService(gatedWatcherService);
}

void GatedStatusNotifierWatcher::answerHeld() {
    if (!connection_) return;
    for (const auto& [call, question] : held_) connection_->send(answer(call, question));
    held_.clear();
}

QString GatedStatusNotifierWatcher::introspect(const QString&) const { return gatedWatcherInterfaceXml; }

bool GatedStatusNotifierWatcher::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    // Tells QtDBus to send no reply of its own when this returns: the replies here go out through
    // send, at once or later.
    message.setDelayedReply(true);
    const auto question = questionOf(message);
    if (!question) {
        connection.send(
            message.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("not a watcher's question")));
        return true;
    }
    ++questionsAsked_;
    // With no question chosen, options_.held is empty and equals no recognised question, so the
    // call is answered at once.
    if (options_.held == question) {
        held_.emplace_back(message, *question);
    } else {
        connection.send(answer(message, *question));
    }
    return true;
}

QDBusMessage GatedStatusNotifierWatcher::answer(const QDBusMessage& call, Question question) const {
    if (question == Question::introspection) {
        return call.createReply(QStringLiteral("<node>\n") + gatedWatcherInterfaceXml + QStringLiteral("</node>\n"));
    }
    // Properties.Get returns a variant, so the bool is wrapped in a QDBusVariant instead of being
    // sent bare.
    return call.createReply(QVariant::fromValue(QDBusVariant(options_.hostRegistered)));
}

}  // namespace sayloom::test
