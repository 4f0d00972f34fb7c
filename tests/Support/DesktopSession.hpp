#pragma once

#include <QDBusConnection>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Base/ChildProcess.hpp"
#include "Base/Environment.hpp"
#include "LoopbackHttpServer.hpp"
#include "PrivateSessionBus.hpp"
#include "PulseAudioDaemon.hpp"
#include "RecordingNotificationServer.hpp"
#include "StatusNotifierWatcher.hpp"
#include "TempHome.hpp"
#include "XvfbDisplay.hpp"

namespace sayloom::test {

struct DesktopSessionOptions {
    /// False: the X server runs without XTEST (no client can synthesise keys).
    bool withXTest = true;
    /// True writes "hasCompletedOnboarding" into the application's
    /// preferences; false leaves it out, as on a first launch.
    bool onboardingDone = true;
    /// The one rule of the dictionary: what is heard, and what is written.
    std::string ruleFrom = "say loom";
    std::string ruleTo = "Sayloom";
    /// What the cloud API answers every transcription with until a test says
    /// otherwise (`setTranscript`, `setCloudReply`).
    std::string transcript = "Dictated by say loom.";
    /// False: no StatusNotifier watcher on the bus, as on plain GNOME, and no
    /// XEmbed tray either: nothing shows a tray item.
    bool trayHost = true;
};

/// How samples go into the microphone.
struct MicrophoneFeed {
    /// False: as fast as the daemon takes them (a sentence of seconds
    /// arrives in a fraction of one), after which the capture receives
    /// nothing at all until the next feed: enough for a take ended by a
    /// hotkey, not for anything that waits for time to pass while it listens
    /// (live dictation cuts its chunks by the clock). True: at the
    /// microphone's own pace, in 50 ms pieces, as a speaker would talk.
    bool realTime = false;
};

/// A whole private desktop for end-to-end tests of the built programs, made
/// once and reused by every such test:
///
/// - an X server (`display()`, Xvfb without window manager),
/// - a session bus (`bus()`) with a recording notification server
///   (`notifications()`) and a StatusNotifier watcher (`watcher()`), both
///   served from this process in QtDBus,
/// - a PulseAudio daemon (`pulse()`) whose default source "mic" plays what
///   `speak` and `playSilence` feed it, and a null sink "speakers",
/// - the makers' cloud API on a loopback server (`cloud()`): POST
///   ".../v1/transcribe" answers the current reply, anything else 404,
/// - a temporary HOME (`home()`) whose preferences have onboarding done and
///   the default transcription method, whose dictionary holds one rule, and
///   whose environment names the loopback (`SAYLOOM_CLOUD_API_URL`) and a
///   canary access token (`PARVOX_RELVANE_JWT`, `accessToken()`).
///
/// Requires a QGuiApplication (or QApplication) on the calling thread, made
/// before this (the test program's main makes it); every call is made on that
/// thread. The bus services answer only while that thread runs Qt's events:
/// wait with `waitFor`, which does. The peers are stopped and the folders
/// removed when this goes, children of `launch` first.
///
/// A peer that cannot start leaves `failure()` set (tests skip with it); the
/// accessors of the peers that did start still work.
class DesktopSession {
public:
    explicit DesktopSession(DesktopSessionOptions options = {});
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    /// Empty when every peer runs; otherwise what did not start.
    const std::string& failure() const { return failure_; }
    bool running() const { return failure_.empty(); }

    TempHome& home() { return *home_; }
    XvfbDisplay& display() { return *display_; }
    PrivateSessionBus& bus() { return *bus_; }
    PulseAudioDaemon& pulse() { return *pulse_; }
    LoopbackHttpServer& cloud() { return *cloud_; }
    RecordingNotificationServer& notifications() { return notifications_; }
    StatusNotifierWatcher& watcher() { return watcher_; }
    /// This fixture's own connection to the bus (it serves the notification
    /// server and the watcher, and reads tray items).
    QDBusConnection connection() const;

    /// The canary access token handed to children as `PARVOX_RELVANE_JWT`: it
    /// must never turn up in a log, a file or an output.
    const std::string& accessToken() const { return accessToken_; }

    // Folders and files of the temporary home.
    std::filesystem::path appSupportFolder() const;  // ~/.local/share/Sayloom
    std::filesystem::path configFolder() const;      // ~/.config/sayloom
    std::filesystem::path preferencesFile() const;   // the application's user-defaults domain
    std::filesystem::path dictionaryFile() const;    // dictionary.json in the configuration folder

    /// The environment for a child that belongs to this desktop: the home's
    /// environment with DISPLAY, DBUS_SESSION_BUS_ADDRESS, the PulseAudio
    /// server, QT_QPA_PLATFORM=xcb, SAYLOOM_CLOUD_API_URL and
    /// PARVOX_RELVANE_JWT set (WAYLAND_DISPLAY removed), then `overrides` on
    /// top (an empty value sets an empty variable).
    platform::EnvironmentMap environment(const platform::EnvironmentMap& overrides = {}) const;

