#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QProcess>
#include <QStringList>
#include <QUrl>

#include "Base/Log.hpp"
#include "Base/ThreadChecks.hpp"
#include "Desktop/FileManager.hpp"

namespace sayloom::platform {

namespace {

QString qPath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// The freedesktop file-manager interface over the session bus; xdg-open
// through Qt's desktop services for opening.
class QtFileManager final : public FileManager {
public:
    // Empty: the session bus. A named connection stays for the process, as Qt
    // keeps it; one per address.
    explicit QtFileManager(std::string busAddress = {}) : busAddress_(std::move(busAddress)) {}

    void reveal(const std::filesystem::path& item) override {
        SAYLOOM_ASSERT_MAIN_THREAD();
        if (showItem(item)) return;
        open(item.parent_path());
    }

    void open(const std::filesystem::path& item) override {
        SAYLOOM_ASSERT_MAIN_THREAD();
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
            log(LogLevel::warning, "No GUI application object: cannot open " + item.string());
            return;
        }
        const QUrl url = QUrl::fromLocalFile(qPath(item));
        if (QDesktopServices::openUrl(url)) return;
        // A platform plugin without desktop services (offscreen, minimal)
        // refuses: ask xdg-open itself, detached so that nothing waits for it.
        if (!QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)})) {
            log(LogLevel::warning, "The desktop could not open " + item.string());
        }
    }

private:
    // A short limit: the call only hands a path over, and a hung file
    // manager must not freeze the window that asked.
    static constexpr int callTimeoutMilliseconds = 3000;

    QDBusConnection bus() const {
        if (busAddress_.empty()) return QDBusConnection::sessionBus();
        const QString address = QString::fromStdString(busAddress_);
        return QDBusConnection::connectToBus(address, QStringLiteral("sayloom-file-manager-") + address);
    }

    bool showItem(const std::filesystem::path& item) const {
        QDBusConnection bus = this->bus();
        if (!bus.isConnected()) return false;
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        call << QStringList{QUrl::fromLocalFile(qPath(item)).toString(QUrl::FullyEncoded)} << QString();
        const QDBusMessage reply = bus.call(call, QDBus::Block, callTimeoutMilliseconds);
        if (reply.type() == QDBusMessage::ReplyMessage) return true;
        log(LogLevel::info,
            "No file manager shows items (" + reply.errorName().toStdString() + "); opening the folder");
        return false;
    }

    std::string busAddress_;
};

}  // namespace

FileManager& FileManager::shared() {
    static QtFileManager manager;
    return manager;
}

std::unique_ptr<FileManager> FileManager::make(const std::string& busAddress) {
    return std::make_unique<QtFileManager>(busAddress);
}

}  // namespace sayloom::platform
