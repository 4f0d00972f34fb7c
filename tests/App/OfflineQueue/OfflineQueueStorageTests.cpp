// The queue's folder, file and limits: what a queue made over a prepared
// folder loads, keeps, removes and writes back.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Base/FileIO.hpp"
#include "Base/Paths.hpp"
#include "OfflineQueueFixture.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Status = QueuedTranscription::QueueStatus;

// Lists the names directly in `folder`, hidden ones and links included. The error-code forms are
// used so that a missing or unreadable folder gives an empty set instead of an exception; a test
// that must tell missing from empty has to check that separately.
std::set<std::string> storageNames(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.insert(it->path().filename().string());
    return names;
}

// Keeps the list's order, so comparing two results checks the order of the items as well as which
// ones are there.
std::vector<std::string> storageIDs(const std::vector<QueuedTranscription>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.id.string());
    return ids;
}

// Every entry under `folder` (links not followed) with the bytes of each
// small regular file: what a user's folder held, to compare after the queue
// ran. A large file stands for its size and time of change instead: reading
// hundreds of megabytes twice would be most of the test's work.
std::map<std::string, std::string> storageTree(const fs::path& folder) {
    // 1,048,576 bytes; a file of just this size is still read in full.
    constexpr std::uintmax_t readUpTo = 1 << 20;
    std::map<std::string, std::string> tree;
    // Throws when `folder` is missing, unlike `storageNames`, so a user folder that vanished
    // cannot pass as an empty one.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        // `is_regular_file()` looks through a link, so links are ruled out on their own; they and
        // folders are recorded by name, with no content.
        if (!entry.is_regular_file() || entry.is_symlink()) {
            tree[name] = "";
        } else if (entry.file_size() <= readUpTo) {
            tree[name] = test::readFile(entry.path());
        } else {
            tree[name] = std::to_string(entry.file_size()) + " bytes, changed at " +
                         std::to_string(entry.last_write_time().time_since_epoch().count());
        }
    }
    return tree;
}

// A user's folder with canary files, under the names the queue gives its
// own, that a link into it may lead the queue to.
std::map<std::string, std::string> storageUserFolder(const fs::path& user, const std::string& orphan) {
    for (const char* name : {"photo.jpg", "queue.json"}) test::writeFile(user / name, std::string("canary ") + name);
    test::writeFile(user / orphan, "canary orphan");
    test::writeFile(user / "Audio" / orphan, "canary orphan");
    // Taken last, so the snapshot holds the canaries just written, and a later `storageTree` of
    // the same folder shows a file added, removed or changed.
    return storageTree(user);
}

// A file of `size` bytes that takes no room on the disk.
void storageSparseFile(const fs::path& file, std::uintmax_t size) {
    // `resize_file` needs a file that exists, and growing it from empty leaves a hole that reads
    // as zeros. The resize also settles the size where `storedItem` has already written a short
    // copy.
    test::writeFile(file, "");
    fs::resize_file(file, size);
}

// Names of the queue's form that no item holds, and others.
constexpr const char* storageOrphan = "0F8FAD5B-D9CB-469F-A165-70867728950E.m4a";
// The same letters as `storageOrphan` in lower case; the sweep does not take it for a name of the
// queue's form and leaves it.
constexpr const char* storageLowerCase = "0f8fad5b-d9cb-469f-a165-70867728950e.m4a";
// Has the form of a copy's name but is given to a folder, as the next one is given to a symbolic
// link; the sweep must leave both.
constexpr const char* storageFolderName = "7C9E6679-7425-40DE-944B-E07FC1F90AE7.m4a";
constexpr const char* storageLinkName = "16FD2706-8BAF-433B-82EB-8C7FADA847DA.m4a";

// Declared early because the function types in `StorageCase` name the class, while the class
// itself takes a list of cases.
class OfflineQueueStorageTest;

// One case: it prepares the folder, the queue is made (the service answers
// the probe with 503 unless the case is online, so nothing is attempted), it
// acts, and it checks the file's bytes and what is left in the folder.
struct StorageCase {
    std::string name;
    // Fills the vector with the items it stored. The same vector goes to `check`, which compares
    // the outcome with it, so it has to match what was written to the file.
    std::function<void(OfflineQueueStorageTest&, std::vector<QueuedTranscription>&)> prepare;
    // Runs after the load and the first probe; an empty function means the start alone is under
    // test.
    std::function<void(OfflineQueueStorageTest&)> act;
    std::function<void(OfflineQueueStorageTest&, const std::vector<QueuedTranscription>&)> check;
    // The service answers the probe and, with the stored key, every attempt.
    bool online = false;
};

class OfflineQueueStorageTest : public test::OfflineQueueFixture {
public:
    /// Runs each case on a folder of its own making.
    void runCases(const std::vector<StorageCase>& cases) {
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            // `remove_all` removes a link and not what it points to, so the user's folder, which
            // some cases link to, has to be cleared on its own.
            fs::remove_all(folder());
            fs::remove_all(appSupport());
            fs::remove_all(home_.path() / "user");
            history_->clearHistory();
            std::vector<QueuedTranscription> items;
            row.prepare(*this, items);
            // Set before the queue is made, as `makeQueue()` waits for the first probe and the
            // mode follows from its answer.
            setProbeReply({.status = row.online ? 404 : 503});
            makeQueue();
            // A failed ASSERT here ends the whole run of cases, whereas one inside `prepare`,
            // `act` or `check` leaves just that function and the loop goes on.
            ASSERT_EQ(queue_->offlineMode(), !row.online);
            row.act(*this);
            row.check(*this, items);
            // The probe watch goes with this case's queue, so it is cut before that queue is
            // dropped.
            probeWatch_.disconnect();
            queue_.reset();
        }
    }

    /// What the user's folder of a case held before the queue ran.
    std::map<std::string, std::string> userTree_;
};

