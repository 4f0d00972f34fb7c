#include "Shell/TrayHostWatch.hpp"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QPointer>

#include <cstdio>
#include <optional>
#include <vector>

#include "Desktop/SystemTray.hpp"

namespace sayloom {

namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString hostProperty = QStringLiteral("IsStatusNotifierHostRegistered");

// Qt's item registers with the watcher by itself and only writes a warning
// when the watcher answers with an error: that warning is the one word of a
// refusal that reaches the program.
const QString refusalWarning = QStringLiteral("QDBusTrayIcon encountered a D-Bus error:");

std::vector<QPointer<TrayHostWatch>>& liveWatches() {
    static std::vector<QPointer<TrayHostWatch>> watches;
    return watches;
}

QtMessageHandler previousHandler = nullptr;

void tellRefusal(const QString& error) {
    auto& watches = liveWatches();
    std::erase_if(watches, [](const auto& watch) { return watch.isNull(); });
    for (const auto& watch : std::vector<QPointer<TrayHostWatch>>(watches)) {
        if (watch && watch->onItemRefused) watch->onItemRefused(error.toStdString());
    }
}

void seeQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.startsWith(refusalWarning) && QCoreApplication::instance()) {
        // Qt warns from its own slot; the watches are told on the main
        // thread, after the warning is out.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [error = message.mid(refusalWarning.size()).trimmed()] { tellRefusal(error); }, Qt::QueuedConnection);
    }
    if (previousHandler) {
        previousHandler(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    }
}

void listenForRefusals(TrayHostWatch* watch) {
    static const bool installed = [] {
        previousHandler = qInstallMessageHandler(&seeQtMessage);
        return true;
    }();
    (void)installed;
    liveWatches().emplace_back(watch);
}

QDBusMessage watcherCall(const QString& interface, const QString& method, const QVariantList& arguments = {}) {
    auto message = QDBusMessage::createMethodCall(watcherService, watcherPath, interface, method);
    message.setArguments(arguments);
    // A watcher is a running panel, never one the bus should start.
    message.setAutoStartService(false);
    return message;
}

// Nothing for a call the watcher let run out of time, else `answered`.
std::optional<bool> unansweredOr(const QDBusError& error, bool answered) {
    if (error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout) return std::nullopt;
    return answered;
}

}  // namespace

TrayHostWatch::TrayHostWatch(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
    watcherOwner_ = new QDBusServiceWatcher(watcherService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcherOwner_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                if (newOwner.isEmpty()) return;
                if (onWatcherStarted) onWatcherStarted();
                changed();
            });
    // A panel may start its watcher before its tray registers as the host.
    bus_.connect(watcherService, watcherPath, watcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
                 SLOT(statusNotifierHostRegistered()));
    xembed_ = std::make_unique<platform::XEmbedTrayWatch>([this] { changed(); });
    listenForRefusals(this);
}

TrayHostWatch::~TrayHostWatch() {
    bus_.disconnect(watcherService, watcherPath, watcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
                    SLOT(statusNotifierHostRegistered()));
}

void TrayHostWatch::askForHost(std::function<void(Host)> answer) { askForHost(std::move(answer), callTries); }

void TrayHostWatch::askForHost(std::function<void(Host)> answer, int triesLeft) {
    // The bus itself always answers; only the watcher, another program, may not.
    auto* daemon = bus_.isConnected() ? bus_.interface() : nullptr;
    if (!daemon || !daemon->isServiceRegistered(watcherService).value()) {
        answer(withoutStatusNotifier());
        return;
    }
    askWatcher([this, triesLeft, answer = std::move(answer)](std::optional<bool> hostRegistered) mutable {
        // A panel busy at login may answer a moment later: asked again, a few
        // times, before it counts as no host.
        if (!hostRegistered && triesLeft > 1) {
            askForHost(std::move(answer), triesLeft - 1);
            return;
        }
        answer(hostRegistered.value_or(false) ? Host::statusNotifier : withoutStatusNotifier());
    });
}

TrayHostWatch::Host TrayHostWatch::withoutStatusNotifier() const {
    return xembed_->trayIsPresent() ? Host::xembed : Host::none;
}

// The same question Qt asks before it takes the StatusNotifier protocol, in
// two calls that do not wait: a watcher whose introspection does not list the
// property has no host for Qt, and one that reads it true has one.
void TrayHostWatch::askWatcher(std::function<void(std::optional<bool> hostRegistered)> answer) {
    constexpr int limit = static_cast<int>(callLimit.count());
    auto* introspection = new QDBusPendingCallWatcher(
        bus_.asyncCall(watcherCall(QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect")),
                       limit),
        this);
    connect(introspection, &QDBusPendingCallWatcher::finished, this,
            [this, answer = std::move(answer)](QDBusPendingCallWatcher* call) mutable {
                call->deleteLater();
                const QDBusPendingReply<QString> xml = *call;
                if (xml.isError()) {
                    answer(unansweredOr(xml.error(), false));
                    return;
                }
                if (!xml.value().contains(QLatin1Char('"') + hostProperty + QLatin1Char('"'))) {
                    answer(false);
                    return;
                }
                auto* property = new QDBusPendingCallWatcher(
                    bus_.asyncCall(watcherCall(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                               {watcherService, hostProperty}),
                                   limit),
                    this);
                connect(property, &QDBusPendingCallWatcher::finished, this,
                        [answer = std::move(answer)](QDBusPendingCallWatcher* get) {
                            get->deleteLater();
                            const QDBusPendingReply<QDBusVariant> value = *get;
                            if (value.isError()) {
                                answer(unansweredOr(value.error(), false));
                                return;
                            }
                            answer(value.value().variant().toBool());
                        });
            });
}

void TrayHostWatch::statusNotifierHostRegistered() { changed(); }

void TrayHostWatch::changed() {
    if (onChange) onChange();
}

}  // namespace sayloom
