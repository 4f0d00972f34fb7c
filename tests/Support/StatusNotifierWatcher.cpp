/*
 * Plays both ends of the tray protocol for a test. The watcher accepts registrations and drops an
 * item when its owner leaves the bus; the client takes one such item and reads its properties,
 * icon and menu, or clicks it, through blocking calls. Replies arrive as variants and marshalled
 * arguments, which are unpacked here into plain structures. The colour functions then reduce a
 * decoded icon to a badge colour and a name that a test can compare.
 */
#include "StatusNotifierWatcher.hpp"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <algorithm>
#include <array>

namespace sayloom::test {

namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString menuInterface = QStringLiteral("com.canonical.dbusmenu");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// One (ia{sv}av) structure of a GetLayout reply, with its children.
TrayMenuEntry readMenuEntry(const QDBusArgument& argument) {
    // The argument is a forward cursor, so the fields are read in the order of the signature: id,
    // properties, then the array of children.
    TrayMenuEntry entry;
    QVariantMap properties;
    argument.beginStructure();
    argument >> entry.id >> properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        // Each child is wrapped in a variant that holds another structure of the same form, hence
        // the recursion.
        entry.children.push_back(readMenuEntry(qvariant_cast<QDBusArgument>(child.variant())));
    }
    argument.endArray();
    argument.endStructure();
    entry.label = properties.value(QStringLiteral("label")).toString();
    // A menu may leave out properties that have their default value, so a missing "enabled" or
    // "visible" counts as true.
    entry.enabled = properties.value(QStringLiteral("enabled"), true).toBool();
    entry.visible = properties.value(QStringLiteral("visible"), true).toBool();
    entry.type = properties.value(QStringLiteral("type")).toString();
    entry.childrenDisplay = properties.value(QStringLiteral("children-display")).toString();
    return entry;
}

}  // namespace

bool takeWatcherName(QDBusConnection& connection, WatcherServeOptions options) {
    const auto taken = connection.interface()->registerService(
        watcherService,
        options.replace ? QDBusConnectionInterface::ReplaceExistingService : QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::AllowReplacement);
    // A valid reply can still say that the name stayed with its owner, so both the reply and its
    // value are checked.
    return taken.isValid() && taken.value() == QDBusConnectionInterface::ServiceRegistered;
}

bool StatusNotifierWatcher::serve(QDBusConnection connection, WatcherServeOptions options) {
    if (!connection.isConnected()) return false;
    // The object is exported before the name is taken: a client that reacts to the name can read
    // the properties at once.
    if (!connection.registerObject(watcherPath, this,
                                   QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals |
                                       QDBusConnection::ExportAllProperties))
        return false;
    if (!takeWatcherName(connection, options)) {
        connection.unregisterObject(watcherPath);
        return false;
    }
    connection_ = connection;
    // Starts with no names to watch; each registration adds the owner of its item.
    owners_ = new QDBusServiceWatcher({}, connection, QDBusServiceWatcher::WatchForUnregistration, this);
    connect(owners_, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString& service) {
        // One owner may have several items, so the loop runs to the end. The name is built before
        // the erase, which invalidates the entry it comes from.
        for (auto it = items_.begin(); it != items_.end();) {
            if (it->service != service) {
                ++it;
                continue;
            }
            const QString name = it->service + it->path;
            it = items_.erase(it);
            Q_EMIT StatusNotifierItemUnregistered(name);
        }
        // No item of this owner is left, so its watch goes too; a new registration adds it again.
        owners_->removeWatchedService(service);
    });
    return true;
}

void StatusNotifierWatcher::stop() {
    if (!connection_) return;
    connection_->unregisterService(watcherService);
    connection_->unregisterObject(watcherPath);
    // Deleted along with the items, so no unregistration signal follows for owners that leave
    // after the stop.
    delete owners_;
    owners_ = nullptr;
    items_.clear();
    connection_.reset();
}

QStringList StatusNotifierWatcher::registeredStatusNotifierItems() const {
    QStringList names;
    for (const auto& item : items_) names << item.service + item.path;
    return names;
}

