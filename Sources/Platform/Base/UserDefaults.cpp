#include "Base/UserDefaults.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <variant>

#include "Base/AtomicFile.hpp"
#include "Base/Base64.hpp"
#include "Base/DispatchQueue.hpp"
#include "Base/ElasticQueue.hpp"
#include "Base/Environment.hpp"
#include "Base/FileLock.hpp"
#include "Base/JsonParsing.hpp"
#include "Base/Log.hpp"
#include "Base/ThreadChecks.hpp"

namespace sayloom::platform {

namespace {

constexpr const char* dataTag = "$data";
constexpr const char* dateTag = "$date";

bool isTagged(const Json& v, const char* tag) { return v.is_object() && v.size() == 1 && v.contains(tag); }

// The lock file beside a domain's file, hidden. Appended piece by piece:
// g++ 12 warned of an overlapping copy in `"." + name + ".lock"` once inlined
// beside some neighbours of a combined build.
std::filesystem::path userDefaultsLockPath(const std::filesystem::path& file) {
    std::string name = ".";
    name += file.filename().string();
    name += ".lock";
    return file.parent_path() / name;
}

// The changes that the main thread left to the background writer, in every
// object of the process: the end of a program waits for them, as the objects
// of `standard()` are never destroyed. Taken after an object's own mutex,
// never before it.
struct WaitingWrites {
    struct Entry {
        std::filesystem::path file;
        std::size_t changes = 0;
        std::vector<std::string> keys;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::map<const void*, Entry> objects;
    std::uint64_t lost = 0;  // changes given up so far
};

WaitingWrites& waitingWrites() {
    // Never destroyed: a writer may still end while the process exits.
    static auto* waiting = new WaitingWrites;
    return *waiting;
}

// The keys the changes touch, once each, in the order first changed.
template <typename Changes>
std::vector<std::string> distinctKeys(const Changes& changes) {
    std::vector<std::string> out;
    for (const auto& change : changes)
        for (const auto& key : change.keys)
            if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
    return out;
}

std::string quotedKeys(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& key : keys) {
        if (!out.empty()) out += ", ";
        out += "\"" + key + "\"";
    }
    return out;
}

// "The change of "k" is lost." / "The changes of "a", "b" are lost."
std::string lostSentence(std::size_t changes, const std::vector<std::string>& keys) {
    if (keys.empty()) return changes == 1 ? "The change is lost." : "The changes are lost.";
    return changes == 1 ? "The change of " + quotedKeys(keys) + " is lost."
                        : "The changes of " + quotedKeys(keys) + " are lost.";
}
}  // namespace

UserDefaults& UserDefaults::standard() {
    // Each folder keeps its object for good: callers hold on to the reference,
    // while a test process moves its home between tests.
    // Never destroyed: the end of a program waits for their background
    // writes through `finishPendingWrites`, not through their destructors.
    static std::mutex mutex;
    static auto& byFolder = *new std::map<std::filesystem::path, std::unique_ptr<UserDefaults>>;
    const auto paths = Paths::from(processEnvironment());
    std::lock_guard guard(mutex);
    auto& defaults = byFolder[paths.preferencesDirectory];
    if (!defaults) defaults = std::make_unique<UserDefaults>(applicationDomain, paths);
    return *defaults;
}

UserDefaults::UserDefaults(std::string domain, const Paths& paths)
    : domain_(std::move(domain)), file_(paths.preferencesDirectory / (domain_ + ".json")) {}

UserDefaults::UserDefaults(std::string domain, std::filesystem::path file)
    : domain_(std::move(domain)), file_(std::move(file)) {}

std::optional<UserDefaults::FileStamp> UserDefaults::stampOf(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return FileStamp{};
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, true};
}

