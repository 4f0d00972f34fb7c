#include "Shell/TrayHostWatch.hpp"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QPointer>

#include <cstdio>
#include <vector>

#include "Desktop/SystemTray.hpp"
#include "Logging/Logger.hpp"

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

QDBusMessage watcherCall(const QString& owner, const QString& interface, const QString& method,
                         const QVariantList& arguments = {}) {
    auto message = QDBusMessage::createMethodCall(owner, watcherPath, interface, method);
    message.setArguments(arguments);
    // A watcher is a running panel, never one the bus should start.
    message.setAutoStartService(false);
    return message;
}

QDBusMessage ownerLookup() {
    auto message =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    message << watcherService;
    return message;
}

bool unanswered(const QDBusError& error) {
    return error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout;
}

}  // namespace

TrayHostWatch::TrayHostWatch(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
    watcherOwner_ = new QDBusServiceWatcher(watcherService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcherOwner_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString& oldOwner, const QString& newOwner) {
                owner_ = newOwner;
                if (newOwner.isEmpty()) return;
                if (onWatcherStarted)
                    onWatcherStarted(oldOwner.isEmpty() ? Takeover::freeName : Takeover::replacedOwner);
                changed();
            });
    owner_ = currentOwner();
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
    if (!bus_.isConnected() || owner_.isEmpty()) {
        answer(withoutStatusNotifier());
        return;
    }
    askWatcher(owner_, [this, triesLeft, answer = std::move(answer)](WatcherReply reply) mutable {
        switch (reply) {
            case WatcherReply::host: answer(Host::statusNotifier); return;
            case WatcherReply::noHost: answer(withoutStatusNotifier()); return;
            case WatcherReply::fromFormerOwner:
                // Qt's item would talk to the new owner, which has not been
                // asked yet; a former owner's answer spends no try.
                Logger::log(owner_.isEmpty() ? "The StatusNotifier watcher gave up its name before it answered: "
                                               "no watcher is left to ask"
                                             : "The StatusNotifier watcher changed hands before it answered: "
                                               "asking its new owner");
                askForHost(std::move(answer), triesLeft);
                return;
            case WatcherReply::unanswered:
                // A panel busy at login may answer a moment later: asked
                // again, a few times, before it counts as no host.
                if (triesLeft > 1) {
                    askForHost(std::move(answer), triesLeft - 1);
                } else {
                    answer(withoutStatusNotifier());
                }
                return;
        }
    });
}

TrayHostWatch::Host TrayHostWatch::withoutStatusNotifier() const {
    return xembed_->trayIsPresent() ? Host::xembed : Host::none;
}

// The bus itself always answers, so this one call may wait (bounded all the
// same); only the watcher, another program, may not be waited for. Asked once
// the owner changes are watched: every change after its answer is heard.
QString TrayHostWatch::currentOwner() const {
    if (!bus_.isConnected()) return {};
    const QDBusReply<QString> owner = bus_.call(ownerLookup(), QDBus::Block, static_cast<int>(callLimit.count()));
    // No owner, or no word from the bus: no watcher to ask.
    return owner.isValid() ? owner.value() : QString();
}

// The same question Qt asks before it takes the StatusNotifier protocol, in
// two calls that do not wait: a watcher whose introspection does not list the
// property has no host for Qt, and one that reads it true has one. Both go to
// the owner's unique name, so each answer is that program's, and it counts
// only while that program still owns the name: Qt's item is made against
// whoever owns it then.
void TrayHostWatch::askWatcher(const QString& owner, std::function<void(WatcherReply)> answer) {
    constexpr int limit = static_cast<int>(callLimit.count());
    auto* introspection = new QDBusPendingCallWatcher(
        bus_.asyncCall(
            watcherCall(owner, QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect")),
            limit),
        this);
    connect(introspection, &QDBusPendingCallWatcher::finished, this,
            [this, owner, answer = std::move(answer)](QDBusPendingCallWatcher* call) mutable {
                call->deleteLater();
                if (auto failed = unusableReply(owner, *call)) {
                    answer(*failed);
                    return;
                }
                const QDBusPendingReply<QString> xml = *call;
                if (!xml.value().contains(QLatin1Char('"') + hostProperty + QLatin1Char('"'))) {
                    answer(WatcherReply::noHost);
                    return;
                }
                auto* property = new QDBusPendingCallWatcher(
                    bus_.asyncCall(watcherCall(owner, QStringLiteral("org.freedesktop.DBus.Properties"),
                                               QStringLiteral("Get"), {watcherService, hostProperty}),
                                   limit),
                    this);
                connect(property, &QDBusPendingCallWatcher::finished, this,
                        [this, owner, answer = std::move(answer)](QDBusPendingCallWatcher* get) {
                            get->deleteLater();
                            if (auto failed = unusableReply(owner, *get)) {
                                answer(*failed);
                                return;
                            }
                            const QDBusPendingReply<QDBusVariant> value = *get;
                            answer(value.value().variant().toBool() ? WatcherReply::host : WatcherReply::noHost);
                        });
            });
}

// What a finished question says when it says nothing of the host: it came
// from a former owner, ran out of time, or failed (no host for Qt either).
std::optional<TrayHostWatch::WatcherReply> TrayHostWatch::unusableReply(const QString& owner,
                                                                        const QDBusPendingCall& call) const {
    if (owner != owner_) return WatcherReply::fromFormerOwner;
    if (!call.isError()) return std::nullopt;
    return unanswered(call.error()) ? WatcherReply::unanswered : WatcherReply::noHost;
}

void TrayHostWatch::statusNotifierHostRegistered() { changed(); }

void TrayHostWatch::changed() {
    if (onChange) onChange();
}

}  // namespace sayloom
