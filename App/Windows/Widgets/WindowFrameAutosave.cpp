/*
 * Remembers a window's place between runs by watching the window's own events. Moves and resizes
 * of the visible window go through scheduleSave, which re-arms a single timer; that timer, a hide
 * and the application's quit all end in save. On the way back, restore has savedPlace check the
 * stored array, then lets WindowPlacement choose a place on the current screens and apply it. The
 * event path and the timer callback share savePending_ and moves_, which decide whether a timer
 * that fires may still write.
 */
#include "Windows/Widgets/WindowFrameAutosave.hpp"

#include <QCoreApplication>
#include <QEvent>

#include "Base/UserDefaults.hpp"
#include "Logging/Logger.hpp"

namespace sayloom {

WindowFrameAutosave::WindowFrameAutosave(QWidget& window, std::string autosaveName)
    : WindowFrameAutosave(window, std::move(autosaveName), Options{}) {}

WindowFrameAutosave::WindowFrameAutosave(QWidget& window, std::string autosaveName, Options options)
    : QObject(&window), window_(&window), key_(defaultsKey(autosaveName)), options_(options) {
    window.installEventFilter(this);
    WindowPlacement::keepOnScreenWhenShown(window);
    // A window left open at quit may not be hidden before the process ends.
    if (auto* application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, [this] {
            // Hiding or a timer that fired has already cleared the flag, so quitting writes only a
            // place that is still due.
            if (savePending_) save();
        });
}

std::string WindowFrameAutosave::defaultsKey(std::string_view autosaveName) {
    return "NSWindow Frame " + std::string(autosaveName);
}

platform::UserDefaults& WindowFrameAutosave::defaults() const {
    return options_.userDefaults ? *options_.userDefaults : platform::UserDefaults::standard();
}

std::optional<WindowPlacement::Place> WindowFrameAutosave::savedPlace() const {
    const auto stored = defaults().object(key_);
    if (!stored || !stored->is_array() || stored->size() != 4) return std::nullopt;
    // Fractions are refused along with text: [10, 20, 800.5, 600] counts as no saved place, and
    // the get calls below only meet integers.
    for (const auto& number : *stored) {
        if (!number.is_number_integer()) return std::nullopt;
    }
    const QSize size((*stored)[2].get<int>(), (*stored)[3].get<int>());
    // A width or height of zero or less also counts as nothing saved, so restore centres the
    // window instead.
    if (size.isEmpty()) return std::nullopt;
    return WindowPlacement::Place{QPoint((*stored)[0].get<int>(), (*stored)[1].get<int>()), size};
}

void WindowFrameAutosave::restore() {
    if (!window_) return;
    const auto screens = WindowPlacement::currentScreens();
    const QMargins decoration = WindowPlacement::decorationOf(*window_);
    const auto saved = savedPlace();
    const auto place = saved ? WindowPlacement::fitted(*saved, decoration, screens)
                             : WindowPlacement::centred(window_->size(), decoration, screens);
    if (saved && !(place == *saved)) {
        Logger::log("Saved window frame " + key_ + " did not fit the screens; placed inside them");
    }
    WindowPlacement::apply(*window_, place, screens);
}

void WindowFrameAutosave::save() {
    // Cleared before the state check, so a due save is dropped even where nothing gets written. A
    // maximised, minimised or full-screen window keeps its last normal place in the defaults.
    savePending_ = false;
    restTimer_.cancel();
    if (!window_ || window_->windowState() != Qt::WindowNoState) return;
    const QPoint outer = window_->pos();
    const QSize client = window_->size();
    defaults().set(key_, platform::Json::array({outer.x(), outer.y(), client.width(), client.height()}));
}

void WindowFrameAutosave::scheduleSave() {
    // Every write replaces the whole preferences file: a drag that wrote at
    // each move would stutter, so only the place the window rests at is written.
    savePending_ = true;
    // The callback carries the number of its move: armed at move 3, it does nothing once moves_ is
    // 4. The QPointer covers a callback that runs after this object is gone.
    const auto move = ++moves_;
    restTimer_.cancel();
    auto& scheduler = options_.scheduler ? *options_.scheduler : platform::Scheduler::system();
    restTimer_ = scheduler.schedule(restDelay, platform::MainQueue::shared(), [self = QPointer(this), move] {
        if (self && self->savePending_ && self->moves_ == move) self->save();
    });
}

bool WindowFrameAutosave::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_.data()) {
        switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
                // An event that arrives while the window is not visible arms no timer.
                if (window_->isVisible()) scheduleSave();
                break;
            // Saves at once, whether or not a timer is pending, and save cancels that timer.
            case QEvent::Hide: save(); break;
            default: break;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace sayloom
