/*
 * Looks up speech engines in a catalogue that the user can edit as a JSON file, and falls back to
 * a built-in one when that file cannot be used. A lookup takes the cached document, or else reads
 * and decodes the file and caches the result. The cache is guarded by a lock, while a loaded
 * document is constant and can be shared between threads. Edits to the file show only after
 * `reload`. The static functions all forward to one shared instance.
 */
#include "Local/LocalEngineCatalog.hpp"

#include <cstdlib>
#include <utility>
#include <variant>

#include "Base/AtomicFile.hpp"
#include "Base/FileIO.hpp"
#include "JSON/JSONCoding.hpp"
#include "Logging/Logger.hpp"
#include "Support/AppDirectories.hpp"

namespace sayloom {

namespace {

constexpr const char* fileName = "local-engines.json";

// Serves both as the text written to disk and as the fallback decoded in memory. It must keep
// decoding and list at least one engine, because `engine` takes the first entry as its last
// resort.
constexpr std::string_view seedText = R"({
  "version": 1,
  "defaultEngine": "whisper-large-v3-turbo",
  "engines": [
    {
      "id": "whisper-large-v3-turbo",
      "name": "Whisper Large v3 Turbo",
      "repo": "mlx-community/whisper-large-v3-turbo",
      "runtime": "whisper",
      "packages": ["mlx-whisper==0.4.3"],
      "minimumPython": "3.9",
      "approximateDownloadMB": 1500,
      "summary": "Reads back the way you meant it. Drops fillers and stutters."
    }
  ]
})";

std::string engineReadString(const Json& object, const char* key) {
    return json_read::string(json_read::requiredMember(object, key), key);
}

// Every member is required except the download size and the summary, which stay empty when absent.
// An empty "packages" array is accepted.
LocalEngine readEngine(const Json& json) {
    const Json& object = json_read::object(json, "LocalEngine");
    LocalEngine engine;
    engine.id = engineReadString(object, "id");
    engine.name = engineReadString(object, "name");
    engine.repo = engineReadString(object, "repo");
    engine.runtime = json_read::requiredMember(object, "runtime").get<LocalEngine::Runtime>();
    const Json& packages = json_read::requiredMember(object, "packages");
    if (!packages.is_array()) throw DecodingError::typeMismatch("packages", "an array");
    for (const Json& package : packages) engine.packages.push_back(json_read::string(package, "packages"));
    engine.minimumPython = engineReadString(object, "minimumPython");
    if (const Json* size = json_read::optionalMember(object, "approximateDownloadMB"))
        engine.approximateDownloadMB = json_read::integer(*size, "approximateDownloadMB");
    if (const Json* summary = json_read::optionalMember(object, "summary"))
        engine.summary = json_read::string(*summary, "summary");
    return engine;
}

}  // namespace

struct LocalEngineCatalog::Instance::Document {
    std::int64_t version = 0;
    std::string defaultEngine;
    std::vector<LocalEngine> engines;

    static Document decode(std::string_view bytes) {
        const Json json = JSONDecoder().parse(bytes);
        const Json& object = json_read::object(json, "Document");
        Document document;
        // The version must be present as an integer, but its value does not affect how the rest is
        // read.
        document.version = json_read::integer(json_read::requiredMember(object, "version"), "version");
        document.defaultEngine = engineReadString(object, "defaultEngine");
        const Json& engines = json_read::requiredMember(object, "engines");
        if (!engines.is_array()) throw DecodingError::typeMismatch("engines", "an array");
        // One engine that cannot be read throws out of the whole decode, so a partly read list is
        // never used.
        for (const Json& engine : engines) document.engines.push_back(readEngine(engine));
        return document;
    }

    static std::shared_ptr<const Document> seed() {
        // The seed is ours and always decodes; made once, shared by every instance.
        static const auto document = std::make_shared<const Document>(decode(seedText));
        return document;
    }
};

// The fixed folder is wrapped in a function that returns it. Naming the `std::function` type
// selects the other constructor, so both kinds of instance work the same way.
LocalEngineCatalog::Instance::Instance(std::filesystem::path folder)
    : Instance(std::function<std::filesystem::path()>([folder = std::move(folder)] { return folder; })) {}

