#include "Base/UserDefaults.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "Base/AtomicFile.hpp"
#include "Base/Base64.hpp"
#include "Base/Environment.hpp"
#include "Base/FileLock.hpp"
#include "Base/Log.hpp"
#include "Base/ThreadChecks.hpp"

namespace sayloom::platform {

namespace {

constexpr const char* dataTag = "$data";
constexpr const char* dateTag = "$date";

bool isTagged(const Json& v, const char* tag) { return v.is_object() && v.size() == 1 && v.contains(tag); }

}  // namespace

UserDefaults& UserDefaults::standard() {
    // Each folder keeps its object for good: callers hold on to the reference,
    // while a test process moves its home between tests.
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::unique_ptr<UserDefaults>> byFolder;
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

Json UserDefaults::current(const std::unique_lock<std::mutex>& lock) const {
    SAYLOOM_ASSERT_HOLDS(lock, mutex_);
    (void)lock;
    FileStamp stamp;
    struct stat st {};
    if (::stat(file_.c_str(), &st) == 0) {
        stamp = FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::uint64_t>(st.st_size),
                          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, true};
    }
    if (cacheStamp_ && *cacheStamp_ == stamp) return cache_;

    // Read once per version of the file, so each line below comes once per
    // version and not at every read.
    Json loaded = Json::object();
    if (stamp.exists) {
        if (auto bytes = readFileBytes(file_)) {
            auto parsed = Json::parse(*bytes, nullptr, false);
            if (parsed.is_object())
                loaded = std::move(parsed);
            else
                log(LogLevel::warning, file_.string() + " is no JSON object; its preferences read as empty");
        } else {
            log(LogLevel::warning,
                "Cannot read " + file_.string() + " (" + systemErrorText(errno) + "); its preferences read as empty");
        }
    }
    cache_ = loaded;
    cacheStamp_ = stamp;
    return loaded;
}

void UserDefaults::change(const std::function<void(Json&)>& apply) {
    std::unique_lock guard(mutex_);
    const auto folder = file_.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // a failure shows at the lock and the write
    const auto lockPath = folder / ("." + file_.filename().string() + ".lock");
    auto lock = FileLock::acquire(lockPath, {.mode = 0600});
    if (!lock.isHeld())
        log(LogLevel::warning, "Cannot lock " + lockPath.string() + " (" + systemErrorText(lock.errorNumber()) +
                                   "); changing the preferences without the lock between processes");
    cacheStamp_.reset();  // another process may have written since we looked
    Json value = current(guard);
    Json before = value;
    apply(value);
    if (value == before) return;
    AtomicWriteOptions options;
    options.mode = 0600;  // the history keeps the user's words here
    if (auto error = writeFileAtomically(file_, writeJson(value) + "\n", options)) {
        log(LogLevel::error, "Cannot write " + file_.string() + " (" + error->description() + "); the change is lost");
        return;
    }
    cacheStamp_.reset();
    cache_ = std::move(value);
    current(guard);  // take the new file's stamp
}

bool UserDefaults::has(const std::string& key) const { return object(key).has_value(); }

std::optional<Json> UserDefaults::object(const std::string& key) const {
    std::unique_lock guard(mutex_);
    Json all = current(guard);
    auto it = all.find(key);
    if (it == all.end() || it->is_null()) return std::nullopt;
    return *it;
}

bool UserDefaults::boolValue(const std::string& key) const {
    auto v = object(key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    if (v->is_string()) {
        auto s = v->get<std::string>();
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s == "yes" || s == "true" || std::atoll(s.c_str()) != 0;
    }
    return false;
}

std::int64_t UserDefaults::integer(const std::string& key) const {
    auto v = object(key);
    if (!v) return 0;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number()) return static_cast<std::int64_t>(v->get<double>());
    if (v->is_string()) return std::atoll(v->get<std::string>().c_str());
    return 0;
}

double UserDefaults::doubleValue(const std::string& key) const {
    auto v = object(key);
    if (!v) return 0;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) return std::atof(v->get<std::string>().c_str());
    return 0;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number()) return writeJson(*v);
    return std::nullopt;
}

std::optional<std::string> UserDefaults::data(const std::string& key) const {
    auto v = object(key);
    if (!v || !isTagged(*v, dataTag) || !(*v)[dataTag].is_string()) return std::nullopt;
    return base64Decode((*v)[dataTag].get<std::string>());
}

std::optional<Date> UserDefaults::date(const std::string& key) const {
    auto v = object(key);
    if (!v || !isTagged(*v, dateTag) || !(*v)[dateTag].is_number()) return std::nullopt;
    return Date{(*v)[dateTag].get<double>()};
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

void UserDefaults::set(const std::string& key, const Json& value) {
    change([&](Json& all) {
        if (value.is_null())
            all.erase(key);
        else
            all[key] = value;
    });
}

void UserDefaults::setData(const std::string& key, std::string_view bytes) { set(key, dataValue(bytes)); }
void UserDefaults::setDate(const std::string& key, Date date) { set(key, dateValue(date)); }

void UserDefaults::remove(const std::string& key) {
    change([&](Json& all) { all.erase(key); });
}

void UserDefaults::remove(const std::vector<std::string>& keys) {
    change([&](Json& all) {
        for (const auto& key : keys) all.erase(key);
    });
}

Json UserDefaults::dictionary() const {
    std::unique_lock guard(mutex_);
    return current(guard);
}

}  // namespace sayloom::platform