// Counts the times a file named `name` is put in place in `folder` by a rename,
// as every save of the list does.
class StorageRenameCounter {
public:
    // Counting starts at construction, so the counter has to be made after the test's own writes
    // and before the queue. `folder` must exist by then. Non-blocking mode lets `count()` stop
    // when no event is left instead of waiting for the next one.
    StorageRenameCounter(const fs::path& folder, std::string name)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
        EXPECT_GE(fd_, 0);
        // `IN_MOVED_TO` reports the new name of a rename into the folder; plain writes to files
        // there are not counted.
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO), 0);
    }
    // Owns the descriptor; closing it also ends the watch.
    ~StorageRenameCounter() { ::close(fd_); }
    // Reads the events waiting now and adds them to the running total, so a second call returns
    // the renames since construction, not since the last call.
    std::size_t count() {
        // One read can return many events, and each is looked at in place as an `inotify_event`,
        // so the buffer needs that type's alignment.
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // The kernel dropped events, so the true number is unknown; this is remembered for
                // later calls as well.
                if (event->mask & IN_Q_OVERFLOW) overflowed_ = true;
                // `len` is zero for an event without a name. Otherwise the name ends in one or
                // more null bytes, and the string comparison stops at the first.
                if (event->len > 0 && name_ == event->name) ++renames_;
                // Records vary in size: `len` covers the name with its padding, so the step has to
                // use it and not the name's length. For `queue.json` that is more than its ten
                // characters.
                at += sizeof(inotify_event) + event->len;
            }
        }
        // After an overflow the largest value comes back, so an upper bound such as
        // `EXPECT_LE(saves.count(), 2u)` fails instead of passing on lost events.
        return overflowed_ ? SIZE_MAX : renames_;
    }

private:
    int fd_;
    std::string name_;
    std::size_t renames_ = 0;
    bool overflowed_ = false;
};

TEST(OfflineQueueFolder, IsTheDefaultApplicationSupportFolderWhateverTheOverride) {
    struct Row {
        platform::EnvironmentMap environment;
        fs::path expected;
    };
    // `XDG_DATA_HOME` replaces `.local/share` under the home, but `SAYLOOM_APP_SUPPORT_DIR` has no
    // effect: the third row expects the same path as the first.
    const Row rows[] = {
        {{{"HOME", "/home/u"}}, "/home/u/.local/share/Sayloom/OfflineQueue"},
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}}, "/data/Sayloom/OfflineQueue"},
        {{{"HOME", "/home/u"}, {"SAYLOOM_APP_SUPPORT_DIR", "/elsewhere"}}, "/home/u/.local/share/Sayloom/OfflineQueue"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(OfflineTranscriptionQueue::defaultFolder(platform::Paths::from(row.environment)), row.expected);
}