const Json& UserDefaults::current(const std::unique_lock<std::mutex>& lock, bool rereadBytes) const {
    SAYLOOM_ASSERT_HOLDS(lock, mutex_);
    (void)lock;
    const FileStamp stamp = *stampOf(file_);
    if (!rereadBytes && cacheStamp_ && *cacheStamp_ == stamp) return cache_;

    // Read once per version of the file, so each line below comes once per
    // version and not at every read.
    if (!stamp.exists) {
        cache_ = Json::object();
        cacheBytes_.clear();
        cacheStamp_ = stamp;
        cacheUnreadable_ = false;
        return cache_;
    }
    auto read = readRegularFile(file_);
    auto* bytes = std::get_if<std::string>(&read);
    if (bytes && cacheStamp_ && cacheStamp_->exists && !cacheUnreadable_ && *bytes == cacheBytes_) {
        cacheStamp_ = stamp;
        return cache_;
    }
    Json loaded = Json::object();
    bool unreadable = false;
    if (bytes) {
        // A document nested deeper than the limit is as unreadable as one that
        // does not parse: copying it would overflow the stack of every reader.
        Json parsed = parseJsonOrDiscarded(*bytes);
        if (parsed.is_object()) {
            loaded = std::move(parsed);
        } else {
            unreadable = true;
            log(LogLevel::warning, file_.string() + " is no JSON object; its preferences read as empty");
        }
    } else {
        unreadable = true;
        log(LogLevel::warning, "Cannot read " + file_.string() + " (" + std::get<FileReadError>(read).description() +
                                   "); its preferences read as empty");
    }
    cache_ = std::move(loaded);
    cacheBytes_ = bytes && !unreadable ? std::move(*bytes) : std::string();
    cacheStamp_ = stamp;
    cacheUnreadable_ = unreadable;
    return cache_;
}

UserDefaults::~UserDefaults() {
    std::unique_lock guard(mutex_);
    drained_.wait(guard, [&] { return !drainScheduled_; });
}

bool UserDefaults::change(std::vector<std::string> keys, const Change& apply) {
    // The main thread never waits for another process's lock: when the lock is
    // taken it leaves its change to a background writer, and reads here show
    // the change meanwhile. Other threads wait, without holding the mutex, so
    // that the main thread's reads never wait behind them either.
    const bool onMainThread = isMainThread();
    if (onMainThread) {
        std::unique_lock guard(mutex_);
        if (!pending_.empty()) {  // behind the changes already waiting, in order
            pending_.push_back({apply, std::move(keys)});
            pendingChanged(guard);
            return true;
        }
    }
    createPrivateDirectories(file_.parent_path());  // a failure shows at the lock
    auto lock = FileLock::acquire(userDefaultsLockPath(file_),
                                  {.mode = 0600, .timeout = onMainThread ? std::chrono::milliseconds(0) : lockTimeout});
    std::unique_lock guard(mutex_);
    if (!lock.isHeld()) {
        if (onMainThread && lock.error()->kind == FileLockError::Kind::timedOut) {
            pending_.push_back({apply, std::move(keys)});
            pendingChanged(guard);
            scheduleDrain(guard);
            return true;
        }
        log(LogLevel::error,
            "Cannot change " + file_.string() + ": " + lock.error()->description() + " The change is lost.");
        return false;
    }
    // Changes left by the main thread come first: they were made before this one got the lock.
    auto changes = std::move(pending_);
    pending_.clear();
    const std::size_t taken = changes.size();
    changes.push_back({apply, std::move(keys)});
    const bool written = applyAndWrite(guard, changes);
    if (taken > 0) pendingChanged(guard, written ? 0 : taken);
    return written;
}

void UserDefaults::pendingChanged(const std::unique_lock<std::mutex>& lock, std::size_t lost) {
    SAYLOOM_ASSERT_HOLDS(lock, mutex_);
    (void)lock;
    auto& waiting = waitingWrites();
    std::lock_guard guard(waiting.mutex);
    waiting.lost += lost;
    if (pending_.empty()) {
        waiting.objects.erase(this);
    } else {
        waiting.objects[this] = {file_, pending_.size(), distinctKeys(pending_)};
    }
    waiting.changed.notify_all();
}

bool UserDefaults::finishPendingWrites() {
    auto& waiting = waitingWrites();
    std::unique_lock guard(waiting.mutex);
    if (waiting.objects.empty()) return true;
    const auto lostBefore = waiting.lost;
    std::vector<std::string> lines;
    for (const auto& [object, entry] : waiting.objects) {
        lines.push_back("Waiting for the lock of " + entry.file.string() + " to write " +
                        (entry.changes == 1 ? "the change of " : "the changes of ") + quotedKeys(entry.keys) +
                        " before the program ends");
    }
    guard.unlock();
    for (const auto& line : lines) log(LogLevel::info, line);
    // Each writer gives up after `lockTimeout`; the second more is for the
    // write itself. Past that the writer is stuck and the process ends without it.
    const auto deadline = std::chrono::steady_clock::now() + lockTimeout + std::chrono::seconds(1);
    guard.lock();
    const bool ended = waiting.changed.wait_until(guard, deadline, [&] { return waiting.objects.empty(); });
    lines.clear();
    for (const auto& [object, entry] : waiting.objects) {
        lines.push_back("Cannot change " + entry.file.string() + ": its writer did not end before the program ends. " +
                        lostSentence(entry.changes, entry.keys));
    }
    const bool nothingLost = ended && waiting.lost == lostBefore;
    guard.unlock();
    for (const auto& line : lines) log(LogLevel::error, line);
    return nothingLost;
}