void StatusNotifierWatcher::RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& message) {
    if (refusesItems_) {
        ++refusedItems_;
        // Keeps QtDBus from sending the normal empty reply of a void slot, which would tell the
        // client that it was accepted.
        message.setDelayedReply(true);
        if (connection_)
            connection_->send(message.createErrorReply(QStringLiteral("org.kde.StatusNotifierWatcher.Error.Refused"),
                                                       QStringLiteral("this watcher takes no items")));
        return;
    }
    TrayItem item;
    if (serviceOrPath.startsWith(QLatin1Char('/'))) {
        // A path alone does not say who owns it, so the sender's unique name is used: "/a/b" from
        // ":1.7" is listed as ":1.7/a/b". A bus name instead keeps the default path.
        item = {.service = message.service(), .path = serviceOrPath};
    } else {
        item.service = serviceOrPath.isEmpty() ? message.service() : serviceOrPath;
    }
    // Registering the same service and path again succeeds without a second entry or signal.
    if (std::find(items_.begin(), items_.end(), item) != items_.end()) return;
    items_.push_back(item);
    if (owners_) owners_->addWatchedService(item.service);
    Q_EMIT StatusNotifierItemRegistered(item.service + item.path);
}

// The argument is ignored: a call from any host sets the flag, and the signal goes out each time.
void StatusNotifierWatcher::RegisterStatusNotifierHost(const QString&) {
    hostRegistered_ = true;
    Q_EMIT StatusNotifierHostRegistered();
}

// Searches depth first: an entry is tested before its children, and its children before its next
// sibling. The result is valid as long as the vectors it points into are unchanged.
const TrayMenuEntry* findMenuEntry(const std::vector<TrayMenuEntry>& entries, const QString& label) {
    for (const auto& entry : entries) {
        if (entry.label == label) return &entry;
        if (const auto* found = findMenuEntry(entry.children, label)) return found;
    }
    return nullptr;
}

const TrayMenuEntry* TrayMenuEntry::find(const QString& wanted) const { return findMenuEntry(children, wanted); }

TrayItemClient::TrayItemClient(QDBusConnection connection, TrayItem item)
    : connection_(std::move(connection)), item_(std::move(item)) {}

// A failure or time-out comes back as an error message instead of an exception, so callers check
// the type of the reply.
QDBusMessage TrayItemClient::call(const QString& path, const QString& interface, const QString& method,
                                  const QList<QVariant>& arguments) const {
    auto message = QDBusMessage::createMethodCall(item_.service, path, interface, method);
    message.setArguments(arguments);
    return connection_.call(message, QDBus::Block, static_cast<int>(callLimit.count()));
}

QVariant TrayItemClient::property(const QString& name) const {
    const auto reply = call(item_.path, propertiesInterface, QStringLiteral("Get"), {itemInterface, name});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    // `Get` returns its value inside a D-Bus variant, which is removed here.
    return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant();
}

std::optional<TrayIconPicture> TrayItemClient::iconPixmap() const {
    const auto value = property(QStringLiteral("IconPixmap"));
    // An array of structures has no ready Qt type and arrives still marshalled; an invalid value
    // from a failed call ends here too.
    if (!value.canConvert<QDBusArgument>()) return std::nullopt;
    const auto argument = qvariant_cast<QDBusArgument>(value);
    TrayIconPicture picture;
    argument.beginArray();
    while (!argument.atEnd()) {
        int width = 0;
        int height = 0;
        QByteArray bytes;
        argument.beginStructure();
        argument >> width >> height >> bytes;
        argument.endStructure();
        // Counted before the checks, so an entry that is then skipped still counts as an offered
        // size.
        ++picture.sizes;
        // Four bytes per pixel: a 22x22 entry needs 1936 bytes, and a shorter one would be read
        // past its end.
        if (width <= 0 || height <= 0 || bytes.size() < qsizetype(width) * height * 4) continue;
        // Keeps the largest area, and the earlier entry on a tie: 16x16, 32x32 and 24x24 leave the
        // 32x32 picture.
        if (!picture.image.isNull() && picture.image.width() * picture.image.height() >= width * height) continue;
        // Each pixel is A, R, G, B in this byte order, whatever the host's.
        QImage image(width, height, QImage::Format_ARGB32);
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x, p += 4) image.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0]));
        picture.image = image;
    }
    argument.endArray();
    if (picture.image.isNull()) return std::nullopt;
    return picture;
}

QString TrayItemClient::menuPath() const {
    const auto value = property(QStringLiteral("Menu"));
    // Accepts the path as an object path or as a plain string. A failed property read gives an
    // empty string, which callers take as no menu.
    if (value.canConvert<QDBusObjectPath>()) return qvariant_cast<QDBusObjectPath>(value).path();
    return value.toString();
}

