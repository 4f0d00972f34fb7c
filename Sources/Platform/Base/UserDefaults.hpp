#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Base/Date.hpp"
#include "Base/JsonWriter.hpp"
#include "Base/Paths.hpp"

namespace sayloom::platform {

/// A preferences domain kept as one JSON object in
/// `$XDG_CONFIG_HOME/sayloom/preferences/<domain>.json` (else `~/.config/...`),
/// the `preferencesDirectory` of the `Paths` it is made with. Plain values are
/// stored as JSON; a data value as {"$data": "<base64>"} and a date as
/// {"$date": <seconds since 2001-01-01>}. Every read picks up changes that
/// another process wrote; every change re-reads, applies and replaces the file
/// atomically under a lock shared with other processes (waiting at most
/// `lockTimeout` for another holder). Safe from several threads. The main
/// thread never waits for that lock: a change made there while another process
/// holds it is written by a background writer as soon as the lock is free, in
/// the order made, and this object's reads show it meanwhile; the end of a
/// program waits for those writes (`finishPendingWrites`). Never fails nor
/// throws towards the caller: a file that cannot be read (it does not parse, is
/// nested deeper than `maxJsonNestingDepth`,
/// holds no JSON object, or cannot be opened) reads as empty and is never
/// overwritten: the first change moves it aside to
/// "<file>.unreadable-<seconds since 1970>" and starts from empty. A change that
/// cannot take the lock, move such a file aside or be written is lost; each of
/// these has its log line.
class UserDefaults {
public:
    /// The application's own domain.
    static constexpr const char* applicationDomain = "com.tollivar.Sayloom";
    /// How long a change waits while another process changes the domain.
    static constexpr std::chrono::seconds lockTimeout{5};

    /// The application's domain in the preferences folder of the process
    /// environment as it is at the call: a top-level entry point for the
    /// application's code. One object per folder, alive until the process ends.
    static UserDefaults& standard();

    /// `domain` in the preferences folder of `paths`.
    UserDefaults(std::string domain, const Paths& paths);
    /// A domain kept in the given file instead.
    UserDefaults(std::string domain, std::filesystem::path file);
    /// Waits for a background write of this object's changes to end.
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    /// Waits until the background writer has written every change that the
    /// main thread left to it, in every object of the process (those of
    /// `standard()` too, which are never destroyed), or has given it up: each
    /// waits at most `lockTimeout` for the lock, and one given up is logged at
    /// ERROR with its keys as lost. Logs the keys it waits for. Meant for the
    /// end of a program, on the main thread, after its last change: the
    /// writer's thread ends with the process. Returns after `lockTimeout` and
    /// a second more at the latest, logging what is still unwritten then as
    /// lost. True when nothing it waited for was lost.
    static bool finishPendingWrites();

    const std::string& domain() const { return domain_; }
    const std::filesystem::path& filePath() const { return file_; }

    bool has(const std::string& key) const;
    /// The value as stored, tags included.
    std::optional<Json> object(const std::string& key) const;

    /// Absent or not convertible: false / 0.
    bool boolValue(const std::string& key) const;
    std::int64_t integer(const std::string& key) const;
    double doubleValue(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<std::string> data(const std::string& key) const;
    std::optional<Date> date(const std::string& key) const;
    std::optional<std::vector<std::string>> stringArray(const std::string& key) const;

    /// Stores a plain JSON value (null removes the key). True when the file
    /// holds the change afterwards (also when it held the value already), or,
    /// on the main thread, when it waits for the background writer; false when
    /// the change is lost (logged), so that a caller that reports the change can
    /// report the loss instead.
    bool set(const std::string& key, const Json& value);
    void setData(const std::string& key, std::string_view bytes);
    void setDate(const std::string& key, Date date);
    void remove(const std::string& key);
    /// Removes several keys in one write.
    void remove(const std::vector<std::string>& keys);

    /// Removes the temporary files ("." + file name + ".tmp.<UUID>") that a
    /// writer killed between writing and renaming left in the folder, each with
    /// its log line. Runs only while no other process changes the domain (it
    /// does not wait for one); meant for the start of a program. Blocks the
    /// calling thread for the folder's listing.
    void removeStaleTemporaryFiles();

    /// Every key and value of the domain.
    Json dictionary() const;

    /// The conversions of the readers above, for a value taken from
    /// `dictionary()` (a caller reading many keys reads the domain once).
    /// A null value reads as absent.
    static bool boolFrom(const Json& value);
    static std::int64_t integerFrom(const Json& value);
    static double doubleFrom(const Json& value);
    static std::optional<std::string> stringFrom(const Json& value);
    static std::optional<std::string> dataFrom(const Json& value);
    static std::optional<Date> dateFrom(const Json& value);

    static Json dataValue(std::string_view bytes);
    static Json dateValue(Date date);

private:
    struct FileStamp {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtimeNanos = 0;
        bool exists = false;
        friend bool operator==(const FileStamp&, const FileStamp&) = default;
    };
    static std::optional<FileStamp> stampOf(const std::filesystem::path& file);
    /// The domain as the file holds it now, from the cache while the file is
    /// unchanged. `rereadBytes` compares the bytes even when the stamp looks
    /// the same (a replacement can reuse an inode within one clock tick).
    const Json& current(const std::unique_lock<std::mutex>& lock, bool rereadBytes = false) const;
    using Change = std::function<void(Json&)>;
    /// A change left to the background writer, with the keys it touches (for
    /// the log line that tells it is lost).
    struct PendingChange {
        Change apply;
        std::vector<std::string> keys;
    };
    /// True when the file holds the change afterwards (or the background writer
    /// has it); false when it is lost.
    bool change(std::vector<std::string> keys, const Change& apply);
    /// Sends the changes left by the main thread to the background writer,
    /// unless it has them already.
    void scheduleDrain(const std::unique_lock<std::mutex>& lock);
    /// On the background writer: waits for the lock, then writes what the main thread left.
    void drainPending();
    /// Tells the process's list of waiting changes (`finishPendingWrites`)
    /// what `pending_` holds now; `lost` counts the changes just given up.
    void pendingChanged(const std::unique_lock<std::mutex>& lock, std::size_t lost = 0);
    /// Re-reads the file under the lock, applies `changes` in order and writes the result.
    bool applyAndWrite(const std::unique_lock<std::mutex>& lock, const std::vector<PendingChange>& changes);
    /// The domain as this object shows it: the file with the changes still waiting.
    Json snapshot(const std::unique_lock<std::mutex>& lock) const;
    /// Replaces the file with `value`; the bytes written, or nothing (logged)
    /// when it cannot.
    std::optional<std::string> write(const std::unique_lock<std::mutex>& lock, const Json& value);

    std::string domain_;
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable Json cache_ = Json::object();
    mutable std::optional<FileStamp> cacheStamp_;
    /// The bytes `cache_` was decoded from (or written as): equal bytes need
    /// no second parse.
    mutable std::string cacheBytes_;
    /// The file of `cacheStamp_` is there but could not be read.
    mutable bool cacheUnreadable_ = false;
    /// Changes the main thread made while another process held the lock, in order.
    std::vector<PendingChange> pending_;
    bool drainScheduled_ = false;
    std::condition_variable drained_;
};

}  // namespace sayloom::platform