void UserDefaults::scheduleDrain(const std::unique_lock<std::mutex>& lock) {
    SAYLOOM_ASSERT_HOLDS(lock, mutex_);
    (void)lock;
    if (drainScheduled_) return;
    drainScheduled_ = true;
    // One writer for every domain: a domain has at most one drain at a time,
    // and its thread ends once idle. Never destroyed, as the drains may run at exit.
    static auto* writers = new ElasticQueue("com.tollivar.Sayloom.UserDefaults.writer", 16);
    writers->async([this] { drainPending(); });
}

void UserDefaults::drainPending() {
    auto lock = FileLock::acquire(userDefaultsLockPath(file_), {.mode = 0600, .timeout = lockTimeout});
    std::unique_lock guard(mutex_);
    auto changes = std::move(pending_);
    pending_.clear();
    std::size_t lost = 0;
    if (!changes.empty()) {
        if (lock.isHeld()) {
            if (!applyAndWrite(guard, changes)) lost = changes.size();
        } else {
            lost = changes.size();
            log(LogLevel::error, "Cannot change " + file_.string() + ": " + lock.error()->description() + " " +
                                     lostSentence(changes.size(), distinctKeys(changes)));
        }
    }
    drainScheduled_ = false;
    pendingChanged(guard, lost);
    drained_.notify_all();
}

bool UserDefaults::applyAndWrite(const std::unique_lock<std::mutex>& guard, const std::vector<PendingChange>& changes) {
    SAYLOOM_ASSERT_HOLDS(guard, mutex_);
    // Another process may have written since we looked.
    Json value = current(guard, /*rereadBytes=*/true);
    for (const auto& change : changes) change.apply(value);
    if (value == cache_) return true;
    if (cacheUnreadable_) {
        // The user's preferences may be in there, unread: keep them aside
        // rather than replace them with the few values of this change.
        auto aside = moveAsideUnreadable(file_);
        if (!aside) {
            const int error = errno;
            log(LogLevel::error, "Cannot move the unreadable " + file_.string() + " aside (" + systemErrorText(error) +
                                     "); the change is lost");
            return false;
        }
        log(LogLevel::warning, file_.string() + " could not be read; moved it to " + aside->string() +
                                   " and started from empty preferences");
    }
    auto written = write(guard, value);
    if (!written) return false;
    // Every writer holds the lock, so the file is still the one just written.
    cache_ = std::move(value);
    cacheBytes_ = std::move(*written);
    cacheStamp_ = stampOf(file_);
    cacheUnreadable_ = false;
    return true;
}

Json UserDefaults::snapshot(const std::unique_lock<std::mutex>& lock) const {
    Json all = current(lock);
    for (const auto& change : pending_) change.apply(all);
    return all;
}

void UserDefaults::removeStaleTemporaryFiles() {
    std::unique_lock guard(mutex_);
    const auto folder = file_.parent_path();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return;  // nothing written yet, nothing left behind
    // Every writer holds the lock from its temporary file to the rename, so a
    // temporary file seen under the lock was left by a process that died. A
    // writer at work now keeps its file: the sweep waits for no one.
    const auto lockPath = userDefaultsLockPath(file_);
    auto lock = FileLock::acquire(lockPath, {.mode = 0600, .timeout = std::chrono::milliseconds(0)});
    if (!lock.isHeld()) {
        log(LogLevel::warning,
            "Cannot look for stale temporary files of " + file_.string() + ": " + lock.error()->description());
        return;
    }
    const auto prefix = "." + file_.filename().string() + ".tmp.";
    std::filesystem::directory_iterator entries(folder, ec);
    for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
        const auto& path = entries->path();
        if (!path.filename().string().starts_with(prefix)) continue;
        std::error_code removeError;
        if (std::filesystem::remove(path, removeError)) {
            log(LogLevel::info, "Removed the stale temporary file " + path.string());
        } else if (removeError) {
            log(LogLevel::warning,
                "Cannot remove the stale temporary file " + path.string() + ": " + removeError.message());
        }
    }
    if (ec) log(LogLevel::warning, "Cannot look for stale temporary files in " + folder.string() + ": " + ec.message());
}