// The file as a start finds it: missing, readable, unreadable or too large.
TEST_F(OfflineQueueStorageTest, LoadsTheFileAndKeepsAsideWhatItCannotRead) {
    runCases({
        {"no file: empty, saved as []", [](auto&, auto&) {}, [](auto&) {},
         [](auto& t, auto&) {
             // Even a start that found nothing writes the empty list, and it logs neither a load
             // nor a failure.
             EXPECT_EQ(test::readFile(t.queueFile()), "[]");
             EXPECT_EQ(t.logCount("items from offline queue"), 0u);
             EXPECT_EQ(t.logCount("Failed to load offline queue"), 0u);
         }},
        {"all completed: loads none",
         [](auto& t, auto& items) {
             // Both items get a copy on disk, which the check below expects to be swept once the
             // items are dropped.
             items = {t.storedItem(Status::completed), t.storedItem(Status::completed)};
             t.writeQueueFile(items);
         },
         [](auto&) {},
         [](auto& t, auto&) {
             EXPECT_EQ(test::readFile(t.queueFile()), "[]");
             // The log counts what stays after completed items are dropped: 0 here, though the
             // file held two.
             EXPECT_EQ(t.logCount("Loaded 0 items from offline queue", "INFO"), 1u);
             EXPECT_TRUE(storageNames(t.audioFolder()).empty()) << "the copies of dropped items are orphans";
         }},
        {"a bad status: unreadable, kept aside with its audio",
         [](auto& t, auto& items) {
             items = {t.storedItem(Status::pending)};
             std::string bytes = encodeQueuedTranscriptions(items);
             // Nine characters are `"pending"` with its quotes. The result is still valid JSON, so
             // the file is refused for a value the queue does not know and not for its syntax.
             bytes.replace(bytes.find("\"pending\""), 9, "\"waiting\"");
             test::writeFile(t.queueFile(), bytes);
         },
         [](auto&) {},
         [](auto& t, auto& items) {
             EXPECT_TRUE(t.queue_->queuedItems().empty());
             EXPECT_EQ(test::readFile(t.queueFile()), "[]");
             EXPECT_EQ(t.logCount("Failed to load offline queue: ", "ERROR"), 1u);
             // The suffix differs from run to run, so the kept names are found by their
             // beginnings.
             std::string keptFile, keptAudio;
             for (const auto& name : storageNames(t.folder())) {
                 if (name.starts_with("queue.json.unreadable-")) keptFile = name;
                 if (name.starts_with("Audio.unreadable-")) keptAudio = name;
             }
             ASSERT_FALSE(keptFile.empty());
             // `Audio` has 5 characters and `queue.json` has 10; cutting them off leaves
             // `.unreadable-` with its suffix in both, so a kept list can be matched to its audio.
             EXPECT_EQ(keptAudio.substr(5), keptFile.substr(10)) << "one suffix for both";
             EXPECT_NE(test::readFile(t.folder() / keptFile).find("waiting"), std::string::npos);
             // The old copy went aside with the list, and the queue goes on with a fresh, empty
             // `Audio`.
             EXPECT_EQ(storageNames(t.folder() / keptAudio), std::set<std::string>{items[0].audioFilePath});
             EXPECT_TRUE(storageNames(t.audioFolder()).empty());
         }},
        {"a file beyond the size limit: not read, kept aside with its audio",
         [](auto& t, auto& items) {
             items = {t.storedItem(Status::pending)};
             // Valid items, padded one byte past the limit: refused for its size alone.
             std::string bytes = encodeQueuedTranscriptions(items);
             // Trailing spaces are legal JSON, so the content stays readable. The total is
             // 1,048,576 + 1 = 1,048,577 bytes.
             bytes.append(OfflineTranscriptionQueue::maxQueueFileBytes + 1 - bytes.size(), ' ');
             test::writeFile(t.queueFile(), bytes);
         },
         [](auto&) {},
         [](auto& t, auto& items) {
             EXPECT_TRUE(t.queue_->queuedItems().empty());
             EXPECT_EQ(test::readFile(t.queueFile()), "[]");
             // Too large is a warning, while a file that was read and not understood is an error;
             // the next check keeps the two apart.
             EXPECT_EQ(t.logCount("Failed to load offline queue: the file is larger than 1048576 bytes", "WARN"), 1u);
             EXPECT_EQ(t.logCount("Failed to load offline queue", "ERROR"), 0u);
             std::string keptFile, keptAudio;
             for (const auto& name : storageNames(t.folder())) {
                 if (name.starts_with("queue.json.unreadable-")) keptFile = name;
                 if (name.starts_with("Audio.unreadable-")) keptAudio = name;
             }
             ASSERT_FALSE(keptFile.empty());
             // The whole file is kept, not cut at the limit.
             EXPECT_EQ(fs::file_size(t.folder() / keptFile), OfflineTranscriptionQueue::maxQueueFileBytes + 1);
             EXPECT_EQ(storageNames(t.folder() / keptAudio), std::set<std::string>{items[0].audioFilePath});
         }},
        {"a file of the limit's size: read",
         [](auto& t, auto& items) {
             items = {t.storedItem(Status::pending)};
             std::string bytes = encodeQueuedTranscriptions(items);
             // Pads to 1,048,576 bytes in all: the limit itself is still accepted, one byte more
             // is not.
             bytes.append(OfflineTranscriptionQueue::maxQueueFileBytes - bytes.size(), ' ');
             test::writeFile(t.queueFile(), bytes);
         },
         [](auto&) {},
         [](auto& t, auto& items) {
             EXPECT_EQ(storageIDs(t.queue_->queuedItems()), storageIDs(items));
             EXPECT_EQ(t.logCount("Failed to load offline queue"), 0u);
         }},
        {"an unreadable file whose audio cannot be kept aside: no orphan sweep",
         [](auto& t, auto& items) {
             items = {t.storedItem(Status::pending)};
             test::writeFile(t.queueFile(), "[{\"cut short");
             // Every name the audio could be kept under in the next minute is taken.
             const auto seconds = static_cast<long long>(platform::Date::now().timeIntervalSince1970());
             // The suffix is a time in whole seconds, so sixty folders cover the names for a start
             // within a minute of this line. The times come from `platform::Date::now()` and not
             // from the fixture's own `now()`.
             for (long long s = seconds; s < seconds + 60; ++s)
                 fs::create_directories(t.folder() / ("Audio.unreadable-" + std::to_string(s)));
         },
         [](auto&) {},
         [](auto& t, auto& items) {
             EXPECT_TRUE(t.queue_->queuedItems().empty());
             EXPECT_EQ(t.logCount("Could not keep the offline queue's audio aside", "ERROR"), 1u);
             // With the list lost and the audio still in place, the copy would look like an
             // orphan. The sweep is skipped, so the recording survives.
             EXPECT_EQ(storageNames(t.audioFolder()), std::set<std::string>{items[0].audioFilePath});
             // Bytes that are not JSON read as the one sentence, without a byte of them.
             EXPECT_EQ(t.logCount("Failed to load offline queue: The data couldn't be read because it isn't in "
                                  "the correct format.",
                                  "ERROR"),
                       1u);
             EXPECT_EQ(t.logCount("cut short"), 0u);
         }},
        {"an audio name that is a path: unreadable, nothing outside touched",
         [](auto& t, auto& items) {
             // The key and the online probe let the queue make attempts, so the absence of a
             // request later shows that the item was refused and not merely waiting.
             t.storeKey(test::offlineQueueKey());
             test::writeFile(t.folder() / "outside.m4a", "canary");
             items = {t.storedItem(Status::pending, 0, std::nullopt)};
             // Taken relative to `Audio`, this leads to the canary one folder up.
             items[0].audioFilePath = "../outside.m4a";
             t.writeQueueFile(items);
         },
         [](auto& t) { t.advance(10s); },
         [](auto& t, auto&) {
             EXPECT_TRUE(t.queue_->queuedItems().empty());
             EXPECT_EQ(t.logCount("Failed to load offline queue: ", "ERROR"), 1u);
             EXPECT_EQ(test::readFile(t.folder() / "outside.m4a"), "canary");
             EXPECT_TRUE(t.transcriptionRequests().empty());
         },
         true},
        {"an item stored as processing returns as failed, its attempt counted",
         [](auto& t, auto& items) {
             items = {t.storedItem(Status::processing), t.storedItem(Status::processing)};
             // The interrupted attempt is counted at the load: 0 + 1 = 1 keeps the first item, 4 +
             // 1 = 5 uses up the second.
             items[1].retryCount = 4;
             t.writeQueueFile(items);
         },
         [](auto&) {},
         [](auto& t, auto& items) {
             // The second has now used its five attempts: its last failure is
             // told as any last attempt's, then the cleanup removes it.
             const auto stored = t.fileItems();
             // The file is what the cleanup left, so the first item alone is in it; ASSERT guards
             // the indexing below.
             ASSERT_EQ(storageIDs(stored), storageIDs({items[0]}));
             EXPECT_EQ(stored[0].status, Status::failed);
             EXPECT_EQ(stored[0].retryCount, 1);
             EXPECT_EQ(storageNames(t.audioFolder()), std::set<std::string>{items[0].audioFilePath});
             EXPECT_EQ(t.logCount("Max retries reached for queued item", "ERROR"), 1u);
             ASSERT_EQ(t.history_->entries().size(), 1u);
             const auto& entry = t.history_->entries()[0];
             EXPECT_EQ(entry.text, "[Transcription failed after 5 attempts]");
             EXPECT_EQ(entry.status, TranscriptionStatus::failed);
             EXPECT_TRUE(entry.queuedWhileOffline);
             // This entry for the last failure names the service, while the one written at an
             // enqueue has none.
             EXPECT_EQ(entry.service, std::optional<std::string>("Groq"));
             EXPECT_EQ(entry.model, std::nullopt);
         }},
    });
}

