#pragma once

#include <QColor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sayloom::test {

/// How a watcher takes the name org.kde.StatusNotifierWatcher. Every test
/// watcher lets a later one take it over.
struct WatcherServeOptions {
    /// Takes the name from the watcher that owns it, as a panel started with
    /// `--replace` does: the name is never free meanwhile.
    bool replace = false;
};

/// Takes org.kde.StatusNotifierWatcher on `connection` as `options` say;
/// false when another program kept it.
bool takeWatcherName(QDBusConnection& connection, WatcherServeOptions options);

/// An item in the tray as its owner announced it: the bus name that owns it
/// and the object path of its org.kde.StatusNotifierItem object.
struct TrayItem {
    QString service;
    QString path = QStringLiteral("/StatusNotifierItem");

    friend bool operator==(const TrayItem&, const TrayItem&) = default;
};

/// A minimal tray host on a test's bus: org.kde.StatusNotifierWatcher at
/// /StatusNotifierWatcher, exported from QtDBus with its properties, so that
/// its introspection lists `IsStatusNotifierHostRegistered` (true unless a
/// test says otherwise). Qt's tray icon asks exactly that property through
/// introspection before it uses the StatusNotifier protocol; without it Qt
/// falls back to XEmbed, which no host here would show.
///
/// A panel that restarts is `stop` and `serve` again: the new watcher knows no
/// item until one registers with it.
///
/// Lives on the thread of its connection (the Qt main thread of a test).
class StatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredStatusNotifierItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isStatusNotifierHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    StatusNotifierWatcher() = default;

    /// Exports the watcher and takes the name org.kde.StatusNotifierWatcher on
    /// `connection`; false when either failed.
    bool serve(QDBusConnection connection, WatcherServeOptions options);
    bool serve(QDBusConnection connection) { return serve(std::move(connection), {}); }
    /// Gives the name back and removes the object, as a watcher that exits
    /// does; the items are forgotten. Serving again is a new watcher.
    void stop();

    /// False: no host has registered yet (a panel whose watcher runs before
    /// its tray), until `RegisterStatusNotifierHost` is called.
    void setHostRegistered(bool registered) { hostRegistered_ = registered; }

    /// True: every `RegisterStatusNotifierItem` is answered with an error
    /// and no item is kept, as a watcher that will not take items does.
    void setRefusesItems(bool refuses) { refusesItems_ = refuses; }
    /// How many registrations were refused.
    int refusedItems() const { return refusedItems_; }

    /// Every item registered so far, in order; an item whose owner left the
    /// bus is dropped.
    const std::vector<TrayItem>& items() const { return items_; }

    QStringList registeredStatusNotifierItems() const;
    bool isStatusNotifierHostRegistered() const {
        ++hostQueries_;
        return hostRegistered_;
    }
    /// How many times a client has read `IsStatusNotifierHostRegistered`.
    int hostQueries() const { return hostQueries_; }
    int protocolVersion() const { return 0; }

public Q_SLOTS:
    /// `serviceOrPath` is a bus name (its object then at /StatusNotifierItem)
    /// or an object path of the caller, as both kinds of clients send.
    Q_SCRIPTABLE void RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& message);
    Q_SCRIPTABLE void RegisterStatusNotifierHost(const QString& service);

Q_SIGNALS:
    Q_SCRIPTABLE void StatusNotifierItemRegistered(const QString& item);
    Q_SCRIPTABLE void StatusNotifierItemUnregistered(const QString& item);
    Q_SCRIPTABLE void StatusNotifierHostRegistered();

private:
    std::optional<QDBusConnection> connection_;
    QDBusServiceWatcher* owners_ = nullptr;  // the items' owners, to drop an item whose owner left
    std::vector<TrayItem> items_;
    bool hostRegistered_ = true;
    bool refusesItems_ = false;
    int refusedItems_ = 0;
    mutable int hostQueries_ = 0;
};

/// One entry of an item's menu as com.canonical.dbusmenu describes it.
struct TrayMenuEntry {
    int id = 0;
    /// The label as sent. A "_" marks the mnemonic (Qt turns the first "&"
    /// of an action's text into one and leaves other underscores as they are).
    QString label;
    bool enabled = true;
    bool visible = true;
    /// "separator" for a separator, empty for a standard item.
    QString type;
    /// "submenu" when the entry opens a submenu.
    QString childrenDisplay;
    std::vector<TrayMenuEntry> children;

    bool isSeparator() const { return type == QLatin1String("separator"); }
    /// The first entry at any depth under this one whose label is `label`.
    const TrayMenuEntry* find(const QString& label) const;
};

/// The first entry at any depth in `entries` whose label is `label`; null when
/// none is. Points into `entries`.
const TrayMenuEntry* findMenuEntry(const std::vector<TrayMenuEntry>& entries, const QString& label);

/// The picture of an item's icon, the largest of its IconPixmap entries.
struct TrayIconPicture {
    QImage image;  // Format_ARGB32
    /// How many sizes the item offered.
    int sizes = 0;
};

/// Reads and drives one registered tray item from a test's own connection.
/// Every call is a blocking D-Bus call (at most `callLimit`) and must be made
/// on the connection's thread; the item's owner answers from its own process,
/// so nothing in the test needs to pump for it.
class TrayItemClient {
public:
    TrayItemClient(QDBusConnection connection, TrayItem item);

    const TrayItem& item() const { return item_; }

    /// A property of org.kde.StatusNotifierItem ("Status", "Title", "Id",
    /// "Menu" …); invalid when the call failed.
    QVariant property(const QString& name) const;
    /// `IconPixmap` decoded (ARGB32 in network byte order on the bus); nothing
    /// when the item sent none or the call failed.
    std::optional<TrayIconPicture> iconPixmap() const;

    /// The object path of the item's menu (its `Menu` property); empty when it
    /// has none.
    QString menuPath() const;
    /// `GetLayout(0, -1, [])` of the menu: the root's children. Nothing when
    /// the item has no menu or the call failed. Submenus a client fills on
    /// demand are empty until `aboutToShow` of their entry.
    std::optional<std::vector<TrayMenuEntry>> menu() const;
    /// `Activate(x, y)`: what a host sends when the user clicks the item;
    /// true when the item accepted the call.
    bool activate(int x, int y) const;
    /// `AboutToShow(id)`: lets the item fill a submenu before it is read.
    bool aboutToShow(int id) const;
    /// `Event(id, "clicked", 0, 0)`: what a host sends when the user picks the
    /// entry; true when the item accepted the call.
    bool click(int id) const;

    std::chrono::milliseconds callLimit{10000};

private:
    QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                      const QList<QVariant>& arguments) const;

    QDBusConnection connection_;
    TrayItem item_;
};

/// The badge of an icon: the colour of the saturated pixels in one corner of
/// `image` (a square of a third of its side), weighted by their opacity, from
/// the corner with the most of them. A monochrome icon has none; a badge drawn
/// at reduced opacity still gives its hue.
std::optional<QColor> badgeColour(const QImage& image);

/// A name for a badge colour by its hue: "red", "orange", "yellow", "green",
/// "blue", "purple"; "none" for nothing; "grey" for an unsaturated colour.
std::string colourName(const std::optional<QColor>& colour);

}  // namespace sayloom::test
