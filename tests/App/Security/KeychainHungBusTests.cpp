// A session bus that takes connections and never answers: GLib keeps the
// first session bus a process connects to, so this case has a program of its
// own.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Base/DispatchQueue.hpp"
#include "Desktop/SecretStore.hpp"
#include "Security/Keychain.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"

namespace sayloom {
namespace {

using namespace std::chrono_literals;

// A quit while the keychain's first call still waits for the bus to let it
// connect: the quit gives the call up and goes, waiting for nothing. A quit
// that waits past the safety limit ends the test program as a failure.
TEST(KeychainOverAHungBus, AQuitWhileTheBusHangsWaitsForNothing) {
    test::TempHome home;
    home.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home.path() / "support").string());
    AppEnvironment::install(home.environment());
    platform::MainQueue::adoptCurrentThread();
    const auto path = home.path() / "hung-bus";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    home.setEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path.string());

    bool answered = false;
    {
        Keychain keychain(platform::SecretStore::make(Keychain::service));
        keychain.read({"groqAPIKey"}, Keychain::Prompt::allowed, [&](const auto&) { answered = true; });
        // The call is on its way to the bus, which never lets it in.
        platform::MainQueue::runFor(300ms);

        std::atomic<bool> closed{false};
        std::thread watchdog([&closed] {
            // A safety net for a quit that hangs, not a measurement.
            for (int tick = 0; tick < 300 && !closed; ++tick) std::this_thread::sleep_for(100ms);
            if (closed) return;
            std::fputs("the quit waited for the hung bus\n", stderr);
            std::_Exit(1);
        });
        keychain.close();
        closed = true;
        watchdog.join();
    }
    EXPECT_FALSE(answered);
    ::close(listener);
}

}  // namespace
}  // namespace sayloom
