/*
 * Builds a private desktop for tests: a sound daemon with a microphone that can be fed, an X
 * display, a session bus with notification and tray services, a loopback server in place of the
 * cloud, and a home folder with settings. Construction starts them in turn and keeps the first
 * failure as text instead of throwing. Programs launched from here get an environment pointing at
 * these peers and are stopped before them at the end. The bus services run on the test's own
 * thread, so waiting has to go through waitFor or pump. The server answers from other threads, and
 * replyMutex_ guards the reply and the holding state they share with the test.
 */
#include "DesktopSession.hpp"

#include <QCoreApplication>
#include <atomic>
#include <cstring>
#include <thread>

#include "Base/JsonWriter.hpp"
#include "Base/Paths.hpp"
#include "Base/ProgramLocation.hpp"
#include "Base/UserDefaults.hpp"
#include "Dictionary/DictionaryStore.hpp"
#include "PeerEnvironment.hpp"
#include "SecretCanary.hpp"

namespace sayloom::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* applicationDomain = "com.tollivar.Sayloom";
constexpr const char* defaultTranscriptionMethod = "Relvane";
constexpr auto speechLimit = std::chrono::seconds(30);

// Little-endian fields of a RIFF file.
std::uint32_t riffNumber(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    // The lowest byte comes first: 80 3E 00 00 gives 0x80 + (0x3E << 8) = 16000. Bytes go through
    // unsigned char, or those from 0x80 up could be widened as negative numbers. The width may be
    // at most 4.
    for (std::size_t i = 0; i < width; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// The samples of a 16-bit mono WAV file at `rate`; nothing for anything else.
std::optional<std::string> monoSamples(const std::string& wav, int rate) {
    if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return std::nullopt;
    bool formatFits = false;
    // Walks the chunks after the 12-byte header. The condition leaves room for a chunk's name and
    // size, so the subtraction in the size limit below cannot wrap.
    for (std::size_t at = 12; at + 8 <= wav.size();) {
        const std::string name = wav.substr(at, 4);
        // espeak-ng writing to a pipe cannot know the length and leaves the
        // data chunk's size at its maximum: the data then runs to the end.
        const std::size_t size = std::min<std::size_t>(riffNumber(wav, at + 4, 4), wav.size() - at - 8);
        if (name == "fmt " && size >= 16) {
            // Fields of the fmt chunk, counted from its start: format 1 (PCM) at 8, one channel at
            // 10, the sample rate at 12 and 16 bits per sample at 22.
            formatFits = riffNumber(wav, at + 8, 2) == 1 && riffNumber(wav, at + 10, 2) == 1 &&
                         riffNumber(wav, at + 12, 4) == static_cast<std::uint32_t>(rate) &&
                         riffNumber(wav, at + 22, 2) == 16;
        } else if (name == "data") {
            // The format has to be known before the data. A file with the data first, or with
            // another rate, is refused, since nothing here converts samples.
            if (!formatFits) return std::nullopt;
            // Drops an odd last byte, which is half a sample: 5 bytes become 4.
            return wav.substr(at + 8, size & ~std::size_t{1});
        }
        // Chunks start at even offsets, so one of odd size is followed by a padding byte: a size
        // of 5 moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

}  // namespace

DesktopSession::DesktopSession(DesktopSessionOptions options) {
    // The application object is made once and stays for the sessions that follow. Its arguments
    // are static because Qt keeps referring to argc and argv for as long as the object lives.
    if (!QCoreApplication::instance()) {
        // Only QtDBus needs an application object; a test that shows windows
        // itself makes its QApplication before this.
        static int argc = 1;
        static char name[] = "sayloom-desktop-session";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
    start(options);
}

void DesktopSession::start(const DesktopSessionOptions& options) {
    // Keeps the first failure only; a later one is often just its consequence. The start carries
    // on after it.
    auto note = [this](const std::string& what) {
        if (failure_.empty()) failure_ = what;
    };
    home_ = std::make_unique<TempHome>();
    accessToken_ = SecretCanary::make("sayloom-canary-token-", 48);

    // The microphone is a pipe that takes raw 16-bit mono samples at microphoneRate. monoSamples
    // and feedMicrophone rely on the same format.
    pulse_ = std::make_unique<PulseAudioDaemon>(
        std::vector<std::string>{
            PulseAudioDaemon::nullSink("speakers"),
            PulseAudioDaemon::pipeSource(microphoneName, microphoneDescription, "s16le", microphoneRate, 1)},
        microphoneName);
    if (!pulse_->running()) note("PulseAudio: " + pulse_->failure());

    display_ = std::make_unique<XvfbDisplay>(XvfbOptions{.withXTest = options.withXTest});
    if (!display_->running()) note("Xvfb: " + display_->failure());

    bus_ = std::make_unique<PrivateSessionBus>(home_->path());
    if (bus_->running()) {
        // The bus address makes the name different for each session. The name stays empty when the
        // bus did not start, and the destructor takes that as the sign that there is nothing to
        // disconnect.
        connectionName_ = "sayloom-desktop-session-" + bus_->address();
        auto bus = connection();
        if (!bus.isConnected())
            note("the fixture could not connect to its own bus");
        else if (!notifications_.serve(bus))
            note("the notification server could not take its name");
        else if (options.trayHost && !watcher_.serve(bus))
            note("the StatusNotifier watcher could not take its name");
    } else {
        note("D-Bus: " + bus_->failure());
    }

    // Set before the server exists, because its threads may call answer() from the moment it
    // starts.
    reply_ = {.headers = {{"Content-Type", "application/json"}}, .body = transcriptBody(options.transcript)};
    cloud_ = std::make_unique<LoopbackHttpServer>(
        [this](const LoopbackHttpServer::Request& request) { return answer(request); });

    writeHome(options);
}

DesktopSession::~DesktopSession() {
    // Children first: they are clients of every peer below.
    for (auto& child : children_) {
        if (child->exitStatus()) continue;
        child->terminate();
        // Asks first, gives the program five seconds, then kills it. The wait that follows covers
        // both ways, so no child is still running when the peers go.
        if (!child->waitForExit(std::chrono::seconds(5))) child->kill();
        child->waitForExit();
    }
    children_.clear();
    // A held reply would keep its connection's thread, and so the loopback's
    // shutdown, waiting for ever.
    releaseTranscriptions();
    if (!connectionName_.empty()) {
        auto bus = connection();
        bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        QDBusConnection::disconnectFromBus(QString::fromStdString(connectionName_));
    }
    // Taken down in the reverse order of their start. The home goes last because the bus was given
    // its path.
    cloud_.reset();
    bus_.reset();
    display_.reset();
    pulse_.reset();
    home_.reset();
}

// Qt returns the connection already open under this name, so callers share the one on which the
// services were registered.
QDBusConnection DesktopSession::connection() const {
    return QDBusConnection::connectToBus(QString::fromStdString(bus_->address()),
                                         QString::fromStdString(connectionName_));
}

void DesktopSession::writeHome(const DesktopSessionOptions& options) {
    // The paths come from the same home environment that launched programs receive, so they find
    // these settings and this dictionary as their own.
    platform::UserDefaults defaults(applicationDomain, platform::Paths::from(home_->environment()));
    // Written only when it is true; otherwise the key is absent, as in a home that has not been
    // used yet.
    if (options.onboardingDone) defaults.set("hasCompletedOnboarding", true);
    defaults.set("transcriptionMethod", defaultTranscriptionMethod);
    auto dictionary = DictionaryStore::create({.directory = configFolder()});
    dictionary->addManualReplacement(options.ruleFrom, options.ruleTo);
}

std::filesystem::path DesktopSession::appSupportFolder() const {
    return platform::Paths::from(home_->environment()).defaultAppSupportDirectory;
}

std::filesystem::path DesktopSession::configFolder() const {
    return platform::Paths::from(home_->environment()).configDirectory;
}

std::filesystem::path DesktopSession::preferencesFile() const {
    return platform::UserDefaults(applicationDomain, platform::Paths::from(home_->environment())).filePath();
}

std::filesystem::path DesktopSession::dictionaryFile() const {
    return configFolder() / DictionaryStore::defaultFileName;
}

// Needs the peers from start(), whose addresses it hands on.
platform::EnvironmentMap DesktopSession::environment(const platform::EnvironmentMap& overrides) const {
    auto environment = withoutTheDesktop(
        home_->environment(), {{"DISPLAY", display_->name()}, {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}});
    environment["PULSE_SERVER"] = pulse_->serverAddress();
    environment["QT_QPA_PLATFORM"] = "xcb";
    environment["SAYLOOM_CLOUD_API_URL"] = cloud_->url("/");
    environment["PARVOX_RELVANE_JWT"] = accessToken_;
    // Applied last, so a test can replace any of the values above, the peers' addresses included.
    for (const auto& [name, value] : overrides) environment[name] = value;
    return environment;
}

// Looks in the folder of the running test program. If that path is unknown, the bare name remains.
std::filesystem::path DesktopSession::builtProgram(const std::string& name) {
    return platform::runningProgramPath().value_or("").parent_path() / name;
}

std::shared_ptr<platform::ChildProcess> DesktopSession::launch(const std::string& program, LaunchOptions options) {
    platform::ChildProcessOptions child{.program = builtProgram(program),
                                        .arguments = std::move(options.arguments),
                                        .environment = environment(options.environmentOverrides)};
    if (!options.closedStreams.empty()) {
        // The shell closes them and becomes the program: same process, same group.
        std::string closing = "exec \"$0\" \"$@\"";
        // For the streams 1 and 2 the script reads: exec "$0" "$@" 1>&- 2>&-
        for (int stream : options.closedStreams) closing += " " + std::to_string(stream) + ">&-";
        // After -c and the script, sh takes the next argument as $0 and the rest as "$@". The
        // program's path therefore goes in front of its own arguments, which keep their order and
        // need no quoting.
        child.arguments.insert(child.arguments.begin(), {"-c", closing, child.program.string()});
        child.program = "/bin/sh";
    }
    if (options.pipeOutput) {
        child.standardOutput = platform::ChildStream::pipe();
        child.standardError = platform::ChildStream::pipe();
    }
    std::shared_ptr<platform::ChildProcess> process = platform::ChildProcess::launch(child);
    // The session keeps a share of the process, so the destructor can stop it even if the test has
    // dropped its own.
    children_.push_back(process);
    return process;
}

std::unique_ptr<TextWindow> DesktopSession::openTextWindow(TextWindowOptions options) {
    return std::make_unique<TextWindow>(*display_, std::move(options));
}

std::optional<std::string> DesktopSession::clipboardText() { return display_->clipboardText(&DesktopSession::pump); }

std::optional<std::string> DesktopSession::speechSamples(const std::string& sentence) {
    // espeak-ng writes its WAV to standard output when asked to; no file to clean.
    platform::ChildProcess::RunResult result;
    try {
        result = platform::ChildProcess::runToEnd(
            {.program = "/usr/bin/espeak-ng", .arguments = {"--stdout", sentence}, .environment = peerEnvironment()},
            {.timeLimit = speechLimit});
    } catch (const platform::ChildProcessError&) {
        return std::nullopt;
    }
    // A failed run, a program that could not be started and a WAV in another format all give
    // nullopt, so a test can tell missing speech from silent speech.
    if (!result.exit.succeeded()) return std::nullopt;
    return monoSamples(result.standardOutput, microphoneRate);
}

// False means that nothing was fed to the microphone.
bool DesktopSession::speak(const std::string& sentence, MicrophoneFeed feed) {
    const auto samples = speechSamples(sentence);
    if (!samples) return false;
    feedMicrophone(*samples, feed);
    return true;
}

void DesktopSession::playSilence(std::chrono::milliseconds duration, MicrophoneFeed feed) {
    // Multiplied before dividing, to keep short durations exact. At a rate of 16000, 250 ms would
    // give 4000 frames, and so 8000 zero bytes below.
    const auto frames = static_cast<std::size_t>(duration.count()) * microphoneRate / 1000;
    feedMicrophone(std::string(frames * 2, '\0'), feed);
}

void DesktopSession::feedMicrophone(const std::string& samples, MicrophoneFeed feed) {
    // The writes block while the daemon drains the FIFO; the bus services of
    // this thread keep answering meanwhile.
    std::atomic<bool> fed = false;
    std::thread writer([&] {
        try {
            if (!feed.realTime) {
                pulse_->feed(microphoneName, samples);
            } else {
                constexpr std::size_t piece = microphoneRate / 20 * 2;  // 50 ms of s16 mono
                // Each piece is timed from this one start and not from the piece before, so small
                // delays do not add up. The second piece begins rate / 20 frames in, which is due
                // at 50 ms.
                const auto start = Clock::now();
                for (std::size_t at = 0; at < samples.size(); at += piece) {
                    std::this_thread::sleep_until(start + std::chrono::microseconds(at / 2 * 1000000 / microphoneRate));
                    pulse_->feed(microphoneName, samples.substr(at, piece));
                }
            }
        } catch (const std::exception&) {
            // The daemon is gone; the test finds its capture empty.
        }
        // Outside the try block, so it is also set after a failed write; otherwise the loop below
        // would pump for ever.
        fed = true;
    });
    while (!fed) pump();
    writer.join();
}

std::string DesktopSession::transcriptBody(const std::string& text) { return platform::Json{{"text", text}}.dump(); }

LoopbackHttpServer::Reply DesktopSession::cloudErrorReply(int status, const std::string& message,
                                                          bool fallbackAllowed) {
    return {.status = status,
            .headers = {{"Content-Type", "application/json"}},
            .body = platform::Json{{"message", message}, {"fallbackAllowed", fallbackAllowed}}.dump()};
}

void DesktopSession::setTranscript(const std::string& text) {
    setCloudReply({.headers = {{"Content-Type", "application/json"}}, .body = transcriptBody(text)});
}

// Applies to requests answered from now on, and also to those being held, because answer() reads
// the reply only after their release.
void DesktopSession::setCloudReply(LoopbackHttpServer::Reply reply) {
    std::lock_guard lock(replyMutex_);
    reply_ = std::move(reply);
}

namespace {

bool isTranscriptionRequest(const LoopbackHttpServer::Request& request) {
    // The query is cut off before comparing. Without a "?" find returns npos and substr keeps the
    // whole target.
    const auto path = request.target.substr(0, request.target.find('?'));
    static constexpr std::string_view route = "/v1/transcribe";
    // Only the end of the path has to match, so a base path in front of the route is accepted. The
    // length is checked first, or the subtraction below would wrap for a short path.
    return request.method == "POST" && path.size() >= route.size() &&
           path.compare(path.size() - route.size(), route.size(), route) == 0;
}

}  // namespace

// Runs on the server's threads. Other requests get their 404 at once, even while transcriptions
// are held.
LoopbackHttpServer::Reply DesktopSession::answer(const LoopbackHttpServer::Request& request) {
    if (!isTranscriptionRequest(request))
        return {.status = 404,
                .headers = {{"Content-Type", "application/json"}},
                .body = platform::Json{{"error", "Not found"}}.dump()};
    std::unique_lock lock(replyMutex_);
    if (holding_) {
        ++held_;
        // Waiting gives up the mutex, so the test can still count held requests, change the reply
        // or release them. The condition is tested again on each wake-up, so a new hold set in
        // between keeps the request waiting.
        replyReleased_.wait(lock, [this] { return !holding_; });
        --held_;
    }
    return reply_;
}

void DesktopSession::holdTranscriptions() {
    std::lock_guard lock(replyMutex_);
    holding_ = true;
}

void DesktopSession::releaseTranscriptions() {
    {
        std::lock_guard lock(replyMutex_);
        holding_ = false;
    }
    replyReleased_.notify_all();
}

// Lets a test wait until a request has really arrived and is being held before it acts on that
// state.
std::size_t DesktopSession::heldTranscriptions() const {
    std::lock_guard lock(replyMutex_);
    return held_;
}

std::vector<LoopbackHttpServer::Request> DesktopSession::transcriptionRequests() const {
    std::vector<LoopbackHttpServer::Request> found;
    for (auto& request : cloud_->requests())
        if (isTranscriptionRequest(request)) found.push_back(std::move(request));
    return found;
}

// The first item registered with the watcher, or nothing while there is none; a test may have to
// wait for it with waitFor.
std::optional<TrayItem> DesktopSession::trayItem() const {
    if (watcher_.items().empty()) return std::nullopt;
    return watcher_.items().front();
}

TrayItemClient DesktopSession::trayClient(const TrayItem& item) const { return TrayItemClient(connection(), item); }

bool DesktopSession::waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // The predicate is tested before the time, so a condition already met succeeds even with a
    // limit of zero, and one met during the last pump still counts.
    while (!predicate()) {
        if (Clock::now() > deadline) return false;
        pump();
    }
    return true;
}

// Lets the notification server and the tray watcher answer; they get no turn while this thread
// sleeps or blocks elsewhere.
void DesktopSession::pump() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // processEvents returns at once when nothing is pending; a short pause
    // keeps a wait from spinning a core the timing runs need.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace sayloom::test
