#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QDBusPendingCall;
class QDBusServiceWatcher;

namespace sayloom {

namespace platform {
class XEmbedTrayWatch;
}

/// Which tray would show the status item now, and word when one may have
/// come or when the StatusNotifier watcher refused the item.
///
/// Qt's tray icon settles once per process which protocol it speaks: the
/// first time one is made, or asked whether a tray is there, it takes the
/// StatusNotifier protocol if a watcher with a registered host is on the
/// session bus at that moment, and the X11 tray (XEmbed) otherwise, for good.
/// An item made before any tray runs would never reach a StatusNotifier host
/// that comes later (a panel that starts after the program at login), so the
/// item is made only once this names a host, and Qt is not asked before.
/// Once made, Qt's item registers again by itself whenever the watcher's name
/// comes back after being free (a panel that restarts), but not with a
/// watcher that takes the name over from another (a panel started with
/// `--replace`): `onWatcherStarted` tells the two apart.
///
/// The watcher is another program (a panel) that may hang: it is only ever
/// asked without waiting, each call bounded by `callLimit`, so that nothing
/// it does holds up the main thread.
///
/// Main thread only.
class TrayHostWatch : public QObject {
    Q_OBJECT

public:
    enum class Host { none, statusNotifier, xembed };

    /// How the watcher's current owner came to own the name.
    enum class Takeover {
        /// The name had no owner: Qt's item, once made, registers by itself.
        freeName,
        /// Taken straight from another owner: Qt's item does not notice.
        replacedOwner,
    };

    /// How long one question to the watcher may go unanswered, and how many
    /// times it is asked before a watcher that lets it run out counts as no
    /// host.
    static constexpr std::chrono::milliseconds callLimit{3000};
    static constexpr int callTries = 4;

    /// Watches `bus` for the StatusNotifier watcher and the toolkit's display
    /// for an X11 tray.
    explicit TrayHostWatch(QDBusConnection bus, QObject* parent = nullptr);
    ~TrayHostWatch() override;

    /// Asks which tray would take an item now: a StatusNotifier host as Qt
    /// tests for one (the watcher lists `IsStatusNotifierHostRegistered` in
    /// its introspection and reads it true), else an X11 tray. Only the
    /// program that owns the watcher's name when its answer comes decides:
    /// one that gave the name up (or had it taken) while it was asked is not
    /// heard, and the question goes to the new owner, or counts as no
    /// StatusNotifier host when the name has none. `answer` runs once on the
    /// main thread: at once when no watcher owns its name, else when its
    /// owner has answered or has let `callTries` questions run out of time,
    /// and never once this is gone.
    void askForHost(std::function<void(Host)> answer);

    /// Runs when a tray may have come: the watcher's name got an owner, a
    /// host registered with the watcher, or an X11 tray took its selection.
    /// Ask `askForHost` then.
    std::function<void()> onChange;
    /// Runs when the watcher's name gets a new owner (a panel that starts,
    /// restarts or replaces the running one), before `onChange`.
    std::function<void(Takeover)> onWatcherStarted;
    /// Runs when the StatusNotifier watcher answered Qt's registration of the
    /// item with an error: the item is in no tray. The text is Qt's account
    /// of the error.
    std::function<void(const std::string& error)> onItemRefused;

private Q_SLOTS:
    void statusNotifierHostRegistered();

private:
    enum class WatcherReply { host, noHost, unanswered, fromFormerOwner };

    void changed();
    void askForHost(std::function<void(Host)> answer, int triesLeft);
    /// The unique name of the watcher's owner, empty for none.
    QString currentOwner() const;
    void askWatcher(const QString& owner, std::function<void(WatcherReply)> answer);
    std::optional<WatcherReply> unusableReply(const QString& owner, const QDBusPendingCall& call) const;
    Host withoutStatusNotifier() const;

    QDBusConnection bus_;
    QDBusServiceWatcher* watcherOwner_ = nullptr;
    /// The unique name of the watcher's owner as the bus last told, in order
    /// with the answers of the watchers: empty while it has none.
    QString owner_;
    std::unique_ptr<platform::XEmbedTrayWatch> xembed_;
};

}  // namespace sayloom