// A recording handed over: copied in when it is one, refused otherwise.
TEST_F(OfflineQueueStorageTest, EnqueuesARecordingAndRefusesWhatIsNone) {
    runCases({
        {"an enqueue: a pending item with its own id and owner-only copy",
         [](auto& t, auto&) {
             test::writeFile(t.home_.path() / "recording.m4a", test::offlineQueueRecording("the recording"));
             fs::permissions(t.home_.path() / "recording.m4a", fs::perms(0644));
         },
         [](auto& t) { EXPECT_TRUE(t.enqueueAndWait(t.home_.path() / "recording.m4a", true)); },
         [](auto& t, auto&) {
             const std::string bytes = test::readFile(t.queueFile());
             // An item with no attempt behind it has no such field in the file at all.
             EXPECT_EQ(bytes.find("lastAttemptDate"), std::string::npos) << bytes;
             EXPECT_EQ(bytes.find('\n'), std::string::npos) << "compact";
             const auto stored = t.fileItems();
             ASSERT_EQ(stored.size(), 1u);
             EXPECT_EQ(stored[0].status, Status::pending);
             EXPECT_EQ(stored[0].retryCount, 0);
             EXPECT_TRUE(stored[0].improveGrammar);
             // The copy has an identifier of its own, so the item's `id` cannot be used to find
             // the file; `audioFilePath` is what leads to it.
             EXPECT_NE(stored[0].id.string() + ".m4a", stored[0].audioFilePath);
             EXPECT_NE(bytes.find("\"retryCount\":0"), std::string::npos);
             EXPECT_NE(bytes.find("\"status\":\"pending\""), std::string::npos);
             const auto copy = t.audioFolder() / stored[0].audioFilePath;
             EXPECT_EQ(test::readFile(copy), test::offlineQueueRecording("the recording"));
             // The source was set to 0644, so the copy's 0600 shows that it does not take over the
             // source's permissions.
             EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_read | fs::perms::owner_write);
             // The recording is copied and not moved; the caller still has its file.
             EXPECT_EQ(test::readFile(t.home_.path() / "recording.m4a"), test::offlineQueueRecording("the recording"));
             ASSERT_EQ(t.history_->entries().size(), 1u);
             EXPECT_EQ(t.history_->entries()[0].text, OfflineTranscriptionQueue::queuedEntryText);
             EXPECT_EQ(t.history_->entries()[0].status, TranscriptionStatus::queued);
             EXPECT_TRUE(t.history_->entries()[0].queuedWhileOffline);
             EXPECT_EQ(t.history_->entries()[0].service, std::nullopt);
             EXPECT_TRUE(t.transcriptionRequests().empty()) << "offline: no attempt";
         }},
        {"a missing source: nothing changes", [](auto&, auto&) {},
         [](auto& t) { EXPECT_FALSE(t.enqueueAndWait(t.home_.path() / "missing.m4a", false)); },
         [](auto& t, auto&) {
             EXPECT_EQ(test::readFile(t.queueFile()), "[]");
             EXPECT_EQ(t.logCount("Failed to queue audio file: No such file or directory", "ERROR"), 1u);
             EXPECT_TRUE(t.history_->entries().empty());
             // A failed copy leaves no partial file behind.
             EXPECT_TRUE(storageNames(t.audioFolder()).empty());
         }},
        {"a file that is no audio (a system file handed to reprocess): nothing changes",
         [](auto& t, auto&) { test::writeFile(t.home_.path() / "passwd", "root:x:0:0:root:/root:/bin/bash\n"); },
         [](auto& t) { EXPECT_FALSE(t.enqueueAndWait(t.home_.path() / "passwd", false)); },
         [](auto& t, auto&) {
             // The list stays empty along with the folder, so a refused file cannot be attempted
             // later.
             EXPECT_EQ(test::readFile(t.queueFile()), "[]");
             EXPECT_EQ(t.logCount("Failed to queue audio file: not an audio recording", "ERROR"), 1u);
             EXPECT_TRUE(storageNames(t.audioFolder()).empty());
         }},
        {"a 2 GB sparse file that is no audio: refused, not copied",
         [](auto& t, auto&) { storageSparseFile(t.home_.path() / "sparse.m4a", 2ull << 30); },
         [](auto& t) { EXPECT_FALSE(t.enqueueAndWait(t.home_.path() / "sparse.m4a", false)); },
         [](auto& t, auto&) {
             // The file is 2,147,483,648 bytes, past the storage limit as well, yet it is refused
             // for its content. Nothing is left in `Audio`, not even part of a copy.
             EXPECT_EQ(t.logCount("Failed to queue audio file: not an audio recording", "ERROR"), 1u);
             EXPECT_TRUE(storageNames(t.audioFolder()).empty());
         }},
        {"a FIFO: refused without opening it",
         [](auto& t, auto&) { ASSERT_EQ(::mkfifo((t.home_.path() / "fifo.m4a").c_str(), 0600), 0); },
         [](auto& t) { EXPECT_FALSE(t.enqueueAndWait(t.home_.path() / "fifo.m4a", false)); },
         [](auto& t, auto&) {
             // Opening a FIFO for reading would wait for a writer, so the kind of file has to be
             // checked before an open; the message differs from that for a file that is no audio.
             EXPECT_EQ(t.logCount("Failed to queue audio file: not a regular file", "ERROR"), 1u);
             EXPECT_TRUE(storageNames(t.audioFolder()).empty());
         }},
    });
}

