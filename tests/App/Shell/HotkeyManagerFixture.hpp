#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Base/DispatchQueue.hpp"
#include "Base/NotificationCenter.hpp"
#include "Base/UserDefaults.hpp"
#include "Desktop/GlobalHotkeys.hpp"
#include "DesktopTestSession.hpp"
#include "DetachedSettingsStore.hpp"
#include "LogLines.hpp"
#include "MemorySecretStore.hpp"
#include "PeerRequirement.hpp"
#include "Security/Keychain.hpp"
#include "Shell/MultiHotkeyManager.hpp"
#include "Support/AppEnvironment.hpp"
#include "TempHome.hpp"
#include "XvfbDisplay.hpp"

// The hotkeys are grabbed on the program's private Xvfb and pressed with
// xdotool; the main queue is Qt's. The hotkey connection is opened once per
// process, on that one display.

namespace sayloom {

// Failure messages name the actions.
inline void PrintTo(HotkeyAction action, std::ostream* out) { *out << rawValue(action); }

namespace test {

class HotkeyRecordingDelegate : public MultiHotkeyManagerDelegate {
public:
    void hotkeyTriggered(HotkeyAction action) override { actions.push_back(action); }
    std::vector<HotkeyAction> actions;
};

inline void hotkeyPump() { test::pumpQtEvents(); }

inline bool hotkeyWaitFor(const std::function<bool()>& condition) {
    // A bound only against a broken display: presses arrive at once.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        hotkeyPump();
    }
    return true;
}

// Puts the US layout back, on which the other tests press.
struct UsLayoutRestorer {
    XvfbDisplay& display;
    ~UsLayoutRestorer() { display.runTool("setxkbmap", {"us"}, hotkeyPump); }
};

// The key positions (evdev codes) of V, L and K.
constexpr std::uint32_t hotkeyEvdevV = 47;
constexpr std::uint32_t hotkeyEvdevL = 38;
constexpr std::uint32_t hotkeyEvdevK = 37;

class MultiHotkeyManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", (home_.path() / "support").string());
        if (!test::desktopTestDisplay()) SAYLOOM_PEER_MISSING() << test::desktopTestFailure();
        environment_ = home_.environment({{"DISPLAY", display().name()}});
        AppEnvironment::install(environment_);
        defaults_ = std::make_unique<platform::UserDefaults>(platform::UserDefaults::applicationDomain,
                                                             platform::Paths::from(environment_));
        store_ = test::makeDetachedSettingsStore(*defaults_, keychain_, environment_, center_);
        delegate_ = std::make_shared<HotkeyRecordingDelegate>();
    }

    void TearDown() override {
        manager_.reset();
        hotkeyPump();
    }

    void makeManager() { manager_ = MultiHotkeyManager::make(*store_, delegate_); }

    test::XvfbDisplay& display() { return *test::desktopTestDisplay(); }

    // Runs the main queue until everything queued before this call has run.
    static bool settleMainQueue() {
        bool marker = false;
        platform::MainQueue::shared().async([&marker] { marker = true; });
        return hotkeyWaitFor([&] { return marker; });
    }

    bool xdotool(const std::vector<std::string>& arguments) {
        return display().runTool("xdotool", arguments, hotkeyPump).has_value();
    }

    // Presses Alt+L, which the live hotkey holds, and waits until it arrives:
    // every press made before it has been handled by then. `chord` is how
    // xdotool names Alt+L on a layout without an "l".
    bool pressMarkerAndWait(const std::string& chord = "alt+l") {
        const auto before = delegate_->actions.size();
        if (!xdotool({"key", chord})) return false;
        return hotkeyWaitFor([&] {
            return delegate_->actions.size() > before && delegate_->actions.back() == HotkeyAction::liveToggle;
        });
    }

    test::LogLines log() const { return test::LogLines(home_.path() / "support"); }

    const MultiHotkeyManager::HotkeyRecord& record(HotkeyAction action) const {
        return manager_->hotkeys()[action == HotkeyAction::recordToggle ? 0 : 1];
    }

    // Another program on the display, trying to take a chord.
    std::optional<platform::HotkeyGrabFailure> grabElsewhere(platform::GlobalHotkeys& other, std::uint32_t evdevCode) {
        return other.grab(1, {.evdevCode = evdevCode, .modifiers = {platform::KeyModifier::alt}});
    }

    test::TempHome home_;
    platform::EnvironmentMap environment_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    Keychain keychain_{std::make_shared<test::MemorySecretStore>()};
    platform::NotificationCenter center_;
    std::shared_ptr<SettingsStore> store_;
    std::shared_ptr<HotkeyRecordingDelegate> delegate_;
    std::shared_ptr<MultiHotkeyManager> manager_;
};

}  // namespace test
}  // namespace sayloom
