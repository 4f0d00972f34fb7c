/*
 * Runs a real offline queue against a local HTTP server, a Secret Service session and a temporary
 * home, with time that moves only when a test moves it. A test stores its key, replies and queue
 * file first, then calls makeQueue, which loads the file and waits for the first probe. After
 * that, advance() moves the clock second by second and settles after each, so that network
 * answers, which take real time, keep step with the test's clock. The server's replies and the
 * hold on uploads are shared with its request handler and guarded by one mutex.
 */
#include "OfflineQueueFixture.hpp"

#include <fstream>
#include <sstream>

#include "Audio/CloudAudioPreparer.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/Paths.hpp"
#include "Desktop/SecretStore.hpp"
#include "PeerRequirement.hpp"
#include "SecretCanary.hpp"
#include "SecretServiceSession.hpp"
#include "SecretStoreCalls.hpp"
#include "Settings/SettingsConstants.hpp"
#include "Support/AppEnvironment.hpp"

namespace sayloom::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One Secret Service for the whole program: GLib keeps the first session bus
// it connects to.
SecretServiceSession* offlineQueueSecrets = nullptr;

// Starts the shared session before the first test and ends it after the last. Tests reach it
// through the pointer above, which is null outside that time.
class OfflineQueueSecretsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { offlineQueueSecrets = new SecretServiceSession(); }
    void TearDown() override {
        delete offlineQueueSecrets;
        offlineQueueSecrets = nullptr;
    }
};

// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// object and deletes it.
const auto* offlineQueueSecretsRegistered = ::testing::AddGlobalTestEnvironment(new OfflineQueueSecretsEnvironment);

}  // namespace

std::string offlineQueueKey() { return SecretCanary::make("gsk_", 48); }

// The order matters: the environment variable is set before anything reads the environment, and
// the start time before the history store gets a clock that depends on it.
OfflineQueueFixture::OfflineQueueFixture() {
    platform::MainQueue::adoptCurrentThread();
    // The log goes to a folder of its own; the queue's folder is not moved by it.
    home_.setEnv("SAYLOOM_APP_SUPPORT_DIR", appSupport().string());
    AppEnvironment::install(home_.environment());
    // The real time is read once. From here on the tests' date moves only with the scheduler.
    start_ = platform::Date::now();
    defaults_ = std::make_unique<platform::UserDefaults>(platform::UserDefaults::applicationDomain,
                                                         platform::Paths::from(home_.environment()));
    flags_ = std::make_unique<FeatureFlags>(*defaults_, home_.environment());
    history_ = TranscriptionHistoryStore::create(
        {.userDefaults = *defaults_, .appSupportDirectory = appSupport(), .scheduler = scheduler_, .clock = [this] {
             return now();
         }});
    // GET is a probe and is answered at once; any other request is an upload and waits while
    // uploads are held. Waiting gives up the mutex, so probes still get answers meanwhile, and the
    // upload's reply is picked only after the hold ends.
    server_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackHttpServer::Request& request) {
        std::unique_lock lock(mutex_);
        if (request.method == "GET") return probeReply_;
        released_.wait(lock, [&] { return !holding_; });
        return transcriptionReply_;
    });
}

OfflineQueueFixture::~OfflineQueueFixture() {
    // First, because a held upload would otherwise still be waiting in the handler while the
    // server is taken down.
    release();
    probeWatch_.disconnect();
    queue_.reset();
    // Answers still on their way refer to this fixture's parts.
    platform::MainQueue::runFor(50ms);
    server_.reset();
    platform::MainQueue::drain();
    AppEnvironment::install(nullptr);
}

void OfflineQueueFixture::SetUp() {
    if (!offlineQueueSecrets->failure().empty())
        SAYLOOM_PEER_MISSING() << "No Secret Service can run here: " << offlineQueueSecrets->failure();
    // A service name of its own, so that no test sees another's key.
    const auto service = "com.tollivar.Sayloom.tests." + platform::Uuid::random().string();
    // Two store objects with one service name: tests write through the first, and the queue reads
    // through the keychain built on the second.
    secrets_ = platform::SecretStore::make(service);
    keychain_ = std::make_unique<Keychain>(platform::SecretStore::make(service));
}

