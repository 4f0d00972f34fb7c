// The shared desktop of the end-to-end tests, checked through the same
// programs and protocols the application meets: Qt's own tray icon in another
// process, a notification over the bus, speech through the sound server, the
// cloud API over HTTP and the prepared home.

#include <gtest/gtest.h>

#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QPainter>
#include <atomic>
#include <mutex>

#include "Base/DispatchQueue.hpp"
#include "Base/Paths.hpp"
#include "Base/ProgramLocation.hpp"
#include "Base/UserDefaults.hpp"
#include "DesktopSession.hpp"
#include "Dictionary/DictionaryStore.hpp"
#include "Media/AudioCapture.hpp"
#include "Media/SampleBuffer.hpp"
#include "PeerRequirement.hpp"

namespace sayloom::test {
namespace {

using namespace std::chrono_literals;

// Holds one desktop session for the whole suite, so its tests share a tray watcher, notification
// list, cloud reply script and prepared home, and compare against counts taken at their own start.
// Each test acts as an outside client and then reads back what the session or the other process
// saw, mostly by waiting on a condition because answers arrive later. The tests of the prepared
// home and of the badge finder stand outside the fixture: the first starts sessions of its own,
// the second needs none.
class DesktopSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { session_ = new DesktopSession(); }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    // Runs before each test, so a session that could not start is reported with its reason before
    // a test body uses it.
    void SetUp() override {
        if (!session_->running()) SAYLOOM_PEER_MISSING() << session_->failure();
    }

    static DesktopSession& session() { return *session_; }

    /// The labels of a menu level, "-" for a separator.
    static std::vector<std::string> sessionLabels(const std::vector<TrayMenuEntry>& entries) {
        std::vector<std::string> labels;
        for (const auto& entry : entries) labels.push_back(entry.isSeparator() ? "-" : entry.label.toStdString());
        return labels;
    }