    /// A program built beside the running test program ("Sayloom",
    /// "sayloom-cli", "sayloom-test-textwindow").
    static std::filesystem::path builtProgram(const std::string& name);

    struct LaunchOptions {
        std::vector<std::string> arguments = {};
        platform::EnvironmentMap environmentOverrides = {};
        /// Standard output and error on pipes the caller takes from the child.
        bool pipeOutput = false;
        /// Standard streams (0, 1, 2) the program starts with closed, as some
        /// launchers start it.
        std::vector<int> closedStreams = {};
    };
    /// Starts a built program in this desktop. The child is stopped
    /// (SIGTERM, then SIGKILL after 5 s) when this fixture goes, unless the
    /// caller has reaped it; throws platform::ChildProcessError when it
    /// cannot be started.
    std::shared_ptr<platform::ChildProcess> launch(const std::string& program, LaunchOptions options);
    std::shared_ptr<platform::ChildProcess> launch(const std::string& program) { return launch(program, {}); }

    /// Opens the test text window on the display and waits until it has the
    /// focus (its `failure()` says when it did not).
    std::unique_ptr<TextWindow> openTextWindow(TextWindowOptions options = {});
    /// The CLIPBOARD's text as another client of the display reads it (xclip).
    std::optional<std::string> clipboardText();

    /// Speaks `sentence` with espeak-ng into the microphone now and returns
    /// once the daemon has taken every sample; false when espeak-ng failed.
    /// Qt's events run meanwhile. `speechSamples` gives the samples alone
    /// (s16le, mono, `microphoneRate`).
    bool speak(const std::string& sentence, MicrophoneFeed feed = {});
    static std::optional<std::string> speechSamples(const std::string& sentence);
    /// Feeds `duration` of digital silence into the microphone.
    void playSilence(std::chrono::milliseconds duration, MicrophoneFeed feed = {});
    /// Feeds raw samples (s16le, mono, `microphoneRate`) into the microphone.
    void feedMicrophone(const std::string& samples, MicrophoneFeed feed = {});
    static constexpr int microphoneRate = 22050;
    static constexpr const char* microphoneName = "mic";
    static constexpr const char* microphoneDescription = "Sayloom Test Microphone";

    /// From now on every transcription request is answered with `text` (200,
    /// {"text": …}).
    void setTranscript(const std::string& text);
    /// From now on every transcription request is answered with `reply`.
    void setCloudReply(LoopbackHttpServer::Reply reply);
    /// An error reply of the cloud API: `status` with {"message": …,
    /// "fallbackAllowed": …}.
    static LoopbackHttpServer::Reply cloudErrorReply(int status, const std::string& message,
                                                     bool fallbackAllowed = true);
    /// The body of a successful transcription reply for `text`.
    static std::string transcriptBody(const std::string& text);
    /// The transcription requests received so far.
    std::vector<LoopbackHttpServer::Request> transcriptionRequests() const;
    /// From now on transcription requests are received and recorded, but
    /// their replies wait until `releaseTranscriptions` (or this fixture
    /// goes): a transcription that is still running when the test acts.
    void holdTranscriptions();
    /// Sends the replies held so far (the reply current now) and answers
    /// the next ones at once again.
    void releaseTranscriptions();
    /// How many replies are being held right now.
    std::size_t heldTranscriptions() const;

    /// The first item registered with the watcher, once there is one.
    std::optional<TrayItem> trayItem() const;
    /// A client for `item` on this fixture's connection.
    TrayItemClient trayClient(const TrayItem& item) const;

    /// Runs Qt's events (and so the bus services) until `predicate` holds or
    /// `limit` passes; true when it held. A safety net for a broken test, not
    /// a measurement.
    bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit = std::chrono::seconds(20));
    /// Runs Qt's events once (for the EventPump of display tools).
    static void pump();

private:
    void start(const DesktopSessionOptions& options);
    void writeHome(const DesktopSessionOptions& options);
    LoopbackHttpServer::Reply answer(const LoopbackHttpServer::Request& request);

    std::string failure_;
    std::string accessToken_;
    std::string connectionName_;
    std::unique_ptr<TempHome> home_;
    std::unique_ptr<PulseAudioDaemon> pulse_;
    std::unique_ptr<XvfbDisplay> display_;
    std::unique_ptr<PrivateSessionBus> bus_;
    RecordingNotificationServer notifications_;
    StatusNotifierWatcher watcher_;
    std::unique_ptr<LoopbackHttpServer> cloud_;

    mutable std::mutex replyMutex_;
    std::condition_variable replyReleased_;
    LoopbackHttpServer::Reply reply_;
    bool holding_ = false;
    std::size_t held_ = 0;

    std::vector<std::shared_ptr<platform::ChildProcess>> children_;
};

}  // namespace sayloom::test
