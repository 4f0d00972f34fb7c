#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Base/Scheduler.hpp"
#include "Windows/Widgets/WindowPlacement.hpp"

namespace sayloom {

namespace platform {
class UserDefaults;
}

/// Keeps a top-level window's place (see `WindowPlacement`) in the user
/// defaults under "NSWindow Frame " followed by its autosave name, as
/// [x, y, width, height]: the outer top-left corner and the client size.
///
/// The place is saved once the shown window has rested for `restDelay`
/// after it moved or was resized (a drag writes once, when it ends), when it
/// is hidden or closed (a window still open at quit is hidden as it goes), and
/// when the application is about to quit with a save still due.
/// `restore()` brings a saved place back only inside the available area of a
/// screen there is now: a place from a larger screen, another scale or a
/// screen that is gone is fitted or centred, and a window larger than its
/// screen shrinks to it. Once the window manager has framed the
/// shown window, its frame is checked once more against the screen.
///
/// The object is a child of its window and lives as long as it. Main thread
/// only.
class WindowFrameAutosave : public QObject {
public:
    struct Options {
        /// Where the place is kept; the standard domain when unset.
        platform::UserDefaults* userDefaults = nullptr;
        /// Times the rest after a move; the system's when unset. Must outlive the object.
        platform::Scheduler* scheduler = nullptr;
    };

    /// How long the window stays still before its place is written.
    static constexpr std::chrono::milliseconds restDelay{500};

    WindowFrameAutosave(QWidget& window, std::string autosaveName);
    WindowFrameAutosave(QWidget& window, std::string autosaveName, Options options);

    /// The user-defaults key of `autosaveName`.
    static std::string defaultsKey(std::string_view autosaveName);

    /// Places the window: its saved place fitted to the screens, else its
    /// current client size centred on the primary screen. Call it once the
    /// window has its default size and minimum size, before it is shown.
    void restore();
    /// The saved place, if there is a readable one.
    std::optional<WindowPlacement::Place> savedPlace() const;
    /// Writes the window's current place now.
    void save();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleSave();
    platform::UserDefaults& defaults() const;

    QPointer<QWidget> window_;
    std::string key_;
    Options options_;
    bool savePending_ = false;
    /// Counts the moves: a rest timer armed before the latest move saves nothing.
    std::uint64_t moves_ = 0;
    platform::Scheduler::Handle restTimer_;
};

}  // namespace sayloom
