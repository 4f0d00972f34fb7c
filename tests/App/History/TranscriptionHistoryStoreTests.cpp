// The history store's limits, hourly cleanup, changes, main-queue start and the
// copy it keeps of a stored value it cannot read.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "HistoryTestSupport.hpp"
#include "Localization/SLLocalization.hpp"

namespace sayloom {
namespace {

namespace fs = std::filesystem;
using platform::Date;
using platform::Uuid;

using TranscriptionHistoryStoreTest = test::HistoryTest;

// Drives the history store with a clock and a scheduler that the tests control, then checks its
// entries, the saved bytes and the log. The store takes the time from the fixture's `now`, while
// its hourly cleanup runs only once the scheduler has been advanced and the main queue drained, so
// an entry's age and the firing of the timer are set separately. Entries are mostly compared by
// their texts, newest first, since identifiers are random. The log accumulates during a test, so
// most checks cut it at a length noted beforehand.
std::vector<std::string> texts(const std::vector<TranscriptionEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.text);
    return out;
}

/// `count` entries one second apart, newest first, the newest at `newest`.
std::vector<TranscriptionEntry> entriesBackFrom(Date newest, std::size_t count) {
    std::vector<TranscriptionEntry> entries;
    // The number in the text is also the entry's position, so an expected list can be read off
    // directly: `entry 0` is the newest, `entry 2` is two seconds older.
    for (std::size_t i = 0; i < count; ++i)
        entries.push_back({.id = Uuid::random(),
                           .text = "entry " + std::to_string(i),
                           .timestamp = newest.adding(-static_cast<double>(i))});
    return entries;
}

TEST_F(TranscriptionHistoryStoreTest, TheHourlyCleanupDropsEntriesOlderThanThirtyDaysAndSaves) {
    struct Row {
        const char* what;
        double age;  // seconds between the entry's time and the cleanup
        bool kept;
    };
    // The limit itself is inside: at exactly 30 days an entry stays, one second later it goes. A
    // time in the future gives a negative age and is kept.
    const std::vector<Row> rows = {
        {"just added", 0, true},
        {"a second short of 30 days", 30 * day - 1, true},
        {"exactly 30 days", 30 * day, true},
        {"a second past 30 days", 30 * day + 1, false},
        {"a year", 365 * day, false},
        {"from the future", -3600, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // An entry kept by the previous row is still stored at this point. Without the reset the
        // new store would load it, and the counts of 0 and 1 below would be off.
        storeBytes("[]");
        auto store = makeStore();
        const Date added = now;
        store->addEntry("dictated", TranscriptionStatus::success);
        const auto savedAtAdd = storedBytes();

        // The age comes from this jump of the clock alone. `passOneHour` only makes the timer
        // fire; if it moved `now` as well, the row of exactly 30 days would land past the limit.
        now = added.adding(row.age);
        const auto logBefore = log().size();
        passOneHour();
        const auto logged = log().substr(logBefore);

        EXPECT_EQ(store->entries().size(), row.kept ? 1u : 0u);
        EXPECT_EQ(decodeTranscriptionHistory(*storedBytes()).size(), row.kept ? 1u : 0u);
        EXPECT_EQ(logged.find("Cleaned up 1 old transcription entries") != std::string::npos, !row.kept) << logged;
        if (row.kept) {
            // A cleanup that drops nothing must leave the same bytes as the save at the add, so
            // encoding the same entries again changes nothing.
            EXPECT_EQ(storedBytes(), savedAtAdd);
        }
        // The clock goes back, or the ages of the rows would add up.
        now = added;
    }
}

TEST_F(TranscriptionHistoryStoreTest, TheTimerRepeatsEveryHourAndStopsWithTheStore) {
    auto store = makeStore();
    store->addEntry("first", TranscriptionStatus::success);
    const Date added = now;

    for (int hour = 1; hour <= 3; ++hour) {
        SCOPED_TRACE(hour);
        // Each hour finds the stored value rewritten from memory.
        storeBytes("[]");
        // One second short of the hour nothing may have been saved, so the marker `[]` is still
        // there; the last second fires the timer. Both steps drain the main queue, so that a save
        // waiting there could not be missed.
        scheduler.advance(std::chrono::hours(1) - std::chrono::seconds(1));
        platform::MainQueue::drain();
        EXPECT_EQ(storedBytes(), "[]");
        scheduler.advance(std::chrono::seconds(1));
        platform::MainQueue::drain();
        EXPECT_EQ(texts(decodeTranscriptionHistory(*storedBytes())), std::vector<std::string>{"first"});
    }
    // After three firings there is still a single pending item: the timer repeats and does not
    // pile up.
    EXPECT_EQ(scheduler.pendingCount(), 1u);

    // Released, the store's timer saves nothing more.
    store.reset();
    storeBytes("[]");
    now = added.adding(31 * day);
    passOneHour();
    passOneHour();
    EXPECT_EQ(storedBytes(), "[]");
}

TEST_F(TranscriptionHistoryStoreTest, AtMostFiveHundredEntriesAndTheCleanupCountsBothLimits) {
    struct Row {
        const char* what;
        std::size_t stored;  // entries one second apart, newest first
        std::size_t tooOld;  // of them, the oldest ones past 30 days
        bool addOne;
        std::size_t cleanedAtStart;
        std::size_t cleanedAtAdd;
    };
    // The log counts both limits in one number. With 503 stored and one too old, age removes 1 and
    // leaves 502, the limit of 500 removes 2 more, and the line says 3. With 500 stored and two
    // too old, the start leaves 498, so the added entry makes 499 and the add cleans up nothing.
    const std::vector<Row> rows = {
        {"500 stored, the 501st added", 500, 0, true, 0, 1},
        {"501 stored", 501, 0, false, 1, 0},
        {"503 stored, one of them too old", 503, 1, false, 3, 0},
        {"500 stored, two too old, one added", 500, 2, true, 2, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto seeded = entriesBackFrom(now, row.stored);
        // The last `tooOld` entries move past 31 days. Subtracting the index as well keeps them in
        // newest-first order.
        for (std::size_t i = row.stored - row.tooOld; i < row.stored; ++i)
            seeded[i].timestamp = now.adding(-31 * day - static_cast<double>(i));
        storeBytes(encodeTranscriptionHistory(seeded));

        auto logBefore = log().size();
        auto store = makeStore();
        auto logged = log().substr(logBefore);
        const auto cleanedLine = [](std::size_t n) {
            return "Cleaned up " + std::to_string(n) + " old transcription entries";
        };
        // A cleanup that removes nothing must not write the line at all, hence a count of 0 and
        // not a line saying 0.
        EXPECT_EQ(test::occurrences(logged, "Cleaned up "), row.cleanedAtStart ? 1u : 0u) << logged;
        if (row.cleanedAtStart) {
            EXPECT_NE(logged.find(cleanedLine(row.cleanedAtStart)), std::string::npos) << logged;
        }

        std::vector<std::string> expected;
        if (row.addOne) {
            logBefore = log().size();
            store->addEntry("newest", TranscriptionStatus::success);
            logged = log().substr(logBefore);
            EXPECT_EQ(test::occurrences(logged, "Cleaned up "), row.cleanedAtAdd ? 1u : 0u) << logged;
            if (row.cleanedAtAdd) {
                EXPECT_NE(logged.find(cleanedLine(row.cleanedAtAdd)), std::string::npos) << logged;
            }
            expected.push_back("newest");
        }
        // Entries that are not too old follow in stored order until 500 are reached. In the first
        // row `newest` takes one place, so `entry 0` to `entry 498` remain and `entry 499` is the
        // one dropped.
        for (std::size_t i = 0; i < row.stored - row.tooOld && expected.size() < 500; ++i)
            expected.push_back(seeded[i].text);
        EXPECT_EQ(texts(store->entries()), expected);
        if (row.addOne) {
            EXPECT_EQ(texts(decodeTranscriptionHistory(*storedBytes())), expected);
        }
    }
}

TEST_F(TranscriptionHistoryStoreTest, ChangesAreAnnouncedBeforeTheyHappenAndSaved) {
    auto store = makeStore();
    std::vector<std::size_t> sizesSeen;
    // The slot notes the size at the moment of the signal. Two adds give 0 and 1; a signal sent
    // after the insertion would give 1 and 2.
    auto connection = store->entriesWillChange.connect([&] { sizesSeen.push_back(store->entries().size()); });

    store->addEntry("one", TranscriptionStatus::processing);
    store->addEntry("two", TranscriptionStatus::success, {.service = "Groq"});
    EXPECT_EQ(sizesSeen, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(texts(store->entries()), (std::vector<std::string>{"two", "one"}));
    EXPECT_EQ(store->entries()[0].timestamp, now);
    EXPECT_NE(store->entries()[0].id, store->entries()[1].id);

    // The status changes, and only that; an unknown id changes nothing.
    const auto one = store->entries()[1];
    store->updateEntry(one.id, TranscriptionStatus::failed);
    EXPECT_EQ(sizesSeen.size(), 3u);
    auto expected = one;
    expected.status = TranscriptionStatus::failed;
    EXPECT_EQ(decodeTranscriptionHistory(*storedBytes())[1], expected);
    const auto before = storedBytes();
    // A marker written behind the store's back: if the unknown identifier led to a save, the two
    // entries in memory would replace it. The real bytes are put back afterwards.
    storeBytes("[]");
    store->updateEntry(Uuid::random(), TranscriptionStatus::queued);
    EXPECT_EQ(sizesSeen.size(), 3u);
    EXPECT_EQ(storedBytes(), "[]");
    storeBytes(*before);

    // Clearing leaves an empty array under the key.
    store->clearHistory();
    EXPECT_EQ(sizesSeen.size(), 4u);
    EXPECT_TRUE(store->entries().empty());
    EXPECT_TRUE(defaults->has(TranscriptionHistoryStore::storageKey));
    EXPECT_EQ(storedBytes(), "[]");
}

TEST_F(TranscriptionHistoryStoreTest, TextThatIsNotUTF8IsKeptReadable) {
    auto store = makeStore();
    // The byte C3 opens a two-byte sequence, but a space follows, so it alone becomes the
    // replacement character EF BF BD and the space survives. FF occurs nowhere in valid UTF-8. The
    // repair is made in the entry itself, which is why memory and the decoded bytes agree below.
    store->addEntry("caf\xC3 ok", TranscriptionStatus::success, {.model = "m\xFF"});
    EXPECT_EQ(store->entries()[0].text, "caf\xEF\xBF\xBD ok");
    EXPECT_EQ(store->entries()[0].model, "m\xEF\xBF\xBD");
    EXPECT_EQ(decodeTranscriptionHistory(*storedBytes()), store->entries());
}

TEST_F(TranscriptionHistoryStoreTest, AnEntryWhoseTimeCannotBeWrittenLeavesTheStoredValueAlone) {
    auto store = makeStore();
    store->addEntry("kept", TranscriptionStatus::success);
    const auto before = storedBytes();
    // JSON has no number for NaN, so the save fails as a whole. The new entry stays in memory,
    // making two, and the stored bytes keep the one saved earlier. The entry also survives the
    // cleanup, although it has no usable age.
    now = Date{std::numeric_limits<double>::quiet_NaN()};
    const auto logBefore = log().size();
    store->addEntry("no time", TranscriptionStatus::success);
    const auto logged = log().substr(logBefore);
    EXPECT_EQ(store->entries().size(), 2u);
    EXPECT_EQ(storedBytes(), before);
    EXPECT_EQ(test::occurrences(logged, "[ERROR]"), 1u) << logged;
    EXPECT_NE(logged.find("Failed to save transcription history: "), std::string::npos) << logged;
}

TEST_F(TranscriptionHistoryStoreTest, MadeOnAnotherThreadItLoadsOnTheMainQueue) {
    storeBytes(encodeTranscriptionHistory(entriesBackFrom(now, 2)));
    std::shared_ptr<TranscriptionHistoryStore> store;
    std::thread([&] { store = makeStore(); }).join();

    // Off the main thread, creation only leaves work for the main queue: until the drain there are
    // no entries and no timer, even though the stored value is already in place.
    EXPECT_TRUE(store->entries().empty());
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    platform::MainQueue::drain();
    EXPECT_EQ(texts(store->entries()), (std::vector<std::string>{"entry 0", "entry 1"}));
    EXPECT_EQ(scheduler.pendingCount(), 1u);

    // Released before the main queue runs, it is never started.
    std::shared_ptr<TranscriptionHistoryStore> dropped;
    std::thread([&] { dropped = makeStore(); }).join();
    dropped.reset();
    platform::MainQueue::drain();
    // The one pending item belongs to the first store, which is still alive; a started second
    // store would make it two.
    EXPECT_EQ(scheduler.pendingCount(), 1u);
}

TEST_F(TranscriptionHistoryStoreTest, AnUnreadableValueIsCopiedAsideBeforeTheNextSaveReplacesIt) {
    // Valid JSON with every required member, but `pending` is not one of the four statuses, so
    // decoding fails at the entry and not at the syntax.
    const std::string unreadable =
        R"([{"id":"6F1C2A3B-0000-4000-8000-00000000000A","text":"lost?","timestamp":787654000,)"
        R"("status":"pending","queuedWhileOffline":false}])";
    storeBytes(unreadable);
    const auto copy = appSupport() / ("transcription-history-unreadable-" +
                                      std::to_string(static_cast<long long>(now.timeIntervalSince1970())) + ".json");

    // Noted before the store is made, because loading happens during `makeStore` when it is called
    // on the main thread.
    const auto logBefore = log().size();
    auto store = makeStore();
    const auto logged = log().substr(logBefore);

    EXPECT_TRUE(store->entries().empty());
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(test::readFile(copy), unreadable);
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    // The mask removes the file-type bits. What remains must be 0600, since the copy contains
    // dictated text and is for its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(test::occurrences(logged, "[ERROR]"), 1u) << logged;
    // The message names the index of the entry that failed, here 0, so the place can be found in
    // the copy.
    EXPECT_NE(logged.find("Failed to load transcription history: Entry 0: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("[WARN]"), std::string::npos) << logged;
    EXPECT_NE(logged.find(copy.string()), std::string::npos) << logged;
    // The name the command-line tool reads first stays free.
    EXPECT_FALSE(fs::exists(appSupport() / "history.json"));
    EXPECT_EQ(storedBytes(), unreadable);

    // This save replaces the unreadable value with a single new entry. From here on the old text
    // exists only in the copy, which must not change.
    store->addEntry("new", TranscriptionStatus::success);
    EXPECT_EQ(texts(decodeTranscriptionHistory(*storedBytes())), std::vector<std::string>{"new"});
    EXPECT_EQ(test::readFile(copy), unreadable);
}

TEST_F(TranscriptionHistoryStoreTest, AStoredValueThatIsNoDataIsCopiedAsideAndLoggedLikeUndecodableBytes) {
    struct Row {
        const char* what;
        platform::Json stored;
    };
    // None of these values yields bytes to decode. Two have the `$data` form with bad base64: the
    // second has ten characters, two full groups of four and a last one with only two. The other
    // two are JSON values without `$data`; the string `[]` would be a valid empty history as
    // bytes, but is refused as a plain string.
    const std::vector<Row> rows = {
        {"text that is not base64", platform::Json{{"$data", "not base64!"}}},
        {"base64 cut inside a group", platform::Json{{"$data", "W3siaWQiOi"}}},
        {"a plain string", platform::Json("[]")},
        {"a number", platform::Json(42)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        now = now.adding(1);  // a new name for each copy
        // Set directly, since `storeBytes` is for values that really are bytes.
        defaults->set(TranscriptionHistoryStore::storageKey, row.stored);
        const auto copy =
            appSupport() / ("transcription-history-unreadable-" +
                            std::to_string(static_cast<long long>(now.timeIntervalSince1970())) + ".json");
        const auto logBefore = log().size();
        auto store = makeStore();
        const auto logged = log().substr(logBefore);

        EXPECT_TRUE(store->entries().empty());
        ASSERT_TRUE(fs::exists(copy));
        // With no bytes to copy, the file receives the JSON value itself. Both sides are compared
        // as parsed values, so its spacing does not matter.
        EXPECT_EQ(platform::Json::parse(test::readFile(copy)), row.stored);
        EXPECT_EQ(test::occurrences(logged, "[ERROR]"), 1u) << logged;
        EXPECT_NE(logged.find("Failed to load transcription history: "), std::string::npos) << logged;
        EXPECT_NE(logged.find(copy.string()), std::string::npos) << logged;
        // The next save replaces the value; the copy stays.
        store->addEntry("new", TranscriptionStatus::success);
        EXPECT_EQ(texts(decodeTranscriptionHistory(*storedBytes())), std::vector<std::string>{"new"});
        EXPECT_EQ(platform::Json::parse(test::readFile(copy)), row.stored);
    }
}

TEST_F(TranscriptionHistoryStoreTest, WhenTheCopyCannotBeMadeTheFailureIsLoggedAndTheStoreRunsOn) {
    storeBytes("not json");
    // The application-support folder's place is taken by a file.
    fs::create_directories(appSupport().parent_path());
    // A regular file where the folder should be makes it impossible to create the folder or
    // anything in it.
    test::writeFile(appSupport().parent_path() / "blocked", "");
    // The other tests use `makeStore`, whose copies go to `appSupport()`. This one needs a
    // different folder, so it passes the options itself.
    auto store = TranscriptionHistoryStore::create({
        .userDefaults = *defaults,
        .appSupportDirectory = appSupport().parent_path() / "blocked",
        .scheduler = scheduler,
        .clock = [this] { return now; },
    });
    const auto logged = log();
    EXPECT_TRUE(store->entries().empty());
    // One error for the value that could not be read and a second for the copy that could not be
    // made.
    EXPECT_EQ(test::occurrences(logged, "[ERROR]"), 2u) << logged;
    EXPECT_NE(logged.find("Could not keep a copy of the unreadable transcription history"), std::string::npos)
        << logged;
    store->addEntry("new", TranscriptionStatus::success);
    EXPECT_EQ(decodeTranscriptionHistory(*storedBytes()).size(), 1u);
}

TEST(TranscriptionStatus, RawValuesAndLabels) {
    const std::vector<std::pair<TranscriptionStatus, std::string>> rows = {
        {TranscriptionStatus::success, "success"},
        {TranscriptionStatus::failed, "failed"},
        {TranscriptionStatus::queued, "queued"},
        {TranscriptionStatus::processing, "processing"},
    };
    // A status added to the enumeration without a row here fails at this line.
    ASSERT_EQ(allCases<TranscriptionStatus>().size(), rows.size());
    for (const auto& [status, raw] : rows) {
        EXPECT_EQ(rawValue(status), raw);
        EXPECT_EQ(label(status),
                  SLLocalization::bundle().localizedString("history.status." + raw, "history.status." + raw));
    }
}

}  // namespace
}  // namespace sayloom