// The cleanup at the start: count, age, attempts, orphans and bytes of audio.
TEST_F(OfflineQueueStorageTest, CleansByCountAgeAttemptsOrphansAndBytes) {
    runCases({
        {"101 items: the first 100 stay",
         [](auto& t, auto& items) {
             // Ages run from 101 seconds for the first item down to 1 for the last, so list order
             // and age order agree here.
             for (int i = 0; i < 101; ++i) items.push_back(t.storedItem(Status::pending, 101 - i, "a"));
             t.writeQueueFile(items);
         },
         [](auto&) {},
         [](auto& t, auto& items) {
             // The cut is made at the end of the list: the item at index 100, the newest, goes
             // with its copy, and the older ones keep their places.
             EXPECT_EQ(storageIDs(t.fileItems()), storageIDs({items.begin(), items.begin() + 100}));
             EXPECT_FALSE(fs::exists(t.audioFolder() / items[100].audioFilePath));
         }},
        {"older than a day by one second: removed with its copy",
         [](auto& t, auto& items) {
             // A day is 86,400 seconds; the two ages lie one second to either side of it.
             items = {t.storedItem(Status::pending, 86'401), t.storedItem(Status::pending, 86'399)};
             t.writeQueueFile(items);
         },
         [](auto&) {},
         [](auto& t, auto& items) {
             EXPECT_EQ(storageIDs(t.fileItems()), storageIDs({items[1]}));
             EXPECT_EQ(storageNames(t.audioFolder()), std::set<std::string>{items[1].audioFilePath});
         }},
        {"exhausted items go, others stay",
         [](auto& t, auto& items) {
             items = {t.storedItem(Status::failed), t.storedItem(Status::failed)};
             // Five attempts are the limit, so 5 goes and 4 still has one left.
             items[0].retryCount = 5;
             items[1].retryCount = 4;
             t.writeQueueFile(items);
         },
         [](auto&) {}, [](auto& t, auto& items) { EXPECT_EQ(storageIDs(t.fileItems()), storageIDs({items[1]})); }},
        {"orphans named as the queue names its copies are deleted, nothing else",
         [](auto& t, auto& items) {
             items = {t.storedItem(Status::pending)};
             t.writeQueueFile(items);
             // One true orphan, followed by things that resemble one in part: another name form, a
             // hidden file, lower case, a folder and a link.
             test::writeFile(t.audioFolder() / storageOrphan, "x");
             test::writeFile(t.audioFolder() / "stray.m4a", "x");
             test::writeFile(t.audioFolder() / ".hidden", "x");
             test::writeFile(t.audioFolder() / storageLowerCase, "x");
             fs::create_directories(t.audioFolder() / storageFolderName);
             test::writeFile(t.home_.path() / "user" / "canary.txt", "canary");
             // The link has a copy's name and leads to a user's file, so neither the link nor its
             // target may be taken.
             fs::create_symlink(t.home_.path() / "user" / "canary.txt", t.audioFolder() / storageLinkName);
         },
         [](auto&) {},
         [](auto& t, auto& items) {
             // Of what was put in the folder, `storageOrphan` alone is gone.
             EXPECT_EQ(storageNames(t.audioFolder()),
                       (std::set<std::string>{items[0].audioFilePath, "stray.m4a", ".hidden", storageLowerCase,
                                              storageFolderName, storageLinkName}));
             // The first count finds the orphan by name, and the second shows that no other
             // removal was logged.
             EXPECT_EQ(t.logCount("Removed orphaned audio file: " + std::string(storageOrphan), "INFO"), 1u);
             EXPECT_EQ(t.logCount("Removed orphaned audio file: "), 1u);
             EXPECT_EQ(test::readFile(t.home_.path() / "user" / "canary.txt"), "canary");
         }},
        {"exactly the storage limit: nothing goes",
         [](auto& t, auto& items) {
             items = {t.storedItem(Status::pending, 30), t.storedItem(Status::pending, 20)};
             // 2 x 262,144,000 = 524,288,000 bytes, which is 500 x 1,048,576: a total equal to the
             // limit is allowed.
             storageSparseFile(t.audioFolder() / items[0].audioFilePath, 262'144'000);
             storageSparseFile(t.audioFolder() / items[1].audioFilePath, 262'144'000);
             t.writeQueueFile(items);
         },
         [](auto&) {},
         [](auto& t, auto& items) {
             EXPECT_EQ(storageIDs(t.fileItems()), storageIDs(items));
             EXPECT_EQ(t.logCount("Audio storage over limit"), 0u);
         }},
        {"one byte over: the oldest with a copy goes, one without is skipped",
         [](auto& t, auto& items) {
             // Queue order differs from age order: the second is the oldest.
             items = {t.storedItem(Status::pending, 20), t.storedItem(Status::pending, 40, std::nullopt),
                      t.storedItem(Status::pending, 30), t.storedItem(Status::pending, 10)};
             // `items[2]` is 30 seconds old and the oldest with a copy. Removing it leaves
             // 262,144,000 + 1 = 262,144,001 bytes, well under the limit, so one removal is
             // enough.
             storageSparseFile(t.audioFolder() / items[0].audioFilePath, 262'144'000);
             storageSparseFile(t.audioFolder() / items[2].audioFilePath, 262'144'001);
             storageSparseFile(t.audioFolder() / items[3].audioFilePath, 1);
             t.writeQueueFile(items);
         },
         [](auto&) {},
         [](auto& t, auto& items) {
             // `items[1]` is older still at 40 seconds, but dropping it would free no bytes and
             // lose an item for nothing.
             EXPECT_EQ(storageIDs(t.fileItems()), storageIDs({items[0], items[1], items[3]}));
             EXPECT_EQ(t.logCount("Audio storage over limit: 500MB", "WARN"), 1u);
         }},
    });
}

