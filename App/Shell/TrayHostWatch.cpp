#include "Shell/TrayHostWatch.hpp"

#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusServiceWatcher>

#include "Desktop/SystemTray.hpp"

namespace sayloom {

namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");

}  // namespace

TrayHostWatch::TrayHostWatch(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
    watcherOwner_ = new QDBusServiceWatcher(watcherService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcherOwner_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                if (!newOwner.isEmpty()) changed();
            });
    // A panel may start its watcher before its tray registers as the host.
    bus_.connect(watcherService, watcherPath, watcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
                 SLOT(statusNotifierHostRegistered()));
    xembed_ = std::make_unique<platform::XEmbedTrayWatch>([this] { changed(); });
}

TrayHostWatch::~TrayHostWatch() {
    bus_.disconnect(watcherService, watcherPath, watcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
                    SLOT(statusNotifierHostRegistered()));
}

TrayHostWatch::Host TrayHostWatch::currentHost() const {
    auto* daemon = bus_.isConnected() ? bus_.interface() : nullptr;
    if (daemon && daemon->isServiceRegistered(watcherService).value()) {
        // The same question, asked the same way, as Qt asks before it takes
        // the StatusNotifier protocol: a watcher that does not list the
        // property in its introspection has no host for Qt.
        QDBusInterface watcher(watcherService, watcherPath, watcherService, bus_);
        if (watcher.isValid() && watcher.property("IsStatusNotifierHostRegistered").toBool()) {
            return Host::statusNotifier;
        }
    }
    return xembed_->trayIsPresent() ? Host::xembed : Host::none;
}

void TrayHostWatch::statusNotifierHostRegistered() { changed(); }

void TrayHostWatch::changed() {
    if (onChange) onChange();
}

}  // namespace sayloom
