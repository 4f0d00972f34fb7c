#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Local/LocalEngine.hpp"

namespace sayloom {

/// The local MLX engines and the default among them: "local-engines.json" in
/// the application-support folder, which belongs to the user and is never
/// rewritten once it exists. A built-in seed with one engine is written when
/// the file is missing, and stands in whenever the file cannot be read, does
/// not decode or lists no engines. The file is read at most once between
/// reloads; the document is kept in memory behind a lock.
///
/// Every call is synchronous, safe on any thread and blocks only for the disk.
class LocalEngineCatalog {
public:
    /// One catalogue over one folder, with its own cache. The static calls
    /// below use the process's one instance over the run's application-support
    /// folder (`AppDirectories`, asked afresh at each read and write).
    class Instance {
    public:
        /// The catalogue "local-engines.json" in `folder`.
        explicit Instance(std::filesystem::path folder);
        /// The catalogue in whatever folder `folder` names when it is called.
        explicit Instance(std::function<std::filesystem::path()> folder);

        Instance(const Instance&) = delete;
        Instance& operator=(const Instance&) = delete;

        /// "local-engines.json" in the folder.
        std::filesystem::path fileURL() const;

        /// As the static calls of the same names below, over this folder and
        /// this instance's kept document. Safe on any thread.
        void installSeedIfMissing() const;
        LocalEngine engine(const std::optional<std::string>& id);
        void reload();

    private:
        struct Document;
        std::shared_ptr<const Document> document();
        std::shared_ptr<const Document> loadFromDisk() const;

        std::function<std::filesystem::path()> folder_;
        std::mutex lock_;
        std::shared_ptr<const Document> cached_;  // guarded by lock_
    };

    LocalEngineCatalog() = delete;

    /// The built-in seed, byte for byte as it is written (444 bytes, no final
    /// line feed).
    static std::string_view seedJSON();

    /// Writes the seed, atomically, when nothing at all (of any kind) is at
    /// "local-engines.json", and logs "LocalEngineCatalog: wrote
    /// local-engines.json"; a failure is logged as a warning and goes no
    /// further. Never fails towards the caller.
    static void installSeedIfMissing();

    /// The first engine whose id equals `id` exactly; when `id` is nothing or
    /// names no engine, the first engine whose id is the catalogue's default,
    /// else the first engine. Reads the file on the first lookup after start or
    /// `reload()`: an unreadable file silently, and a file that does not decode
    /// or lists no engines with one warning, give the seed's document.
    static LocalEngine engine(const std::optional<std::string>& id);

    /// Forgets the kept document, so that the next lookup reads the file again.
    /// Neither reads nor writes the file.
    static void reload();

private:
    static Instance& shared();
};

}  // namespace sayloom
