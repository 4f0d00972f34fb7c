/*
 * Carries activation requests and links over D-Bus in both directions: it serves them in the
 * running instance and sends them from a second start. Incoming calls reach the adaptor's slots,
 * which convert the Qt types and forward to the service. Activation runs its handler at once,
 * while links collect in a pending list until a single-shot timer hands them over as one batch.
 * Registration exports the object first, then claims the name, and withdraws the object if the
 * claim fails. The sending side is static and touches none of that state.
 */
#include "Shell/ApplicationBusService.hpp"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <utility>

#include "Base/Unicode.hpp"
#include "Logging/Logger.hpp"

namespace sayloom {

namespace {

// org.freedesktop.Application, as the desktop calls it on an application
// whose desktop entry says DBusActivatable or that a launcher hands links to.
class FreedesktopApplicationAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    // The service is also the parent, so it deletes the adaptor and service_ stays valid for as
    // long as the adaptor can receive calls.
    explicit FreedesktopApplicationAdaptor(ApplicationBusService* service)
        : QDBusAbstractAdaptor(service), service_(service) {}

public Q_SLOTS:
    void Activate(const QVariantMap& platformData) {
        Q_UNUSED(platformData);
        service_->handleActivate();
    }
    void Open(const QStringList& uris, const QVariantMap& platformData) {
        Q_UNUSED(platformData);
        std::vector<std::string> links;
        for (const auto& uri : uris) {
            links.push_back(uri.toStdString());
        }
        service_->handleOpen(links);
    }
    // Name and parameter are ignored, so every action ends as a plain activation.
    void ActivateAction(const QString& name, const QVariantList& parameter, const QVariantMap& platformData) {
        Q_UNUSED(name);
        Q_UNUSED(parameter);
        Q_UNUSED(platformData);
        service_->handleActivate();
    }

private:
    ApplicationBusService* service_;
};

}  // namespace

ApplicationBusService::ApplicationBusService(Handlers handlers, QObject* parent)
    : QObject(parent), handlers_(std::move(handlers)) {
    // Must exist before registerOn exports the object: registerObject runs there with its default
    // options, which export adaptors, and it finds them among the object's children. No pointer is
    // kept because the parent owns it.
    new FreedesktopApplicationAdaptor(this);
}

ApplicationBusService::Registration ApplicationBusService::registerOnSessionBus() {
    return registerOn(QDBusConnection::sessionBus());
}

ApplicationBusService::Registration ApplicationBusService::registerOn(QDBusConnection bus) {
    // The interface pointer is dereferenced further down, so it is checked here, before there is
    // anything to undo.
    if (!bus.isConnected() || !bus.interface()) {
        Logger::log("No session bus: sayloom:// links cannot reach this instance", Logger::Level::warn);
        return Registration::failed;
    }
    // The object goes up before the name is claimed, so a caller that sees the name appear can
    // already reach it.
    if (!bus.registerObject(QString::fromLatin1(objectPath), this)) {
        Logger::log("Could not export the application object on the session bus", Logger::Level::warn);
        return Registration::failed;
    }
    const auto name = QString::fromLatin1(serviceName);
    // Not queued: a second instance must learn at once that the first runs,
    // instead of waiting for the name while it holds nothing.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus.interface()->registerService(
        name, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        return Registration::registered;
    }
    // Both failure paths below need the export undone, so it happens before they part. An invalid
    // reply means the request itself failed; a valid one with another result counts as a name held
    // elsewhere.
    bus.unregisterObject(QString::fromLatin1(objectPath));
    std::string reason;
    auto registration = Registration::failed;
    if (!reply.isValid()) {
        reason = reply.error().message().toStdString();
        if (reason.empty()) reason = "the bus gave no reason (" + reply.error().name().toStdString() + ")";
    } else {
        registration = Registration::heldByAnotherProcess;
        // The process number only enriches the log line. The owner may exit between the two calls,
        // in which case the general wording is used and the result stays heldByAnotherProcess.
        const QDBusReply<uint> owner = bus.interface()->servicePid(name);
        reason = owner.isValid() ? "process " + std::to_string(owner.value()) + " owns it"
                                 : std::string("another process owns it");
    }
    Logger::log(std::string("Could not own the bus name ") + serviceName + ": " + reason, Logger::Level::warn);
    return registration;
}

bool ApplicationBusService::handOver(const std::vector<std::string>& uris, std::chrono::milliseconds limit) {
    auto bus = QDBusConnection::sessionBus();
    // Asking for an owner first keeps the call below from being sent to an unowned name, for which
    // the bus might start a service.
    if (!bus.isConnected() || !bus.interface() ||
        !bus.interface()->isServiceRegistered(QString::fromLatin1(serviceName)).value()) {
        return false;
    }
    QStringList list;
    for (const auto& uri : uris) {
        list.push_back(QString::fromStdString(uri));
    }
    const auto method = list.isEmpty() ? QStringLiteral("Activate") : QStringLiteral("Open");
    auto message = QDBusMessage::createMethodCall(QString::fromLatin1(serviceName), QString::fromLatin1(objectPath),
                                                  QStringLiteral("org.freedesktop.Application"), method);
    // The arguments must match the adaptor's slots: Open takes the list and then the map, Activate
    // the map alone.
    if (!list.isEmpty()) {
        message << list;
    }
    message << QVariantMap();
    // Blocks the calling thread without running an event loop. A timeout or a refusal comes back
    // as an error message, not a ReplyMessage, and so gives false.
    const auto reply = bus.call(message, QDBus::Block, static_cast<int>(limit.count()));
    return reply.type() == QDBusMessage::ReplyMessage;
}

std::vector<std::string> ApplicationBusService::linksAmong(const std::vector<std::string>& arguments) {
    std::vector<std::string> links;
    for (const auto& argument : arguments) {
        // Lower-casing serves the comparison only; the link is returned as it was typed.
        if (platform::unicode::lowercased(argument).starts_with("sayloom:")) {
            links.push_back(argument);
        }
    }
    return links;
}

namespace {

// How long links opened one after another are gathered into one delivery;
// too short for a person to notice.
constexpr std::chrono::milliseconds linkGatheringTime{50};

}  // namespace

void ApplicationBusService::handleOpen(const std::vector<std::string>& uris) {
    for (const auto& uri : uris) {
        // The set and the list hold the same links: the set rejects repeats, the list keeps
        // arrival order. Calls with [a, b] and then [b, c] inside one gathering period deliver [a,
        // b, c].
        if (pendingSet_.insert(uri).second) {
            pendingLinks_.push_back(uri);
        }
    }
    // At most one timer is outstanding, and later calls do not restart it, so a steady stream of
    // calls cannot postpone delivery indefinitely.
    if (deliveryScheduled_) {
        return;
    }
    deliveryScheduled_ = true;
    // A short wait rather than the next turn of the loop: under load a flood
    // of calls arrives one per turn, and each turn would deliver again.
    QTimer::singleShot(linkGatheringTime, this, [this] { deliverPendingLinks(); });
}

void ApplicationBusService::deliverPendingLinks() {
    // All pending state is reset before the handler runs, so a handleOpen call made from inside
    // the handler starts a new batch with its own timer. A link delivered earlier may therefore be
    // delivered again.
    deliveryScheduled_ = false;
    auto links = std::exchange(pendingLinks_, {});
    pendingSet_.clear();
    if (handlers_.open && !links.empty()) {
        handlers_.open(links);
    }
}

void ApplicationBusService::handleActivate() {
    if (handlers_.activate) {
        handlers_.activate();
    }
}

}  // namespace sayloom

#include "ApplicationBusService.moc"