fs::path OfflineQueueFixture::folder() const {
    return OfflineTranscriptionQueue::defaultFolder(platform::Paths::from(home_.environment()));
}

// The start time plus what the scheduler has advanced: after advance(10s), exactly ten seconds
// later, however long the test really took.
platform::Date OfflineQueueFixture::now() const {
    const auto elapsed = std::chrono::duration<double>(scheduler_.now() - platform::Scheduler::TimePoint{});
    return start_.adding(elapsed.count());
}

// Puts a WAV header before the text, so that it passes as audio and can still be found in an
// upload. An odd length gets a space first: the 21 characters of "the recording's bytes" become
// 22, and the header states 22.
std::string offlineQueueRecording(std::string words) {
    if (words.size() % 2 != 0) words += ' ';
    return CloudAudioPreparer::wavHeader(static_cast<std::uint32_t>(words.size())) + words;
}

// Runs the main queue until the callback has come. False means that the recording was not taken
// or, along with a failed expectation, that no answer came.
bool OfflineQueueFixture::enqueueAndWait(const std::filesystem::path& recording, bool improveGrammar) {
    std::optional<bool> queued;
    queue_->enqueue(recording, improveGrammar, [&](bool taken) { queued = taken; });
    // The limit is a safety net for a broken test, not a measurement.
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return queued.has_value(); }, std::chrono::seconds(60)));
    return queued.value_or(false);
}

// Builds an item and writes its audio copy, but does not queue it: the caller passes it to
// writeQueueFile. With nullopt the copy is missing.
QueuedTranscription OfflineQueueFixture::storedItem(Status status, double secondsAgo,
                                                    std::optional<std::string> audioBytes) {
    QueuedTranscription item{.id = platform::Uuid::random(),
                             .audioFilePath = platform::Uuid::random().string() + ".m4a",
                             .timestamp = now().adding(-secondsAgo),
                             .status = status};
    if (audioBytes) writeFile(audioFolder() / item.audioFilePath, *audioBytes);
    return item;
}

// Call it before makeQueue, which is when the file gets loaded.
void OfflineQueueFixture::writeQueueFile(const std::vector<QueuedTranscription>& items) {
    writeFile(queueFile(), encodeQueuedTranscriptions(items));
}

std::vector<QueuedTranscription> OfflineQueueFixture::fileItems() const {
    return decodeQueuedTranscriptions(readFile(queueFile()));
}

// Keeps the caller's folder, session, pasteboard, service root, key source and environment where
// set. The scheduler, clock, history, defaults and flags are always the fixture's own.
void OfflineQueueFixture::makeQueue(OfflineTranscriptionQueue::Options extra,
                                    const std::function<void()>& whileLoading) {
    OfflineTranscriptionQueue::Options options = std::move(extra);
    if (options.folder.empty()) options.folder = folder();
    options.scheduler = &scheduler_;
    if (!options.session) options.session = platform::HttpSession::make({});
    if (!options.pasteboard) options.pasteboard = [this](const std::string& text) { pasted_.push_back(text); };
    if (options.serviceRoot == GroqAPI::defaultServiceRoot) options.serviceRoot = server_->url("");
    options.historyStore = history_.get();
    if (!options.groqAPIKey) options.groqAPIKey = [this] { return keychain_->secret(KeychainAccount::groqAPIKey); };
    options.userDefaults = defaults_.get();
    options.featureFlags = flags_.get();
    if (!options.environment) options.environment = platform::EnvironmentMap{};
    options.clock = [this] { return now(); };
    probeWatch_.disconnect();
    queueMadeAt_ = scheduler_.now();
    queue_ = OfflineTranscriptionQueue::create(std::move(options));
    // Reset and connected before the main queue runs again below, so that settle() can count the
    // first probe's answer too.
    probesAnswered_ = 0;
    probeWatch_ = queue_->offlineModePublisher().connect([this](const bool&) { ++probesAnswered_; });
    if (whileLoading) whileLoading();
    // The file is read off the main thread; the tests start from its items.
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return queue_->hasLoaded(); }, 60s));
    settle();
}