LocalEngineCatalog::Instance::Instance(std::function<std::filesystem::path()> folder) : folder_(std::move(folder)) {}

// The folder function is called each time, so the path follows a folder that changes.
std::filesystem::path LocalEngineCatalog::Instance::fileURL() const { return folder_() / fileName; }

void LocalEngineCatalog::Instance::installSeedIfMissing() const {
    const auto file = fileURL();
    // Anything at all in the file's place is the user's, and stays.
    if (platform::linkStatus(file)) return;
    // A failed write is only logged, since lookups still work from the built-in seed.
    if (auto failure = platform::writeFileAtomically(file, seedText)) {
        Logger::log("LocalEngineCatalog: could not write local-engines.json: " + failure->description(),
                    Logger::Level::warn);
        return;
    }
    Logger::log("LocalEngineCatalog: wrote local-engines.json");
}

LocalEngine LocalEngineCatalog::Instance::engine(const std::optional<std::string>& id) {
    // This pointer keeps the document alive during the search even if `reload` drops the cache
    // meanwhile. The engine is returned by value, so it does not depend on the document
    // afterwards.
    const auto current = document();
    const auto& engines = current->engines;
    // The order is the requested id, then the default engine, then the first entry. With engines
    // "a" and "b" and the default "b", asking for "c" gives "b"; if the default were "d", it would
    // give "a". Among duplicate ids the first wins.
    if (id) {
        for (const auto& engine : engines)
            if (engine.id == *id) return engine;
    }
    for (const auto& engine : engines)
        if (engine.id == current->defaultEngine) return engine;
    return engines.front();
}

void LocalEngineCatalog::Instance::reload() {
    std::lock_guard guard(lock_);
    // Only forgets the document; the file is read again at the next lookup.
    cached_.reset();
}

std::shared_ptr<const LocalEngineCatalog::Instance::Document> LocalEngineCatalog::Instance::document() {
    {
        std::lock_guard guard(lock_);
        if (cached_) return cached_;
    }
    // Read outside the lock: two lookups that find the cache empty may both
    // read the file, and the later one's document stays.
    auto loaded = loadFromDisk();
    // The seed is cached like a file's document, so a missing or unreadable file is not tried
    // again, nor its warning repeated, at every lookup.
    if (!loaded) loaded = Document::seed();
    std::lock_guard guard(lock_);
    cached_ = loaded;
    return loaded;
}

std::shared_ptr<const LocalEngineCatalog::Instance::Document> LocalEngineCatalog::Instance::loadFromDisk() const {
    auto bytes = platform::readFileBytes(fileURL());
    // Returns without a log line, as the file may simply not have been written yet.
    if (!bytes) return nullptr;
    Document document;
    try {
        document = Document::decode(*bytes);
    } catch (const DecodingError& error) {
        Logger::log("LocalEngineCatalog: local-engines.json could not be read (" + error.description() +
                        "); using built-in defaults",
                    Logger::Level::warn);
        return nullptr;
    }
    // An empty list counts as no document, because `engine` calls `front()` on it.
    if (document.engines.empty()) {
        Logger::log("LocalEngineCatalog: local-engines.json lists no engines; using built-in defaults",
                    Logger::Level::warn);
        return nullptr;
    }
    return std::make_shared<const Document>(std::move(document));
}

std::string_view LocalEngineCatalog::seedJSON() { return seedText; }

void LocalEngineCatalog::installSeedIfMissing() { shared().installSeedIfMissing(); }

LocalEngine LocalEngineCatalog::engine(const std::optional<std::string>& id) { return shared().engine(id); }

void LocalEngineCatalog::reload() { shared().reload(); }

LocalEngineCatalog::Instance& LocalEngineCatalog::shared() {
    // The function itself is passed, not its result, so the folder is looked up at each use and
    // not when the instance is made.
    static Instance instance{std::function<std::filesystem::path()>(AppDirectories::appSupportDirectory)};
    return instance;
}

}  // namespace sayloom
