// The notices a start gives about what the desktop cannot do.

#include "Logging/Logger.hpp"
#include "Settings/SettingsStore.hpp"
#include "Shell/AppDelegate.hpp"
#include "Shell/DesktopLimits.hpp"
#include "Shell/MultiHotkeyManager.hpp"
#include "Shell/StatusBarController.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom {

void AppDelegate::announceDesktopLimits() {
    // Without a tray item the hotkeys and the links are all the user has,
    // and nothing on screen says so. A panel that starts a moment after the
    // program still takes the item, and then there is nothing to tell.
    if (statusBarController_) {
        statusBarController_->onNoTray = [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            // The keys that work, which are the defaults where the stored
            // text names none the hotkeys can take, and none for an action
            // whose default the other action's own key holds.
            const std::string& record = self->settingsStore_->hotkey.get();
            const std::string& live = self->settingsStore_->liveHotkey.get();
            const auto notice = DesktopLimits::noTrayNotice(
                MultiHotkeyManager::hotkeyInEffect(HotkeyAction::recordToggle, record, live),
                MultiHotkeyManager::hotkeyInEffect(HotkeyAction::liveToggle, record, live));
            Logger::log("Telling the user that Sayloom runs without a tray icon");
            self->postQuietNotice(notice.title, notice.body);
        };
    }
    if (DesktopLimits::isWaylandSession(AppEnvironment::current()->environment())) {
        Logger::log(DesktopLimits::waylandLogLine, Logger::Level::warn);
        const auto notice = DesktopLimits::waylandNotice();
        postQuietNotice(notice.title, notice.body);
    }
}

}  // namespace sayloom
