/*
 * Runs a private X server and client windows on it for tests, and acts on that display through
 * short-lived connections and command-line tools. Server, tools and windows are child processes
 * whose standard output is a pipe read by PipeLines: the display number, a tool's result and the
 * window's reports arrive that way. The server must be running before its name is of use;
 * TextWindow then starts a client with that name and waits for its first report of focus. Waits
 * that take an EventPump keep calling it, so this process can answer X requests meanwhile.
 */
#include "XvfbDisplay.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <utility>

#include "Base/ProgramLocation.hpp"
#include "PeerEnvironment.hpp"

namespace sayloom::test {

namespace {

using Clock = std::chrono::steady_clock;

// Applies to each start attempt, so three silent servers can take a minute, plus the time to end
// them.
constexpr auto xvfbStartLimit = std::chrono::seconds(20);
constexpr auto windowStartLimit = std::chrono::seconds(30);
constexpr auto toolLimit = std::chrono::seconds(20);
constexpr int xvfbStartAttempts = 3;

// The Tk text window: the same reports as the Qt one ("ready <id>" once the
// field has the focus, "text <hex>" after every change), from an entry that
// pastes as Tk does, on the key symbol of the layout in effect.
constexpr const char* tkWindowScript = R"tcl(
wm title . "Sayloom Tk Text Window"
set content ""
set ready 0
entry .field -width 60 -textvariable content
pack .field
proc report {args} {
    global content
    puts "text [binary encode hex [encoding convertto utf-8 $content]]"
    flush stdout
}
trace add variable content write report
bind .field <FocusIn> {
    if {!$ready} {
        set ready 1
        puts "ready [expr {[wm frame .]}]"
        flush stdout
    }
}
tkwait visibility .field
focus -force .field
)tcl";

// Takes lowercase digits only, two per byte, and drops an odd last digit: "c3a9" gives 12 * 16 + 3
// = 195 and 10 * 16 + 9 = 169, the two UTF-8 bytes of "é".
std::string hexDecoded(const std::string& hex) {
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
    return out;
}

}  // namespace

std::optional<std::string> PipeLines::next(std::chrono::milliseconds limit, const EventPump& pump) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // The buffer is searched before the clock is looked at, so a line that came along with an
        // earlier one is returned even when the limit is zero. An unfinished line stays in the
        // buffer for the next call, also after a timeout.
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        if (!readMore(deadline, pump)) return std::nullopt;
    }
}

std::optional<std::string> PipeLines::rest(std::chrono::milliseconds limit, const EventPump& pump) {
    const auto deadline = Clock::now() + limit;
    while (readMore(deadline, pump)) {
    }
    // readMore returns false both at the end and on a timeout; only the end closes the pipe. After
    // a timeout the bytes read so far stay in buffer_.
    if (pipe_.valid()) return std::nullopt;
    return std::exchange(buffer_, {});
}