    static DesktopSession* session_;
};

DesktopSession* DesktopSessionTest::session_ = nullptr;

// Prints the tree depth first, with two spaces for each level: an entry inside "Recent" has depth
// 1 and starts after two spaces, followed by its id, label and children display.
std::string sessionDump(const std::vector<TrayMenuEntry>& entries, int depth = 0) {
    std::string out;
    for (const auto& e : entries)
        out += std::string(depth * 2, ' ') + std::to_string(e.id) + " " + e.label.toStdString() + " " +
               e.childrenDisplay.toStdString() + "\n" + sessionDump(e.children, depth + 1);
    return out;
}

// The pump runs while the line is awaited, so the session can go on answering the peer from this
// thread. After 20 seconds without a line the result is empty and compares unequal to any expected
// text.
std::optional<std::string> sessionNextLine(PipeLines& lines) { return lines.next(20s, &DesktopSession::pump); }

TEST_F(DesktopSessionTest, ATrayIconInAnotherProcessShowsItsBadgeAndMenuThroughTheWatcher) {
    // The peer is this same test program: its main sees "--tray-peer" before it sets up the tests
    // and becomes the tray icon's process instead.
    const auto self = platform::runningProgramPath()->filename().string();
    auto peer = session().launch(self, {.arguments = {"--tray-peer"}, .pipeOutput = true});
    // The peer flushes after every line, so each report can be read as soon as it is written,
    // although its output is a pipe.
    PipeLines lines(peer->takeStandardOutput());
    // Qt asks the watcher whether a host is there; with no property it would
    // have taken the XEmbed path and never registered.
    EXPECT_EQ(sessionNextLine(lines), "shown with host");
    // The report on the pipe and the registration on the bus travel separately, so the item may
    // not be there yet when the line has been read.
    ASSERT_TRUE(session().waitFor([&] { return session().trayItem().has_value(); }));
    const auto client = session().trayClient(*session().trayItem());

    const auto icon = client.iconPixmap();
    ASSERT_TRUE(icon);
    // The peer draws its icon at 22 by 22, so this also shows that the picture came over the bus
    // unscaled.
    EXPECT_EQ(icon->image.size(), QSize(22, 22));
    EXPECT_EQ(colourName(badgeColour(icon->image)), "red");

    const auto menu = client.menu();
    ASSERT_TRUE(menu);
    // Labels as sent: Qt marks the mnemonic with "_" and leaves other
    // underscores as they are.
    EXPECT_EQ(sessionLabels(*menu), (std::vector<std::string>{"_Start Dictation", "Disabled entry", "Recent", "-",
                                                              "Turn green", "Clear badge", "Quit"}));
    // A separator has its place in this list too, so the seven values match the seven labels: only
    // index 1, "Disabled entry", is false.
    std::vector<bool> enabled;
    for (const auto& entry : *menu) enabled.push_back(entry.enabled);
    EXPECT_EQ(enabled, (std::vector<bool>{true, false, true, true, true, true, true}));

    // The ids from this first reading serve for the rest of the test. The positions are 0 Start
    // Dictation, 2 Recent, 4 Turn green, 5 Clear badge and 6 Quit.
    ASSERT_TRUE(client.click((*menu)[0].id));
    EXPECT_EQ(sessionNextLine(lines), "triggered Start Dictation");

    // A submenu, read after the host said it is about to open.
    ASSERT_TRUE(client.aboutToShow((*menu)[2].id));
    const auto again = client.menu();
    ASSERT_TRUE(again);
    const auto* take = findMenuEntry(*again, "take_one.m4a");
    ASSERT_NE(take, nullptr) << sessionDump(*again);
    ASSERT_TRUE(client.click(take->id));
    EXPECT_EQ(sessionNextLine(lines), "triggered take_one.m4a");

    // The icon is read anew on every call.
    ASSERT_TRUE(client.click((*menu)[4].id));
    EXPECT_EQ(sessionNextLine(lines), "green");
    // The peer prints "green" right after setting the icon, which does not prove that the new
    // picture can already be read here, so the icon is asked for until it has changed.
    EXPECT_TRUE(session().waitFor([&] {
        const auto now = client.iconPixmap();
        return now && colourName(badgeColour(now->image)) == "green";
    }));
    ASSERT_TRUE(client.click((*menu)[5].id));
    EXPECT_EQ(sessionNextLine(lines), "cleared");
    // A picture must have been read and have no badge. Testing for the missing badge alone would
    // let a failed reading pass as a cleared one.
    EXPECT_TRUE(session().waitFor([&] {
        const auto now = client.iconPixmap();
        return now && !badgeColour(now->image);
    }));

    // The owner leaves the bus: its item goes from the watcher.
    ASSERT_TRUE(client.click((*menu)[6].id));
    // Quit ends the peer's event loop, whose result is the exit status of its main. Only after
    // that exit is the watcher expected to drop the item.
    EXPECT_TRUE(session().waitFor([&] { return peer->exitStatus().has_value(); }));
    EXPECT_TRUE(peer->exitStatus()->succeeded());
    EXPECT_TRUE(session().waitFor([&] { return session().watcher().items().empty(); }));
}

TEST_F(DesktopSessionTest, ANotificationSentOverTheBusIsRecordedWithItsHints) {
    // A named connection of its own makes this a separate client on the session's bus, and not the
    // bus of whoever runs the tests.
    auto client = QDBusConnection::connectToBus(QString::fromStdString(session().bus().address()),
                                                "desktop-session-notify-client");
    ASSERT_TRUE(client.isConnected());
    // Gives the id the server assigned, or nothing when no reply came in time or the reply was an
    // error.
    auto send = [&](const QString& summary) -> std::optional<quint32> {
        auto message = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                      "org.freedesktop.Notifications", "Notify");
        // The order and types are those of the Notify method: 0u replaces no earlier notification
        // and must be unsigned, the actions are pairs of key and label, and -1 leaves the expiry
        // to the server.
        message << QString("Sayloom") << 0u << QString() << summary << QString("Copied only")
                << QStringList{"open", "Open"} << QVariantMap{{"suppress-sound", true}} << -1;
        // The server answers from this thread: wait for the reply with the
        // loop running, never blocked.
        QDBusPendingCallWatcher watcher(client.asyncCall(message));
        if (!session().waitFor([&] { return watcher.isFinished(); }) || watcher.isError()) return std::nullopt;
        return watcher.reply().arguments().value(0).toUInt();
    };
    // Other tests of the suite may have left notifications in the shared list, so the two sent
    // here are looked up at before and before + 1.
    const auto before = session().notifications().notifications.size();
    const auto first = send("First");
    const auto second = send("Second");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*second, *first + 1);
    const auto& recorded = session().notifications().notifications;
    ASSERT_EQ(recorded.size(), before + 2);
    EXPECT_EQ(recorded[before].id, *first);
    EXPECT_EQ(recorded[before].appName, "Sayloom");
    EXPECT_EQ(recorded[before].summary, "First");
    EXPECT_EQ(recorded[before].body, "Copied only");
    EXPECT_EQ(recorded[before].actions, (QStringList{"open", "Open"}));
    EXPECT_EQ(recorded[before].hints.value("suppress-sound"), QVariant(true));
    EXPECT_EQ(recorded[before + 1].summary, "Second");
    // The connection is registered under its name for the whole process and would otherwise
    // outlast this test.
    QDBusConnection::disconnectFromBus("desktop-session-notify-client");
}

