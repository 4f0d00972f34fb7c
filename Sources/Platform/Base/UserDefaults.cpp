#include "Base/UserDefaults.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "Base/AtomicFile.hpp"
#include "Base/Base64.hpp"
#include "Base/Environment.hpp"

namespace sayloom::platform {

namespace {

constexpr const char* dataTag = "$data";
constexpr const char* dateTag = "$date";

bool isTagged(const Json& v, const char* tag) { return v.is_object() && v.size() == 1 && v.contains(tag); }

// Holds an advisory lock on a companion file for as long as it lives, so that
// two processes changing one domain never lose each other's keys.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

UserDefaults& UserDefaults::standard() {
    static UserDefaults defaults(applicationDomain);
    return defaults;
}

UserDefaults::UserDefaults(std::string domain) : domain_(std::move(domain)) {}

UserDefaults::UserDefaults(std::string domain, std::filesystem::path file)
    : domain_(std::move(domain)), fixedFile_(std::move(file)) {}

std::filesystem::path UserDefaults::preferencesDirectory() { return xdgConfigHome() / "sayloom" / "preferences"; }

std::filesystem::path UserDefaults::filePath() const {
    if (fixedFile_) return *fixedFile_;
    return preferencesDirectory() / (domain_ + ".json");
}

Json UserDefaults::current() const {
    auto path = filePath();
    FileStamp stamp;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        stamp = FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::uint64_t>(st.st_size),
                          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, true};
    }
    if (cacheStamp_ && *cacheStamp_ == stamp && cachePath_ == path) return cache_;

    Json loaded = Json::object();
    if (stamp.exists) {
        if (auto bytes = readFileBytes(path)) {
            auto parsed = Json::parse(*bytes, nullptr, false);
            if (parsed.is_object()) loaded = std::move(parsed);
        }
    }
    cache_ = loaded;
    cacheStamp_ = stamp;
    cachePath_ = path;
    return loaded;
}

void UserDefaults::change(const std::function<void(Json&)>& apply) {
    std::lock_guard guard(mutex_);
    auto path = filePath();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::string lockName = ".";
    lockName += path.filename().string();
    lockName += ".lock";
    FileLock lock(path.parent_path() / lockName);
    cacheStamp_.reset();  // another process may have written since we looked
    Json value = current();
    Json before = value;
    apply(value);
    if (value == before) return;
    AtomicWriteOptions options;
    options.mode = 0600;  // the history keeps the user's words here
    if (!writeFileAtomically(path, writeJson(value) + "\n", options)) {
        cacheStamp_.reset();
        cache_ = std::move(value);
        current();  // take the new file's stamp
    }
}

bool UserDefaults::has(const std::string& key) const { return object(key).has_value(); }

std::optional<Json> UserDefaults::object(const std::string& key) const {
    std::lock_guard guard(mutex_);
    Json all = current();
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
    std::lock_guard guard(mutex_);
    return current();
}

}  // namespace sayloom::platform
