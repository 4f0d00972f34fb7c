#include "Support/DesktopConnection.hpp"

#include <map>
#include <mutex>
#include <string>

#include "Base/ThreadChecks.hpp"
#include "Logging/Logger.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom {

std::shared_ptr<platform::DesktopSession> currentDesktopSession() {
    static std::mutex mutex;
    // A display that could not be opened stays empty here, so it is tried
    // (and logged) once. The sessions live as long as the process: closing a
    // connection at exit, after its server may have gone, would end the
    // process from inside Xlib.
    static auto& sessions = *new std::map<std::string, std::shared_ptr<platform::DesktopSession>>;

    const auto name = AppEnvironment::current()->value("DISPLAY").value_or("");
    std::lock_guard lock(mutex);
    if (const auto found = sessions.find(name); found != sessions.end()) {
        // A server that went away may have been followed by another under
        // the same name.
        if (!found->second || found->second->isConnected()) return found->second;
    }
    std::shared_ptr<platform::DesktopSession> session;
    if (name.empty())
        Logger::log("No X display (DISPLAY is not set): no paste keystroke, focus or secure input check",
                    Logger::Level::warn);
    else
        session = platform::DesktopSession::open(name);
    sessions[name] = session;
    return session;
}

bool mayTypeIntoOtherWindows() {
    SAYLOOM_ASSERT_MAIN_THREAD();
    const auto session = currentDesktopSession();
    if (!session) return false;
    if (session->canSynthesizeKeystrokes()) return true;
    // Where another system would show its own request, X11 has nothing to
    // grant: ask the display once more.
    return session->canSynthesizeKeystrokes();
}

}  // namespace sayloom
