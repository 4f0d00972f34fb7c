/*
 * Checks what `platform::FileManager::reveal` causes on the desktop, using a private D-Bus daemon
 * and a stub `xdg-open` in place of the user's own. Each test gives the private bus address to
 * `FileManager::make`. One test first puts a recording service on that bus and reads back the URIs
 * it was sent. The other leaves the name unowned and reads the file the stub writes. Teardown
 * takes the pieces down in reverse, with the daemon last.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/FileIO.hpp"
#include "Desktop/FileManager.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;

// Tests `done` before the clock, so a condition that already holds succeeds without handling an
// event. Gives up with false after 20 seconds.
bool fileManagerPumpUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 20000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The file manager's side of org.freedesktop.FileManager1, on a thread of its
// own (the caller blocks for the answer): records each ShowItems.
class RecordingFileManagerService : public QDBusVirtualObject {
public:
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Returning false leaves the message unhandled, so Qt answers other calls with an error.
        if (message.member() != "ShowItems") return false;
        {
            const std::lock_guard lock(mutex);
            // Recorded before the reply goes out, so a caller that has its answer can count on the
            // entry being in `taken()`.
            shown.push_back(message.arguments().value(0).toStringList());
        }
        connection.send(message.createReply());
        return true;
    }
    QString introspect(const QString&) const override { return {}; }

    std::vector<QStringList> taken() {
        const std::lock_guard lock(mutex);
        return shown;
    }

    std::mutex mutex;
    std::vector<QStringList> shown;
};

// A private session bus, with or without the file manager on it, and an
// "xdg-open" on PATH that writes down what it was asked to open.
class DesktopFileManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto socket = home_.path() / "bus";
        address_ = "unix:path=" + socket.string();
        bus_ = platform::ChildProcess::launch(
            {.program = "/usr/bin/dbus-daemon",
             .arguments = {"--session", "--nofork", "--nopidfile", "--address=" + address_}});
        // The daemon starts asynchronously; a connection tried before its socket exists would
        // fail.
        ASSERT_TRUE(fileManagerPumpUntil([&] { return fs::exists(socket); }));

        const fs::path stubs = home_.path() / "stubs";
        fs::create_directories(stubs);
        opened_ = home_.path() / "opened.txt";
        // The stream is a temporary, closed at the end of this statement, so the script is
        // complete before anything runs it.
        std::ofstream(stubs / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
        fs::permissions(stubs / "xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        home_.setEnv("PATH", stubs.string() + ":" + (path ? path : "/usr/bin:/bin"));
    }

    void TearDown() override {
        if (serverConnection_) {
            // Our handle goes first, because the connection closes only once its last reference is
            // gone.
            serverConnection_.reset();
            QDBusConnection::disconnectFromBus("recording-file-manager");
        }
        // Harmless when the thread was never started, as in the test without a service.
        serverThread_.quit();
        serverThread_.wait();
        bus_.reset();
    }

    void startFileManagerService() {
        service_.moveToThread(&serverThread_);
        serverThread_.start();
        serverConnection_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(address_), "recording-file-manager"));
        ASSERT_TRUE(serverConnection_->isConnected());
        ASSERT_TRUE(serverConnection_->registerVirtualObject("/org/freedesktop/FileManager1", &service_));
        // The name is claimed last, so whoever finds it on the bus also finds the object behind
        // it.
        ASSERT_TRUE(serverConnection_->registerService("org.freedesktop.FileManager1"));
    }

    // Gives an empty list while the stub has not yet run and the file does not exist.
    std::vector<std::string> openedLines() const {
        std::vector<std::string> lines;
        std::ifstream in(opened_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    test::TempHome home_;
    std::string address_;
    std::unique_ptr<platform::ChildProcess> bus_;
    fs::path opened_;
    QThread serverThread_;
    RecordingFileManagerService service_;
    std::unique_ptr<QDBusConnection> serverConnection_;
};

TEST_F(DesktopFileManagerTest, RevealAsksTheFileManagerToShowTheItem) {
    startFileManagerService();
    const fs::path item = home_.path() / "config dir" / "dictionary.json";
    platform::FileManager::make(address_)->reveal(item);
    const auto shown = service_.taken();
    ASSERT_EQ(shown.size(), 1u);
    // The URI is percent-encoded: the folder `config dir` arrives as `config%20dir`, its slashes
    // kept.
    EXPECT_EQ(shown[0],
              QStringList{QString::fromStdString("file://" + home_.path().string() + "/config%20dir/dictionary.json")});
    EXPECT_TRUE(openedLines().empty());
}

TEST_F(DesktopFileManagerTest, WithoutAFileManagerRevealOpensTheFolder) {
    const fs::path item = home_.path() / "config" / "dictionary.json";
    auto manager = platform::FileManager::make(address_);
    manager->reveal(item);
    ASSERT_TRUE(fileManagerPumpUntil([&] { return !openedLines().empty(); }));
    // The URI ends at `config`, the item's parent, without `dictionary.json`.
    EXPECT_EQ(openedLines(), std::vector<std::string>{"file://" + (home_.path() / "config").string()});
}

}  // namespace
}  // namespace sayloom