// Collects the samples a capture of the default input delivers.
struct SessionCapture {
    // The capture delivers its buffers on this queue while the test thread reads, which is why
    // both sides go through the mutex.
    platform::DispatchQueue queue{"test.session.capture"};
    // Guards both the bytes and the format, which the handler writes together for each buffer.
    std::mutex mutex;
    std::string bytes;
    platform::AudioFormat format;

    platform::AudioCaptureSession::SampleBufferHandler handler() {
        // The handler keeps a bare pointer to this object, so it must be taken off the capture
        // before the object goes.
        return [this](const platform::SampleBufferRef& buffer) {
            std::lock_guard lock(mutex);
            format = buffer->format();
            const auto block = buffer->block(0);
            bytes.append(reinterpret_cast<const char*>(block.data()), block.size());
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return bytes.size();
    }
    /// The peak of the bytes from `from` on.
    float peak(std::size_t from) {
        // Lets the deliveries already queued finish, so their bytes are counted. This has to come
        // before the lock: a handler waiting for the mutex while this thread held it and waited
        // for the queue would never end.
        queue.sync([] {});
        std::lock_guard lock(mutex);
        // The offset counts bytes and must not exceed the size, or the length below would wrap
        // around. An earlier result of size() fits, since the bytes are only ever appended to.
        const auto* start = reinterpret_cast<const std::uint8_t*>(bytes.data()) + from;
        return platform::peakAmplitude(format.sampleFormat, {start, bytes.size() - from});
    }
};

TEST_F(DesktopSessionTest, SpeechFedAtAChosenMomentIsHeardByACaptureOfTheDefaultInput) {
    // Made here only to learn how many bytes the phrase takes; the takes below have the session
    // speak the same phrase itself.
    const auto speech = DesktopSession::speechSamples("Sayloom listens to the test microphone.");
    ASSERT_TRUE(speech);
    // The rate is used as a number of bytes: at two bytes for each sample, that many bytes last
    // half a second.
    ASSERT_GT(speech->size(), std::size_t(DesktopSession::microphoneRate));  // over half a second

    auto system = platform::AudioCaptureSystem::make();
    const auto input = system->defaultDevice();
    ASSERT_TRUE(input);
    EXPECT_EQ(input->localizedName, DesktopSession::microphoneDescription);
    auto capture = system->openSession(*input);
    SessionCapture heard;
    // Set before the start, so that the first buffers already find their handler.
    capture->setSampleBufferHandler(heard.handler(), &heard.queue);
    capture->startRunning();

    struct Take {
        const char* what;
        std::function<void()> play;
        // How many new bytes must be heard before the take is judged. For silence it is the rate,
        // which matches the 500 ms played.
        std::size_t bytes;
        bool loud;
    };
    // Silence comes first, since a late remainder of speech would fall into its range and raise
    // the peak. An ASSERT inside one of these functions leaves only that function; the loop still
    // goes on to its wait.
    const std::vector<Take> takes = {
        {"silence", [] { session().playSilence(500ms); }, std::size_t(DesktopSession::microphoneRate), false},
        {"speech", [&] { ASSERT_TRUE(session().speak("Sayloom listens to the test microphone.")); }, speech->size(),
         true},
        {"speech at a speaker's pace",
         [&] { ASSERT_TRUE(session().speak("Sayloom listens to the test microphone.", {.realTime = true})); },
         speech->size(), true},
    };
    for (const auto& take : takes) {
        // Marks the end of what was heard so far, before anything is played, so the peak covers
        // this take and not the earlier ones.
        const auto from = heard.size();
        take.play();
        ASSERT_TRUE(session().waitFor([&] { return heard.size() >= from + take.bytes; })) << take.what;
        const float peak = heard.peak(from);
        if (take.loud)
            EXPECT_GT(peak, 0.1f) << take.what;
        else
            EXPECT_LT(peak, 0.01f) << take.what;
    }
    capture->stopRunning();
    // Locals are destroyed in reverse order, so heard goes before capture. Without this the
    // capture would still hold a handler pointing to it.
    capture->setSampleBufferHandler(nullptr, nullptr);
}

// One request with curl, as any client: status and body.
std::pair<int, std::string> sessionCurl(const std::vector<std::string>& arguments) {
    // Has curl write the status on a line of its own after the body: a reply "Not found" with 404
    // comes out as "Not found", a newline and "404".
    std::vector<std::string> all = {"-s", "-w", "\n%{http_code}"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const auto result = platform::ChildProcess::runToEnd(
        {.program = "/usr/bin/curl", .arguments = all, .environment = platform::processEnvironment()},
        {.timeLimit = std::chrono::seconds(30)});
    const auto& out = result.standardOutput;
    // The last newline is the one added above, so a body with line breaks of its own stays whole.
    const auto cut = out.rfind('\n');
    // Without even that newline curl wrote no status at all; 0 equals no status the tests expect.
    if (cut == std::string::npos) return {0, out};
    return {std::atoi(out.c_str() + cut + 1), out.substr(0, cut)};
}

TEST_F(DesktopSessionTest, TheLoopbackAnswersTheCloudAPIsTranscriptionRouteAsScripted) {
    const auto base = session().environment().at("SAYLOOM_CLOUD_API_URL");
    const auto audio = session().home().path() / "take.wav";
    // Four bytes are enough, because the answer is scripted and does not depend on what the audio
    // says.
    writeFile(audio, "RIFF");
    // The -F options make curl send a multipart POST, while the rows without them send a plain
    // GET. The base already ends in a slash.
    const std::vector<std::string> upload = {"-F", "preset=balanced", "-F", "file=@" + audio.string(),
                                             base + "v1/transcribe"};
    const auto before = session().transcriptionRequests().size();

    struct Row {
        const char* what;
        std::optional<LoopbackHttpServer::Reply> reply;  // none: the transcript
        std::vector<std::string> arguments;
        int status;
        std::string body;
    };
    // The order matters: the error reply is set in the last row, so the rows before it meet the
    // session's standing transcript.
    const std::vector<Row> rows = {
        {"the transcript", std::nullopt, upload, 200, R"({"text":"Dictated by say loom."})"},
        {"another route", std::nullopt, {base + "v1/other"}, 404, R"({"error":"Not found"})"},
        {"a GET of the route", std::nullopt, {base + "v1/transcribe"}, 404, R"({"error":"Not found"})"},
        {"an error reply", DesktopSession::cloudErrorReply(503, "Model overloaded", false), upload, 503,
         R"({"fallbackAllowed":false,"message":"Model overloaded"})"},
    };
    for (const auto& row : rows) {
        if (row.reply) session().setCloudReply(*row.reply);
        EXPECT_EQ(sessionCurl(row.arguments), (std::pair<int, std::string>{row.status, row.body})) << row.what;
    }
    // A new transcript takes the place of the error reply, which the next upload shows by getting
    // 200 again.
    session().setTranscript("Back to text.");
    EXPECT_EQ(sessionCurl(upload), (std::pair<int, std::string>{200, R"({"text":"Back to text."})"}));
    // Puts back the text the first row expects, as the session is shared with the other tests.
    session().setTranscript("Dictated by say loom.");

    // Only the uploads count as transcriptions, with their form.
    const auto requests = session().transcriptionRequests();
    // Three uploads reached the route: the first row, the 503 row and the one after the new
    // transcript. The two 404 requests are not among them, while the refused upload is.
    ASSERT_EQ(requests.size(), before + 3);
    EXPECT_NE(requests.back().body.find("name=\"preset\""), std::string::npos);
}

TEST_F(DesktopSessionTest, TheTextWindowReceivesAPasteOfWhatTheClipboardHolds) {
    auto window = session().openTextWindow();
    ASSERT_EQ(window->failure(), "");
    const auto text = session().home().path() / "clip.txt";
    writeFile(text, "Sayloom pasted this.");
    // xclip keeps serving the selection from a child of its own (no output
    // pipe for it to hold open) until another client takes it over or the
    // display goes.
    auto put = platform::ChildProcess::launch({.program = "/usr/bin/xclip",
                                               .arguments = {"-selection", "clipboard", "-i", text.string()},
                                               .environment = session().display().clientEnvironment()});
    // Waits only for the program launched here; the child that serves the selection lives on.
    const auto putExit = put->waitForExit(20s);
    ASSERT_TRUE(putExit && putExit->succeeded());
    // The forked child takes the selection a moment after its parent ended.
    EXPECT_TRUE(session().waitFor([&] { return session().clipboardText() == "Sayloom pasted this."; }));
    // The keys go to whichever window has the focus, and the paste takes what the clipboard holds
    // at that moment, so the selection has to be in place first.
    ASSERT_TRUE(session().display().runTool("xdotool", {"key", "ctrl+v"}, &DesktopSession::pump));
    EXPECT_TRUE(window->waitForText("Sayloom pasted this.", 20s, &DesktopSession::pump)) << window->text();
}

TEST(DesktopSessionHome, PreferencesDictionaryAndEnvironmentAreReadyForTheApplication) {
    for (const bool onboardingDone : {true, false}) {
        // Each pass has a session of its own, ended before the next begins, so the preferences of
        // one cannot show in the other.
        DesktopSession session({.onboardingDone = onboardingDone});
        if (!session.running()) SAYLOOM_PEER_MISSING() << session.failure();
        platform::UserDefaults defaults("com.tollivar.Sayloom", session.preferencesFile());
        EXPECT_EQ(defaults.boolValue("hasCompletedOnboarding"), onboardingDone);
        // When onboarding is not done the key is absent, not stored as false, as on a first start.
        // The check of the value alone could not tell the two apart.
        EXPECT_EQ(defaults.has("hasCompletedOnboarding"), onboardingDone);
        EXPECT_EQ(defaults.string("transcriptionMethod"), "Relvane");
        EXPECT_EQ(session.preferencesFile().parent_path(),
                  session.home().path() / ".config" / "sayloom" / "preferences");

        auto dictionary = DictionaryStore::create({.directory = session.configFolder()});
        ASSERT_EQ(dictionary->replacements().size(), 1u);
        EXPECT_EQ(dictionary->replacements()[0].match, "say loom");
        EXPECT_EQ(dictionary->replacements()[0].replacement, "Sayloom");
        EXPECT_TRUE(std::filesystem::exists(session.dictionaryFile()));

        // One name is new and the other is a platform setting: both must come out exactly as given
        // here.
        const auto environment = session.environment({{"SAYLOOM_DEBUG", "1"}, {"QT_QPA_PLATFORM", "offscreen"}});
        EXPECT_EQ(environment.at("HOME"), session.home().path().string());
        EXPECT_EQ(environment.at("DISPLAY"), session.display().name());
        EXPECT_EQ(environment.at("DBUS_SESSION_BUS_ADDRESS"), session.bus().address());
        EXPECT_EQ(environment.at("PULSE_SERVER"), session.pulse().serverAddress());
        EXPECT_EQ(environment.at("SAYLOOM_CLOUD_API_URL"), session.cloud().url("/"));
        EXPECT_EQ(environment.at("PARVOX_RELVANE_JWT"), session.accessToken());
        EXPECT_EQ(environment.at("SAYLOOM_DEBUG"), "1");
        EXPECT_EQ(environment.at("QT_QPA_PLATFORM"), "offscreen");
        // A Wayland display taken over from the surrounding desktop would offer programs a way
        // past the session's own X server.
        EXPECT_EQ(environment.count("WAYLAND_DISPLAY"), 0u);
        EXPECT_GE(session.accessToken().size(), 48u);
    }
}

// The badge finder on pictures drawn here: which corner, how faint, and what
// is no badge.
TEST(DesktopSessionBadge, FindsTheDotsColourInAnyCornerAndNothingOnAPlainIcon) {
    struct Row {
        const char* what;
        QColor dot;  // invalid: no dot
        QPoint at;
        double opacity;
        std::string expected;
    };
    // A dot is 8 pixels wide on a picture of 22, so 14 is the offset that sets it flush with the
    // right or lower edge: it covers 14 to 21. The grey dot has equal red, green and blue, and so
    // no hue to name.
    const std::vector<Row> rows = {
        {"plain icon", QColor(), {}, 1.0, "none"},
        {"red, lower right", QColor(255, 59, 48), {14, 14}, 1.0, "red"},
        {"red pulsing, faint", QColor(255, 59, 48), {14, 14}, 0.4, "red"},
        {"orange, upper right", QColor(255, 149, 0), {14, 0}, 1.0, "orange"},
        {"green, lower left", QColor(52, 199, 89), {0, 14}, 1.0, "green"},
        {"purple, upper left", QColor(175, 82, 222), {0, 0}, 1.0, "purple"},
        {"grey dot", QColor(128, 128, 128), {14, 14}, 1.0, "none"},
    };
    for (const auto& row : rows) {
        QImage image(22, 22, QImage::Format_ARGB32);
        // A new QImage has undefined contents, so leftover pixels could otherwise pass for a
        // badge.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(QRect(7, 2, 8, 13), QColor(30, 30, 30));  // the glyph reaches no corner
        painter.fillRect(QRect(0, 20, 22, 2), Qt::white);          // but a base line reaches two
        if (row.dot.isValid()) {
            // Set after the glyph and the base line are drawn, so only the dot is faint. In the
            // lower corners it lies over the white line, whose colour then mixes with it.
            painter.setOpacity(row.opacity);
            painter.setPen(Qt::NoPen);
            painter.setBrush(row.dot);
            painter.drawEllipse(QRect(row.at, QSize(8, 8)));
        }
        // The painter has to let go of the picture before its pixels are read.
        painter.end();
        EXPECT_EQ(colourName(badgeColour(image)), row.expected) << row.what;
    }
    // A null picture has no pixels to look at and must give no badge.
    EXPECT_EQ(colourName(badgeColour(QImage())), "none");
}

}  // namespace
}  // namespace sayloom::test