bool PipeLines::readMore(std::chrono::steady_clock::time_point deadline, const EventPump& pump) {
    while (pipe_.valid() && Clock::now() < deadline) {
        if (pump) pump();
        pollfd watched{.fd = pipe_.get(), .events = POLLIN, .revents = 0};
        // Waits in short slices so that the pump runs about every 5 ms and the deadline is checked
        // again after each slice; without a pump 50 ms is enough. The deadline can thus be overrun
        // by about one slice.
        const int ready = ::poll(&watched, 1, pump ? 5 : 50);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char chunk[4096];
        // revents needs no check: when the writer has hung up, poll reports the pipe as ready and
        // read returns 0, which ends the loop below.
        const ssize_t n = ::read(pipe_.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    // Closing the pipe is the sign for rest() that nothing more will come. If the deadline passes
    // at the same moment, the pipe stays open and a later call finds its end.
    if (Clock::now() < deadline) pipe_.reset();  // ended or failed, not just late
    return false;
}

XvfbDisplay::XvfbDisplay(XvfbOptions options) {
    const std::filesystem::path program = "/usr/bin/Xvfb";
    if (!std::filesystem::exists(program)) {
        failure_ = "Xvfb is not installed";
        return;
    }
    std::vector<std::string> arguments = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"};
    // An X server resets when its last client leaves and drops a client that
    // connects meanwhile: a display that a test's tools and windows join one
    // after the other stays as it is between them.
    arguments.push_back("-noreset");
    if (!options.withXTest) arguments.insert(arguments.end(), {"-extension", "XTEST"});
    // Servers started at the same moment can reach for the same display
    // number, and the loser ends; each try is a fresh server.
    for (int attempt = 1; attempt <= xvfbStartAttempts; ++attempt) {
        try {
            server_ = platform::ChildProcess::launch({.program = program,
                                                      .arguments = arguments,
                                                      .environment = peerEnvironment(),
                                                      .standardOutput = platform::ChildStream::pipe()});
        } catch (const platform::ChildProcessError& error) {
            failure_ = error.description();
            return;
        }
        // The server writes the display number it chose once it accepts clients.
        PipeLines lines(server_->takeStandardOutput());
        const auto number = lines.next(std::chrono::duration_cast<std::chrono::milliseconds>(xvfbStartLimit));
        if (number && !number->empty()) {
            // An earlier attempt may have left its message here, and running() goes by this string
            // being empty.
            failure_.clear();
            name_ = ":" + *number;
            return;
        }
        failure_ = "Xvfb did not report a display";
        server_->terminate();
        if (!server_->waitForExit(std::chrono::seconds(5))) server_->kill();
        // Leaves no server behind, so that the next attempt starts afresh and the destructor has
        // nothing to end after the last one.
        server_.reset();
    }
}

XvfbDisplay::~XvfbDisplay() {
    if (server_) {
        server_->terminate();
        if (!server_->waitForExit(std::chrono::seconds(5))) server_->kill();
    }
}

platform::EnvironmentMap XvfbDisplay::clientEnvironment() const { return peerEnvironment({{"DISPLAY", name_}}); }

std::optional<std::string> XvfbDisplay::runTool(const std::string& tool, const std::vector<std::string>& arguments,
                                                const EventPump& pump) const {
    std::unique_ptr<platform::ChildProcess> child;
    try {
        child = platform::ChildProcess::launch({.program = std::filesystem::path("/usr/bin") / tool,
                                                .arguments = arguments,
                                                .environment = clientEnvironment(),
                                                .standardOutput = platform::ChildStream::pipe()});
    } catch (const platform::ChildProcessError&) {
        return std::nullopt;
    }
    // Read to the end while pumping: the tool may be waiting for an answer
    // from this very process (the clipboard's owner).
    PipeLines lines(child->takeStandardOutput());
    // Set before the output is read, so reading and waiting for the exit share one limit instead
    // of getting 20 s each.
    const auto deadline = Clock::now() + toolLimit;
    auto output = lines.rest(std::chrono::duration_cast<std::chrono::milliseconds>(toolLimit), pump);
    std::optional<platform::ChildExit> exit;
    // A tool can close its output shortly before it exits, so the end of the pipe does not yet
    // give a status. When reading timed out, output is empty, the loop is skipped and the tool is
    // killed below.
    while (output && !(exit = child->exitStatus()) && Clock::now() < deadline) {
        if (pump) pump();
        exit = child->waitForExit(std::chrono::milliseconds(5));
    }
    if (!exit) {
        child->kill();
        return std::nullopt;
    }
    if (!exit->succeeded()) return std::nullopt;
    return output;
}

bool XvfbDisplay::setActiveWindow(unsigned long window) const {
    Display* display = XOpenDisplay(name_.c_str());
    if (!display) return false;
    const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    if (window == 0) {
        XDeleteProperty(display, DefaultRootWindow(display), property);
    } else {
        // Xlib takes format 32 property data as an array of long, even where long has 64 bits, so
        // the value must not be narrowed to a 32-bit type.
        const long value = static_cast<long>(window);
        XChangeProperty(display, DefaultRootWindow(display), property, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    }
    // Returns once the server has handled the request, so a client that looks at the property
    // after this call sees the new state.
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

bool XvfbDisplay::setKeyRepeat(std::chrono::milliseconds delay, std::chrono::milliseconds interval) const {
    Display* display = XOpenDisplay(name_.c_str());
    if (!display) return false;
    // Whether keys repeat and how fast are separate settings of the server, so both are sent. The
    // result reflects only the second: it is also false when the Xkb call fails.
    XAutoRepeatOn(display);
    const bool set = XkbSetAutoRepeatRate(display, XkbUseCoreKbd, static_cast<unsigned int>(delay.count()),
                                          static_cast<unsigned int>(interval.count())) == True;
    XSync(display, False);
    XCloseDisplay(display);
    return set;
}

bool XvfbDisplay::lockLayoutGroup(unsigned int group) const {
    Display* display = XOpenDisplay(name_.c_str());
    if (!display) return false;
    // The group is locked rather than latched, so it stays in effect after this connection closes,
    // until something changes it.
    const bool locked = XkbLockGroup(display, XkbUseCoreKbd, group) == True;
    XSync(display, False);
    XCloseDisplay(display);
    return locked;
}

namespace {

enum class KeyMotion { pressAndRelease, down, up };

// Sends the presses, the releases or both, and stops at the first event that fails. The keycodes
// are given in press order for each motion: {37, 50, 55} goes down as 37, 50, 55 and comes up as
// 55, 50, 37, so releaseKeycodes takes the same list that holdKeycodes got. Keys held down stay
// down after the connection closes, since their state lives in the server.
bool fakeKeycodes(const std::string& displayName, const std::vector<unsigned int>& keycodes, KeyMotion motion) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return false;
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    // False on a server started without XTEST; both loops are then skipped and the caller gets
    // false.
    bool pressed = XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor) == True;
    if (motion != KeyMotion::up) {
        for (auto key = keycodes.begin(); pressed && key != keycodes.end(); ++key) {
            pressed = XTestFakeKeyEvent(display, *key, True, CurrentTime) != 0;
        }
    }
    if (motion != KeyMotion::down) {
        for (auto key = keycodes.rbegin(); pressed && key != keycodes.rend(); ++key) {
            pressed = XTestFakeKeyEvent(display, *key, False, CurrentTime) != 0;
        }
    }
    XSync(display, False);
    XCloseDisplay(display);
    return pressed;
}

}  // namespace

bool XvfbDisplay::pressKeycodes(const std::vector<unsigned int>& keycodes) const {
    return fakeKeycodes(name_, keycodes, KeyMotion::pressAndRelease);
}

bool XvfbDisplay::holdKeycodes(const std::vector<unsigned int>& keycodes) const {
    return fakeKeycodes(name_, keycodes, KeyMotion::down);
}

bool XvfbDisplay::releaseKeycodes(const std::vector<unsigned int>& keycodes) const {
    return fakeKeycodes(name_, keycodes, KeyMotion::up);
}

std::optional<std::string> XvfbDisplay::clipboardText(const EventPump& pump) const {
    // xclip gets the text from the selection's owner. When that owner is this process, the pump
    // has to answer it, or the tool waits until runTool gives up.
    return runTool("xclip", {"-selection", "clipboard", "-o"}, pump);
}

TextWindow::TextWindow(const XvfbDisplay& display, TextWindowOptions options) {
    const auto folder = platform::runningProgramPath().value_or("").parent_path();
    auto program = folder / "sayloom-test-textwindow";
    std::vector<std::string> arguments = {"--class", options.windowClass};
    if (options.grabKeyboard) arguments.push_back("--grab-keyboard");
    if (options.terminal) arguments.push_back("--terminal");
    if (options.tk) {
        // The process id keeps test programs that run side by side apart, and the object's address
        // keeps apart windows that exist together in one program.
        script_ =
            std::filesystem::temp_directory_path() / ("sayloom-tk-window-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".tcl");
        // The temporary stream closes at the end of this statement, so the script is written out
        // before wish is started on it.
        std::ofstream(script_) << tkWindowScript;
        program = "/usr/bin/wish";
        // Replaces the Qt window's arguments, which is why the other options have no effect on a
        // Tk window.
        arguments = {script_.string()};
    }
    auto environment = display.clientEnvironment();
    // Makes Qt use its X11 platform plugin, so the window opens on this display even if the test's
    // own environment names another plugin.
    environment["QT_QPA_PLATFORM"] = "xcb";
    try {
        process_ = platform::ChildProcess::launch({.program = program,
                                                   .arguments = arguments,
                                                   .environment = environment,
                                                   .standardOutput = platform::ChildStream::pipe()});
    } catch (const platform::ChildProcessError& error) {
        failure_ = error.description();
        return;
    }
    lines_ = std::make_unique<PipeLines>(process_->takeStandardOutput());
    const auto deadline = Clock::now() + windowStartLimit;
    // The limit covers the whole wait, not each line. Text reports that come before the focus are
    // taken in too, so text_ is up to date with the lines read when the loop ends.
    while (windowID_ == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto line = left.count() > 0 ? lines_->next(left) : std::nullopt;
        if (!line) {
            failure_ = "the text window did not take the focus";
            return;
        }
        takeReport(*line);
    }
}

TextWindow::~TextWindow() {
    if (process_) {
        process_->terminate();
        if (!process_->waitForExit(std::chrono::seconds(5))) process_->kill();
    }
    // Runs after the process has been told to end; a file that cannot be removed is ignored, as a
    // destructor must not throw.
    if (!script_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(script_, ignored);
    }
}

bool TextWindow::takeReport(const std::string& line) {
    if (line.rfind("ready ", 0) == 0) {
        // Reads a decimal number. The Tk script passes its window id through expr for this reason:
        // 0x400003 arrives as 4194307, whereas the hexadecimal form would be read as 0 and the
        // constructor would go on waiting.
        windowID_ = std::stoul(line.substr(6));
    } else if (line.rfind("text ", 0) == 0) {
        text_ = hexDecoded(line.substr(5));
        return true;
    } else if (line == "text") {
        text_.clear();
        return true;
    }
    return false;
}

bool TextWindow::waitForText(const std::string& expected, std::chrono::milliseconds limit, const EventPump& pump) {
    return waitForTextWhere([&](const std::string& text) { return text == expected; }, limit, pump);
}

bool TextWindow::waitForTextWhere(const std::function<bool(const std::string&)>& accept,
                                  std::chrono::milliseconds limit, const EventPump& pump) {
    if (!lines_) return false;
    const auto deadline = Clock::now() + limit;
    // The text is tested before the first read and again after each line, so a text that is soon
    // replaced still counts. Reports after the accepted one stay unread for the next wait, and
    // text() may lag behind the window until then.
    while (!accept(text_)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        auto line = lines_->next(left, pump);
        if (!line) return false;
        takeReport(*line);
    }
    return true;
}

}  // namespace sayloom::test
