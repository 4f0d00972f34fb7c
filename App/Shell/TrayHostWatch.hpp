#pragma once

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <memory>

class QDBusServiceWatcher;

namespace sayloom {

namespace platform {
class XEmbedTrayWatch;
}

/// Which tray would show the status item now, and word when one may have
/// come.
///
/// Qt's tray icon settles once per process which protocol it speaks: the
/// first time one is made, or asked whether a tray is there, it takes the
/// StatusNotifier protocol if a watcher with a registered host is on the
/// session bus at that moment, and the X11 tray (XEmbed) otherwise, for good.
/// An item made before any tray runs would never reach a StatusNotifier host
/// that comes later (a panel that starts after the program at login), so the
/// item is made only once this names a host, and Qt is not asked before.
/// Once made, Qt's item registers again by itself whenever the watcher comes
/// back (a panel that restarts).
///
/// Main thread only.
class TrayHostWatch : public QObject {
    Q_OBJECT

public:
    enum class Host { none, statusNotifier, xembed };

    /// Watches `bus` for the StatusNotifier watcher and the toolkit's display
    /// for an X11 tray.
    explicit TrayHostWatch(QDBusConnection bus, QObject* parent = nullptr);
    ~TrayHostWatch() override;

    /// The tray that would take an item now: a StatusNotifier host as Qt
    /// tests for one (the watcher's `IsStatusNotifierHostRegistered`, read
    /// through its introspection), else an X11 tray. Round trips to the bus
    /// and the display.
    Host currentHost() const;

    /// Runs when a tray may have come: the watcher's name got an owner, a
    /// host registered with the watcher, or an X11 tray took its selection.
    /// Ask `currentHost` then.
    std::function<void()> onChange;

private Q_SLOTS:
    void statusNotifierHostRegistered();

private:
    void changed();

    QDBusConnection bus_;
    QDBusServiceWatcher* watcherOwner_ = nullptr;
    std::unique_ptr<platform::XEmbedTrayWatch> xembed_;
};

}  // namespace sayloom
