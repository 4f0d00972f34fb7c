// The floor of the application's start-up and idle memory: the least a Qt
// Widgets tray program with a Unix socket does. It shows a tray icon, then
// binds and listens on the socket given as its argument, answering each
// connection's line with the same line. Runs until killed.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc != 2) return 2;
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::darkGray);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.show();

    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    ::unlink(argv[1]);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0)
        return 1;
    QSocketNotifier notifier(listener, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [listener] {
        for (;;) {
            int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            char line[4096];
            ssize_t n = ::read(client, line, sizeof line);
            if (n > 0) (void)!::write(client, line, static_cast<std::size_t>(n));
            ::close(client);
        }
    });
    return application.exec();
}