// Expects one probe from the creation and one for each full interval since: after two intervals,
// three. It waits for that many answers and for the running attempt to end, so it suits only tests
// in which every firing sends a probe.
void OfflineQueueFixture::settle() {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(scheduler_.now() - queueMadeAt_);
    const std::size_t probesSent =
        1 + static_cast<std::size_t>(elapsed / OfflineTranscriptionQueue::networkCheckInterval);
    // The limit is a safety net for a broken test, not a measurement.
    const bool settled =
        platform::MainQueue::runUntil([&] { return probesAnswered_ >= probesSent && !queue_->isProcessing(); }, 60s);
    ASSERT_TRUE(settled) << "probes answered: " << probesAnswered_ << " of " << probesSent;
    platform::MainQueue::drain();
}

// Small steps let each firing's requests finish before the clock moves on. In one big jump, later
// firings would come while the first was still waiting for its answer.
void OfflineQueueFixture::advance(std::chrono::seconds by) {
    for (auto step = 0s; step < by; step += 1s) {
        scheduler_.advance(1s);
        platform::MainQueue::drain();
        settle();
    }
}

void OfflineQueueFixture::setProbeReply(Reply reply) {
    std::lock_guard lock(mutex_);
    probeReply_ = std::move(reply);
}

void OfflineQueueFixture::setTranscriptionReply(Reply reply) {
    std::lock_guard lock(mutex_);
    transcriptionReply_ = std::move(reply);
}

void OfflineQueueFixture::holdTranscriptions() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void OfflineQueueFixture::release() {
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
    }
    // Wakes every held upload, as more than one may be waiting.
    released_.notify_all();
}

// Covers the whole life of the server, so a test that makes several queues has to subtract the
// earlier requests.
std::vector<LoopbackHttpServer::Request> OfflineQueueFixture::transcriptionRequests() const {
    std::vector<LoopbackHttpServer::Request> out;
    for (auto& request : server_->requests())
        if (request.method == "POST") out.push_back(request);
    return out;
}

std::size_t OfflineQueueFixture::probeRequests() const {
    std::size_t count = 0;
    for (auto& request : server_->requests()) count += request.method == "GET";
    return count;
}

// No value removes the entry, while an empty string is stored as an entry. It then reads the key
// back through the keychain that the queue uses, and returns only once that read has answered.
void OfflineQueueFixture::storeKey(std::optional<std::string> key) {
    test::SecretStoreCalls calls(*secrets_);
    if (key) {
        calls.write(KeychainAccount::groqAPIKey, *key);
    } else {
        calls.remove({KeychainAccount::groqAPIKey});
    }
    bool read = false;
    keychain_->read({KeychainAccount::groqAPIKey}, Keychain::Prompt::allowed, [&](const auto&) { read = true; });
    test::SecretStoreCalls::await([&] { return read; });
}

// Call it before makeQueue: the flags object is replaced here, and a queue made earlier would keep
// a pointer to the old one.
void OfflineQueueFixture::enableFlags(std::vector<std::string> names) {
    defaults_->set(FeatureFlags::adminModeKey, true);
    Json list = Json::array();
    for (auto& name : names) list.push_back(name);
    defaults_->set(FeatureFlags::userDefaultsKey, list);
    flags_ = std::make_unique<FeatureFlags>(*defaults_, home_.environment());
}

// Counts lines, not occurrences. An empty level matches every line, and a log that does not exist
// yet gives 0.
std::size_t OfflineQueueFixture::logCount(const std::string& text, const std::string& level) const {
    std::ifstream in(appSupport() / "Logs" / "app.log", std::ios::binary);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos &&
            (level.empty() || line.find(" [" + level + "] ") != std::string::npos))
            ++n;
    return n;
}

}  // namespace sayloom::test
