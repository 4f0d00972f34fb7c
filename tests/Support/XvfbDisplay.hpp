#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/Environment.hpp"
#include "Base/FileDescriptor.hpp"

namespace sayloom::test {

/// Runs while a fixture waits for a peer; a test with a Qt event loop passes
/// one that processes Qt's events, so that its own clipboard keeps answering.
using EventPump = std::function<void()>;

struct XvfbOptions {
    /// False starts the server with "-extension XTEST": no client can
    /// synthesise key events there.
    bool withXTest = true;
};

/// A private X server (Xvfb) for one test or one test program. It picks a
/// free display itself (`-displayfd`), listens on no TCP port and is killed
/// when this goes. No window manager runs on it.
class XvfbDisplay {
public:
    explicit XvfbDisplay(XvfbOptions options = {});
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    /// Empty when the server runs; otherwise why it could not start (tests
    /// skip with it).
    const std::string& failure() const { return failure_; }
    bool running() const { return failure_.empty(); }
    /// The display name, ":N".
    const std::string& name() const { return name_; }

    /// The environment of a client of this display: this process's
    /// environment with `DISPLAY` set to it and no session bus
    /// (`peerEnvironment`).
    platform::EnvironmentMap clientEnvironment() const;

    /// Runs one of the X tools (`xdotool`, `xclip`, `xprop` …, found in /usr/bin)
    /// against this display, pumping `pump` until it ends (at most 20 s); its
    /// standard output, or nothing when it failed or could not be started.
    std::optional<std::string> runTool(const std::string& tool, const std::vector<std::string>& arguments,
                                       const EventPump& pump = {}) const;
    /// Does what a window manager does when it activates a window: names it in
    /// the root window's _NET_ACTIVE_WINDOW; 0 deletes the property. False
    /// when the display could not be reached.
    bool setActiveWindow(unsigned long window) const;
    /// Turns the keyboard's auto-repeat on, as `xset r on` and `xset r rate`
    /// do: a held key repeats after `delay`, then every `interval`. False when
    /// the display could not be reached.
    bool setKeyRepeat(std::chrono::milliseconds delay, std::chrono::milliseconds interval) const;
    /// Locks the keyboard's layout group `group` (0 the first), as a layout
    /// switcher does. False when the display could not be reached.
    bool lockLayoutGroup(unsigned int group) const;
    /// Presses the keys `keycodes` one after another and lets them go in the
    /// reverse order (XTest), as a person does a chord: the keys go by their
    /// X keycodes, whatever the layout group in effect types on them (xdotool
    /// looks a key up by its symbol, in any group). False when the display
    /// could not be reached or refused.
    bool pressKeycodes(const std::vector<unsigned int>& keycodes) const;
    /// Only the first or only the second half of `pressKeycodes`: the keys go
    /// down in order and stay down, or go up in the reverse order. Quicker
    /// than a tool's start, for a test whose key must go up soon after an event.
    bool holdKeycodes(const std::vector<unsigned int>& keycodes) const;
    bool releaseKeycodes(const std::vector<unsigned int>& keycodes) const;
    /// The CLIPBOARD selection's text as another client reads it (`xclip -o`).
    std::optional<std::string> clipboardText(const EventPump& pump = {}) const;

private:
    std::unique_ptr<platform::ChildProcess> server_;
    std::string name_;
    std::string failure_;
};

/// Lines a child writes on a pipe, read with a deadline.
class PipeLines {
public:
    explicit PipeLines(platform::FileDescriptor pipe) : pipe_(std::move(pipe)) {}
    /// The next whole line (without its newline), or nothing when the pipe
    /// closed or `limit` passed first; `pump` runs while it waits.
    std::optional<std::string> next(std::chrono::milliseconds limit, const EventPump& pump = {});
    /// Everything still to come, up to the pipe's end; nothing when `limit`
    /// passed first.
    std::optional<std::string> rest(std::chrono::milliseconds limit, const EventPump& pump = {});

private:
    /// Waits up to `limit` for more bytes; false once the pipe has closed or
    /// the limit passed.
    bool readMore(std::chrono::steady_clock::time_point deadline, const EventPump& pump);

    platform::FileDescriptor pipe_;
    std::string buffer_;
};

struct TextWindowOptions {
    /// The class field of the window's WM_CLASS.
    std::string windowClass = "SayloomTextWindow";
    /// Hold an active keyboard grab, as a password prompt does.
    bool grabKeyboard = false;
    /// Paste as a terminal does: on Control+Shift+V only (Control+V inserts
    /// nothing).
    bool terminal = false;
    /// A Tk entry (`wish`) instead of the Qt field. Tk acts on the key symbol
    /// the layout in effect gives: only a key that gives "v" pastes, where Qt
    /// also takes the "v" of another layout group. The other options do not
    /// apply to it.
    bool tk = false;
};

/// The test text window (`sayloom-test-textwindow`, built beside the test
/// programs) on a display: one field that holds the keyboard focus and
/// reports every change of its text.
class TextWindow {
public:
    TextWindow(const XvfbDisplay& display, TextWindowOptions options = {});
    ~TextWindow();
    TextWindow(const TextWindow&) = delete;
    TextWindow& operator=(const TextWindow&) = delete;

    /// Empty when the window is up and focused; otherwise why not.
    const std::string& failure() const { return failure_; }
    /// The X window id.
    unsigned long windowID() const { return windowID_; }
    /// The field's text as last reported.
    const std::string& text() const { return text_; }

    /// Reads the window's reports until its text equals `expected` or `limit`
    /// passes; true when it does.
    bool waitForText(const std::string& expected, std::chrono::milliseconds limit = std::chrono::seconds(10),
                     const EventPump& pump = {});
    /// Reads the window's reports until `accept` holds for its text (at once
    /// when it already does) or `limit` passes; true when it does.
    bool waitForTextWhere(const std::function<bool(const std::string&)>& accept,
                          std::chrono::milliseconds limit = std::chrono::seconds(10), const EventPump& pump = {});

private:
    bool takeReport(const std::string& line);

    std::unique_ptr<platform::ChildProcess> process_;
    std::unique_ptr<PipeLines> lines_;
    unsigned long windowID_ = 0;
    std::string text_;
    std::string failure_;
    std::filesystem::path script_;  // the Tk window's script, removed with it
};

}  // namespace sayloom::test