std::optional<std::string> UserDefaults::write(const std::unique_lock<std::mutex>& lock, const Json& value) {
    SAYLOOM_ASSERT_HOLDS(lock, mutex_);
    (void)lock;
    std::string bytes;
    try {
        // A text that is not UTF-8 is refused rather than kept as another.
        bytes = writeJson(value, {.refuseIllFormedUTF8 = true}) + "\n";
    } catch (const std::exception& e) {
        log(LogLevel::error, "Cannot change " + file_.string() + ": " + e.what() + ". The change is lost.");
        return std::nullopt;
    }
    AtomicWriteOptions options;
    options.mode = 0600;  // the history keeps the user's words here
    if (auto error = writeFileAtomically(file_, bytes, options)) {
        log(LogLevel::error, "Cannot write " + file_.string() + " (" + error->description() + "); the change is lost");
        return std::nullopt;
    }
    return bytes;
}

bool UserDefaults::has(const std::string& key) const { return object(key).has_value(); }

std::optional<Json> UserDefaults::object(const std::string& key) const {
    std::unique_lock guard(mutex_);
    const Json& stored = current(guard);
    const Json all = pending_.empty() ? Json() : snapshot(guard);
    const Json& seen = pending_.empty() ? stored : all;
    auto it = seen.find(key);
    if (it == seen.end() || it->is_null()) return std::nullopt;
    return *it;
}

bool UserDefaults::boolValue(const std::string& key) const {
    auto v = object(key);
    return v && boolFrom(*v);
}

std::int64_t UserDefaults::integer(const std::string& key) const {
    auto v = object(key);
    return v ? integerFrom(*v) : 0;
}

double UserDefaults::doubleValue(const std::string& key) const {
    auto v = object(key);
    return v ? doubleFrom(*v) : 0;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    auto v = object(key);
    return v ? stringFrom(*v) : std::nullopt;
}

std::optional<std::string> UserDefaults::data(const std::string& key) const {
    auto v = object(key);
    return v ? dataFrom(*v) : std::nullopt;
}

bool UserDefaults::boolFrom(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        auto s = v.get<std::string>();
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s == "yes" || s == "true" || std::atoll(s.c_str()) != 0;
    }
    return false;
}

std::int64_t UserDefaults::integerFrom(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
    if (v.is_string()) return std::atoll(v.get<std::string>().c_str());
    return 0;
}

double UserDefaults::doubleFrom(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return std::atof(v.get<std::string>().c_str());
    return 0;
}

std::optional<std::string> UserDefaults::stringFrom(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return writeJson(v);
    return std::nullopt;
}

std::optional<std::string> UserDefaults::dataFrom(const Json& v) {
    if (!isTagged(v, dataTag) || !v[dataTag].is_string()) return std::nullopt;
    return base64Decode(v[dataTag].get<std::string>());
}

std::optional<Date> UserDefaults::date(const std::string& key) const {
    auto v = object(key);
    return v ? dateFrom(*v) : std::nullopt;
}

std::optional<Date> UserDefaults::dateFrom(const Json& v) {
    if (!isTagged(v, dateTag) || !v[dateTag].is_number()) return std::nullopt;
    return Date{v[dateTag].get<double>()};
}

std::optional<std::vector<std::string>> UserDefaults::stringArray(const std::string& key) const {
    auto v = object(key);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& element : *v) {
        if (!element.is_string()) return std::nullopt;
        out.push_back(element.get<std::string>());
    }
    return out;
}

Json UserDefaults::dataValue(std::string_view bytes) { return Json{{dataTag, base64Encode(bytes)}}; }
Json UserDefaults::dateValue(Date date) { return Json{{dateTag, date.sinceReferenceDate}}; }

// The changes keep their own copies of key and value: one the main thread
// leaves to the background writer outlives the call.
bool UserDefaults::set(const std::string& key, const Json& value) {
    return change({key}, [key, value](Json& all) {
        if (value.is_null())
            all.erase(key);
        else
            all[key] = value;
    });
}

void UserDefaults::setData(const std::string& key, std::string_view bytes) { set(key, dataValue(bytes)); }
void UserDefaults::setDate(const std::string& key, Date date) { set(key, dateValue(date)); }

void UserDefaults::remove(const std::string& key) {
    change({key}, [key](Json& all) { all.erase(key); });
}

void UserDefaults::remove(const std::vector<std::string>& keys) {
    change(keys, [keys](Json& all) {
        for (const auto& key : keys) all.erase(key);
    });
}

Json UserDefaults::dictionary() const {
    std::unique_lock guard(mutex_);
    return snapshot(guard);
}

}  // namespace sayloom::platform