std::optional<std::vector<TrayMenuEntry>> TrayItemClient::menu() const {
    const auto path = menuPath();
    if (path.isEmpty() || path == QLatin1String("/")) return std::nullopt;
    // Asks for the root entry 0, to unlimited depth, with an empty name list standing for all
    // properties. The reply holds the revision first and the layout second.
    const auto reply = call(path, menuInterface, QStringLiteral("GetLayout"), {0, -1, QStringList{}});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return std::nullopt;
    return readMenuEntry(qvariant_cast<QDBusArgument>(reply.arguments().at(1))).children;
}

bool TrayItemClient::activate(int x, int y) const {
    return call(item_.path, itemInterface, QStringLiteral("Activate"), {x, y}).type() == QDBusMessage::ReplyMessage;
}

bool TrayItemClient::aboutToShow(int id) const {
    const auto path = menuPath();
    if (path.isEmpty()) return false;
    // True means that the call was answered without an error; the value in the reply is not looked
    // at.
    return call(path, menuInterface, QStringLiteral("AboutToShow"), {id}).type() == QDBusMessage::ReplyMessage;
}

bool TrayItemClient::click(int id) const {
    const auto path = menuPath();
    if (path.isEmpty()) return false;
    // The types must match the signature: the data goes as a wrapped variant and the timestamp as
    // unsigned, hence `0u`.
    const auto reply =
        call(path, menuInterface, QStringLiteral("Event"),
             {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(QVariant(0))), QVariant(0u)});
    return reply.type() == QDBusMessage::ReplyMessage;
}

std::optional<QColor> badgeColour(const QImage& source) {
    if (source.isNull()) return std::nullopt;
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    // A 22x22 icon gives squares of 7 pixels, starting at 0 or 15 on each axis.
    const int side = std::max(3, std::min(image.width(), image.height()) / 3);
    struct Corner {
        double weight = 0, red = 0, green = 0, blue = 0;
    };
    const std::array<QPoint, 4> origins = {QPoint(0, 0), QPoint(image.width() - side, 0),
                                           QPoint(0, image.height() - side),
                                           QPoint(image.width() - side, image.height() - side)};
    Corner best;
    for (const auto& origin : origins) {
        Corner corner;
        for (int y = origin.y(); y < origin.y() + side; ++y) {
            for (int x = origin.x(); x < origin.x() + side; ++x) {
                const QColor pixel = QColor::fromRgba(image.pixel(x, y));
                // Only the dot is coloured: an outline or a monochrome glyph
                // has no saturation, and a faint edge counts for little.
                if (pixel.alpha() < 32 || pixel.hsvSaturation() < 100 || pixel.value() < 60) continue;
                // Opacity is the weight: red 200 at half opacity and red 100 at full opacity
                // average to (100 + 100) / 1.5, so 133.
                const double weight = pixel.alphaF();
                corner.weight += weight;
                corner.red += weight * pixel.red();
                corner.green += weight * pixel.green();
                corner.blue += weight * pixel.blue();
            }
        }
        // On a tie the earlier corner stays, in the order top left, top right, bottom left, bottom
        // right.
        if (corner.weight > best.weight) best = corner;
    }
    // Also keeps the division below from a zero weight when no pixel qualified.
    if (best.weight < 1.0) return std::nullopt;  // a stray pixel or two is no dot
    return QColor(static_cast<int>(best.red / best.weight + 0.5), static_cast<int>(best.green / best.weight + 0.5),
                  static_cast<int>(best.blue / best.weight + 0.5));
}

std::string colourName(const std::optional<QColor>& colour) {
    if (!colour) return "none";
    // Must come before the hue tests: Qt gives a colour without saturation the hue -1, which would
    // otherwise pass as red.
    if (colour->hsvSaturation() < 60) return "grey";
    const int hue = colour->hsvHue();
    // Red lies across the end of the hue circle, so 350 and 10 are both red, while 344 is purple
    // and 15 is orange.
    if (hue < 15 || hue >= 345) return "red";
    if (hue < 45) return "orange";
    if (hue < 70) return "yellow";
    if (hue < 170) return "green";
    if (hue < 260) return "blue";
    return "purple";
}

}  // namespace sayloom::test
