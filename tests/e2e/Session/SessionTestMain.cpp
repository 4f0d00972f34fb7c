// The test program's entry, and the tray peer it becomes when run with
// "--tray-peer": a QSystemTrayIcon with a menu, in a process of its own, as
// the application shows it.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void trayPeerReport(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A grey glyph with a coloured dot in the lower right corner (none when the
// colour is invalid).
QIcon trayPeerIcon(const QColor& dot) {
    QImage image(22, 22, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(QRect(7, 2, 8, 13), QColor(40, 40, 40));
    if (dot.isValid()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(dot);
        painter.drawEllipse(QRect(14, 14, 8, 8));
    }
    painter.end();
    return QIcon(QPixmap::fromImage(image));
}

int runTrayPeer(int argc, char** argv) {
    QApplication app(argc, argv);
    QSystemTrayIcon tray;
    tray.setIcon(trayPeerIcon(QColor(255, 59, 48)));
    QMenu menu;
    QObject::connect(menu.addAction("&Start Dictation"), &QAction::triggered,
                     [] { trayPeerReport("triggered Start Dictation"); });
    menu.addAction("Disabled entry")->setEnabled(false);
    QMenu* recent = menu.addMenu("Recent");
    QObject::connect(recent->addAction("take_one.m4a"), &QAction::triggered,
                     [] { trayPeerReport("triggered take_one.m4a"); });
    menu.addSeparator();
    QObject::connect(menu.addAction("Turn green"), &QAction::triggered, [&] {
        tray.setIcon(trayPeerIcon(QColor(52, 199, 89)));
        trayPeerReport("green");
    });
    QObject::connect(menu.addAction("Clear badge"), &QAction::triggered, [&] {
        tray.setIcon(trayPeerIcon(QColor()));
        trayPeerReport("cleared");
    });
    QObject::connect(menu.addAction("Quit"), &QAction::triggered, &app, &QApplication::quit);
    tray.setContextMenu(&menu);
    tray.show();
    trayPeerReport(QSystemTrayIcon::isSystemTrayAvailable() ? "shown with host" : "shown without host");
    return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--tray-peer") == 0) return runTrayPeer(argc, argv);
    // The tests draw pictures but show no window; their children get the
    // desktop's own platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QGuiApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