// Links in the place of the queue's folders, found at the start or put there
// later: nothing is written, listed or deleted through them.
TEST_F(OfflineQueueStorageTest, NothingGoesThroughALinkInTheQueuesPlace) {
    runCases({
        {"Audio a link to a user folder: kept aside, nothing in the folder deleted",
         [](auto& t, auto& items) {
             const fs::path user = t.home_.path() / "user";
             for (const char* name : {"photo.jpg", "thesis.docx", storageOrphan})
                 test::writeFile(user / name, std::string("canary ") + name);
             // No copy is written, so that `Audio` does not exist yet and its name is free for the
             // link.
             items = {t.storedItem(Status::pending, 0, std::nullopt)};
             t.writeQueueFile(items);
             fs::create_directories(t.folder());
             fs::create_symlink(user, t.audioFolder());
         },
         [](auto&) {},
         [](auto& t, auto&) {
             const fs::path user = t.home_.path() / "user";
             // The file with an orphan's name is the telling one: a sweep that followed the link
             // would delete it.
             for (const char* name : {"photo.jpg", "thesis.docx", storageOrphan})
                 EXPECT_EQ(test::readFile(user / name), std::string("canary ") + name);
             EXPECT_EQ(t.logCount("Removed orphaned audio file"), 0u);
             EXPECT_EQ(
                 t.logCount("audio folder is not a folder of its own; kept it aside as Audio.unreadable-", "WARN"), 1u);
             // `symlink_status` does not follow links, so this shows that a real folder now stands
             // where the link was.
             EXPECT_EQ(fs::symlink_status(t.audioFolder()).type(), fs::file_type::directory);
             EXPECT_TRUE(storageNames(t.audioFolder()).empty());
             std::size_t keptLinks = 0;
             // The link itself was renamed, not the folder behind it: what was kept aside is still
             // a link.
             for (const auto& name : storageNames(t.folder()))
                 if (name.starts_with("Audio.unreadable-") && fs::is_symlink(t.folder() / name)) ++keptLinks;
             EXPECT_EQ(keptLinks, 1u);
         }},
        {"a link put in Audio's place later: the next sweep deletes nothing through it",
         [](auto& t, auto& items) {
             test::writeFile(t.home_.path() / "user" / storageOrphan, "canary");
             items = {t.storedItem(Status::pending)};
             t.writeQueueFile(items);
         },
         [](auto& t) {
             // The swap happens while the queue runs, after the start has looked at its folders,
             // so a later sweep has to look again.
             fs::rename(t.audioFolder(), t.folder() / "moved");
             fs::create_symlink(t.home_.path() / "user", t.audioFolder());
             // One whole interval brings the next cleanup on.
             t.advance(OfflineTranscriptionQueue::cleanupInterval);
         },
         [](auto& t, auto&) {
             EXPECT_EQ(test::readFile(t.home_.path() / "user" / storageOrphan), "canary");
             EXPECT_EQ(t.logCount("Removed orphaned audio file"), 0u);
             // The cleanup reports the place by its path instead of listing what the link leads
             // to.
             EXPECT_EQ(t.logCount("Error cleaning up orphaned audio files: " + t.audioFolder().string() +
                                      " is not a folder of the queue's own",
                                  "ERROR"),
                       1u);
         }},
        {"the queue's folder a link to a user folder: kept aside, nothing written into it or deleted",
         [](auto& t, auto&) {
             // Recorded before the link exists and the queue runs. The folder also holds a
             // `queue.json` and an orphan in `Audio`, which a queue following the link would
             // overwrite or delete.
             t.userTree_ = storageUserFolder(t.home_.path() / "user", storageOrphan);
             fs::create_directories(t.folder().parent_path());
             fs::create_symlink(t.home_.path() / "user", t.folder());
         },
         [](auto& t) {
             test::writeFile(t.home_.path() / "recording.m4a", test::offlineQueueRecording("the recording"));
             // Accepted, because the start has already put a real folder in the link's place.
             EXPECT_TRUE(t.enqueueAndWait(t.home_.path() / "recording.m4a", false));
             t.advance(OfflineTranscriptionQueue::cleanupInterval);
         },
         [](auto& t, auto&) {
             EXPECT_EQ(storageTree(t.home_.path() / "user"), t.userTree_);
             EXPECT_EQ(t.logCount("The offline queue's folder is not a folder of its own; kept it aside as "
                                  "OfflineQueue.unreadable-",
                                  "WARN"),
                       1u);
             EXPECT_EQ(fs::symlink_status(t.folder()).type(), fs::file_type::directory);
             EXPECT_EQ(t.fileItems().size(), 1u) << "the queue works in a folder of its own";
             std::size_t keptLinks = 0;
             // The link is kept beside the queue's folder, so the parent is searched.
             for (const auto& name : storageNames(t.folder().parent_path()))
                 if (name.starts_with("OfflineQueue.unreadable-") && fs::is_symlink(t.folder().parent_path() / name))
                     ++keptLinks;
             EXPECT_EQ(keptLinks, 1u);
         }},
        {"a link put in the queue folder's place later: no copy, list or deletion goes through it",
         [](auto& t, auto& items) {
             t.userTree_ = storageUserFolder(t.home_.path() / "user", storageOrphan);
             items = {t.storedItem(Status::pending, 2 * 86'400.0)};
             t.writeQueueFile(items);
             test::writeFile(t.home_.path() / "recording.m4a", test::offlineQueueRecording("the recording"));
         },
         [](auto& t) {
             // The queue has loaded from the real folder, which now moves away under it. From here
             // on its path leads to the user's folder, for the copy, the list and the cleanup
             // alike.
             fs::rename(t.folder(), t.folder().parent_path() / "moved");
             fs::create_symlink(t.home_.path() / "user", t.folder());
             EXPECT_FALSE(t.enqueueAndWait(t.home_.path() / "recording.m4a", false));
             t.advance(OfflineTranscriptionQueue::cleanupInterval);
         },
         [](auto& t, auto&) {
             // Comparing the whole tree catches a new copy, an overwritten `queue.json` and a
             // deleted orphan at once.
             EXPECT_EQ(storageTree(t.home_.path() / "user"), t.userTree_);
             EXPECT_EQ(t.logCount("Failed to queue audio file: ", "ERROR"), 1u);
             EXPECT_EQ(t.logCount("Removed orphaned audio file"), 0u);
             // At least once, since the list may be saved more than once in the interval.
             EXPECT_GE(t.logCount("Failed to save offline queue: " + t.folder().string() +
                                      " is not a folder of the queue's own",
                                  "ERROR"),
                       1u);
         }},
        {"a link put in Audio's place later: no copy through it, and its files are not counted",
         [](auto& t, auto& items) {
             t.userTree_ = storageUserFolder(t.home_.path() / "user", storageOrphan);
             storageSparseFile(t.home_.path() / "user" / "video.mkv", 600ull << 20);
             // The snapshot is taken again because the video was added after the first one.
             t.userTree_ = storageTree(t.home_.path() / "user");
             items = {t.storedItem(Status::pending)};
             t.writeQueueFile(items);
             test::writeFile(t.home_.path() / "recording.m4a", test::offlineQueueRecording("the recording"));
         },
         [](auto& t) {
             fs::rename(t.audioFolder(), t.folder() / "moved");
             fs::create_symlink(t.home_.path() / "user", t.audioFolder());
             EXPECT_FALSE(t.enqueueAndWait(t.home_.path() / "recording.m4a", false));
             t.advance(OfflineTranscriptionQueue::cleanupInterval);
         },
         [](auto& t, auto& items) {
             EXPECT_EQ(storageTree(t.home_.path() / "user"), t.userTree_);
             EXPECT_EQ(t.logCount("Failed to queue audio file: ", "ERROR"), 1u);
             // The video has 600 MiB against a limit of 500, so counting through the link would
             // have put the queue over it and could have cost it an item.
             EXPECT_EQ(t.logCount("Audio storage over limit"), 0u);
             EXPECT_EQ(storageIDs(t.fileItems()), storageIDs(items));
         }},
    });
}
TEST_F(OfflineQueueStorageTest, TheFileIsReadOffTheMainThreadAndARecordingHandedOverMeanwhileFollowsItsItems) {
    const std::vector<QueuedTranscription> stored = {storedItem(Status::pending, 30), storedItem(Status::failed, 20)};
    writeQueueFile(stored);
    const auto recording = home_.path() / "take.wav";
    test::writeFile(recording, test::offlineQueueRecording("handed over"));
    // The copy is made before the queue exists, so its file lies in `Audio` while no stored item
    // names it.
    const auto copy = OfflineTranscriptionQueue::copyIntoQueue(recording, audioFolder());
    ASSERT_TRUE(copy.made()) << copy.failure;
    // The callback runs in the gap between the queue's creation and the arrival of the file's
    // items, which is where a recording handed over early could get lost or overwrite the list.
    makeQueue({}, [&] {
        // The start has returned without the file's items, and saves nothing yet.
        EXPECT_FALSE(queue_->hasLoaded());
        EXPECT_TRUE(queue_->queuedItems().empty());
        queue_->enqueueCopy(copy, false);
        // Saving now would replace the two stored items with the new one alone, so the file must
        // still hold just those two.
        EXPECT_EQ(storageIDs(fileItems()), storageIDs(stored));
    });
    const auto& items = queue_->queuedItems();
    ASSERT_EQ(items.size(), 3u);
    // Stored items come first and the recording handed over during the load comes last, although
    // the queue was given it before they were listed.
    EXPECT_EQ(items[0].id, stored[0].id);
    EXPECT_EQ(items[1].id, stored[1].id);
    EXPECT_EQ(items[2].audioFilePath, copy.name);
    EXPECT_EQ(storageIDs(fileItems()), storageIDs(items));
    // A sweep that ran before the new item was listed would have found its copy without an owner
    // and deleted it.
    EXPECT_EQ(storageNames(audioFolder()).size(), 3u) << "no copy taken for an orphan";
}

TEST_F(OfflineQueueStorageTest, ACleanupOfTwoThousandItemsSavesTheListOnce) {
    // Expired, out of attempts and beyond the size limit: every rule removes many.
    std::vector<QueuedTranscription> items;
    for (int i = 0; i < 2000; ++i) {
        const bool expired = i % 2 == 0;
        // Even `i` is expired (1000 items), `i % 4 == 1` is out of attempts (500), and `i % 4 ==
        // 3` is left fresh (500), still more than the size limit of 100. Fresh ages fall from
        // 59.97 seconds at `i` = 3 to 40.01 at `i` = 1999.
        items.push_back(storedItem(i % 4 == 1 ? Status::failed : Status::pending,
                                   expired ? 2 * 86'400.0 : 60.0 - i * 0.01, std::string("audio")));
        if (i % 4 == 1) items.back().retryCount = OfflineTranscriptionQueue::maxRetries;
    }
    writeQueueFile(items);
    // Made after the test wrote the file, so that write is not counted, and before the queue, so
    // its first save is.
    StorageRenameCounter saves(folder(), "queue.json");
    makeQueue();
    // The load writes the list back once, the cleanup once more.
    EXPECT_LE(saves.count(), 2u);
    const auto stored = fileItems();
    EXPECT_EQ(stored.size(), OfflineTranscriptionQueue::maxQueueSize);
    EXPECT_EQ(queue_->queuedItems().size(), OfflineTranscriptionQueue::maxQueueSize);
    // The copies of the 1900 dropped items are gone too, so saving the list once does not mean
    // that files were left behind.
    EXPECT_EQ(storageNames(audioFolder()).size(), OfflineTranscriptionQueue::maxQueueSize);
    for (const auto& item : stored) {
        // The survivors come from `i % 4 == 3`, the one group that is neither expired nor failed.
        EXPECT_EQ(item.status, Status::pending);
        EXPECT_TRUE(fs::exists(audioFolder() / item.audioFilePath));
    }
}

}  // namespace
}  // namespace sayloom
